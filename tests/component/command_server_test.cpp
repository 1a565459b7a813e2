// The command server through real HTTP on 127.0.0.1: malformed bodies on every route,
// GET bodies, the JSON content type of every reply, and the bounds a client meets (body
// size, a silent connection, the connection cap, a busy address).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/server.h"
#include "command_client.h"
#include "lane.h"
#include "support/log_capture.h"

namespace zivarar::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::CommandConnection;
using sim::CommandResponse;

// A server on an ephemeral port whose every slot counts its calls.
class ServerRig {
 public:
  // Every slot is filled before Start, so a request that gets through to a handler always leaves a
  // trace in calls. Port 0 lets the system choose a free port, which is why addr is built only
  // after Start has returned. A failed start is an EXPECT because a fatal assertion cannot be used
  // in a constructor.
  explicit ServerRig(ServerLimits limits = {}) : server(limits) {
    server.OnSetGateState([this](auto&&...) { return Count(); });
    server.OnSetLprState([this](auto&&...) { return Count(); });
    server.OnSetNFCState([this](auto&&...) { return Count(); });
    server.OnSetParkingRateState([this](auto&&...) { return Count(); });
    server.OnResetTransactionHandlerState([this](auto&&...) { return Count(); });
    server.OnUpdateNFCStatusState([this](auto&&...) { return Count(); });
    server.OnGetLogHandlerState([this](auto&&...) -> Result<std::string> {
      Count();
      return std::string("log");
    });
    server.OnSetLockGateState([this](auto&&...) { return Count(); });
    server.OnSetRestartServiceState([this] { return Count(); });
    server.OnFirmwareUpdateState([this](auto&&...) -> Result<std::string> {
      Count();
      return std::string("1.31.0");
    });
    server.OnCVLoopEvent([this](auto&&...) { return Count(); });
    server.OnCVLoopState([this](auto&&...) { return Count(); });
    server.OnUpdateProperty([this](auto&&...) -> Result<int64_t> {
      Count();
      return int64_t{0};
    });
    server.OnVehicleLockCheck([this](auto&&...) { return Count(); });
    server.OnIntercomEvent([this](auto&&...) -> Result<std::string> {
      Count();
      return std::string("answer");
    });
    Error err = server.Start("127.0.0.1:0");
    EXPECT_FALSE(err) << err.text();
    addr = "127.0.0.1:" + std::to_string(server.port());
  }
  // The empty Error means success. A request that wrongly reached a slot would therefore get a
  // success reply as well as raise the counter.
  Error Count() {
    calls.fetch_add(1);
    return {};
  }

  ApiServer server;
  std::string addr;
  // Atomic because handlers run outside the test's thread; tests read it after their replies are
  // in.
  std::atomic<int> calls{0};
};

// Each call opens its own connection, so a refused request cannot affect the next one through a
// shared socket. A failed connect gives a default response, and callers take status 0 to mean that
// no reply came.
CommandResponse Send(const std::string& addr, const std::string& method, const std::string& path,
                     const std::string& body, const std::string& type = "application/json") {
  CommandConnection c(addr, 5s);
  if (!c.Connect()) return {};
  return c.Request(method, path, body, type);
}

// Crosses 14 routes with 6 bad requests, 84 in all, on one server. The counter is checked once at
// the end, so one slot called by any of them fails the test.
TEST(CommandServerHttp, MalformedBodiesOnEveryRoute) {
  ServerRig rig;
  struct Route {
    const char* method;
    const char* path;
    const char* wrongType;  // a body with a member of the wrong JSON type
    // True for routes that report a refusal in the HTTP status. The others answer 200 and carry
    // the failure in the JSON body only.
    bool firstGroup;
  } routes[] = {
      {"POST", "/api/v1/gate/set_state", R"({"state":1})", true},
      {"POST", "/api/v1/gate/set_lpr", R"({"lpr_detected":true})", true},
      {"POST", "/api/v1/gate/set_nfc", R"({"status":"1"})", true},
      {"POST", "/api/v1/gate/set_nfc_status", R"({"status":1.5})", true},
      {"POST", "/api/v1/gate/set_parking_rate", R"({"generate_qris":"yes","parking_rate":"5000"})", true},
      {"POST", "/api/v1/gate/reset_transaction", R"({"gate_id":5})", true},
      {"GET", "/api/v1/gate/logger", R"({"tag":[]})", true},
      {"POST", "/api/v1/gate/set_lock_state", R"({"state":false})", true},
      {"POST", "/api/v1/gate/ota", R"({"ota_url":1})", false},
      {"POST", "/api/v1/gate/cv_loop_event", R"({"loop_type":2})", false},
      {"POST", "/api/v1/gate/cv_loop_state", R"({"loop1_state":1})", false},
      {"POST", "/api/v1/gate/update-property", R"({"location_id":7,"data":{"gate_id":"G01","ads_width":100}})", false},
      {"POST", "/api/v1/gate/check-vehicle-lock", R"({"is_lock":"true"})", false},
      {"POST", "/api/v1/intercom/signaling", R"({"sdp":{}})", false},
  };
  struct Bad {
    std::string body;
    std::string type;
    int firstGroupStatus;
  };
  for (const Route& r : routes) {
    // Built anew for each route because two entries depend on it: the wrongly typed body, and the
    // empty body, which expects 422 on the GET logger route but 500 on a POST such as set_state.
    const std::vector<Bad> bads = {
        {"{not json", "application/json", 500},
        {"[1,2]", "application/json", 500},
        // A GET without a body declares no content type.
        {"", "application/json", std::string(r.method) == "GET" ? 422 : 500},
        {r.wrongType, "application/json", 500},
        {R"({"state":"open"})", "text/plain", 422},
        {R"({"state":"open"})", "", 422},
    };
    for (const Bad& b : bads) {
      CommandResponse resp = Send(rig.addr, r.method, r.path, b.body, b.type);
      const std::string what = std::string(r.path) + " " + b.body + " (" + b.type + ")";
      // Without a reply the remaining checks mean nothing, so status 0 ends the test here and
      // shows the client's error.
      ASSERT_NE(resp.status, 0) << what << ": " << resp.error;
      EXPECT_EQ(resp.Header("content-type"), "application/json") << what;
      json j = resp.Json();
      ASSERT_TRUE(j.is_object()) << what << ": " << resp.body;
      if (r.firstGroup) {
        EXPECT_EQ(resp.status, b.firstGroupStatus) << what;
        // A missing member fails here too: operator[] on a non-const object inserts null, which
        // does not equal false.
        EXPECT_EQ(j["status"], false) << what;
      } else {
        EXPECT_EQ(resp.status, 200) << what;
        // Each in its own form: a false status, or a code that is not 200.
        EXPECT_TRUE(j.value("status", false) == false && j.value("code", 0) != 200) << what << ": " << resp.body;
      }
      // The parser's own texts stay inside.
      EXPECT_EQ(resp.body.find("json.exception"), std::string::npos) << resp.body;
    }
  }
  EXPECT_EQ(rig.calls.load(), 0);
  // After all the refusals the same server must still answer a good request.
  EXPECT_EQ(Send(rig.addr, "GET", "/api/v1/gate/ping", "").status, 200);
}

TEST(CommandServerHttp, GetBodyAndJsonOnEveryReply) {
  ServerRig rig;
  std::string seen;
  // Replaces the rig's counting slot while the server is running, so this request does not raise
  // calls. The reply is sent after the handler returns, so seen can be read once Send is back.
  rig.server.OnGetLogHandlerState([&](const std::string& ds, const std::string& hs, const std::string& du,
                                      const std::string& hu, const std::string& tag) -> Result<std::string> {
    seen = ds + " " + hs + " " + du + " " + hu + " " + tag;
    return std::string("journal text");
  });
  CommandResponse log = Send(rig.addr, "GET", "/api/v1/gate/logger",
                             R"({"date_since":"2025-01-01","hour_since":"10:00","date_until":"2025-01-01","hour_until":"11:00","tag":" "})");
  EXPECT_EQ(log.status, 200);
  // The two spaces at the end are the separator and the one-space tag, so the tag must arrive
  // untrimmed.
  EXPECT_EQ(seen, "2025-01-01 10:00 2025-01-01 11:00  ");
  EXPECT_EQ(log.Json()["data"], "journal text");

  // Paths match in any letter case, with a trailing slash and with a query string. An unknown path
  // gives 404, while a known path with another method gives 405.
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/API/V1/GATE/PING/", 200}, {"GET", "/nope", 404}, {"POST", "/api/v1/gate/ping", 405},
      {"PUT", "/api/v1/gate/set_state", 405}, {"GET", "/api/v1/gate/version?x=1", 200},
  };
  for (const Case& c : cases) {
    CommandResponse r = Send(rig.addr, c.method, c.path, "");
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.Header("content-type"), "application/json") << c.path;
    EXPECT_TRUE(r.Json().is_object()) << r.body;
  }
  EXPECT_EQ(rig.calls.load(), 0);
}

TEST(CommandServerHttp, BodyCapRefusesLargeBodiesWithoutCallingTheSlot) {
  ServerLimits limits;
  limits.maxBody = 1024;
  ServerRig rig(limits);
  // The body is valid JSON of 10 + 4096 + 2 = 4108 bytes, so its size over the 1024 cap is the
  // only reason to refuse it.
  const std::string big = R"({"state":")" + std::string(4096, 'x') + R"("})";
  CommandResponse declared = Send(rig.addr, "POST", "/api/v1/gate/set_state", big);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.Header("content-type"), "application/json");

  // The same body sent in chunks, without a declared length.
  CommandConnection c(rig.addr, 5s);
  ASSERT_TRUE(c.Connect());
  std::string chunked = "POST /api/v1/gate/set_state HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 200 is 512 bytes. Two chunks make exactly 1024, so the third is
  // the first to pass the cap; the eight together are 4096.
  for (int i = 0; i < 8; ++i) chunked += "200\r\n" + std::string(512, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  CommandResponse r = c.Raw(chunked);
  EXPECT_EQ(r.status, 413) << r.error;
  EXPECT_EQ(rig.calls.load(), 0);
  EXPECT_EQ(Send(rig.addr, "GET", "/api/v1/gate/ping", "").status, 200);
}

// Whether the server closed fd within timeout.
bool ClosedWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, 0) == 0;
}

// Opens a plain TCP connection and sends nothing, leaving the test to decide which bytes follow.
// The caller owns the descriptor; -1 means the connect failed.
int RawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first three connections must all be open before the fourth arrives, within the 1 s idle
// time, or a closed one would free a place under the cap.
TEST(CommandServerHttp, SilentClientsAreClosedAndConnectionsCapped) {
  ServerLimits limits;
  limits.idleTimeout = 1s;
  limits.maxConnections = 3;
  ServerRig rig(limits);

  // A client that connects and never sends, and one that stops half-way in its headers.
  int silent = RawConnect(rig.server.port());
  int halfway = RawConnect(rig.server.port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(halfway, 0);
  const char partial[] = "POST /api/v1/gate/set_state HTTP/1.1\r\nHost: x\r\n";
  // The size leaves out the terminating zero. With no blank line the headers never end, and
  // MSG_NOSIGNAL turns a closed peer into an error instead of a signal that kills the test.
  ASSERT_GT(::send(halfway, partial, sizeof partial - 1, MSG_NOSIGNAL), 0);
  int third = RawConnect(rig.server.port());
  ASSERT_GE(third, 0);
  // A fourth connection is over the cap: closed at once.
  int fourth = RawConnect(rig.server.port());
  // The refusal may show as a failed connect or as a close right after it, so both are accepted.
  if (fourth >= 0) {
    EXPECT_TRUE(ClosedWithin(fourth, 2s));
    ::close(fourth);
  }
  // The silent ones are closed after the idle time-out.
  EXPECT_TRUE(ClosedWithin(silent, 5s));
  EXPECT_TRUE(ClosedWithin(halfway, 5s));
  EXPECT_TRUE(ClosedWithin(third, 5s));
  for (int fd : {silent, halfway, third}) ::close(fd);
  // With the three gone, a new client must get in again, which shows that closed connections no
  // longer count towards the cap.
  EXPECT_TRUE(sim::WaitForCommandServer(rig.addr, 5s));
  EXPECT_EQ(rig.calls.load(), 0);
}

TEST(CommandServerHttp, SlowCommandDoesNotHoldOthers) {
  ServerRig rig;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false};
  rig.server.OnCVLoopEvent([&](const std::string&, const std::string&) {
    inside = true;
    // The wait is bounded so that a test that fails early does not leave the handler blocked for
    // good.
    released.wait_for(10s);
    return Error();
  });
  // The async policy matters: a deferred call would not start until get, and the handler would
  // never be entered.
  auto slow = std::async(std::launch::async, [&] {
    return Send(rig.addr, "POST", "/api/v1/gate/cv_loop_event", R"({"loop_status":"fall","loop_type":"loop1"})");
  });
  // The ping proves something only once the slow handler is really inside its wait.
  ASSERT_TRUE(testing::Eventually([&] { return inside.load(); }, 5s));
  EXPECT_EQ(Send(rig.addr, "GET", "/api/v1/gate/ping", "").status, 200);
  // The command answers only after its handler returned.
  EXPECT_EQ(slow.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow.get().Json()["message"], "cv as loop1 event success");
}

TEST(CommandServerHttp, AddressInUseOrMalformedIsAnError) {
  ServerRig first;
  ApiServer second;
  // The first rig still holds this port, so the second bind must fail with the system's own text.
  Error busy = second.Start(first.addr);
  ASSERT_TRUE(busy);
  EXPECT_NE(busy.text().find("Address already in use"), std::string::npos) << busy.text();
  EXPECT_TRUE(second.Listen("127.0.0.1:notaport"));  // returns at once
  EXPECT_TRUE(second.Start("127.0.0.1"));
  // Listen returns once the server is shut down.
  ApiServer third;
  // Listen blocks, so it runs on its own thread, and a non-zero port() is the sign that it has
  // bound.
  auto listening = std::async(std::launch::async, [&] { return third.Listen("127.0.0.1:0"); });
  ASSERT_TRUE(testing::Eventually([&] { return third.port() != 0; }, 5s));
  EXPECT_TRUE(sim::WaitForCommandServer("127.0.0.1:" + std::to_string(third.port()), 5s));
  third.Shutdown();
  ASSERT_EQ(listening.wait_for(5s), std::future_status::ready);
  // A requested shutdown is a normal end, so Listen returns no error.
  EXPECT_FALSE(listening.get());
}

}  // namespace
}  // namespace zivarar::api
