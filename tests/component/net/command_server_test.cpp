// The command server through real HTTP on 127.0.0.1: malformed bodies on every route,
// GET bodies, the JSON content type of every reply, and the bounds a client meets (body
// size, a silent connection, the connection caps in all and per client address, the
// deadline of a whole request, a busy address) with the warnings they write.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "net/command_server.h"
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
  explicit ServerRig(ServerLimits limits = {}, AddressAllowList allowed = {}) : server(limits) {
    server.SetAllowedSources(std::move(allowed));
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
  Error Count() {
    calls.fetch_add(1);
    return {};
  }

  ApiServer server;
  std::string addr;
  std::atomic<int> calls{0};
};

CommandResponse Send(const std::string& addr, const std::string& method, const std::string& path,
                     const std::string& body, const std::string& type = "application/json") {
  CommandConnection c(addr, 5s);
  if (!c.Connect()) return {};
  return c.Request(method, path, body, type);
}

TEST(CommandServerHttp, MalformedBodiesOnEveryRoute) {
  ServerRig rig;
  struct Route {
    const char* method;
    const char* path;
    const char* wrongType;  // a body with a member of the wrong JSON type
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
      ASSERT_NE(resp.status, 0) << what << ": " << resp.error;
      EXPECT_EQ(resp.Header("content-type"), "application/json") << what;
      json j = resp.Json();
      ASSERT_TRUE(j.is_object()) << what << ": " << resp.body;
      if (r.firstGroup) {
        EXPECT_EQ(resp.status, b.firstGroupStatus) << what;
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
  EXPECT_EQ(Send(rig.addr, "GET", "/api/v1/gate/ping", "").status, 200);
}

TEST(CommandServerHttp, GetBodyAndJsonOnEveryReply) {
  ServerRig rig;
  std::string seen;
  rig.server.OnGetLogHandlerState([&](const std::string& ds, const std::string& hs, const std::string& du,
                                      const std::string& hu, const std::string& tag) -> Result<std::string> {
    seen = ds + " " + hs + " " + du + " " + hu + " " + tag;
    return std::string("journal text");
  });
  CommandResponse log = Send(rig.addr, "GET", "/api/v1/gate/logger",
                             R"({"date_since":"2025-01-01","hour_since":"10:00","date_until":"2025-01-01","hour_until":"11:00","tag":" "})");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(seen, "2025-01-01 10:00 2025-01-01 11:00  ");
  EXPECT_EQ(log.Json()["data"], "journal text");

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
  const std::string big = R"({"state":")" + std::string(4096, 'x') + R"("})";
  CommandResponse declared = Send(rig.addr, "POST", "/api/v1/gate/set_state", big);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.Header("content-type"), "application/json");

  // The same body sent in chunks, without a declared length.
  CommandConnection c(rig.addr, 5s);
  ASSERT_TRUE(c.Connect());
  std::string chunked = "POST /api/v1/gate/set_state HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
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

// A connection to the server from source address from (a loopback address).
int RawConnect(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendText(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until the status line of an answer is in; its status, or 0 when the
// connection closes (or nothing comes) first.
int ReadStatus(int fd, std::chrono::milliseconds timeout) {
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (in.find("\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    char b[512];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return 0;
    in.append(b, static_cast<size_t>(n));
  }
  return in.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(in.c_str() + 9) : 0;
}

// A connection from `from` that the server has taken and counts: one ping answered
// whole (headers and body), the connection kept alive for the next request. Two
// connections opened at once may be taken in either order by the poll threads, so a test
// of which one a cap refuses makes its held ones this way first. -1 on failure.
int HeldConnection(int port, const char* from) {
  int fd = RawConnect(port, from);
  if (fd < 0) return -1;
  std::string in;
  size_t end = std::string::npos;
  size_t length = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  if (SendText(fd, "GET /api/v1/gate/ping HTTP/1.1\r\nHost: x\r\n\r\n")) {
    while (end == std::string::npos || in.size() < end + 4 + length) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      char b[512];
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      in.append(b, static_cast<size_t>(n));
      if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
        static const std::regex cl(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+))");
        std::smatch m;
        const std::string head = in.substr(0, end);
        if (std::regex_search(head, m, cl)) length = std::stoul(m[1]);
      }
    }
  }
  if (in.rfind("HTTP/1.1 200", 0) != 0 || end == std::string::npos || in.size() != end + 4 + length) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sum of the counts in the "connection limit" warnings.
int RefusedInWarnings(const testing::LogCapture& log) {
  static const std::regex count(R"(connection limit reached \(.*\): (\d+) connections? refused since the last such line)");
  int sum = 0;
  for (const auto& l : log.Lines()) {
    std::smatch m;
    if (std::regex_search(l, m, count)) sum += std::stoi(m[1]);
  }
  return sum;
}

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
  ASSERT_GT(::send(halfway, partial, sizeof partial - 1, MSG_NOSIGNAL), 0);
  int third = RawConnect(rig.server.port());
  ASSERT_GE(third, 0);
  // A fourth connection is over the cap: closed at once.
  int fourth = RawConnect(rig.server.port());
  if (fourth >= 0) {
    EXPECT_TRUE(ClosedWithin(fourth, 2s));
    ::close(fourth);
  }
  // The silent ones are closed after the idle time-out.
  EXPECT_TRUE(ClosedWithin(silent, 5s));
  EXPECT_TRUE(ClosedWithin(halfway, 5s));
  EXPECT_TRUE(ClosedWithin(third, 5s));
  for (int fd : {silent, halfway, third}) ::close(fd);
  EXPECT_TRUE(sim::WaitForCommandServer(rig.addr, 5s));
  EXPECT_EQ(rig.calls.load(), 0);
}

// Connections beyond the per-address cap are refused while other addresses are still
// served, up to the cap in all; the refusals make one warning per interval, with their
// count.
TEST(CommandServerHttp, ConnectionCapsPerAddressAndInAll) {
  testing::LogCapture log;
  ServerLimits limits;
  limits.maxConnections = 8;
  limits.maxConnectionsPerAddress = 3;
  limits.idleTimeout = 60s;
  limits.requestDeadline = 60s;
  ServerRig rig(limits);
  const int port = rig.server.port();
  const std::string half = "GET /api/v1/gate/ping HTTP/1.1\r\nHost: x\r\n";

  struct Step {
    const char* from;
    int connections;
    int served;  // the first ones are held; the rest are refused at once
  } steps[] = {
      {"127.0.0.3", 5, 3},  // the per-address cap
      {"127.0.0.4", 3, 3},  // another address is still served
      {"127.0.0.5", 3, 2},  // the cap in all
  };
  std::vector<int> held;
  int refused = 0;
  for (const Step& s : steps) {
    for (int i = 0; i < s.connections; ++i) {
      if (i < s.served) {
        const int fd = HeldConnection(port, s.from);
        ASSERT_GE(fd, 0) << s.from << " #" << i;
        ASSERT_TRUE(SendText(fd, half)) << s.from << " #" << i;
        held.push_back(fd);
      } else {
        const int fd = RawConnect(port, s.from);
        ASSERT_GE(fd, 0) << s.from;
        EXPECT_TRUE(ClosedWithin(fd, 5s)) << s.from << " #" << i << " was not refused";
        ::close(fd);
        ++refused;
      }
    }
  }
  // Every slot is taken: a ping from yet another address is refused too.
  EXPECT_EQ(Send(rig.addr, "GET", "/api/v1/gate/ping", "").status, 0);
  ++refused;
  // The held connections were served all along: each completes its request.
  for (int fd : held) {
    EXPECT_TRUE(SendText(fd, "\r\n"));
    EXPECT_EQ(ReadStatus(fd, 5s), 200);
    ::close(fd);
  }
  // The slots come free as the server sees the closes (pings meanwhile are refused).
  EXPECT_TRUE(sim::WaitForCommandServer(rig.addr, 5s));
  // One line now, the rest counted in the line written once the interval is over (at
  // the latest when the server stops).
  EXPECT_EQ(log.Count("connection limit"), 1u) << log.text();
  EXPECT_EQ(log.Count("Closing inbound connection"), 0u) << log.text();
  rig.server.Shutdown();
  EXPECT_EQ(log.Count("connection limit"), 2u) << log.text();
  EXPECT_GE(RefusedInWarnings(log), refused) << log.text();
}

// Within one interval the refusals are counted, then written with their count.
TEST(CommandServerHttp, LimitWarningAtMostOncePerIntervalWithACount) {
  testing::LogCapture log;
  ServerLimits limits;
  limits.maxConnectionsPerAddress = 1;
  limits.requestDeadline = 60s;
  limits.idleTimeout = 60s;
  limits.warnInterval = 1500ms;
  ServerRig rig(limits);
  const auto start = std::chrono::steady_clock::now();
  int holder = HeldConnection(rig.server.port(), "127.0.0.3");
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(SendText(holder, "GET /api/v1/gate/ping HTTP/1.1\r\n"));
  const int refusals = 12;
  for (int i = 0; i < refusals; ++i) {
    int fd = RawConnect(rig.server.port(), "127.0.0.3");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedWithin(fd, 5s));
    ::close(fd);
  }
  // The counted ones are written by themselves once the interval is over.
  EXPECT_TRUE(testing::Eventually([&] { return RefusedInWarnings(log) == refusals; }, 10s)) << log.text();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LE(log.Count("connection limit"), 1 + static_cast<size_t>(elapsed / limits.warnInterval)) << log.text();
  EXPECT_GE(log.Count("connection limit"), 2u) << log.text();
  ::close(holder);
}

// A client without the token cannot fill the log folders: the refusals are written at
// most once per interval, with their count and the sender's address.
TEST(CommandServerHttp, RefusedTokenWarningAtMostOncePerIntervalWithCountAndAddress) {
  testing::LogCapture log;
  ServerLimits limits;
  limits.warnInterval = 60s;
  ServerRig rig(limits);
  rig.server.SetCommandToken("s3cret-token");
  CommandConnection c(rig.addr, 5s);
  ASSERT_TRUE(c.Connect());
  const int refusals = 200;
  for (int i = 0; i < refusals; ++i) {
    EXPECT_EQ(c.Request("POST", "/api/v1/gate/set_lock_state", R"({"state":"lock"})", "application/json").status,
              401);
  }
  EXPECT_EQ(rig.calls.load(), 0);
  EXPECT_EQ(log.Count("command refused without a valid token"), 1u) << log.text();
  EXPECT_TRUE(log.Has("http: command refused without a valid token from 127.0.0.1")) << log.text();
  rig.server.Shutdown();
  EXPECT_EQ(log.Count("command refused without a valid token"), 2u) << log.text();
  EXPECT_TRUE(log.Has("from 127.0.0.1 (" + std::to_string(refusals - 1) + " times since the last such line)"))
      << log.text();
}

// A connection gets a fixed time for a whole request, however its bytes trickle in; a
// request that is in before the deadline is answered, however long its command takes.
TEST(CommandServerHttp, WholeRequestDeadline) {
  testing::LogCapture log;
  ServerLimits limits;
  limits.requestDeadline = 1s;
  limits.idleTimeout = 60s;  // never the reason here
  ServerRig rig(limits);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rig.server.OnCVLoopEvent([&](const std::string&, const std::string&) {
    released.wait_for(10s);
    return Error();
  });
  const std::string ping = "GET /api/v1/gate/ping HTTP/1.1\r\nHost: x\r\n\r\n";

  struct Case {
    const char* name;
    std::string first;                 // sent at once
    std::vector<std::string> trickle;  // then one piece every 300 ms
    bool answered;                     // an answer comes (else: closed by the deadline)
  } cases[] = {
      {"silent", "", {}, false},
      {"headers a line at a time", "", {"GET /api/v1/gate/ping HTTP/1.1\r\n", "Host: x\r\n", "X-A: 1\r\n", "X-B: 2\r\n",
                                         "X-C: 3\r\n", "X-D: 4\r\n", "X-E: 5\r\n", "X-F: 6\r\n", "X-G: 7\r\n", "X-H: 8\r\n",
                                         "X-I: 9\r\n", "X-J: 10\r\n", "X-K: 11\r\n", "X-L: 12\r\n", "\r\n"},
       false},
      {"body a byte at a time",
       "POST /api/v1/gate/set_state HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n",
       {"{", "\"", "s", "t", "a", "t", "e", "\"", ":", "\"", "o", "p", "e", "n", "\"", "}"},
       false},
      {"kept alive, then the next request trickles", ping,
       {"GET /api/v1/gate/ping HTTP/1.1\r\n", "Host: x\r\n", "X-A: 1\r\n", "X-B: 2\r\n", "X-C: 3\r\n", "X-D: 4\r\n",
        "X-E: 5\r\n", "X-F: 6\r\n", "X-G: 7\r\n", "X-H: 8\r\n", "X-I: 9\r\n", "X-J: 10\r\n", "X-K: 11\r\n", "\r\n"},
       false},
      {"in two parts within the deadline",
       "POST /api/v1/gate/set_lock_state HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n",
       {R"({"state":"lock"})"},
       true},
  };
  for (const Case& c : cases) {
    int fd = RawConnect(rig.server.port());
    ASSERT_GE(fd, 0) << c.name;
    const auto start = std::chrono::steady_clock::now();
    if (!c.first.empty()) {
      ASSERT_TRUE(SendText(fd, c.first)) << c.name;
    }
    if (c.first == ping) {
      EXPECT_EQ(ReadStatus(fd, 5s), 200) << c.name;
    }
    bool closed = false;
    for (const std::string& piece : c.trickle) {
      if ((closed = ClosedWithin(fd, 300ms))) break;
      SendText(fd, piece);
    }
    if (c.answered) {
      EXPECT_EQ(ReadStatus(fd, 5s), 200) << c.name;
    } else {
      // Closed without an answer, well before the idle time-out and before the
      // trickle would have completed the request.
      closed = closed || ClosedWithin(fd, 8s);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(closed) << c.name;
      EXPECT_GE(elapsed, 900ms) << c.name;
    }
    ::close(fd);
  }
  EXPECT_EQ(rig.calls.load(), 1);  // only the lock state, once

  // A command that takes longer than the deadline is answered, and the kept-alive
  // connection then serves its next request.
  int fd = RawConnect(rig.server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendText(fd, "POST /api/v1/gate/cv_loop_event HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 42\r\n\r\n{\"loop_status\":\"fall\",\"loop_type\":\"loop1\"}"));
  EXPECT_FALSE(ClosedWithin(fd, 2500ms));
  release.set_value();
  EXPECT_EQ(ReadStatus(fd, 5s), 200);
  ASSERT_TRUE(SendText(fd, ping));
  EXPECT_EQ(ReadStatus(fd, 5s), 200);
  ::close(fd);

  // The closes make one warning line (not one per connection) and libmicrohttpd's own
  // "incomplete request" lines stay out.
  ASSERT_TRUE(log.WaitFor("request deadline", 5s)) << log.text();
  EXPECT_EQ(log.Count("request deadline"), 1u) << log.text();
  EXPECT_EQ(log.Count("incomplete request"), 0u) << log.text();
}

TEST(CommandServerHttp, SlowCommandDoesNotHoldOthers) {
  ServerRig rig;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false};
  rig.server.OnCVLoopEvent([&](const std::string&, const std::string&) {
    inside = true;
    released.wait_for(10s);
    return Error();
  });
  auto slow = std::async(std::launch::async, [&] {
    return Send(rig.addr, "POST", "/api/v1/gate/cv_loop_event", R"({"loop_status":"fall","loop_type":"loop1"})");
  });
  ASSERT_TRUE(testing::Eventually([&] { return inside.load(); }, 5s));
  EXPECT_EQ(Send(rig.addr, "GET", "/api/v1/gate/ping", "").status, 200);
  // Another command runs beside it too.
  EXPECT_EQ(Send(rig.addr, "POST", "/api/v1/gate/set_lock_state", R"({"state":"lock"})").status, 200);
  // The command answers only after its handler returned.
  EXPECT_EQ(slow.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow.get().Json()["message"], "cv as loop1 event success");
}

// Everything the server sends on fd until it closes it (or timeout).
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return in + "<not closed>";
    char b[512];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return in;
    in.append(b, static_cast<size_t>(n));
  }
}

// What RFC 9112 says to refuse gets 400 and the connection closed after it, so nothing
// smuggled behind the request is answered; no slot is called.
TEST(CommandServerHttp, RefusesWhatRfc9112Refuses) {
  ServerRig rig;
  const std::string ping = "GET /api/v1/gate/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
  } refused[] = {
      {"Content-Length with chunked",
       "POST /api/v1/gate/set_lock_state HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"
       "\r\n0\r\n\r\n" + ping},
      {"NUL in the target", "GET /api/v1/gate/ping%00 HTTP/1.1\r\nHost: x\r\n\r\n" + ping},
      {"CR LF in the target", "GET /api/v1/gate/ping%0D%0AX:%20y HTTP/1.1\r\nHost: x\r\n\r\n" + ping},
      {"control byte in a header", "GET /api/v1/gate/ping HTTP/1.1\r\nHost: x\r\nX-A: a\x01b\r\n\r\n" + ping},
      {"HTTP/1.1 without Host", "GET /api/v1/gate/ping HTTP/1.1\r\n\r\n" + ping},
  };
  for (const auto& c : refused) {
    int fd = RawConnect(rig.server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendText(fd, c.request)) << c.name;
    const std::string got = ReadUntilClosed(fd, 5s);
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << got;
    EXPECT_EQ(got.find("<not closed>"), std::string::npos) << c.name << ": the connection stayed open";
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << c.name << ": the request behind it was answered: " << got;
  }
  EXPECT_EQ(rig.calls.load(), 0);
  // What is allowed goes on: an HTTP/1.0 request needs no Host; a tab in a value is fine.
  for (const std::string& ok : {std::string("GET /api/v1/gate/ping HTTP/1.0\r\n\r\n"),
                               std::string("GET /api/v1/gate/ping HTTP/1.1\r\nHost: x\r\nX-A: a\tb\r\n\r\n")}) {
    int fd = RawConnect(rig.server.port());
    ASSERT_TRUE(SendText(fd, ok));
    EXPECT_EQ(ReadStatus(fd, 5s), 200) << ok;
    ::close(fd);
  }
}

// Held connections cost no thread: with 60 addresses holding 20 idle connections each
// (the cap in all full) the server's threads stay as they were, and the site's client
// on another address is answered every time.
TEST(CommandServerHttp, ManyHeldConnectionsCostNoThreadAndPingsGetThrough) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 4096) GTEST_SKIP() << "needs 4096 descriptors";
  rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  ServerLimits limits;
  limits.idleTimeout = 120s;
  limits.requestDeadline = 120s;
  ServerRig rig(limits);
  auto threads = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  };
  ASSERT_EQ(Send(rig.addr, "GET", "/api/v1/gate/ping", "").status, 200);
  // The site's client, on its kept-alive connection from before the flood.
  CommandConnection client(rig.addr, 5s);
  ASSERT_TRUE(client.Connect());
  const std::string ping = "GET /api/v1/gate/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(client.Raw(ping).status, 200);
  const int before = threads();
  // 60 addresses with 20 idle connections each: 1,200, beyond the cap of 1,024 in all.
  std::vector<int> held;
  for (int a = 0; a < 60; ++a) {
    const std::string from = "127.0.1." + std::to_string(a + 1);
    for (int i = 0; i < 20; ++i) {
      int fd = RawConnect(rig.server.port(), from.c_str());
      if (fd >= 0) held.push_back(fd);
    }
  }
  ASSERT_GE(held.size(), 1024u);
  std::this_thread::sleep_for(500ms);  // the server has taken them in (or refused the rest)
  EXPECT_LE(threads(), before + 2) << "held connections took threads";
  // The client is answered every time while they are held.
  int answered = 0;
  for (int i = 0; i < 200; ++i) answered += client.Raw(ping).status == 200;
  EXPECT_EQ(answered, 200);
  // The cap in all is full: a new connection is refused, until some are closed.
  EXPECT_EQ(Send(rig.addr, "GET", "/api/v1/gate/ping", "").status, 0);
  for (size_t i = 1000; i < held.size(); ++i) ::close(held[i]);
  held.resize(1000);
  EXPECT_TRUE(sim::WaitForCommandServer(rig.addr, 5s));
  for (int fd : held) ::close(fd);
}

// With command_allow set, a connection from elsewhere is closed before a byte is read
// (ping included), with a throttled warning; the allowed addresses are served.
TEST(CommandServerHttp, OnlyAllowedSourcesAreServed) {
  testing::LogCapture log;
  auto allowed = AddressAllowList::Parse("127.0.0.1, 127.0.2.0/24");
  ASSERT_TRUE(allowed.ok());
  ServerRig rig({}, std::move(*allowed));
  const std::string ping = "GET /api/v1/gate/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* from : {"127.0.0.1", "127.0.2.9"}) {
    int fd = RawConnect(rig.server.port(), from);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendText(fd, ping));
    EXPECT_EQ(ReadStatus(fd, 5s), 200) << from;
    ::close(fd);
  }
  for (const char* from : {"127.0.0.3", "127.0.3.1"}) {
    int fd = RawConnect(rig.server.port(), from);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedWithin(fd, 5s)) << from << " was served";
    ::close(fd);
  }
  EXPECT_TRUE(log.Has("http: connection refused from 127.0.0.3: not in command_allow")) << log.text();
}

TEST(CommandServerHttp, AddressInUseOrMalformedIsAnError) {
  ServerRig first;
  ApiServer second;
  Error busy = second.Start(first.addr);
  ASSERT_TRUE(busy);
  EXPECT_NE(busy.text().find("Address already in use"), std::string::npos) << busy.text();
  EXPECT_TRUE(second.Listen("127.0.0.1:notaport"));  // returns at once
  EXPECT_TRUE(second.Start("127.0.0.1"));
  // Listen returns once the server is shut down.
  ApiServer third;
  auto listening = std::async(std::launch::async, [&] { return third.Listen("127.0.0.1:0"); });
  ASSERT_TRUE(testing::Eventually([&] { return third.port() != 0; }, 5s));
  EXPECT_TRUE(sim::WaitForCommandServer("127.0.0.1:" + std::to_string(third.port()), 5s));
  third.Shutdown();
  ASSERT_EQ(listening.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(listening.get());
}

}  // namespace
}  // namespace zivarar::api
