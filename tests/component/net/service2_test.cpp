// The companion program's socket: the bytes of each request, answers of every shape,
// and the wait for the CSV turn against a program that is absent, busy or silent.
#include "net/service2.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "fake_companion.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zivarar::control {
namespace {

using std::chrono::milliseconds;
using testing::LogCapture;
using testing::TempDir;

// Runs the ZivararService2 client against Unix sockets inside a temporary directory and checks
// both the bytes sent and what the client makes of the answers. A FakeCompanion records requests
// and plays idle, busy or silent, OneShotPeer replays raw bytes for a single connection, and one
// test has no listener at all. The peer has to be listening before the client calls, so it is
// built first. The short durations here keep the waits brief; the busy test raises the third one
// to 10000 ms.
Service2Timing Quick() { return Service2Timing{milliseconds(150), milliseconds(20), milliseconds(600)}; }

TEST(Service2Socket, RequestsAreWrittenExactlyAndAnswersRead) {
  TempDir dir;
  sim::FakeCompanion companion(dir.File("uds/uds.sock"));
  ZivararService2 svc(companion.path(), Quick());

  auto ping = svc.cmd("ping", "out", 0, 0);
  ASSERT_TRUE(ping.ok()) << ping.error().text();
  EXPECT_EQ(ping->Version, "2.0.0-sim");
  EXPECT_EQ(ping->State, "idle");
  EXPECT_EQ(ping->GateType, "out");
  EXPECT_TRUE(ping->Success);
  // An empty state still goes out as a csv request, and it becomes the second entry in the list
  // compared below.
  ASSERT_TRUE(svc.SetGetCsvState("").ok());
  auto busy = svc.SetGetCsvState("busy");
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->CsvState, "busy");
  // Has to be checked between the two calls, because the idle request that follows gives the turn
  // back.
  EXPECT_TRUE(companion.ControllerHoldsTurn());
  ASSERT_TRUE(svc.SetGetCsvState("idle").ok());
  EXPECT_FALSE(companion.ControllerHoldsTurn());

  // Comparing the whole list pins the key order and also proves that four calls made four
  // requests, with no repeats.
  EXPECT_EQ(companion.Requests(),
            (std::vector<std::string>{
                R"({"command":"ping","data":{"gate_type":"out","hour":0,"minutes":0,"csv_state":""}})",
                R"({"command":"csv","data":{"gate_type":"","hour":0,"minutes":0,"csv_state":""}})",
                R"({"command":"csv","data":{"gate_type":"","hour":0,"minutes":0,"csv_state":"busy"}})",
                R"({"command":"csv","data":{"gate_type":"","hour":0,"minutes":0,"csv_state":"idle"}})"}));
}

// Accepts one connection, reads the request, writes reply (when given) and keeps the
// connection open until destroyed.
class OneShotPeer {
 public:
  // Binds and listens before the thread starts, so a client built right after the constructor can
  // connect even if accept4 has not run yet.
  OneShotPeer(const std::string& path, std::optional<std::string> reply) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // The reply is captured by value because the constructor's parameter is gone while the thread
    // still runs.
    thread_ = std::jthread([this, reply](std::stop_token st) {
      // Blocks without looking at the stop token, so a client must connect before the peer is
      // destroyed.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[256];
      (void)!::read(c, buf, sizeof buf);
      // MSG_NOSIGNAL keeps a client that has already closed its end from killing the test process
      // with SIGPIPE.
      if (reply) (void)!::send(c, reply->data(), reply->size(), MSG_NOSIGNAL);
      while (!st.stop_requested()) std::this_thread::sleep_for(milliseconds(5));
      ::close(c);
    });
  }
  // The thread is joined before the listening descriptor is closed, since it uses that descriptor.
  // Removing the socket file lets the next case bind the same path.
  ~OneShotPeer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_;
  std::jthread thread_;
};

// An answer that is missing, unreadable or too long still gives an ok result, just with an empty
// CsvState.
TEST(Service2Socket, AConnectedRequestCountsAsAnsweredWhateverComesBack) {
  const std::string good = R"({"status":true,"message":"ok","data":{"state":"idle","csv_state":"idle"}})";
  const struct {
    const char* name;
    std::optional<std::string> reply;
    std::string wantCsvState;
  } cases[] = {
      {"whole answer, peer keeps the connection", good, "idle"},
      {"no answer at all", std::nullopt, ""},
      {"not JSON", std::string("hello\n"), ""},
      {"fields of another type", std::string(R"({"status":"yes","data":{"csv_state":1}})"), ""},
      {"longer than the buffer",
       std::string(R"({"status":true,"message":")") + std::string(2000, 'x') + R"(","data":{"csv_state":"idle"}})",
       ""},
  };
  TempDir dir;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OneShotPeer peer(dir.File("peer.sock"), tc.reply);
    ZivararService2 svc(dir.File("peer.sock"), Quick());
    auto r = svc.SetGetCsvState("");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->CsvState, tc.wantCsvState);
  }
}

TEST(Service2Socket, CsvWaitWithoutACompanionGivesUpAfterFourFailedConnects) {
  TempDir dir;
  LogCapture logs;
  ZivararService2 svc(dir.File("missing/uds.sock"), Quick());
  // A plain command fails with the dial text too, but it adds nothing to the four CSV errors
  // counted below.
  EXPECT_TRUE(svc.cmd("ping", "in", 0, 0).error().text().rfind("dial unix ", 0) == 0);
  EXPECT_EQ(svc.CsvStateWait(), CsvWaitOutcome::kNoCompanion);
  EXPECT_EQ(logs.Count("CSV R/W error: dial unix "), 4u);
  EXPECT_EQ(logs.Count("CSV R/W maximum retry reached, aborting"), 1u);
}

TEST(Service2Socket, CsvWaitWaitsOutABusyCompanionAndIsBoundedWithASilentOne) {
  TempDir dir;
  sim::FakeCompanion companion(dir.File("uds.sock"));
  {
    LogCapture logs;
    companion.BusyFor(milliseconds(200));
    // The companion is busy for 200 ms, so the third duration is raised far above that and the
    // wait ends by idle, not by its limit.
    ZivararService2 svc(companion.path(), Service2Timing{milliseconds(150), milliseconds(20), milliseconds(10000)});
    EXPECT_EQ(svc.CsvStateWait(), CsvWaitOutcome::kIdle);
    EXPECT_TRUE(logs.Has("Waiting CSV R/W state to be idle..."));
    EXPECT_EQ(logs.Count("CSV R/W state is idle, continue the process"), 1u);
  }
  {
    LogCapture logs;
    companion.SetSilent(true);
    ZivararService2 svc(companion.path(), Quick());
    EXPECT_EQ(svc.CsvStateWait(), CsvWaitOutcome::kTimedOut);
    EXPECT_EQ(logs.Count("CSV R/W wait limit reached, continue the process"), 1u);
    EXPECT_EQ(logs.Count("CSV R/W error"), 0u);  // a silent program is connected, not absent
  }
}

}  // namespace
}  // namespace zivarar::control
