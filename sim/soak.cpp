// Soak of the virtual lane: many vehicles through one entry lane and one exit lane (the
// two lanes at once), each lane's controller started once and never restarted (unless
// --kill-every asks for kills), with a
// mix of the field's troubles. It checks that no vehicle leaves a lane stuck and that no
// charged card is lost (each has its settlement row and its gate-out at the cloud, or its
// failed-transaction row), and reports the controllers' resident memory, threads and
// open descriptors at the start and the end, and their CPU time per vehicle.
//
//   zivarar-soak [--vehicles N] [--kill-every K] [--binary PATH]     (N per lane, default 1000)
//
// With --kill-every K, every K-th exit vehicle's controller is killed (SIGKILL) right
// after the reader charged its card and started again at once; the vehicle stays and
// must leave paid by that one charge. The ledger at the end holds these too.
//
// The mix, by the vehicle's place in a round of 20:
//   entry: ticket (most); plate not read at first (311, the driver pulls up again); cloud
//   slow (1.5 s on every answer); cloud down on arrival (back again, the driver pulls up
//   again); printer unplugged when the ticket is asked for (plugged in again, the driver
//   tries again); QR scanner unplugged and plugged in again before the vehicle.
//   exit: card tapped on the plate prompt (most); ticket scanned, then card; ticket
//   scanned, paid by QRIS; low balance, then another card; plate not read at first; cloud
//   slow; cloud down on arrival; scanner unplugged and plugged in again; reader silent
//   (the driver is sent to QRIS).
// While a device is unplugged the operator cannot be called (the cloud refuses the help
// request): a lane whose help request went through ends its process by design, to be
// started again by the service manager, which would end the soak's one process.
// Exit status 0 when every vehicle's cycle ended, no controller ended and nothing was lost.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_client.h"
#include "csv_records.h"
#include "lane.h"

namespace {

using namespace zivarar::sim;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The first SIGINT/SIGTERM lets each lane finish its vehicle and report; a second stops at once.
std::atomic<bool> g_finish{false};
std::atomic<bool> g_stop{false};
void OnSignal(int) {
  if (g_finish.exchange(true)) g_stop = true;
}

// What /proc says of the controller.
struct ProcessFigures {
  long rss_kb = 0;
  int threads = 0;
  int fds = 0;
  double cpu_s = 0;
};

ProcessFigures Figures(pid_t pid) {
  ProcessFigures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
  }
  if (DIR* d = ::opendir((dir + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) f.fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    f.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return f;
}

// The screens, cloud requests and gate-outs a lane's fakes saw, kept small: the fakes'
// own records are cleared after every vehicle.
class Watch {
 public:
  void Screen(const std::string& kind, const std::string& code) {
    std::lock_guard<std::mutex> lk(mu_);
    screens_.push_back(kind + " " + code);
    cv_.notify_all();
  }
  void Cloud(const RecordedRequest& r) {
    std::lock_guard<std::mutex> lk(mu_);
    ++cloud_[r.path];
    if (r.path == kGateOutPath && !r.Field("paymentcard_number").empty()) gate_out_cards_.insert(r.Field("paymentcard_number"));
    cv_.notify_all();
  }
  // Screens since the vehicle began ("kind code").
  void NewVehicle() {
    std::lock_guard<std::mutex> lk(mu_);
    screens_.clear();
  }
  bool WaitScreen(const std::string& kind, const std::string& code, milliseconds timeout) {
    const std::string want = kind + " " + code;
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      if (g_stop) return true;
      for (const auto& s : screens_) {
        if (code.empty() ? s.rfind(kind + " ", 0) == 0 : s == want) return true;
      }
      return false;
    }) && !g_stop;
  }
  size_t Count(const std::string& path) {
    std::lock_guard<std::mutex> lk(mu_);
    return cloud_[path];
  }
  bool WaitCount(const std::string& path, size_t n, milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return g_stop || cloud_[path] >= n; }) && !g_stop;
  }
  std::set<std::string> GateOutCards() {
    std::lock_guard<std::mutex> lk(mu_);
    return gate_out_cards_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> screens_;
  std::map<std::string, size_t> cloud_;
  std::set<std::string> gate_out_cards_;
};

bool WaitFor(const std::function<bool()>& cond, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!g_stop) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class LaneSoak {
 public:
  LaneSoak(const std::string& binary, bool exit_lane, int vehicles, int killEvery = 0)
      : vehicles_(vehicles), exit_(exit_lane), killEvery_(killEvery) {
    LaneOptions o;
    o.binary = binary;
    o.exit_lane = exit_lane;
    o.timeout_s = 3;
    o.properties["check_lpr_delay"] = "100";
    lane_ = std::make_unique<VirtualLane>(o);
    // Only the simulated world is hurried: a barrier that travels in half a second (1.5 s
    // in the other scenes). Every wait of the controller's own stays as it is.
    lane_->field().SetTravelTime(500ms);
    lane_->cloud.OnRequest([this](const RecordedRequest& r) { watch_.Cloud(r); });
    lane_->display.OnRequest([this](const RecordedRequest& r) {
      std::string kind;
      if (r.method != "POST" || !FakeDisplay::IsScreenPath(r.path, &kind)) return;
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      std::string code;
      if (body.is_object() && body.contains("custom_code") && body["custom_code"].is_string()) code = body["custom_code"];
      watch_.Screen(kind, code);
    });
  }

  const char* name() const { return exit_ ? "exit" : "entry"; }

  // Runs every vehicle; false at the first one whose cycle did not end.
  bool Run() {
    VirtualLane& lane = *lane_;
    if (!lane.StartController() || !watch_.WaitScreen("standby", "", 20s) ||
        !lane.WaitInputsWatched(20s) || !lane.scanner().WaitForHost(10s)) {
      Fail("the controller did not come up");
      return false;
    }
    start_ = Figures(lane.pid());
    const auto began = Clock::now();
    for (int i = 0; i < vehicles_ && !g_finish; ++i) {
      watch_.NewVehicle();
      const int kind = i % 20;
      const bool kill = exit_ && killEvery_ > 0 && (i + 1) % killEvery_ == 0;
      bool ok = kill ? KilledDuringTheCharge() : exit_ ? ExitVehicle(i, kind) : EntryVehicle(kind);
      if (ok) ok = DriveOut();
      if (auto st = lane.WaitExit(0ms)) {
        Fail("the controller ended with status " + std::to_string(*st) + " at vehicle " + std::to_string(i + 1));
        return false;
      }
      if (!ok) {
        ++stuck_;
        Fail("vehicle " + std::to_string(i + 1) + " (kind " + std::to_string(kind) + "): " + why_);
        return false;
      }
      ++served_;
      // Keep the fakes' records small: the soak counts what it needs as it goes.
      lane.cloud.ClearRequests();
      lane.display.ClearRequests();
      lane.bridge.ClearRequests();
      if ((i + 1) % 50 == 0) {
        const ProcessFigures f = Figures(lane.pid());
        std::printf("[soak] %s lane: %d vehicles, %.0f s; RSS %ld kB, threads %d, fds %d\n", name(), i + 1,
                    std::chrono::duration<double>(Clock::now() - began).count(), f.rss_kb, f.threads, f.fds);
        std::fflush(stdout);
      }
    }
    end_ = Figures(lane.pid());
    seconds_ = std::chrono::duration<double>(Clock::now() - began).count();
    return !g_finish;
  }

  // Every charged card has its settlement row and gate-out, or its failed row.
  int LostSettlements() {
    if (!exit_) return 0;
    const auto settled = CsvRecords(std::filesystem::path(lane_->workdir()) / "log_deduct");
    const auto failed = CsvRecords(std::filesystem::path(lane_->workdir()) / "log_failed_transaction.csv");
    const auto gate_outs = watch_.GateOutCards();
    int lost = 0;
    for (const auto& card : cards_) {
      const int charges = lane_->reader().Charges(card);
      if (charges == 0) continue;
      ++charged_;
      if (charges > 1) ++double_charged_;
      const bool settled_ok = AnyFieldHas(settled, card) && gate_outs.count(card) > 0;
      if (!settled_ok && !AnyFieldHas(failed, card)) {
        ++lost;
        std::printf("[soak] lost: card %s charged %d time(s), settlement row %s, gate-out %s, failed row %s\n",
                    card.c_str(), charges, AnyFieldHas(settled, card) ? "yes" : "no", gate_outs.count(card) ? "yes" : "no",
                    AnyFieldHas(failed, card) ? "yes" : "no");
      }
    }
    settlement_rows_ = static_cast<int>(settled.size());
    failed_rows_ = static_cast<int>(failed.size());
    return lost;
  }

  void Report(int lost) const {
    const ProcessFigures& a = start_;
    const ProcessFigures& b = end_;
    const double cpu = b.cpu_s - a.cpu_s;
    std::printf("%s lane: %d vehicles served of %d in %.0f s; stuck lanes %d; controller restarts %d\n", name(),
                served_, vehicles_, seconds_, stuck_, restarts_);
    std::printf("  mix:");
    for (const auto& [what, n] : mix_) std::printf(" %s %d;", what.c_str(), n);
    std::printf("\n  controller RSS %ld -> %ld kB, threads %d -> %d, open fds %d -> %d, CPU %.2f s (%.1f ms per vehicle)\n",
                a.rss_kb, b.rss_kb, a.threads, b.threads, a.fds, b.fds, cpu, served_ ? cpu * 1000 / served_ : 0.0);
    if (exit_) {
      std::printf("  cards charged %d (twice: %d), settlement rows %d, failed-transaction rows %d, lost settlements %d\n",
                  charged_, double_charged_, settlement_rows_, failed_rows_, lost);
    }
    std::fflush(stdout);
  }

  void Kill() { lane_->Kill(); }
  bool failed() const { return failed_; }
  std::string Tail() const {
    std::string out = lane_->Output();
    return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
  }

 private:
  bool Why(const std::string& what) {
    why_ = what;
    return false;
  }
  void Fail(const std::string& what) {
    failed_ = true;
    std::printf("[soak] %s lane: %s\n", name(), what.c_str());
    std::fflush(stdout);
  }
  void Count(const std::string& what) { ++mix_[what]; }

  // Loop 1 occupied; the plate check asked of the cloud.
  bool Arrive(const char* check_path) {
    const size_t checks = watch_.Count(check_path);
    last_arrival_ = Clock::now();
    lane_->field().VehicleArrive();
    return watch_.WaitCount(check_path, checks + 1, 8s) || Why("no plate check");
  }
  // The driver backs off and pulls up again a little later (after the edge window).
  bool PullUpAgain(const char* check_path) {
    lane_->field().VehicleBackAway();
    if (!WaitFor([&] { return !lane_->field().State().loop1; }, 2s)) return Why("loop 1 still occupied");
    std::this_thread::sleep_until(last_arrival_ + 1500ms);
    std::this_thread::sleep_for(300ms);
    watch_.NewVehicle();
    return Arrive(check_path);
  }
  // The camera misses the plate (311); the driver pulls up again and it is read.
  bool PlateNotReadAtFirst(const char* check_path) {
    LprOutcome unread = DefaultLprOutcome();
    unread.plate_number = "";
    unread.lpr_detected = 0;
    lane_->cloud.Queue("POST", check_path, CloudReply(311, unread.Data()));
    return Arrive(check_path) && (watch_.WaitScreen("alert", "311", 8s) || Why("no 311 alert")) &&
           PullUpAgain(check_path) && Prompt();
  }
  bool Prompt() { return watch_.WaitScreen("alert", "111", 10s) || Why("no plate prompt (111)"); }
  bool BarrierUp(milliseconds timeout = 15s) {
    return WaitFor([&] { return lane_->field().BarrierUp(); }, timeout) || Why("the barrier did not open");
  }
  // The vehicle drives through; the barrier closes and the lane is in standby again.
  bool DriveOut() {
    VirtualLane& lane = *lane_;
    const int closes = lane.field().Pulses(2);
    if (exit_) lane.reader().RemoveCard();
    watch_.NewVehicle();
    lane.field().VehicleDriveThrough();
    if (!WaitFor([&] { return lane.field().Pulses(2) > closes && lane.field().BarrierDown(); }, 15s))
      return Why("the barrier did not close behind the vehicle");
    if (!watch_.WaitScreen("standby", "", 10s)) return Why("no standby screen after the vehicle");
    std::this_thread::sleep_for(1200ms);  // the next vehicle's edge outside the last one's window
    return true;
  }
  // The indicator ticker checks the printer every 5 s and calls the operator when it is out,
  // which ends the controller once the call succeeds. A round that saw the printer out just
  // before it came back may still be calling: the cloud keeps refusing until a round (they
  // run one after another) has reported the printer present.
  bool PrinterSeenBack() {
    auto present = [&] {
      size_t n = 0;
      for (const auto& r : lane_->display.RequestsTo("/indicator")) n += r.body.find("printer=true") != std::string::npos;
      return n;
    };
    const size_t before = present();
    return WaitFor([&] { return present() > before; }, 15s) || Why("the printer was not seen again");
  }
  // While a device is out, the operator cannot be called.
  void RefuseHelp() {
    lane_->cloud.Route("POST", kAskHelpPath, [](const RecordedRequest&) { return CloudReply(500, nullptr, 200, "refused"); });
  }
  void NormalCloud() {
    lane_->cloud.UseLaneDefaults();
    lane_->cloud.SetExtraDelay(0ms);
  }
  bool CloudDownOnArrival(const char* check_path) {
    FakeCloud& cloud = lane_->cloud;
    const int port = cloud.port();
    cloud.Stop();
    last_arrival_ = Clock::now();
    lane_->field().VehicleArrive();
    const bool failed = watch_.WaitScreen("alert", "", 15s);
    if (cloud.Start(port) != port) return Why("the cloud could not listen again");
    if (!failed) return Why("no alert while the cloud was down");
    return PullUpAgain(check_path) && Prompt();
  }
  bool ScannerOutAndBack() {
    VirtualLane& lane = *lane_;
    RefuseHelp();
    const size_t helps = watch_.Count(kAskHelpPath);
    lane.scanner().Unplug();
    const bool noticed = watch_.WaitCount(kAskHelpPath, helps + 1, 10s);
    lane.scanner().Plug();
    const bool back = lane.scanner().WaitForHost(20s);
    NormalCloud();
    if (!noticed) return Why("the scanner's loss was not noticed");
    return back || Why("the scanner was not opened again");
  }

  bool EntryVehicle(int kind) {
    VirtualLane& lane = *lane_;
    if (kind == 15) {
      Count("scanner out and back");
      if (!ScannerOutAndBack()) return false;
      watch_.NewVehicle();
    }
    if (kind == 3) {
      Count("plate not read");
      if (!PlateNotReadAtFirst(kCheckLprInPath)) return false;
    } else if (kind == 9) {
      Count("cloud down");
      if (!CloudDownOnArrival(kCheckLprInPath)) return false;
    } else {
      if (kind == 6) {
        Count("cloud slow");
        lane.cloud.SetExtraDelay(1500ms);
      } else if (kind != 12) {
        Count("ticket");
      }
      if (!Arrive(kCheckLprInPath) || !Prompt()) return false;
    }
    if (kind == 12) {
      Count("printer out");
      RefuseHelp();
      const size_t cancels = watch_.Count(kCancelGateInPath);
      lane.printer().Unplug();
      lane.field().PressTicket();
      const bool cancelled = watch_.WaitCount(kCancelGateInPath, cancels + 1, 10s);
      lane.printer().Plug();
      const bool back = PrinterSeenBack();
      NormalCloud();
      if (!cancelled) return Why("the entry was not cancelled when the ticket did not print");
      if (!back) return false;
      if (!PullUpAgain(kCheckLprInPath) || !Prompt()) return false;
    }
    const size_t jobs = lane.printer().JobCount();
    lane.field().PressTicket();
    const bool printed = WaitFor([&] { return lane.printer().JobCount() > jobs; }, 10s);
    const bool up = BarrierUp();
    NormalCloud();
    if (!printed) return Why("no ticket printed");
    return up;
  }

  std::string NextCard() {
    char number[17];
    std::snprintf(number, sizeof number, "60329812%08x", static_cast<unsigned>(cards_.size() + 1));
    cards_.emplace_back(number);
    return cards_.back();
  }
  // A card is tapped; it is charged and the barrier opens.
  bool PayByCard(uint32_t balance = 20000) {
    const std::string card = NextCard();
    lane_->reader().PutCard({2, card, balance});
    if (!WaitFor([&] { return lane_->reader().Charges(card) > 0; }, 25s)) return Why("the card was not charged");
    return BarrierUp();
  }
  bool ScanTicket(int i) {
    char ticket[16];
    std::snprintf(ticket, sizeof ticket, "TKT%05d", i);
    lane_->scanner().Type(ticket);
    return watch_.WaitScreen("payment", "", 10s) || Why("no payment screen after the ticket");
  }
  bool PayByQris() {
    if (!lane_->WaitForOutput("State set to deduct", 5s)) std::this_thread::sleep_for(500ms);
    CommandResponse r = SendCommand(lane_->endpoints().webserver_addr, "POST", "/api/v1/gate/set_state",
                                    R"({"state":"open","reason":"QRIS","plate_number":"B 1234 XY","in_date":"",)"
                                    R"("out_date":"","member_name":""})",
                                    "", 10s);
    if (r.status != 200) return Why("set_state open answered " + std::to_string(r.status) + " " + r.error);
    return BarrierUp();
  }

  // The controller dies right after the reader charged the card and is started again at
  // once, as the service manager does; the vehicle stays and leaves by that one charge.
  bool KilledDuringTheCharge() {
    VirtualLane& lane = *lane_;
    Count("killed during the charge");
    if (!Arrive(kCheckLprOutPath) || !Prompt()) return false;
    const std::string card = NextCard();
    lane.reader().PutCard({2, card, 20000});
    if (!WaitFor([&] { return lane.reader().Charges(card) > 0; }, 25s)) return Why("the card was not charged");
    ::kill(lane.pid(), SIGKILL);
    if (!lane.WaitExit(10s)) return Why("the killed controller did not end");
    ++restarts_;
    if (!lane.StartController() || !lane.WaitInputsWatched(20s) || !lane.scanner().WaitForHost(10s)) {
      return Why("the controller did not come up again after the kill");
    }
    return BarrierUp(30s);
  }

  bool ExitVehicle(int i, int kind) {
    VirtualLane& lane = *lane_;
    if (kind == 17) {
      Count("scanner out and back");
      if (!ScannerOutAndBack()) return false;
      watch_.NewVehicle();
    }
    if (kind == 11) {
      Count("plate not read");
      if (!PlateNotReadAtFirst(kCheckLprOutPath)) return false;
    } else if (kind == 15) {
      Count("cloud down");
      if (!CloudDownOnArrival(kCheckLprOutPath)) return false;
    } else {
      if (kind == 9) lane.cloud.SetExtraDelay(1500ms);
      if (!Arrive(kCheckLprOutPath) || !Prompt()) return false;
    }
    bool ok = false;
    if (kind == 1 || kind == 5) {
      Count("ticket then card");
      ok = ScanTicket(i) && PayByCard();
    } else if (kind == 7 || kind == 13) {
      Count("QRIS");
      ok = ScanTicket(i) && PayByQris();
    } else if (kind == 3) {
      Count("low balance then another card");
      const std::string poor = NextCard();
      lane.reader().PutCard({2, poor, 3000});
      ok = (watch_.WaitScreen("alert", "612", 15s) || Why("no low-balance alert")) && PayByCard();
    } else if (kind == 19) {
      Count("reader silent");
      lane.reader().SetSilent(true);
      const bool sent = watch_.WaitScreen("alert", "911", 25s);
      lane.reader().SetSilent(false);
      ok = (sent || Why("no 911 alert from a silent reader")) && ScanTicket(i) && PayByQris();
    } else {
      if (kind == 9) Count("cloud slow");
      else if (kind != 11 && kind != 15) Count("card");
      ok = PayByCard();
    }
    NormalCloud();
    return ok;
  }

  std::unique_ptr<VirtualLane> lane_;
  Watch watch_;
  const int vehicles_;
  const bool exit_;
  const int killEvery_;
  int served_ = 0, stuck_ = 0, restarts_ = 0;
  bool failed_ = false;
  int charged_ = 0, double_charged_ = 0, settlement_rows_ = 0, failed_rows_ = 0;
  std::vector<std::string> cards_;
  std::map<std::string, int> mix_;
  ProcessFigures start_, end_;
  double seconds_ = 0;
  std::string why_;
  Clock::time_point last_arrival_;
};

}  // namespace

int main(int argc, char** argv) {
  int vehicles = 1000;
  int killEvery = 0;
  std::string binary = (std::filesystem::path(argv[0]).parent_path() / "zivarar").string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--vehicles" && i + 1 < argc) vehicles = std::max(1, std::atoi(argv[++i]));
    else if (a == "--kill-every" && i + 1 < argc) killEvery = std::max(0, std::atoi(argv[++i]));
    else if (a == "--binary" && i + 1 < argc) binary = argv[++i];
    else {
      std::fprintf(stderr, "usage: zivarar-soak [--vehicles N] [--kill-every K] [--binary PATH]\n");
      return 2;
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  std::printf("[soak] %d vehicles through an entry lane and %d through an exit lane\n", vehicles, vehicles);
  std::fflush(stdout);

  LaneSoak entry(binary, false, vehicles);
  LaneSoak exit(binary, true, vehicles, killEvery);
  bool entry_ok = false, exit_ok = false;
  {
    std::jthread a([&] { entry_ok = entry.Run(); });
    std::jthread b([&] { exit_ok = exit.Run(); });
  }
  const int lost = exit.LostSettlements();
  std::printf("\n");
  entry.Report(0);
  exit.Report(lost);
  if (entry.failed()) std::printf("\n--- entry controller, last output:\n%s\n", entry.Tail().c_str());
  if (exit.failed()) std::printf("\n--- exit controller, last output:\n%s\n", exit.Tail().c_str());
  entry.Kill();
  exit.Kill();
  const bool ok = entry_ok && exit_ok && lost == 0;
  const bool interrupted = g_finish && !entry.failed() && !exit.failed() && lost == 0;
  std::printf("soak %s\n", ok ? "passed" : interrupted ? "interrupted" : "FAILED");
  return ok ? 0 : 1;
}
