// The real controller binary at an entry lane of the virtual lane: what the entry-lane
// scenarios share (a started lane, screens and cloud operations as short texts, the
// steps of a vehicle).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lane.h"

namespace zivarar::sim {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPlateMessage111 = "Silahkan tempelkan kartu atau tekan tombol tiket\nB 1234 XY";
constexpr const char* kReadingPlate = "Sedang membaca plat nomor kendaraan, mohon tunggu.";
constexpr const char* kProcessing = "Transaksi sedang diproses. Mohon tunggu...";
constexpr const char* kPlateNotRead = "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas";
constexpr const char* kPressHelp = "Silakan tekan tombol bantuan untuk memanggil petugas";
constexpr const char* kPrintFailed = "Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!";
constexpr const char* kLprAlreadyChecked = "LPR has been checked, reset gate to retry the transaction";

// "kind code message" of a screen, for comparing sequences.
inline std::string Show(const DisplayScreen& s) {
  std::string out = s.kind;
  if (!s.Text("custom_code").empty()) out += " " + s.Text("custom_code");
  if (!s.Text("message").empty()) out += " " + s.Text("message");
  return out;
}

// The Show texts of the display's screens from index mark on.
inline std::vector<std::string> ScreensSince(const FakeDisplay& display, size_t mark) {
  auto all = display.Screens();
  std::vector<std::string> out;
  for (size_t i = mark; i < all.size(); ++i) out.push_back(Show(all[i]));
  return out;
}

// Waits for a screen from index mark on whose Show text is text.
inline bool WaitForScreenSince(const FakeDisplay& display, size_t mark, const std::string& text,
                               std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  do {
    auto shown = ScreensSince(display, mark);
    if (std::find(shown.begin(), shown.end(), text) != shown.end()) return true;
    std::this_thread::sleep_for(10ms);
  } while (Clock::now() < deadline);
  return false;
}

// The cloud's lane operations in arrival order; tracking posts carry their step.
inline std::vector<std::string> LaneOps(const FakeCloud& cloud) {
  std::vector<std::string> out;
  for (const auto& r : cloud.Requests()) {
    if (r.path == "/api/v1/login" || r.path == "/api/v2/gate/list") continue;
    out.push_back(r.path == kTrackingPath ? "tracking " + r.Field("order") : r.path);
  }
  return out;
}

inline bool HasTrackingStep(const std::vector<RecordedRequest>& reqs, int step) {
  return std::any_of(reqs.begin(), reqs.end(), [step](const RecordedRequest& r) {
    return r.path == kTrackingPath && r.Field("order") == std::to_string(step);
  });
}

inline size_t CountHelp(const FakeCloud& cloud, const std::string& type) {
  auto reqs = cloud.RequestsTo(kAskHelpPath);
  return static_cast<size_t>(
      std::count_if(reqs.begin(), reqs.end(), [&](const RecordedRequest& r) { return r.Field("type") == type; }));
}

// An entry lane with a short LPR delay. The barrier keeps the field model's travel time
// (1.5 s).
class EntryLane {
 public:
  explicit EntryLane(std::map<std::string, std::string> properties = {}, int timeout_s = 3,
                     const std::function<void(LaneOptions&)>& adjust = {})
      : lane_(Options(std::move(properties), timeout_s, adjust)) {}

  VirtualLane& lane() { return lane_; }
  FieldSim& field() { return lane_.field(); }
  FakeCloud& cloud() { return lane_.cloud; }
  FakeDisplay& display() { return lane_.display; }

  // Starts the controller and waits until it watches the field: the lock state is
  // known, the standby screen is up, and the GPIO start-up window (one second in
  // which edges are not taken) has passed.
  ::testing::AssertionResult Start() {
    if (!lane_.StartController()) return ::testing::AssertionFailure() << "cannot start the controller";
    if (!lane_.WaitInputsWatched(20s)) return ::testing::AssertionFailure() << lane_.Output();
    if (!display().WaitForScreen("standby", 10s)) return ::testing::AssertionFailure() << "no standby screen";
    return ::testing::AssertionSuccess();
  }

  // Screens since the mark (an index into the display's screen list).
  size_t Mark() const { return lane_.display.Screens().size(); }
  std::vector<std::string> ScreensSince(size_t mark) const { return sim::ScreensSince(lane_.display, mark); }
  bool WaitForScreenSince(size_t mark, const std::string& text, std::chrono::milliseconds timeout = 5s) const {
    return sim::WaitForScreenSince(lane_.display, mark, text, timeout);
  }
  bool WaitForTracking(int step, std::chrono::milliseconds timeout = 5s) const {
    return lane_.cloud.WaitFor([step](const auto& reqs) { return HasTrackingStep(reqs, step); }, timeout);
  }

  // A vehicle arrives and its plate is read (outcome 111 on the display).
  ::testing::AssertionResult ArriveAndReadPlate() {
    size_t mark = Mark();
    size_t checks = cloud().CountTo(kCheckLprInPath);
    field().VehicleArrive();
    if (!cloud().WaitForCount(kCheckLprInPath, checks + 1, 5s)) {
      return ::testing::AssertionFailure() << "no LPR check\n" << lane_.Output();
    }
    if (!WaitForScreenSince(mark, std::string("alert 111 ") + kPlateMessage111)) {
      return ::testing::AssertionFailure() << "no outcome screen\n" << lane_.Output();
    }
    return ::testing::AssertionSuccess();
  }

  // The ticket button, a printed ticket and the barrier up.
  ::testing::AssertionResult TicketAndBarrierUp() {
    size_t jobs = lane_.printer().JobCount();
    field().PressTicket();
    if (!lane_.printer().WaitForAnswered(jobs + 1, 5s)) {
      return ::testing::AssertionFailure() << "no ticket\n" << lane_.Output();
    }
    if (!field().WaitForEvent("[sim barrier] up", 5s)) {
      return ::testing::AssertionFailure() << "barrier not up\n" << lane_.Output();
    }
    return ::testing::AssertionSuccess();
  }

 private:
  static LaneOptions Options(std::map<std::string, std::string> properties, int timeout_s,
                             const std::function<void(LaneOptions&)>& adjust) {
    LaneOptions o;
    o.binary = ZIVARAR_BINARY;
    o.timeout_s = timeout_s;
    o.properties = std::move(properties);
    o.properties.emplace("check_lpr_delay", "100");
    if (adjust) adjust(o);
    return o;
  }

  VirtualLane lane_;
};

}  // namespace zivarar::sim
