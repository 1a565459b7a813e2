// Runner of the virtual lane: starts the fake peers and the real controller, plays a
// scene on the lane and tells what happens, and stops after the scene (or after
// --seconds, or on Ctrl-C).
//
//   zivarar-sim [--binary PATH] [--seconds N] [--exit-lane] [--keep] [--lock]
//               [--operator] [--intercom] [--field-demo] [--no-demo] [--drive]
//               [--dashboard-port N]
//
// The default scene is one vehicle through an entry lane: it arrives on loop 1, the
// cloud reads its plate, the driver presses the ticket button, a ticket prints, the
// barrier opens, the vehicle drives over loop 2, the barrier closes and the lane is back
// in standby. Then the lane is run from outside through its command server: an operator
// opens and closes the barrier, and a vehicle that only the computer-vision service sees
// (no loop detector) goes through on its virtual loops. --operator plays only that
// second part. With --exit-lane the vehicle leaves through an exit lane instead: plate
// read, ticket scanned, fee shown with QRIS, card tapped and charged, barrier up,
// vehicle gone. --field-demo plays the older field demo instead (the barrier lifted and
// pushed down by hand, a second vehicle backing away); --no-demo only runs the
// controller; with --lock the lane starts in the lock state (entry vehicle only).
// --intercom plays a call instead (root only): the lane runs in a network namespace of
// its own, the operator's console (an independent WebRTC peer) in another; the console
// calls, a tone goes each way, the levels heard at each end are shown, and the console
// hangs up. --drive plays nothing and runs until Ctrl-C (or --seconds), for driving the
// lane from the dashboard. The dashboard (a page on 127.0.0.1, its address printed at
// start) shows every scene as it plays.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/texts.h"
#include "command_client.h"
#include "console.h"
#include "dashboard.h"
#include "netns.h"
#include "lane.h"

namespace {
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

using zivarar::sim::VirtualLane;
using std::chrono::milliseconds;

// The page that shows the scene as it plays (set once before the scene starts).
zivarar::sim::Dashboard* g_dashboard = nullptr;

void Say(const std::string& text) {
  std::printf("\x1b[1m[sim] %s\x1b[0m\n", text.c_str());
  std::fflush(stdout);
  if (g_dashboard != nullptr) g_dashboard->Narrate(text);
}

// Waits for cond in 20 ms steps until the deadline or a stop; says what did not happen.
bool Await(std::stop_token st, const std::string& what, milliseconds timeout, const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!st.stop_requested() && !g_stop) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      Say("no " + what + " within " + std::to_string(timeout.count()) + " ms");
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

bool Pause(std::stop_token st, int ms) {
  for (int i = 0; i < ms / 50 && !st.stop_requested() && !g_stop; ++i) std::this_thread::sleep_for(milliseconds(50));
  return !st.stop_requested() && !g_stop;
}

bool ScreenSince(const VirtualLane& lane, size_t mark, const std::string& kind, const std::string& code = "") {
  auto screens = lane.display.Screens();
  for (size_t i = mark; i < screens.size(); ++i) {
    if (screens[i].kind == kind && (code.empty() || screens[i].Text("custom_code") == code)) return true;
  }
  return false;
}

// A vehicle arrives on loop 1 and the cloud reads its plate (the LPR check on lprPath,
// then the outcome screen).
bool ArriveAndReadPlate(VirtualLane& lane, std::stop_token st, const char* lprPath) {
  using namespace zivarar::sim;
  const size_t mark = lane.display.Screens().size();
  Say("a vehicle arrives on loop 1");
  lane.field().VehicleArrive();
  if (!Await(st, "LPR check at the cloud", milliseconds(5000), [&] { return lane.cloud.CountTo(lprPath) > 0; }))
    return false;
  return Await(st, "LPR outcome screen", milliseconds(5000), [&] { return ScreenSince(lane, mark, "alert"); });
}

// The barrier comes down behind the vehicle and the lane returns to standby.
bool BackToStandby(VirtualLane& lane, std::stop_token st) {
  if (!Await(st, "barrier down", milliseconds(10000), [&] { return lane.field().BarrierDown(); })) return false;
  Say("the barrier is down");
  const size_t mark = lane.display.Screens().size() > 0 ? lane.display.Screens().size() - 1 : 0;
  if (!Await(st, "standby screen", milliseconds(5000), [&] { return ScreenSince(lane, mark, "standby"); })) return false;
  Say("the lane is back in standby");
  return Pause(st, 1000);
}

// One vehicle through the entry lane, told step by step.
bool EntryCycle(VirtualLane& lane, bool locked, std::stop_token st) {
  using namespace zivarar::sim;
  if (!Await(st, "standby screen after start-up", milliseconds(20000), [&] { return ScreenSince(lane, 0, "standby"); }))
    return false;
  if (!Pause(st, 1500)) return false;

  if (!ArriveAndReadPlate(lane, st, kCheckLprInPath)) return false;
  Say(std::string("the cloud read the plate ") + kSimPlate + " (outcome 111): the driver may take a ticket");
  if (!Pause(st, 1500)) return false;

  Say("the driver presses the ticket button");
  lane.field().PressTicket();
  if (!Await(st, "ticket", milliseconds(5000), [&] { return lane.printer().JobCount() > 0; })) return false;
  const PrintedJob ticket = lane.printer().Jobs().front();
  std::printf("\x1b[32m[sim printer] ticket printed%s:\n", ticket.error.empty() ? "" : (" (" + ticket.error + ")").c_str());
  for (size_t i = 0; i <= ticket.lines.size(); ++i) {
    if (!ticket.qr.empty() && i == ticket.qr_line) std::printf("  | [QR %s]\n", ticket.qr.c_str());
    if (i < ticket.lines.size()) std::printf("  | %s\n", ticket.lines[i].text.c_str());
  }
  std::printf("  +--%s\x1b[0m\n", ticket.cut ? " (cut)" : "");
  std::fflush(stdout);
  if (!Await(st, "barrier up", milliseconds(8000), [&] { return lane.field().BarrierUp(); })) return false;
  // The controller turns the lamp green when it sees the top limit switch.
  Await(st, "green lamp", milliseconds(2000), [&] { return lane.field().LampGreen(); });
  Say(std::string("the barrier is up, the lamp is ") + (lane.field().LampGreen() ? "green" : "red"));
  if (!Pause(st, 1500)) return false;

  Say("the vehicle drives through (loop 2)");
  lane.field().VehicleDriveThrough();
  if (locked) {
    if (!Await(st, "lock state notice", milliseconds(10000),
               [&] { return lane.Output().find("gate in lock state") != std::string::npos; }))
      return false;
    Say("the lane is locked open: the barrier stays up for the next vehicle");
    return Pause(st, 1000);
  }
  if (!Await(st, "barrier closing", milliseconds(10000), [&] { return lane.field().Pulses(2) > 0; })) return false;
  return BackToStandby(lane, st);
}

// One vehicle through the exit lane, told step by step: plate read, ticket scanned, fee
// shown with QRIS, card tapped and charged, barrier up, vehicle gone.
bool ExitCycle(VirtualLane& lane, std::stop_token st) {
  using namespace zivarar::sim;
  if (!Await(st, "standby screen after start-up", milliseconds(20000), [&] { return ScreenSince(lane, 0, "standby"); }))
    return false;
  if (!Await(st, "QR scanner opened", milliseconds(5000), [&] { return lane.scanner().WaitForHost(milliseconds(0)); }))
    return false;
  if (!Pause(st, 1500)) return false;

  if (!ArriveAndReadPlate(lane, st, kCheckLprOutPath)) return false;
  Say(std::string("the cloud read the plate ") + kSimPlate + " (outcome 111): the driver may tap a card or scan the ticket");
  if (!Pause(st, 1500)) return false;

  const size_t mark = lane.display.Screens().size();
  Say("the driver scans the entry ticket TKT0001 at the QR scanner");
  lane.scanner().Type("TKT0001");
  if (!Await(st, "payment screen", milliseconds(8000), [&] { return ScreenSince(lane, mark, "payment"); })) return false;
  Say("the cloud priced the exit at Rp 5.000; the screen shows it with a QRIS code, or a card may pay");
  if (!Pause(st, 2000)) return false;

  const std::string card = "6032981234567890";
  Say("the driver taps a MANDIRI e-money card with Rp 20.000 on it");
  lane.reader().PutCard({2, card, 20000});
  if (!Await(st, "card charged", milliseconds(10000), [&] { return lane.reader().Charges(card) > 0; })) return false;
  Say("the reader charged the card: " + zivarar::control::formatRupiah(lane.reader().Balance(card)) + " left on it");
  if (!Await(st, "gate-out at the cloud", milliseconds(10000), [&] { return lane.cloud.CountTo(kGateOutPath) > 0; }))
    return false;
  if (!Await(st, "barrier up", milliseconds(8000), [&] { return lane.field().BarrierUp(); })) return false;
  Await(st, "green lamp", milliseconds(2000), [&] { return lane.field().LampGreen(); });
  Say(std::string("the barrier is up, the lamp is ") + (lane.field().LampGreen() ? "green" : "red"));
  for (const std::string& file : {std::string("log_deduct"), std::string("log_failed_transaction.csv")}) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::path(lane.workdir()) / file;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(p, ec)) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      std::ifstream in(f);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::printf("\x1b[32m[sim files] %s:\n%s\x1b[0m", std::filesystem::relative(f, lane.workdir(), ec).c_str(),
                  text.c_str());
    }
  }
  std::fflush(stdout);
  if (!Pause(st, 1500)) return false;

  Say("the vehicle drives through (loop 2)");
  lane.field().VehicleDriveThrough();
  return BackToStandby(lane, st);
}

// One command to the controller's command server, shown with its answer.
zivarar::sim::CommandResponse Command(VirtualLane& lane, const std::string& method, const std::string& path,
                                      const std::string& body = "") {
  std::printf("\x1b[34m[sim operator] %s %s%s%s\x1b[0m\n", method.c_str(), path.c_str(), body.empty() ? "" : " ",
              body.c_str());
  std::fflush(stdout);
  auto r = zivarar::sim::SendCommand(lane.endpoints().webserver_addr, method, path, body, "", milliseconds(30000));
  std::printf("\x1b[34m[sim operator]   -> %d %s\x1b[0m\n", r.status, r.status ? r.body.c_str() : r.error.c_str());
  std::fflush(stdout);
  if (g_dashboard != nullptr) {
    g_dashboard->Narrate("operator: " + method + " " + path + " -> " + (r.status ? std::to_string(r.status) : r.error));
  }
  return r;
}

// The lane run from outside: an operator opens and closes the barrier, then a vehicle
// seen only by the computer-vision service goes through on its virtual loops.
bool RemoteScene(VirtualLane& lane, std::stop_token st) {
  using namespace zivarar::sim;
  if (!Await(st, "command server", milliseconds(20000),
             [&] { return WaitForCommandServer(lane.endpoints().webserver_addr, milliseconds(200)); }))
    return false;
  if (!Await(st, "standby screen", milliseconds(20000), [&] { return ScreenSince(lane, 0, "standby"); })) return false;
  if (!Pause(st, 1500)) return false;

  Say("an operator opens the barrier from the command server");
  Command(lane, "POST", "/api/v1/gate/set_state",
          R"({"state":"open","reason":"operator","plate_number":"B 5555 OP","in_date":"","out_date":"","member_name":""})");
  if (!Await(st, "barrier up", milliseconds(8000), [&] { return lane.field().BarrierUp(); })) return false;
  // The controller turns the lamp green once it has seen the top limit switch.
  Await(st, "green lamp", milliseconds(2000), [&] { return lane.field().LampGreen(); });
  Say("the barrier is up; the operator asks where it is");
  Command(lane, "GET", "/api/v1/gate/get_gate_state");
  if (!Pause(st, 1500)) return false;
  Say("the operator closes the barrier");
  size_t mark = lane.display.Screens().size();
  Command(lane, "POST", "/api/v1/gate/set_state", R"({"state":"close"})");
  if (!Await(st, "barrier down", milliseconds(10000), [&] { return lane.field().BarrierDown(); })) return false;
  if (!Await(st, "standby screen", milliseconds(5000), [&] { return ScreenSince(lane, mark, "standby"); })) return false;
  Say("the barrier is down and the lane is in standby");
  if (!Pause(st, 1500)) return false;

  Say("a vehicle arrives where no loop detector sees it: the CV service reports loop 1");
  mark = lane.display.Screens().size();
  const size_t jobs = lane.printer().JobCount();
  // The answer comes once the controller has run its loop 1 handling (LPR delay and check).
  Command(lane, "POST", "/api/v1/gate/cv_loop_event", R"({"loop_type":"loop1","loop_status":"fall"})");
  if (!Await(st, "LPR outcome screen", milliseconds(5000), [&] { return ScreenSince(lane, mark, "alert"); })) return false;
  if (!Pause(st, 1500)) return false;
  Say("the driver presses the ticket button");
  lane.field().PressTicket();
  if (!Await(st, "ticket", milliseconds(5000), [&] { return lane.printer().JobCount() > jobs; })) return false;
  if (!Await(st, "barrier up", milliseconds(8000), [&] { return lane.field().BarrierUp(); })) return false;
  Say("the barrier is up; the CV service follows the vehicle over loop 2 and off both loops");
  if (!Pause(st, 1000)) return false;
  Command(lane, "POST", "/api/v1/gate/cv_loop_event", R"({"loop_type":"loop2","loop_status":"fall"})");
  Command(lane, "POST", "/api/v1/gate/cv_loop_event", R"({"loop_type":"loop1","loop_status":"rise"})");
  if (!Pause(st, 700)) return false;
  Command(lane, "POST", "/api/v1/gate/cv_loop_event", R"({"loop_type":"loop2","loop_status":"rise"})");
  if (!Await(st, "barrier down", milliseconds(10000), [&] { return lane.field().BarrierDown(); })) return false;
  mark = lane.display.Screens().size() > 0 ? lane.display.Screens().size() - 1 : 0;
  if (!Await(st, "standby screen", milliseconds(5000), [&] { return ScreenSince(lane, mark, "standby"); })) return false;
  Say("the barrier is down and the lane is back in standby");
  return Pause(st, 1000);
}

// The field demo: barrier moved by hand, a vehicle through, a second one backing away.
void FieldDemo(VirtualLane& lane, std::stop_token st) {
  // Past the controller's first second of watching the inputs, in which it takes no edge.
  if (!Await(st, "command server", milliseconds(20000),
             [&] { return zivarar::sim::WaitForCommandServer(lane.endpoints().webserver_addr, milliseconds(200)); }) ||
      !Pause(st, 1500))
    return;
  Say("a vehicle arrives on loop 1");
  lane.field().VehicleArrive();
  if (!Pause(st, 1500)) return;
  Say("the driver presses the ticket button");
  lane.field().PressTicket();
  if (!Pause(st, 1500)) return;
  Say("the barrier is lifted by hand");
  lane.field().ForceBarrierUp();
  if (!Pause(st, 2500)) return;
  Say("the vehicle drives through");
  lane.field().VehicleDriveThrough();
  if (!Pause(st, 2500)) return;
  Say("the barrier is pushed down by hand");
  lane.field().ForceBarrierDown();
  if (!Pause(st, 2500)) return;
  Say("a second vehicle arrives and backs away");
  lane.field().VehicleArrive();
  if (!Pause(st, 1500)) return;
  lane.field().VehicleBackAway();
}

// The operator's console calls the lane: a 440 Hz tone from the console, a 1000 Hz tone
// at the lane's microphone; the levels heard at each end are shown every second.
bool IntercomScene(VirtualLane& lane, const zivarar::sim::VethNamespaces& net, std::stop_token st) {
  using namespace zivarar::sim;
  const std::string addr = lane.endpoints().webserver_addr;
  if (!Await(st, "command server", milliseconds(20000), [&] { return WaitForCommandServer(addr, milliseconds(200)); }))
    return false;
  lane.sound()->SetMicTone(1000, 1000);
  Say("the lane's microphone hears a 1000 Hz tone; the console calls and says 440 Hz");
  ConsolePeer console(net.console(), {"--url", "http://" + addr + "/api/v1/intercom/signaling", "--tone", "440",
                                      "--peak", "600"});
  auto reply = console.NextWith("code", milliseconds(30000));
  if (!reply) {
    Say("the console got no answer");
    return false;
  }
  Say("signalling route answered " + reply->value("code", nlohmann::json(0)).dump() + " \"" +
      reply->value("message", std::string()) + "\"");
  if (reply->value("code", 0) != 200) return false;
  for (int i = 0; i < 6 && !st.stop_requested() && !g_stop; ++i) {
    if (!Pause(st, 1000)) break;
    SoundLevel speaker = MeasureTone(lane.sound()->SpeakerRecent(milliseconds(500)), 48000);
    console.Send("stats 0.5");
    auto heard = console.NextWith("rms", milliseconds(3000));
    char line[200];
    std::snprintf(line, sizeof line, "[sim intercom] lane speaker: %4.0f Hz, RMS %5.0f | console hears: %4.0f Hz, RMS %5.0f",
                  speaker.hz, speaker.rms, heard ? heard->value("hz", 0.0) : 0.0, heard ? heard->value("rms", 0.0) : 0.0);
    std::printf("\x1b[32m%s\x1b[0m\n", line);
    std::fflush(stdout);
  }
  Say("the console hangs up");
  console.HangUp();
  if (!Await(st, "end of the call at the lane", milliseconds(10000),
             [&] { return lane.CountOutput("Intercom context done, cleaning up incoming session") > 0; }))
    return false;
  Pause(st, 500);
  SoundLevel after = MeasureTone(lane.sound()->SpeakerRecent(milliseconds(300)), 48000);
  Say("the lane is idle again; its speaker plays silence (peak " + std::to_string(after.peak) + ")");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zivarar::sim;
  LaneOptions opts;
  opts.echo = true;
  int seconds = 0;  // 0: until the scene ends
  bool lock = false;
  int dashboard_port = 0;
  enum class Scene { kEntryCycle, kOperator, kIntercom, kField, kNone, kDrive } scene = Scene::kEntryCycle;
  opts.binary = (std::filesystem::path(argv[0]).parent_path() / "zivarar").string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc) opts.binary = argv[++i];
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (a == "--exit-lane") opts.exit_lane = true;
    else if (a == "--keep") opts.keep_workdir = true;
    else if (a == "--lock") lock = true;
    else if (a == "--no-demo") scene = Scene::kNone;
    else if (a == "--operator") scene = Scene::kOperator;
    else if (a == "--intercom") scene = Scene::kIntercom;
    else if (a == "--field-demo") scene = Scene::kField;
    else if (a == "--drive") scene = Scene::kDrive;
    else if (a == "--dashboard-port" && i + 1 < argc) dashboard_port = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: zivarar-sim [--binary PATH] [--seconds N] [--exit-lane] [--keep] [--lock] "
                   "[--operator] [--intercom] [--field-demo] [--no-demo] [--drive] [--dashboard-port N]\n");
      return 2;
    }
  }
  if (seconds <= 0) seconds = scene == Scene::kNone ? 25 : scene == Scene::kDrive ? 0 : 120;  // 0: no limit
  if (scene == Scene::kOperator && opts.exit_lane) scene = Scene::kField;
  if (lock) opts.properties["gate_lock_state"] = "lock";
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  // The intercom call needs two network namespaces: the lane with all its fakes in one
  // (its command server on the veth address), the console in the other.
  std::unique_ptr<VethNamespaces> net;
  if (scene == Scene::kIntercom) {
    net = std::make_unique<VethNamespaces>();
    zivarar::Error err = net->error() ? net->error() : net->EnterLane();
    if (err) {
      std::fprintf(stderr, "[sim] --intercom: %s\n", err.text().c_str());
      return 1;
    }
    opts.webserver_host = kLaneAddress;
    opts.env["ZIVARAR_STUN_SERVER"] = "127.0.0.1:3478";  // nothing answers there: host candidates only
  }

  VirtualLane lane(opts);
  auto show = [](const char* who) {
    return [who](const RecordedRequest& r) {
      std::string line = std::string("[sim ") + who + "] " + r.method + " " + r.path;
      if (!r.query.empty()) line += "?" + r.query;
      if (!r.form.empty()) {
        line += "  {";
        bool first = true;
        for (const auto& [k, v] : r.form) {
          if (k == "password") continue;
          line += (first ? "" : ", ") + k + "=" + v;
          first = false;
        }
        line += "}";
      } else if (!r.body.empty() && r.body.size() < 400) {
        line += "  " + r.body;
      }
      std::printf("\x1b[36m%s\x1b[0m\n", line.c_str());
      std::fflush(stdout);
    };
  };
  lane.cloud.OnRequest(show("cloud"));
  lane.display.OnRequest([inner = show("display")](const RecordedRequest& r) {
    std::string kind;
    if (r.method == "POST" && FakeDisplay::IsScreenPath(r.path, &kind)) {
      // A screen: what the driver sees, in one line.
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      auto text = [&body](const char* key) {
        auto it = body.is_object() ? body.find(key) : body.end();
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      std::string line = "[sim screen] " + kind;
      if (!text("custom_code").empty()) line += " " + text("custom_code");
      std::string msg = text("message");
      for (size_t p = msg.find('\n'); p != std::string::npos; p = msg.find('\n', p)) msg.replace(p, 1, " / ");
      if (!msg.empty()) line += ": \"" + msg + "\"";
      if (!text("license_plate").empty()) line += " plate " + text("license_plate");
      std::printf("\x1b[35m%s\x1b[0m\n", line.c_str());
      std::fflush(stdout);
    } else if (r.path != "/sim/screen" && r.path != "/indicator") {
      inner(r);  // the indicator row is posted on every input change: left out here
    }
  });
  lane.bridge.OnRequest(show("bridge"));
  lane.field().OnEvent([](const std::string& line) {
    std::printf("\x1b[33m%s\x1b[0m\n", line.c_str());
    std::fflush(stdout);
  });

  std::printf("[sim] working directory %s\n[sim] cloud %s, display %s, bridge %s, command server %s\n",
              lane.workdir().c_str(), lane.cloud.url().c_str(), lane.display.url().c_str(),
              lane.bridge.url().c_str(), lane.endpoints().webserver_addr.c_str());
  std::printf("[sim] operators reach the command server at http://%s/api/v1/gate/...\n",
              lane.endpoints().webserver_addr.c_str());
  std::printf("[sim] what the driver sees: %s (refreshes every second)\n", lane.display.PageUrl().c_str());
  std::printf("[sim] what the driver hears is written to %s\n", lane.AudioOutPath().c_str());
  std::printf("[sim] the ticket printer is the USB device %s\n", lane.printer().path().c_str());
  std::printf("[sim] the QR scanner is the USB device %s, the card reader the serial port %s\n",
              lane.scanner().path().c_str(), lane.reader().path().c_str());
  if (lane.companion()) {
    std::printf("[sim] the companion program listens on %s%s\n", lane.companion()->path().c_str(),
                lane.PrivateTmp() ? " (the controller's /tmp/zivarar_uds/uds.sock)" : "");
    lane.companion()->OnRequest([](const std::string& request) {
      std::printf("\x1b[36m[sim companion] %s\x1b[0m\n", request.c_str());
      std::fflush(stdout);
    });
  }
  Dashboard dashboard(lane);
  if (dashboard.Start(dashboard_port) < 0) {
    std::fprintf(stderr, "[sim] the dashboard cannot listen on 127.0.0.1:%d\n", dashboard_port);
    return 1;
  }
  g_dashboard = &dashboard;
  std::printf("\x1b[1m[sim] dashboard: %s/ (open it in a browser to watch and drive the lane)\x1b[0m\n",
              dashboard.url().c_str());
  if (net) std::printf("[sim] the dashboard is in the network namespace %s, as the lane is\n", net->lane().c_str());
  std::fflush(stdout);
  if (!lane.StartController()) {
    std::fprintf(stderr, "[sim] cannot start %s\n", opts.binary.c_str());
    return 1;
  }
  dashboard.ControllerStarted();
  std::atomic<bool> scene_over{false};
  std::jthread demo_thread;
  if (scene == Scene::kField) {
    demo_thread = std::jthread([&lane](std::stop_token st) { FieldDemo(lane, st); });
  } else if (scene == Scene::kIntercom) {
    demo_thread = std::jthread([&lane, &scene_over, &net](std::stop_token st) {
      Say(IntercomScene(lane, *net, st) ? "the scene is over" : "the scene stopped early");
      scene_over = true;
    });
  } else if (scene == Scene::kEntryCycle || scene == Scene::kOperator) {
    const bool entry = scene == Scene::kEntryCycle;
    const bool exit_lane = opts.exit_lane;
    demo_thread = std::jthread([&lane, &scene_over, lock, entry, exit_lane](std::stop_token st) {
      bool ok = false;
      if (exit_lane) {
        ok = ExitCycle(lane, st);
      } else {
        ok = !entry || EntryCycle(lane, lock, st);
        // A locked lane keeps its barrier up: the remote part is left out there.
        if (ok && !lock) ok = RemoteScene(lane, st);
      }
      Say(ok ? "the scene is over" : "the scene stopped early");
      scene_over = true;
    });
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!g_stop && !scene_over && (seconds == 0 || std::chrono::steady_clock::now() < deadline)) {
    if (auto st = lane.WaitExit(std::chrono::milliseconds(200))) {
      std::printf("[sim] controller exited with status %d\n", *st);
      dashboard.ControllerExited(*st);
      status = *st;
      if (scene == Scene::kDrive) {
        // Driven by hand: the controller is started again, as the service manager would.
        Say("the service manager starts the controller again in 2 s");
        for (int i = 0; i < 20 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!g_stop && lane.StartController()) {
          dashboard.ControllerStarted();
          continue;
        }
      }
      break;
    }
  }
  if (demo_thread.joinable()) {
    demo_thread.request_stop();
    demo_thread.join();
  }
  if (lane.WaitExit(std::chrono::milliseconds(0))) return status;
  std::printf("[sim] stopping the controller\n");
  lane.Kill();
  return 0;
}
