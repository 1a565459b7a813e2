// The virtual lane's peers on a virtual board: a virtual machine that runs the lane's
// Debian package as a site does (systemd, vorel's user unit, its watchdog), with the fake
// cloud, display, bridge and update server, the GPIO register file with its barrier and
// loops, the simulated printer and QR scanner, the card reader emulator on a
// pseudo-terminal and the companion program around it. Nothing of the lane differs from
// the package: each boot this program writes the controller's config.yaml and a drop-in
// of the unit with the seams' settings, and only then tells systemd it is ready (the
// lane's user manager is ordered after it).
//
//   zivarar-board --state DIR --install DIR [--listen ADDR:PORT]
//
// The charges the reader emulator makes and the gate-outs the cloud takes are synced to
// DIR before they are answered, and so is the vehicle on the lane: after a power cut the
// next boot puts the vehicle (and its card) back where it was, and the ledger counts
// every charge since the first boot.
//
// The host drives it through HTTP on ADDR:PORT (qemu forwards a port of 127.0.0.1 there):
//   GET  /status           the lane unit (ActiveState, SubState, StatusText, MainPID,
//                          NRestarts, Result), the guest's uptime, the vehicle's phase,
//                          the state of nfc.service (which the lane starts)
//   POST /exit             one card exit, answered when it is over; with ?cut=charge the
//                          reader holds its answer 10 s after the charge and this is
//                          answered as soon as the charge is on disk (the host cuts the
//                          power then); with ?cut=any it is answered at once
//   POST /resume           the vehicle a cut left on the lane: answered once it has left
//                          (or after 120 s), with how
//   POST /stop-controller  SIGSTOP to the controller's process (the watchdog's case)
//   POST /clock?epoch=N    sets the system clock
//   POST /poweroff         a clean power-off (sudo systemctl poweroff)
//   GET  /ledger           the reader's charges against the settlement rows, the
//                          failed-transaction rows, the payment journal and the gate-outs
//   GET  /journal?lines=N  the unit's last journal lines
//   POST /polkit           the system-unit steps vorel may take (reload, restart the
//                          display application) and two it may not (enable, stop), tried
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/service_notify.h"
#include "cloud_replies.h"
#include "csv_records.h"
#include "devices/payment_journal.h"
#include "devices/reader_protocol.h"
#include "lane.h"

namespace {

using namespace zivarar;
using namespace zivarar::sim;
using namespace std::chrono_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint32_t kStartBalance = 20000;

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// Appends one line and syncs it (and, for a new file, its folder entry) before returning.
void AppendSynced(const fs::path& file, const std::string& line) {
  const bool fresh = !fs::exists(file);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::fdatasync(fd);
  ::close(fd);
  if (fresh) {
    int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
}

// Writes a whole file through a synced temporary and a rename.
void ReplaceSynced(const fs::path& file, const std::string& text, mode_t mode = 0644) {
  const fs::path tmp = file.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::fchmod(fd, mode);
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), file.c_str());
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// JSON lines of a file; a last line cut short by a power cut is left out, any other line
// that does not parse is counted.
std::vector<json> JsonLines(const fs::path& file, int* unreadable) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // no newline: cut short
    auto j = json::parse(text.substr(pos, nl - pos), nullptr, false);
    if (j.is_discarded()) {
      if (unreadable) ++*unreadable;
    } else {
      out.push_back(std::move(j));
    }
    pos = nl + 1;
  }
  return out;
}

class Board {
 public:
  Board(fs::path state, fs::path install) : state_(std::move(state)), install_(std::move(install)) {
    LaneOptions o;
    o.binary = (install_ / "zivarar").string();
    o.exit_lane = true;
    o.timeout_s = 3;
    o.private_tmp = false;  // the packaged controller shares the board's /tmp (the companion's socket)
    o.properties["check_lpr_delay"] = "100";
    lane_ = std::make_unique<VirtualLane>(o);
    lane_->cloud.OnRequest([this](const RecordedRequest& r) {
      if (r.path == kGateOutPath && !r.Field("paymentcard_number").empty()) {
        AppendSynced(state_ / "gateouts.log", json{{"card", r.Field("paymentcard_number")}}.dump());
      }
      std::lock_guard<std::mutex> lk(mu_);
      ++cloud_[r.path];
      cv_.notify_all();
    });
    lane_->display.OnRequest([this](const RecordedRequest& r) {
      std::string kind;
      if (r.method != "POST" || !FakeDisplay::IsScreenPath(r.path, &kind)) return;
      auto body = json::parse(r.body, nullptr, false);
      std::string code;
      if (body.is_object() && body.contains("custom_code") && body["custom_code"].is_string()) code = body["custom_code"];
      std::lock_guard<std::mutex> lk(mu_);
      screens_.push_back(kind + " " + code);
      cv_.notify_all();
    });
    lane_->reader().OnCharge([this](const StiCard& after, uint32_t amount, const std::vector<uint8_t>& record) {
      AppendSynced(state_ / "charges.log", json{{"card", after.number},
                                                {"type", after.type},
                                                {"amount", amount},
                                                {"remain", after.balance},
                                                {"record", paymentreader::ToHex(record)}}
                                               .dump());
      std::lock_guard<std::mutex> lk(mu_);
      charged_ = true;
      cv_.notify_all();
    });
    Restore();
    lane_->field().Start();
  }

  // The controller's settings: config.yaml in the install folder and the unit's drop-in
  // with the seams (GPIO register file, USB folder, sound card, connectivity check, ...).
  void WriteLaneSettings() {
    ReplaceSynced(install_ / "config.yaml", lane_->DefaultConfigYaml(), 0600);
    const passwd* pw = ::getpwuid(::getuid());
    const fs::path dropin = fs::path(pw ? pw->pw_dir : "/home/vorel") / ".config/systemd/user/zivarar.service.d";
    fs::create_directories(dropin);
    std::string text = "# Written by zivarar-board at each boot: the virtual board's seams.\n[Service]\n";
    for (const auto& [k, v] : lane_->options().env) {
      if (k == "PATH") continue;  // the board's real systemctl, sudo and journalctl
      text += "Environment=\"" + k + "=" + v + "\"\n";
    }
    // The seams' files (the GPIO register block, the USB devices) stand where a board has
    // /dev: the confined unit may write there.
    text += "ReadWritePaths=" + lane_->workdir() + "\n";
    ReplaceSynced(dropin / "board.conf", text);
  }

  void Serve(const std::string& host, int port) {
    server_.Get("/status", [this](const httplib::Request&, httplib::Response& res) { Json(res, Status()); });
    server_.Post("/exit", [this](const httplib::Request& req, httplib::Response& res) {
      Json(res, Exit(req.has_param("cut") ? req.get_param_value("cut") : ""));
    });
    server_.Post("/resume", [this](const httplib::Request&, httplib::Response& res) { Json(res, Resume()); });
    server_.Post("/stop-controller", [this](const httplib::Request&, httplib::Response& res) {
      const std::string pid = UnitProperty("MainPID");
      const bool ok = !pid.empty() && pid != "0" && ::kill(std::stoi(pid), SIGSTOP) == 0;
      Json(res, {{"pid", pid}, {"stopped", ok}});
    });
    server_.Post("/clock", [](const httplib::Request& req, httplib::Response& res) {
      timespec ts{static_cast<time_t>(std::stoll(req.get_param_value("epoch"))), 0};
      const bool ok = ::clock_settime(CLOCK_REALTIME, &ts) == 0;
      Json(res, {{"set", ok}, {"error", ok ? "" : std::strerror(errno)}});
    });
    server_.Post("/poweroff", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
      std::thread([] {
        std::this_thread::sleep_for(200ms);
        (void)RunCommand({"sudo", "-n", "/usr/bin/systemctl", "poweroff"}, false, 10s);
      }).detach();
    });
    server_.Get("/ledger", [this](const httplib::Request&, httplib::Response& res) { Json(res, Ledger()); });
    server_.Get("/journal", [](const httplib::Request& req, httplib::Response& res) {
      const std::string n = req.has_param("lines") ? std::to_string(std::stoi(req.get_param_value("lines"))) : "50";
      auto out = RunCommand({"journalctl", "--no-pager", "-n", n, "_SYSTEMD_USER_UNIT=zivarar.service", "+",
                             "USER_UNIT=zivarar.service"},
                            true, 10s);
      res.set_content(out.ok() ? out->out : out.error().text(), "text/plain");
    });
    // polkit's rule as vorel sees it: each system-unit step the lane takes, and two it may
    // not take, with systemctl's outcome ("ok" or its error).
    server_.Post("/polkit", [](const httplib::Request&, httplib::Response& res) {
      json j;
      for (const auto& [name, argv] : std::vector<std::pair<std::string, std::vector<std::string>>>{
               {"daemon-reload", {"systemctl", "daemon-reload"}},
               {"restart frontend", {"systemctl", "restart", "frontend.service"}},
               {"enable frontend", {"systemctl", "enable", "frontend.service"}},
               {"stop frontend", {"systemctl", "stop", "frontend.service"}}}) {
        auto r = RunCommand(argv, false, 30s);
        j[name] = r.ok() ? std::string("ok") : r.error().text();
      }
      Json(res, j);
    });
    server_.listen(host, port);
  }
  void Stop() { server_.stop(); }

 private:
  static void Json(httplib::Response& res, const json& j) { res.set_content(j.dump(), "application/json"); }

  // What the last boot left: the reader's accounts and last record from the charges
  // made, and the vehicle (with its card) back on the lane.
  void Restore() {
    std::map<std::string, std::pair<json, int>> cards;  // last charge, count
    std::vector<uint8_t> last;
    for (const auto& c : JsonLines(state_ / "charges.log", nullptr)) {
      auto& slot = cards[c.value("card", "")];
      slot.first = c;
      ++slot.second;
      auto record = paymentreader::FromHex(c.value("record", ""));
      if (record.ok()) last = *record;
    }
    for (const auto& [card, v] : cards) {
      lane_->reader().RestoreCard({v.first.value("type", uint8_t{2}), card, v.first.value("remain", 0u)}, v.second, false);
    }
    if (!last.empty()) lane_->reader().RestoreLastRecord(last);
    auto v = json::parse(ReadFile(state_ / "vehicle.json"), nullptr, false);
    if (v.is_object()) vehicle_ = v;
    const std::string phase = vehicle_.value("phase", "none");
    if (phase == "none") return;
    lane_->field().SetLoop1(true);
    if (phase == "card") {
      const std::string card = vehicle_.value("card", "");
      auto it = cards.find(card);
      const uint32_t balance = it != cards.end() ? it->second.first.value("remain", 0u) : kStartBalance;
      lane_->reader().RestoreCard({2, card, balance}, it != cards.end() ? it->second.second : 0, true);
    }
  }

  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  void SetVehicle(const std::string& phase) {
    vehicle_["phase"] = phase;
    ReplaceSynced(state_ / "vehicle.json", vehicle_.dump());
  }

  static std::string UnitProperty(const std::string& name) {
    auto out = RunCommand({"systemctl", "--user", "show", "-p", name, "--value", "zivarar.service"}, true, 10s);
    if (!out.ok()) return "";
    std::string v = out->out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  }

  // What the kernel says of the controller's confinement: no new privileges, a system call
  // filter, and namespaces of its own (user and mount) apart from this program's.
  static json Confinement(const std::string& pid) {
    json c;
    if (pid.empty() || pid == "0") return c;
    std::ifstream st("/proc/" + pid + "/status");
    for (std::string line; std::getline(st, line);) {
      for (const char* k : {"NoNewPrivs", "Seccomp"}) {
        if (line.rfind(std::string(k) + ":", 0) == 0) c[k] = line.substr(line.find_first_not_of(" \t", strlen(k) + 1));
      }
    }
    for (const char* ns : {"user", "mnt"}) {
      std::error_code a, b;
      const auto theirs = fs::read_symlink("/proc/" + pid + "/ns/" + ns, a);
      const auto ours = fs::read_symlink(std::string("/proc/self/ns/") + ns, b);
      c[std::string(ns) + "_ns_own"] = a || b ? "unknown" : (theirs != ours ? "yes" : "no");
    }
    return c;
  }

  json Status() {
    json j;
    auto out = RunCommand({"systemctl", "--user", "show", "zivarar.service", "-p",
                           "ActiveState,SubState,StatusText,MainPID,NRestarts,Result,ExecMainStatus"},
                          true, 10s);
    if (out.ok()) {
      std::istringstream in(out->out);
      for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) j[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    std::ifstream up("/proc/uptime");
    double uptime = 0;
    up >> uptime;
    j["uptime"] = uptime;
    j["epoch"] = static_cast<long long>(std::time(nullptr));
    // A system unit the confined controller starts through polkit at each start.
    auto nfc = RunCommand({"systemctl", "is-active", "nfc.service"}, true, 10s);
    j["confinement"] = Confinement(j.value("MainPID", ""));
    j["nfc"] = nfc.ok() ? std::string(nfc->out.substr(0, nfc->out.find('\n'))) : std::string("inactive");
    std::lock_guard<std::mutex> lk(mu_);
    j["vehicle"] = vehicle_.value("phase", "none");
    return j;
  }

  bool WaitScreen(const std::string& kind, const std::string& code, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& s : screens_) {
        if (code.empty() ? s.rfind(kind + " ", 0) == 0 : s == kind + " " + code) return true;
      }
      return g_stop.load();
    });
  }
  bool WaitCloud(const std::string& path, size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return cloud_[path] >= n || g_stop; });
  }
  static bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!g_stop && SteadyClock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }
  void NewScreens() {
    std::lock_guard<std::mutex> lk(mu_);
    screens_.clear();
  }

  // The vehicle drives through behind the open barrier; the lane is in standby again.
  json DriveOut(json j) {
    FieldSim& field = lane_->field();
    const int closes = field.Pulses(2);
    lane_->reader().RemoveCard();
    NewScreens();
    field.VehicleDriveThrough();
    SetVehicle("none");
    j["closed"] = WaitFor([&] { return field.Pulses(2) > closes && field.BarrierDown(); }, 30s);
    j["standby"] = WaitScreen("standby", "", 30s);
    std::this_thread::sleep_for(1200ms);  // the next vehicle's edge outside this one's window
    return j;
  }

  json Exit(const std::string& cut) {
    std::unique_lock<std::mutex> one(exitMu_, std::try_to_lock);
    if (!one.owns_lock()) return {{"error", "a vehicle is on the lane"}};
    if (vehicle_.value("phase", "none") != "none") return {{"error", "a vehicle is on the lane: resume it"}};
    const int n = vehicle_.value("next", 0) + 1;
    char number[17];
    std::snprintf(number, sizeof number, "60329813%08x", static_cast<unsigned>(n));
    const std::string card = number;
    vehicle_["next"] = n;
    vehicle_["card"] = card;
    NewScreens();
    size_t checks = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      checks = cloud_[kCheckLprOutPath];
      charged_ = false;
    }
    SetVehicle("arrived");
    if (cut == "any") {
      std::thread([this, card, checks] { (void)Drive(card, checks, false); }).detach();
      return {{"card", card}, {"started", true}};
    }
    return Drive(card, checks, cut == "charge");
  }

  json Drive(const std::string& card, size_t checks, bool holdAnswer) {
    json j{{"card", card}};
    auto fail = [&j](const char* why) {
      j["error"] = why;
      return j;
    };
    FieldSim& field = lane_->field();
    field.VehicleArrive();
    if (!WaitCloud(kCheckLprOutPath, checks + 1, 30s)) return fail("no plate check");
    if (!WaitScreen("alert", "111", 30s)) return fail("no plate prompt (111)");
    if (holdAnswer) lane_->reader().DelayAnswers(StiCmd::kDeduct, 10s);
    SetVehicle("card");
    lane_->reader().PutCard({2, card, kStartBalance});
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (!cv_.wait_for(lk, 60s, [&] { return charged_ || g_stop; })) return fail("not charged");
    }
    j["charged"] = true;
    if (holdAnswer) return j;  // the host cuts the power now
    j["opened"] = WaitFor([&] { return field.BarrierUp(); }, 30s);
    if (!j["opened"].get<bool>()) return fail("the barrier did not open");
    return DriveOut(j);
  }

  json Resume() {
    std::lock_guard<std::mutex> one(exitMu_);
    const std::string phase = vehicle_.value("phase", "none");
    if (phase == "none") return {{"vehicle", "none"}};
    const std::string card = vehicle_.value("card", "");
    json j{{"card", card}, {"phase", phase}};
    FieldSim& field = lane_->field();
    // A vehicle cut off before it tapped taps now; one whose card lay on the reader leaves
    // once the lane knows that card's charge (or charges it, if the card never was).
    if (phase == "arrived") {
      if (!WaitScreen("alert", "111", 120s)) {
        j["left"] = false;
        j["error"] = "no plate prompt";
        return j;
      }
      SetVehicle("card");
      lane_->reader().PutCard({2, card, kStartBalance});
    }
    j["opened"] = WaitFor([&] { return field.BarrierUp(); }, 120s);
    if (!j["opened"].get<bool>()) {
      j["left"] = false;
      return j;
    }
    j = DriveOut(j);
    j["left"] = true;
    return j;
  }

  json Ledger() {
    std::map<std::string, int> charges;
    int unreadable = 0;
    for (const auto& c : JsonLines(state_ / "charges.log", &unreadable)) ++charges[c.value("card", "")];
    std::set<std::string> gateOuts;
    for (const auto& g : JsonLines(state_ / "gateouts.log", &unreadable)) gateOuts.insert(g.value("card", ""));
    int csvUnreadable = 0, n = 0;
    const auto settled = CsvRecords(install_ / "log_deduct", &n);
    csvUnreadable += n;
    const auto failed = CsvRecords(install_ / "log_failed_transaction.csv", &n);
    csvUnreadable += n;
    // The journal is read from a copy: opening it rewrites it.
    int journalUnreadable = 0;
    const fs::path journal = install_ / "log_deduct" / "payment_journal.jsonl";
    (void)JsonLines(journal, &journalUnreadable);
    const fs::path copy = fs::temp_directory_path() / "zivarar-board-journal.jsonl";
    std::error_code ec;
    fs::copy_file(journal, copy, fs::copy_options::overwrite_existing, ec);
    size_t open = 0, unfinished = 0;
    if (auto j = payment::PaymentJournal::Open(copy.string())) {
      open = j->OpenEntries().size();
      unfinished = j->UnfinishedEntries().size();
    }
    fs::remove(copy, ec);
    int charged = 0, twice = 0, lost = 0;
    json lostCards = json::array();
    for (const auto& [card, count] : charges) {
      ++charged;
      if (count > 1) ++twice;
      const bool done = (AnyFieldHas(settled, card) && gateOuts.count(card) > 0) || AnyFieldHas(failed, card);
      if (!done) {
        ++lost;
        lostCards.push_back({{"card", card},
                             {"settlement_row", AnyFieldHas(settled, card)},
                             {"gate_out", gateOuts.count(card) > 0},
                             {"failed_row", AnyFieldHas(failed, card)}});
      }
    }
    return {{"cards_charged", charged},
            {"charged_twice", twice},
            {"lost", lost},
            {"lost_cards", lostCards},
            {"settlement_rows", settled.size()},
            {"failed_rows", failed.size()},
            {"gate_outs", gateOuts.size()},
            {"journal_open", open},
            {"journal_unfinished", unfinished},
            {"unreadable_lines", unreadable + journalUnreadable},
            {"unreadable_csv_files", csvUnreadable}};
  }

  fs::path state_, install_;
  std::unique_ptr<VirtualLane> lane_;
  httplib::Server server_;
  std::mutex exitMu_;  // one vehicle at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> screens_;
  std::map<std::string, size_t> cloud_;
  bool charged_ = false;
  json vehicle_ = json::object();
};

}  // namespace

int main(int argc, char** argv) {
  std::string state = "/var/lib/zivarar-board";
  std::string install = "/home/vorel/Programs/vorel-embedded";
  std::string listen = "0.0.0.0:7700";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--state") state = argv[i + 1];
    else if (a == "--install") install = argv[i + 1];
    else if (a == "--listen") listen = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: zivarar-board --state DIR --install DIR [--listen ADDR:PORT]\n");
      return 2;
    }
  }
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  fs::create_directories(state);
  ServiceNotifier notifier = ServiceNotifier::FromEnvironment();
  Board board(state, install);
  board.WriteLaneSettings();
  std::thread server([&] { board.Serve(listen.substr(0, colon), std::stoi(listen.substr(colon + 1))); });
  (void)notifier.Send("READY=1");
  ::signal(SIGTERM, OnSignal);
  ::signal(SIGINT, OnSignal);
  while (!g_stop) std::this_thread::sleep_for(200ms);
  board.Stop();
  server.join();
  return 0;
}
