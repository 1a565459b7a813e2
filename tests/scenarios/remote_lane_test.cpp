// The real controller run from outside through its command server in the virtual lane:
// an operator opening and closing the barrier, a QRIS-paid exit, the plate and rate the
// cameras missed, reset, lock, a CV-only entry, a live property update, malformed
// commands, a listen address already taken, and one host holding every connection it
// may while the operator still reaches the lane.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "command_client.h"
#include "base/config.h"
#include "lane.h"

namespace zivarar::sim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Test bench around one VirtualLane. Building it starts no controller, so a test can still write
// config.yaml or register cloud replies; Start() then brings the controller up, the Post and Get
// helpers act as the remote operator, and the field, cloud and display accessors show what the
// lane did in response.
class RemoteLane {
 public:
  explicit RemoteLane(bool exitLane = false, std::map<std::string, std::string> properties = {})
      : lane_(Options(exitLane, std::move(properties))) {}

  VirtualLane& lane() { return lane_; }
  FieldSim& field() { return lane_.field(); }
  FakeCloud& cloud() { return lane_.cloud; }
  FakeDisplay& display() { return lane_.display; }
  // Known before the controller runs: the test with an address already in use binds to it ahead of
  // StartController().
  std::string addr() const { return lane_.endpoints().webserver_addr; }

  // Starts the controller and waits until its command server answers, the standby
  // screen is up and the GPIO start-up window (one second without edges) has passed.
  ::testing::AssertionResult Start() {
    // The order goes from the process to its command server to its first screen, and each failure
    // stops the wait there. The final sleep of 1200 ms outlasts the one second start-up window, so
    // the first loop change a test makes is not lost in it.
    if (!lane_.StartController()) return ::testing::AssertionFailure() << "cannot start the controller";
    if (!WaitForCommandServer(addr(), 20s)) return ::testing::AssertionFailure() << lane_.Output();
    if (!display().WaitForScreen("standby", 10s)) return ::testing::AssertionFailure() << "no standby screen";
    std::this_thread::sleep_for(1200ms);
    return ::testing::AssertionSuccess();
  }

  // Without a body argument an empty JSON object is sent, not an empty string. An empty token
  // suits the lanes whose config sets no command_token.
  CommandResponse Post(const std::string& path, const json& body = json::object(), const std::string& token = "") {
    return SendCommand(addr(), "POST", path, body.dump(), token, 30s);
  }
  CommandResponse Get(const std::string& path, const std::string& body = "", const std::string& token = "") {
    return SendCommand(addr(), "GET", path, body, token, 30s);
  }

  // Take the mark before the action under test. Screens are kept from start-up on, so a search for
  // "standby" without a mark would find the one Start() waited for.
  size_t Mark() const { return lane_.display.Screens().size(); }
  // Returns the first match at index mark or later, in display order, or nullopt when the time is
  // up. A later screen that also matches is not looked at, so the mark must be as late as the test
  // allows.
  std::optional<DisplayScreen> ScreenSince(size_t mark, const std::string& kind, std::chrono::milliseconds timeout,
                                           const std::function<bool(const DisplayScreen&)>& pred = {}) {
    auto deadline = Clock::now() + timeout;
    // The list is fetched anew on each pass and searched again from mark, because screens may
    // arrive between passes. The do loop makes at least one pass even with a timeout of zero.
    do {
      auto all = lane_.display.Screens();
      for (size_t i = mark; i < all.size(); ++i) {
        // An empty std::function converts to false, so leaving out pred matches on the kind alone;
        // calling it empty would throw.
        if (all[i].kind == kind && (!pred || pred(all[i]))) return all[i];
      }
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return std::nullopt;
  }

 private:
  // Static because the constructor calls it to initialise lane_, before the object is complete.
  static LaneOptions Options(bool exitLane, std::map<std::string, std::string> properties) {
    LaneOptions o;
    o.binary = ZIVARAR_BINARY;
    o.timeout_s = 3;
    o.exit_lane = exitLane;
    o.properties = std::move(properties);
    // emplace does not overwrite an existing key, so a value the test passed in properties wins
    // over these defaults.
    o.properties.emplace("check_lpr_delay", "100");
    if (exitLane) o.properties.emplace("sti_disable", "true");
    return o;
  }

  VirtualLane lane_;
};

// Body of an opening set_state command. Only the reason varies; the plate and image fields are
// sent empty, so what a screen shows beyond these values must come from the controller's own
// state.
json Open(const std::string& reason = "manual") {
  return {{"state", "open"}, {"reason", reason}, {"plate_number", ""}, {"in_date", "2026-12-15 08:00:00"},
          {"out_date", "2026-12-15 10:30:00"}, {"member_name", ""},
          {"image", {{"license_plate", ""}, {"vehicle", ""}, {"face", ""}}}};
}
json Close() { return {{"state", "close"}}; }

// Waits until the controller reports the barrier at position.
bool WaitForPosition(RemoteLane& t, const std::string& position, std::chrono::milliseconds timeout) {
  // The deadline is checked between queries only, so a slow reply can stretch the wait beyond
  // timeout. A reply without a position reads as "" and simply counts as not there yet.
  auto deadline = Clock::now() + timeout;
  do {
    if (t.Get("/api/v1/gate/get_gate_state").Json().value("position", "") == position) return true;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return false;
}

// Covers both answers to a close command: carried out with loop 2 free, refused with a vehicle on
// it. After the refusal the lane still has to close by itself once the vehicle has left.
TEST(RemoteLane, OperatorOpensAndClosesTheBarrierNotOntoAVehicle) {
  RemoteLane t;
  ASSERT_TRUE(t.Start());
  CommandResponse open = t.Post("/api/v1/gate/set_state", Open());
  EXPECT_EQ(open.Json(), json::parse(R"({"status":true,"message":"success"})")) << open.body;
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] up", 5s)) << t.lane().Output();
  ASSERT_TRUE(t.display().WaitForScreen("gate_in", 5s));
  EXPECT_TRUE(WaitForPosition(t, "opened", 3s));

  // Marked while the barrier is open, so the standby screen found below is the one that follows
  // the close and not the one from start-up.
  size_t mark = t.Mark();
  EXPECT_EQ(t.Post("/api/v1/gate/set_state", Close()).Json()["status"], true);
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] down", 5s)) << t.lane().Output();
  EXPECT_TRUE(t.ScreenSince(mark, "standby", 5s));
  EXPECT_TRUE(WaitForPosition(t, "closed", 3s));

  // Open again; with a vehicle under the barrier the close is refused.
  t.Post("/api/v1/gate/set_state", Open());
  ASSERT_TRUE(WaitForPosition(t, "opened", 5s));
  t.field().SetLoop2(true);
  // The controller has seen the vehicle once its indicator row shows loop 2.
  ASSERT_TRUE(t.display().WaitFor(
      [](const std::vector<RecordedRequest>& reqs) {
        return std::any_of(reqs.begin(), reqs.end(), [](const RecordedRequest& r) {
          return r.path == "/indicator" && r.Field("loop_2") == "true";
        });
      },
      3s));
  // Relay 2 is the closing relay and has already pulsed for the first close, so the refusal is
  // checked against this count rather than against zero.
  const int closes = t.field().Pulses(2);
  CommandResponse refused = t.Post("/api/v1/gate/set_state", Close());
  EXPECT_EQ(refused.Json(),
            json::parse(R"({"status":false,"message":"can not close gate. a vehicle detected in front of gate"})"));
  EXPECT_EQ(t.field().Pulses(2), closes);
  // The refused close must leave no trace: no further pulse on the relay and the barrier still up.
  EXPECT_TRUE(t.field().BarrierUp());
  // The vehicle drives on (it stays on loop 2 longer than the lane's debounce time): the
  // barrier closes behind it.
  std::this_thread::sleep_for(700ms);
  t.field().SetLoop2(false);
  // No close command is sent here; the falling away of loop 2 alone has to bring the barrier down.
  EXPECT_TRUE(WaitForPosition(t, "closed", 10s)) << t.lane().Output();
}

// The payment is settled outside the lane: set_parking_rate only puts the amount and QR text on
// the screen, and a later set_state with reason QRIS opens the barrier.
TEST(RemoteLane, QrisPaidExitOpenedBySetState) {
  RemoteLane t(/*exitLane=*/true);
  // Registered before Start() so that the reply is in place whenever the controller first asks for
  // the payment status.
  t.cloud().Route("POST", kXenditStatusPath, [](const RecordedRequest&) { return CloudReply(202); });
  ASSERT_TRUE(t.Start());
  size_t mark = t.Mark();
  t.field().VehicleArrive();
  ASSERT_TRUE(t.cloud().WaitForCount(kCheckLprOutPath, 1, 5s)) << t.lane().Output();
  ASSERT_TRUE(t.ScreenSince(mark, "alert", 5s));

  // The amount starts in grouped form, "7.500", which must be refused; the same object is sent
  // again with "7500", so the amount is the only difference between the two commands.
  json rate = {{"transaction_id", "TRX-0001"}, {"parking_rate", "7.500"},   {"amount_fine", "0"},
               {"qris_value", "QRIS-SIM-7500"}, {"in_date", "2026-12-15 08:00:00"},
               {"out_date", "2026-12-15 10:30:00"}, {"plate_number", "B 1234 XY"}, {"lpr_data", "LPR-REF-0001"},
               {"generate_qris", false}};
  // A grouped amount is refused: it is not seven rupiah.
  mark = t.Mark();
  // Sent after the mark: had this refused command put up a payment screen, the search below would
  // return that one first and its text would be compared.
  CommandResponse refused = t.Post("/api/v1/gate/set_parking_rate", rate);
  EXPECT_EQ(refused.Json()["status"], false) << refused.body;
  rate["parking_rate"] = "7500";
  CommandResponse accepted = t.Post("/api/v1/gate/set_parking_rate", rate);
  EXPECT_EQ(accepted.Json()["status"], true) << accepted.body;
  auto pay = t.ScreenSince(mark, "payment", 5s);
  ASSERT_TRUE(pay) << t.lane().Output();
  // The plain "7500" is grouped for display only, giving "Rp 7.500", the very form that is refused
  // as input.
  EXPECT_EQ(pay->Text("total_price"), "Rp 7.500");
  EXPECT_EQ(pay->Text("qris"), "QRIS-SIM-7500");
  // Setting a rate above zero moves nothing by itself: relay 1, the opening relay, has no pulse
  // and no gate-out request has gone to the backend.
  EXPECT_EQ(t.field().Pulses(1), 0);
  EXPECT_EQ(t.cloud().CountTo(kGateOutPath), 0u);

  // The backend saw the QRIS payment and opens the exit.
  CommandResponse open = t.Post("/api/v1/gate/set_state", Open("QRIS"));
  EXPECT_EQ(open.Json()["status"], true);
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] up", 5s)) << t.lane().Output();
  auto bye = t.display().WaitForScreen("gate_out", 5s);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->Text("message"), "Selamat jalan");
  // The open command carries no amount, so this price must have been kept from the accepted
  // set_parking_rate.
  EXPECT_EQ(bye->Text("price"), "Rp 7.500");
  t.field().VehicleDriveThrough();
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] down", 10s)) << t.lane().Output();
  EXPECT_TRUE(t.cloud().WaitForCount(kGateOutResponsePath, 1, 5s));
}

// A rate of "0" with an empty fine leaves nothing to pay. Unlike the QRIS exit, no set_state
// follows: the controller sends the gate-out request and opens the barrier on its own.
TEST(RemoteLane, FreeExitRateClosesTheExitOut) {
  RemoteLane t(/*exitLane=*/true);
  // The backend's answer to gate-out has to be prepared, since the barrier opens here as part of
  // the exit the controller closes out itself.
  t.cloud().Route("POST", kGateOutPath, [](const RecordedRequest&) { return CloudReply(200, GateOutData("TRX-OUT")); });
  ASSERT_TRUE(t.Start());
  t.field().VehicleArrive();
  ASSERT_TRUE(t.cloud().WaitForCount(kCheckLprOutPath, 1, 5s));
  size_t mark = t.Mark();
  EXPECT_EQ(t.Post("/api/v1/gate/set_parking_rate", {{"transaction_id", "TRX-0001"}, {"parking_rate", "0"},
                                                      {"amount_fine", ""}})
                .Json()["status"],
            true);
  auto paid = t.ScreenSince(mark, "payment", 5s);
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->Text("message"), "Transaksi sudah dibayar");
  ASSERT_TRUE(t.cloud().WaitForCount(kGateOutPath, 1, 5s));
  EXPECT_TRUE(t.field().WaitForEvent("[sim barrier] up", 5s)) << t.lane().Output();
}

TEST(RemoteLane, PlateSetByTheOperatorAfterTheCameraMissedIt) {
  // Outcome 311 with an empty plate stands for the missed reading. It is queued before the start
  // so that the arrival's check is the one that receives it.
  RemoteLane t;
  LprOutcome unread = DefaultLprOutcome();
  unread.plate_number = "";
  unread.lpr_detected = 0;
  t.cloud().Queue("POST", kCheckLprInPath, CloudReply(311, unread.Data()));
  ASSERT_TRUE(t.Start());
  // No vehicle yet: refused.
  json lpr = {{"transaction_id", "TRX-0001"}, {"plate_number", "B 777 ZZ"}, {"lpr_data", "LPR-OP-1"},
              {"lpr_detected", 0}, {"is_member", 0}, {"is_membership", 0}};
  // The same body is sent again once a vehicle is there and is then accepted, so the refusal here
  // depends on the vehicle and not on the contents.
  EXPECT_EQ(t.Post("/api/v1/gate/set_lpr", lpr).Json()["message"], "there is no vehicle detected");

  t.field().VehicleArrive();
  // Waiting for code 311 makes sure the check's own outcome has been handled first; otherwise the
  // operator's plate could arrive while that check is still under way.
  ASSERT_TRUE(t.display().WaitForScreen("alert", 5s, [](const DisplayScreen& s) {
    return s.Text("custom_code") == "311";
  })) << t.lane().Output();
  size_t mark = t.Mark();
  EXPECT_EQ(t.Post("/api/v1/gate/set_lpr", lpr).Json()["status"], true);
  // After the plate is set the lane goes on as if the camera had read it: code 111, the prompt to
  // tap a card or take a ticket.
  auto prompt = t.ScreenSince(mark, "alert", 5s, [](const DisplayScreen& s) { return s.Text("custom_code") == "111"; });
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->Text("message"), "Silakan tempelkan kartu atau tekan tombol tiket");

  t.field().PressTicket();
  ASSERT_TRUE(t.cloud().WaitForCount(kGateInPath, 1, 5s)) << t.lane().Output();
  // Index 0 exists because the wait above was asserted. The gate-in request must carry the
  // operator's plate and LPR reference, not the empty plate from the backend's check.
  auto in = t.cloud().RequestsTo(kGateInPath)[0];
  EXPECT_EQ(in.Field("plate_number"), "B 777 ZZ");
  EXPECT_EQ(in.Field("lpr_data"), "LPR-OP-1");
  EXPECT_TRUE(t.field().WaitForEvent("[sim barrier] up", 5s)) << t.lane().Output();
}

// The vehicle stays on loop 1 through the reset, so the second LPR check is caused by the reset
// and not by a new arrival.
TEST(RemoteLane, ResetStartsOverWithTheWaitingVehicleAndRestartEndsTheProcess) {
  RemoteLane t;
  ASSERT_TRUE(t.Start());
  t.field().VehicleArrive();
  ASSERT_TRUE(t.cloud().WaitForCount(kCheckLprInPath, 1, 5s));
  ASSERT_TRUE(t.display().WaitForScreen("alert", 5s));
  size_t mark = t.Mark();
  EXPECT_EQ(t.Post("/api/v1/gate/reset_transaction", {{"gate_id", "G01"}}).Json()["status"], true);
  EXPECT_TRUE(t.ScreenSince(mark, "standby", 5s));
  // The vehicle still on loop 1 is checked again at once.
  EXPECT_TRUE(t.cloud().WaitForCount(kCheckLprInPath, 2, 5s)) << t.lane().Output();

  // The reply has to reach the caller before the process goes down, and the exit status must be 0.
  CommandResponse restart = t.Post("/api/v1/gate/restart_service");
  EXPECT_EQ(restart.Json(), json::parse(R"({"status":true,"message":"success"})"));
  EXPECT_EQ(t.lane().WaitExit(10s), std::optional<int>(0));
}

TEST(RemoteLane, LockUnlockTokenAndLogs) {
  RemoteLane t;
  // The token line is appended to the default config and written before Start(). The mode is set
  // to 0640 as well, so that the check after the rewrites can tell whether it was kept.
  const std::string config = t.lane().DefaultConfigYaml() + "command_token: lane-token-1\n";
  t.lane().WriteFile("config.yaml", config);
  const std::string path = t.lane().workdir() + "/config.yaml";
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(t.Start());

  // Without the token nothing but ping is served.
  EXPECT_EQ(t.Post("/api/v1/gate/set_lock_state", {{"state", "lock"}}).status, 401);
  EXPECT_EQ(t.Get("/api/v1/gate/get_gate_state").status, 401);
  EXPECT_EQ(t.Get("/api/v1/gate/ping").status, 200);
  EXPECT_FALSE(t.lane().Output().find("lane-token-1") != std::string::npos);

  const std::string tok = "lane-token-1";
  // Only the exact words are taken: "LOCKED" is refused by name, while "lock" is accepted and is
  // also what get_gate_state reports back.
  EXPECT_EQ(t.Post("/api/v1/gate/set_lock_state", {{"state", "LOCKED"}}, tok).Json()["message"],
            "LOCKED is invalid command");
  EXPECT_EQ(t.Post("/api/v1/gate/set_lock_state", {{"state", "lock"}}, tok).Json()["status"], true);
  EXPECT_EQ(t.Get("/api/v1/gate/get_gate_state", "", tok).Json()["state"], "lock");

  // Sixteen commands at once: config.yaml stays whole.
  std::vector<std::future<CommandResponse>> all;
  // Odd numbers send lock and even ones unlock, eight of each. Their order of arrival is open, so
  // the state afterwards is not checked until one more unlock has settled it.
  for (int i = 0; i < 16; ++i) {
    // t and tok are captured by reference, which holds because every future is waited for below
    // while both still exist; i is copied since the loop changes it.
    all.push_back(std::async(std::launch::async, [&t, &tok, i] {
      return t.Post("/api/v1/gate/set_lock_state", {{"state", i % 2 ? "lock" : "unlock"}}, tok);
    }));
  }
  for (auto& f : all) EXPECT_EQ(f.get().Json()["status"], true);
  EXPECT_EQ(t.Post("/api/v1/gate/set_lock_state", {{"state", "unlock"}}, tok).Json()["status"], true);
  EXPECT_EQ(t.Get("/api/v1/gate/get_gate_state", "", tok).Json()["state"], "unlock");
  // Reading the file back with the controller's own parser shows that the rewrites kept the
  // settings they had no business with: gate, location, password and token.
  auto cfg = config::NewConfig(path);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Gate, "G01");
  EXPECT_EQ(cfg->Location, 7);
  EXPECT_EQ(cfg->Password, "sim-secret-pass");
  EXPECT_EQ(cfg->CommandToken, "lane-token-1");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits only, as st_mode also holds the file type. A rewrite
  // through a new file with default permissions would show up here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The journal query: a GET with a JSON body; journalctl gets the texts as values.
  CommandResponse logs = t.Get("/api/v1/gate/logger",
                               R"({"date_since":"2026-12-15","hour_since":"10:00","date_until":"2026-12-15",
                                   "hour_until":"11:00","tag":"CONTROL"})",
                               tok);
  EXPECT_EQ(logs.Json()["status"], true) << logs.body;
  // The tag filters the returned text: the last unlock is logged under CONTROL and must be there,
  // while the "Set Standby" line must not.
  const std::string data = logs.Json().value("data", "");
  EXPECT_NE(data.find("Gate Lock State: unlock"), std::string::npos) << data;
  EXPECT_EQ(data.find("Set Standby"), std::string::npos) << data;  // only the CONTROL lines
  bool called = false;
  // Each recorded call is compared as a whole argument list, so date and hour have to arrive
  // joined as one argument, such as "--since=2026-12-15 10:00", and the tag must not be passed on
  // to journalctl.
  for (const auto& call : t.lane().ProgramCalls()) {
    if (call[0] != "journalctl") continue;
    called = true;
    EXPECT_EQ(call, (std::vector<std::string>{"journalctl", "--user", "-u", "zivarar.service",
                                              "--since=2026-12-15 10:00", "--until=2026-12-15 11:00"}));
  }
  EXPECT_TRUE(called);
  // A journalctl that fails: status false.
  t.lane().WriteFile("bin/journalctl", "#!/bin/sh\necho 'no journal' >&2\nexit 1\n");
  ::chmod((t.lane().workdir() + "/bin/journalctl").c_str(), 0700);
  CommandResponse failed = t.Get("/api/v1/gate/logger", R"({"tag":""})", tok);
  EXPECT_EQ(failed.Json(), json::parse(R"({"status":false,"message":"exit status 1"})")) << failed.body;
}

// Events posted through cv_loop_event take the place of both loops. "fall" means a vehicle has
// come onto a loop and "rise" that it has left, as the first fall on loop 1 starting the LPR check
// shows.
TEST(RemoteLane, CvOnlyEntryWithoutAPhysicalLoop) {
  RemoteLane t;
  ASSERT_TRUE(t.Start());
  auto cv = [&](const char* type, const char* status) {
    return t.Post("/api/v1/gate/cv_loop_event", {{"loop_type", type}, {"loop_status", status}});
  };
  size_t mark = t.Mark();
  CommandResponse fall = cv("loop1", "fall");
  EXPECT_EQ(fall.Json(), json::parse(R"({"status":true,"message":"cv as loop1 event success"})"));
  // The reply came after the loop handler and its LPR check.
  EXPECT_EQ(t.cloud().CountTo(kCheckLprInPath), 1u);
  ASSERT_TRUE(t.ScreenSince(mark, "alert", 5s, [](const DisplayScreen& s) { return s.Text("custom_code") == "111"; }));

  t.field().PressTicket();
  ASSERT_TRUE(t.lane().printer().WaitForAnswered(1, 5s)) << t.lane().Output();
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] up", 5s)) << t.lane().Output();
  // The vehicle reaches loop 2 before it leaves loop 1, like one long enough to span both. The
  // gate-in response is awaited before loop 2 is released, and only then is the barrier expected
  // to come down.
  EXPECT_EQ(cv("loop2", "fall").Json()["status"], true);
  EXPECT_EQ(cv("loop1", "rise").Json()["status"], true);
  EXPECT_TRUE(t.cloud().WaitForCount(kGateInResponsePath, 1, 5s));
  EXPECT_EQ(cv("loop2", "rise").Json()["status"], true);
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] down", 10s)) << t.lane().Output();
  EXPECT_TRUE(t.ScreenSince(mark, "standby", 5s));
  // An unknown status is refused with the loop named in the message. The comparison is exact,
  // including the two spaces before "status".
  EXPECT_EQ(cv("loop2", "up").Json(), json::parse(R"({"status":false,"message":"cv as loop2 event failed: wrong loop  status"})"));
  EXPECT_EQ(t.field().CountEvents("[sim vehicle]"), 0u);  // the physical loops never changed
}

// Refused updates come first and an accepted one last. A single vehicle then shows the new values
// at work: the LPR delay, the display address and the lengths of both relay pulses.
TEST(RemoteLane, PropertyUpdateChangesTheRunningLane) {
  RemoteLane t;
  // Started before the update because its URL is sent as the new ui_base_url. The lane's first
  // display stays up, so only the address decides which of the two gets the screen.
  FakeDisplay second;
  second.Start();
  ASSERT_TRUE(t.Start());
  // This lane is location 7 and gate G01; the two refused updates below differ from that in one of
  // the two each.
  auto update = [&](int location, json data) {
    return t.Post("/api/v1/gate/update-property", {{"type", "gate"}, {"location_id", location}, {"data", data}});
  };
  // Another lane's update, or a value of the wrong form, changes nothing.
  EXPECT_EQ(update(8, {{"gate_id", "G01"}, {"relay_open_duration", "900"}}).Json()["code"], 500);
  EXPECT_EQ(update(7, {{"gate_id", "G02"}, {"relay_open_duration", "900"}}).Json()["status"], false);
  // One value of the wrong form refuses the whole update, although check_lpr_delay beside it is
  // valid. The message names the property at fault.
  CommandResponse bad = update(7, {{"gate_id", "G01"}, {"relay_open_duration", "fast"}, {"check_lpr_delay", "1500"}});
  EXPECT_EQ(bad.Json()["status"], false);
  EXPECT_NE(bad.Json()["message"].get<std::string>().find("relay_open_duration"), std::string::npos);

  CommandResponse ok = update(7, {{"gate_id", "G01"},
                                  {"relay_open_duration", "800"},
                                  {"relay_close_duration", "700"},
                                  {"check_lpr_delay", "1500"},
                                  {"ui_base_url", second.url()}});
  EXPECT_EQ(ok.Json(), json::parse(R"({"status":true,"code":200,"message":"Data berhasil disinkron"})"));
  // The old value in this line is still 300, which shows that neither of the earlier updates to
  // 900 took effect.
  EXPECT_TRUE(t.lane().WaitForOutput("Pinout relay open duration updated from 300 to 800", 2s));

  // Taken before the arrival, so the measured wait includes the time to signal it. The bound of
  // 1400 ms leaves 100 ms of slack below the new delay and is still far above the 100 ms delay the
  // lane started with.
  const auto arrived = Clock::now();
  t.field().VehicleArrive();
  ASSERT_TRUE(t.cloud().WaitForCount(kCheckLprInPath, 1, 8s));
  // The new LPR delay: the check waited at least 1.5 s after the arrival.
  EXPECT_GE(t.cloud().RequestsTo(kCheckLprInPath)[0].at - arrived, 1400ms);
  // The outcome goes to the display at its new address.
  ASSERT_TRUE(second.WaitForScreen("alert", 5s)) << t.lane().Output();
  t.field().PressTicket();
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] up", 5s)) << t.lane().Output();
  EXPECT_TRUE(t.field().WaitForEvent("[sim gpio] relay1 open pulse 800 ms", 1s)) << t.lane().Output();
  t.field().VehicleDriveThrough();
  ASSERT_TRUE(t.field().WaitForEvent("[sim barrier] down", 10s));
  EXPECT_TRUE(t.field().WaitForEvent("[sim gpio] relay2 close pulse 700 ms", 1s));
}

// Screens and cloud requests are counted before and compared after, so any effect of a bad command
// shows even if its reply looked right.
TEST(RemoteLane, MalformedCommandsChangeNothing) {
  RemoteLane t;
  ASSERT_TRUE(t.Start());
  const size_t screens = t.Mark();
  const size_t requests = t.cloud().Requests().size();
  const char* paths[] = {"/api/v1/gate/set_state",         "/api/v1/gate/set_lpr",       "/api/v1/gate/set_nfc",
                         "/api/v1/gate/set_nfc_status",    "/api/v1/gate/set_parking_rate",
                         "/api/v1/gate/reset_transaction", "/api/v1/gate/set_lock_state", "/api/v1/gate/ota",
                         "/api/v1/gate/cv_loop_event",     "/api/v1/gate/cv_loop_state",  "/api/v1/gate/update-property",
                         "/api/v1/gate/check-vehicle-lock", "/api/v1/intercom/signaling"};
  for (const char* p : paths) {
    // Three bodies for each path: JSON cut off in the middle, an array where an object is
    // expected, and an object whose known keys hold values of the wrong type. The last one mixes
    // keys of several commands so that one body serves all paths.
    for (const std::string body : {"{\"state\":", "[]", "{\"state\":1,\"lpr_detected\":true,\"status\":\"x\","
                                                         "\"loop1_state\":\"yes\",\"data\":5,\"is_lock\":1,\"sdp\":2,"
                                                         "\"ota_url\":3,\"gate_id\":4,\"loop_type\":[]}"}) {
      CommandResponse r = SendCommand(t.addr(), "POST", p, body);
      // A status of 0 means that no HTTP reply came at all, which would point to a dropped
      // connection or a dead process rather than a refusal.
      ASSERT_NE(r.status, 0) << p << " " << body << ": " << r.error;
      EXPECT_EQ(r.Header("content-type"), "application/json") << p;
      json j = r.Json();
      // Missing keys count as refused, through the defaults false and 0. A reply fails the check
      // if it reports status true or code 200.
      EXPECT_TRUE(j.value("status", false) == false && j.value("code", 0) != 200) << p << " " << r.body;
    }
  }
  EXPECT_EQ(t.Get("/api/v1/gate/logger", "{").status, 500);
  EXPECT_EQ(t.Post("/api/v1/gate/nope").status, 404);
  EXPECT_EQ(t.Get("/api/v1/gate/set_state").status, 405);
  EXPECT_EQ(t.Get("/api/v1/gate/ping").status, 200);
  EXPECT_EQ(t.Mark(), screens);
  EXPECT_EQ(t.cloud().Requests().size(), requests);
  EXPECT_EQ(t.field().Pulses(1) + t.field().Pulses(2), 0);
  // Waiting zero milliseconds only asks whether the process has ended; no value means it is still
  // running.
  EXPECT_FALSE(t.lane().WaitExit(0ms).has_value());
}

// A host that opens connection after connection from 127.0.0.3 and trickles one
// header line every 3 s into each, never finishing a request: it gets at most the
// per-address share, each of its connections is closed by the request deadline, and
// pings from 127.0.0.1 keep answering the whole time. The refusals make a warning
// line or two, not one per connection.
TEST(RemoteLane, OneHostCannotSilenceTheCommandServer) {
  RemoteLane t;
  ASSERT_TRUE(t.Start());
  const std::string addr = t.addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  constexpr int kHostile = 70;
  constexpr auto kTrickle = 3s;
  constexpr auto kRun = 15s;  // longer than the 10 s request deadline

  struct Slot {
    int fd = -1;
    Clock::time_point opened, lastLine, reopen;
    int lines = 0;
  };
  struct Closed {
    Clock::duration lived;
    int lines;  // header lines it was sent before the close
    bool answered;
  };
  std::vector<Closed> closed;
  std::atomic<bool> stop{false};
  auto open = [port](Slot& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.3", &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(s.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(s.fd);
      s.fd = -1;
      return;
    }
    s.opened = s.lastLine = Clock::now();
    s.lines = 1;
    const char first[] = "POST /api/v1/gate/set_state HTTP/1.1\r\n";
    ::send(s.fd, first, sizeof first - 1, MSG_NOSIGNAL);
  };
  // The hostile host: one thread, kHostile sockets, each reopened 200 ms after it was
  // closed or refused.
  std::thread hostile([&] {
    std::vector<Slot> slots(kHostile);
    for (Slot& s : slots) open(s);
    while (!stop.load()) {
      std::vector<pollfd> fds;
      for (Slot& s : slots) fds.push_back(pollfd{s.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 100);
      const auto now = Clock::now();
      for (size_t i = 0; i < slots.size(); ++i) {
        Slot& s = slots[i];
        if (s.fd < 0) {
          if (now >= s.reopen) open(s);
        } else if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          char b[256];
          const ssize_t n = ::recv(s.fd, b, sizeof b, MSG_DONTWAIT);
          if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            closed.push_back(Closed{now - s.opened, s.lines, n > 0});
            ::close(s.fd);
            s.fd = -1;
            s.reopen = now + 200ms;
          }
        } else if (now - s.lastLine >= kTrickle) {
          const std::string line = "X-Slow-" + std::to_string(s.lines) + ": 1\r\n";
          ::send(s.fd, line.data(), line.size(), MSG_NOSIGNAL);
          s.lastLine = now;
          ++s.lines;
        }
      }
    }
    for (Slot& s : slots) {
      if (s.fd >= 0) ::close(s.fd);
    }
  });

  // Meanwhile the operator pings, each with a few seconds to answer.
  int pings = 0;
  const auto end = Clock::now() + kRun;
  while (Clock::now() < end) {
    CommandResponse r = SendCommand(addr, "GET", "/api/v1/gate/ping", "", "", 5s);
    EXPECT_EQ(r.status, 200) << "ping " << pings << ": " << r.error;
    ++pings;
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  hostile.join();
  EXPECT_GT(pings, 10);

  // Connections that were served (still open after two trickled lines; a refusal comes
  // at once) were closed by the deadline: after about 10 s, while still trickling (the
  // idle time-out never ran out), without an answer.
  int served = 0;
  for (const Closed& c : closed) {
    EXPECT_FALSE(c.answered);
    if (c.lines < 3) continue;  // refused
    ++served;
    EXPECT_GE(c.lived, 9500ms);
    EXPECT_LE(c.lived, 10s + kTrickle + 3s);
  }
  // The first round took the per-address share (32) and no more; the rest were refused.
  EXPECT_GE(served, 26) << closed.size() << " closed";
  EXPECT_LE(served, 32);
  EXPECT_GT(closed.size(), static_cast<size_t>(served));  // refusals happened
  EXPECT_LE(t.lane().CountOutput("connection limit"), 2u) << t.lane().Output();
  EXPECT_LE(t.lane().CountOutput("http: "), 6u) << t.lane().Output();
  EXPECT_FALSE(t.lane().WaitExit(0ms).has_value());
}

// Uses StartController() and not Start(), which would wait for a command server that cannot come
// up here.
TEST(RemoteLane, ListenAddressInUseEndsTheProcessAfterStartUp) {
  RemoteLane t;
  // Someone else holds the command server's address.
  const std::string addr = t.addr();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket listens before the controller starts and is held until the end, so the controller's
  // own bind to that address has to fail.
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_TRUE(t.lane().StartController());
  // Losing the address ends the process with status 0, not with an error status.
  EXPECT_EQ(t.lane().WaitExit(20s), std::optional<int>(0)) << t.lane().Output();
  const std::string out = t.lane().Output();
  EXPECT_NE(out.find("Logger server begin"), std::string::npos) << out;  // start-up ran to its end
  // The listen line is logged although the bind fails, so its presence alone does not show that
  // the server is up; the error text checked next tells the two cases apart.
  EXPECT_NE(out.find("Web server listen on " + addr), std::string::npos) << out;
  EXPECT_NE(out.find("Address already in use"), std::string::npos) << out;
  ::close(fd);
}

}  // namespace
}  // namespace zivarar::sim
