// The cloud client against an HTTP server of the test on 127.0.0.1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "peers/client.h"
#include "net/http.h"
#include "fake_cloud.h"
#include "fake_http.h"
#include "lane.h"
#include "support/console_capture.h"

namespace zivarar::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::FakeHttpServer;
using sim::RecordedRequest;
using sim::Reply;
using zivarar::testing::ConsoleCapture;
using zivarar::testing::TempDir;

// The caller's token goes into a reply whose numeric status of 1 marks the login as accepted.
// Building it through json keeps the quoting right for whatever token is passed.
Reply LoginOk(const std::string& token) {
  return Reply{200, json{{"status", 1}, {"code", 200}, {"message", "ok"}, {"token", token}}.dump()};
}

// Members are destroyed in reverse order, so the server goes away before the console capture does.
// Clients are locals of the test body and are gone before either of them.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server.Start(); }
  // User name and password contain a space and an ampersand, which form encoding has to change.
  // With renew left at 0 the login made on creation is the only one, so tests can count requests
  // exactly.
  ApiClientConfig Config(int64_t timeout = 5, int64_t renew = 0) {
    return ApiClientConfig{server.url(), timeout, "gate 1", "p&ss word", renew};
  }
  ConsoleCapture console;
  FakeHttpServer server;
};

TEST_F(ClientTest, LoginSendsTheFormWithoutAuthorization) {
  // The route has to exist before the client is created, because NewApiClient logs in before it
  // returns.
  server.Route("POST", "/api/v1/login", [](const RecordedRequest&) { return LoginOk("tok-A"); });
  auto client = ApiClient::NewApiClient(Config());
  EXPECT_EQ(client->GetToken(), "tok-A");
  auto reqs = server.RequestsTo("/api/v1/login");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The fields are sorted by name and the client adds source itself. In the values a space becomes
  // + and & becomes %26, so "p&ss word" goes out as p%26ss+word instead of splitting into two
  // fields.
  EXPECT_EQ(reqs[0].body, "password=p%26ss+word&source=ZIVARAR&username=gate+1");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  std::string t = console.Text();
  // Positions in the captured text prove the order: login is part of creation, so its line comes
  // first. A missing login line gives npos, the largest value, and fails the comparison too.
  EXPECT_LT(t.find("[CLIENT ]: Cloud API login success"), t.find("[CLIENT ]: API created")) << t;
  // Neither the password nor the token may show up in the console output.
  EXPECT_EQ(t.find("p&ss"), std::string::npos);
  EXPECT_EQ(t.find("tok-A"), std::string::npos);
}

// Login replies and their outcome: status decides, HTTP status and code do not.
TEST_F(ClientTest, LoginReplyTable) {
  // A numeric status other than 0 is success, as the 2 shows, and the case of the keys does not
  // matter. A boolean status is an error even though a token comes with it. Where exact is false
  // and a failure is expected, the error text only has to be non-empty.
  struct Case {
    Reply reply;
    bool ok;
    std::string error_prefix;  // exact error text when ok is false and exact is set
    bool exact;
    std::string log;
  } cases[] = {
      {Reply{200, R"({"status":0,"code":401,"message":"wrong password"})"}, false, "wrong password", true,
       "Login failed: wrong password"},
      {Reply{200, R"({"status":true,"token":"t"})"}, false, "", false, "Login failed: "},
      {Reply{200, "<html>oops</html>"}, false, "", false, "Login failed: "},
      {Reply{500, R"({"status":1,"token":"tok-500"})"}, true, "", false, "Cloud API login success"},
      {Reply{200, R"({"Status":2,"TOKEN":"tok-case"})"}, true, "", false, "Cloud API login success"},
  };
  for (const auto& c : cases) {
    console.Clear();
    // A queued reply answers a single request, so it is queued again for each case. The client is
    // new each time as well, which is why its token must still be empty after a failed login.
    server.Queue("POST", "/api/v1/login", c.reply);
    ApiClient client(Config());
    Error err = client.Login();
    EXPECT_EQ(err.ok(), c.ok) << c.reply.body;
    if (!c.ok) {
      EXPECT_EQ(client.GetToken(), "");
      if (c.exact) {
        EXPECT_EQ(err.text(), c.error_prefix);
      } else {
        EXPECT_FALSE(err.text().empty());
      }
    }
    EXPECT_TRUE(console.Contains(c.log)) << c.reply.body << "\n" << console.Text();
  }
  // Here one client logs in twice, so that the second, refused login has a token it could wrongly
  // clear.
  ApiClient client(Config());
  server.Queue("POST", "/api/v1/login", Reply{500, R"({"status":1,"token":"tok-500"})"});
  ASSERT_TRUE(client.Login().ok());
  EXPECT_EQ(client.GetToken(), "tok-500");
  // A refused login keeps the token already held.
  server.Queue("POST", "/api/v1/login", Reply{200, R"({"status":0,"message":"no"})"});
  EXPECT_EQ(client.Login().text(), "no");
  EXPECT_EQ(client.GetToken(), "tok-500");
}

TEST_F(ClientTest, NoRenewalWhenRateIsZero) {
  server.Route("POST", "/api/v1/login", [](const RecordedRequest&) { return LoginOk("tok-A"); });
  auto client = ApiClient::NewApiClient(Config(5, 0));
  PeriodicWork work;  // ends before the client
  client->ScheduleRenewal(work);
  // Nothing to wait for: give a renewal that should not exist more than a period's time.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server.CountTo("/api/v1/login"), 1u);
}

TEST_F(ClientTest, RenewalRefusedKeepsTheOldToken) {
  server.Route("POST", "/api/v1/login", [](const RecordedRequest&) { return LoginOk("tok-A"); });
  auto client = ApiClient::NewApiClient(Config(5, 1));
  PeriodicWork work;  // ends before the client
  client->ScheduleRenewal(work);
  ASSERT_EQ(client->GetToken(), "tok-A");
  server.Queue("POST", "/api/v1/login", Reply{200, R"({"status":0,"message":"account locked"})"});
  ASSERT_TRUE(server.WaitForCount("/api/v1/login", 2, 5s));
  ASSERT_TRUE(console.WaitFor("Renew token error: account locked", 5s)) << console.Text();
  EXPECT_EQ(client->GetToken(), "tok-A");
  server.Route("POST", "/api/x", [](const RecordedRequest&) { return Reply{200, R"({"code":200})"}; });
  ASSERT_TRUE(client->CallForm("POST", "/api/x", {}).ok());
  EXPECT_EQ(server.RequestsTo("/api/x").back().Header("Authorization"), "Bearer tok-A");
  // The next renewal succeeds and its token is used from then on.
  server.Route("POST", "/api/v1/login", [](const RecordedRequest&) { return LoginOk("tok-B"); });
  ASSERT_TRUE(server.WaitForCount("/api/v1/login", 3, 5s));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (client->GetToken() != "tok-B" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client->GetToken(), "tok-B");
}

TEST_F(ClientTest, FirstLoginFailureIsLoggedAndTheClientStillWorks) {
  // One refusal is queued and used up by the login during creation. NewApiClient still returns a
  // usable client, which holds an empty token.
  server.Queue("POST", "/api/v1/login", Reply{200, R"({"status":0,"message":"denied"})"});
  server.Route("POST", "/api/x", [](const RecordedRequest&) { return Reply{200, R"({"code":200})"}; });
  auto client = ApiClient::NewApiClient(Config());
  EXPECT_TRUE(console.Contains("Renew token error: denied")) << console.Text();
  EXPECT_TRUE(console.Contains("API created"));
  ASSERT_TRUE(client->CallForm("POST", "/api/x", {{"b", "2"}}).ok());
  auto r = server.RequestsTo("/api/x").back();
  EXPECT_EQ(r.Header("Authorization"), "Bearer");  // the fake server trims the trailing space
  // CallForm adds source to the caller's fields and sorts them, hence b before source.
  EXPECT_EQ(r.body, "b=2&source=ZIVARAR");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(ClientTest, OperationOutcomes) {
  server.Route("POST", "/api/v1/login", [](const RecordedRequest&) { return LoginOk("tok-A"); });
  auto client = ApiClient::NewApiClient(Config());
  // A refusal's error text is the code in decimal.
  server.Queue("POST", "/api/v2/gate/ask-help", Reply{200, R"({"code":612,"message":"no"})"});
  Error err = client->AskHelp("G01", "emergency_x", "Judul A & B", "Pesan", "", "", "", "2025-03-04 10:20:30.5");
  // The message "no" from the reply is not part of the error; callers can compare the text with a
  // known code.
  EXPECT_EQ(err.text(), "612");
  auto r = server.RequestsTo("/api/v2/gate/ask-help").back();
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-A");
  // The type is sent as two fields of the same name, so it is checked as a list; looking up a
  // single value would not show the repetition.
  EXPECT_EQ(r.Fields("type"), (std::vector<std::string>{"emergency_x", "emergency_x"}));
  EXPECT_NE(r.body.find("title=Judul+A+%26+B"), std::string::npos) << r.body;
  // Success on code 200, whatever the HTTP status.
  server.Queue("POST", "/api/v2/gate/ask-help", Reply{500, R"({"code":200})"});
  EXPECT_TRUE(client->AskHelp("G01", "t", "", "", "", "", "", "d").ok());
  // Undecodable replies: not JSON, wrong types, a data that is no object.
  for (const char* body : {"<html>", R"({"code":"200"})", R"({"code":200,"message":5})",
                           R"({"code":200,"data":[1]})"}) {
    server.Queue("POST", "/api/x", Reply{200, body});
    auto reply = client->CallForm("POST", "/api/x", {});
    EXPECT_FALSE(reply.ok()) << body;
  }
  // CallForm succeeds with code 201: it hands back what it decoded and leaves judging the code to
  // its caller, while AskHelp above accepts 200. Keys match in any case, and data may mix value
  // types.
  server.Queue("POST", "/api/x", Reply{200, R"({"CODE":201,"Data":{"k":"v","n":1.5}})"});
  auto reply = client->CallForm("POST", "/api/x", {});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->HttpStatus, 200);
  EXPECT_EQ(reply->Body.Code, 201);
  EXPECT_EQ(reply->Body.Data["k"], "v");
}

TEST_F(ClientTest, TransportFailureText) {
  // Nothing listens on this port, so the connection fails and no reply is ever decoded.
  int port = sim::FreePort();
  ApiClient client(ApiClientConfig{"http://127.0.0.1:" + std::to_string(port), 2, "u", "p", 0});
  Error err = client.Login();
  ASSERT_FALSE(err.ok());
  // rfind with position 0 is a starts-with test. The text opens with the method and the quoted
  // URL; the reason that follows comes from the transport and is left open.
  EXPECT_EQ(err.text().rfind("Post \"http://127.0.0.1:" + std::to_string(port) + "/api/v1/login\": ", 0), 0u)
      << err.text();
  // A failed login writes one line, not one per layer it passes through.
  EXPECT_EQ(console.LinesWith("[CLIENT ]: Login failed").size(), 1u) << console.Text();
  Gate g;
  Pinout p;
  // The same client is used after its failed login: GetParameters does not need a token to attempt
  // its request.
  err = client.GetParameters(7, "G01", g, p);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("Get \"http://127.0.0.1:", 0), 0u) << err.text();
  EXPECT_TRUE(console.Contains("Get parameter failed: Get \"http://127.0.0.1:")) << console.Text();
}

// Accepts one connection, keeps the raw request bytes and answers with a fixed reply:
// shows exactly what went on the wire (the fake server drops GET bodies and trims
// header values).
class RawPeer {
 public:
  // Socket, bind and listen are done before the constructor returns, so a client may connect at
  // once; the connection waits in the backlog until the thread accepts it.
  explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, which makes the kernel pick a free one.
    // getsockname below reads back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses fd_ and reply_ and writes raw_.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Accept fails once the destructor shuts the socket down, which ends the thread when no
      // client ever came.
      if (c < 0) return;
      std::string got;
      char buf[4096];
      for (;;) {
        // A request may arrive in several pieces, so the end is worked out again after each read.
        // It is complete at header length + 4 for the blank line + Content-Length: with 100 header
        // bytes and the 14 bytes of source=ZIVARAR, that is 118.
        size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
          size_t cl = 0;
          size_t p = got.find("Content-Length: ");
          // 16 is the length of "Content-Length: ", and stoul stops at the carriage return behind
          // the digits. The test against head ignores the same words inside a body. Without the
          // header the body counts as empty.
          if (p != std::string::npos && p < head) cl = std::stoul(got.substr(p + 16));
          if (got.size() >= head + 4 + cl) break;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        // End of stream or a read error stops the loop, and what has arrived so far is kept.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // Stored before the reply is written: a client that has received its reply can rely on the
      // bytes being there.
      raw_ = got;
      // The exact length tells the client where the body ends, and Connection: close that no
      // second request will be served.
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(reply_.size()) + "\r\n\r\n" + reply_;
      ssize_t w = ::write(c, resp.data(), resp.size());
      (void)w;
      ::close(c);
    });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above wakes an accept that is still blocked. Without it this join would wait
    // forever in a test that never connects.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Valid once the client's call has returned.
  const std::string& raw() const { return raw_; }

 private:
  std::string reply_;
  int fd_;
  int port_;
  std::thread thread_;
  std::string raw_;
};

TEST_F(ClientTest, GateListRequestOnTheWire) {
  // Status 0 makes GetParameters stop with the message, so the test needs no gate data and can
  // look at the request alone.
  RawPeer peer(R"({"status":0,"message":"closed"})");
  ApiClient client(ApiClientConfig{peer.url(), 5, "u", "p", 0});
  Gate g;
  Pinout p;
  EXPECT_EQ(client.GetParameters(42, "G01", g, p).text(), "closed");
  const std::string& raw = peer.raw();
  EXPECT_EQ(raw.rfind("GET /api/v2/gate/list?location_id=42 HTTP/1.1\r\n", 0), 0u) << raw;
  // Token still empty: "Bearer " and nothing after it.
  EXPECT_NE(raw.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nAccept: application/json\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos) << raw;
  // The GET carries a form body. Adding 4 skips the blank line that ends the headers, and the
  // comparison takes everything after it.
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "source=ZIVARAR");
}

TEST_F(ClientTest, TimeoutLimitsTheWholeRequest) {
  sim::SilentServer silent;
  ApiClient client(ApiClientConfig{silent.url(), 1, "u", "p", 0});
  Error err = client.Login();
  ASSERT_FALSE(err.ok());
  // A timeout is reported like other transport failures, with the request's URL in front; the
  // wording of the reason is not fixed here.
  EXPECT_NE(err.text().find("/api/v1/login\": "), std::string::npos) << err.text();
}

// A reply body is taken up to a few MiB; a longer one fails the request with a clear
// error instead of being held in memory whole.
TEST_F(ClientTest, ReplyBodyIsCapped) {
  struct Case {
    // Spaces appended after the JSON. JSON allows trailing blanks, so the padded body still
    // decodes and its size is the only thing that changes.
    size_t padding;
    bool ok;
  };
  const std::string head = LoginOk("tok-big").body;
  // The head is 56 bytes long, so 4194248 spaces give exactly 4194304 bytes, which is still
  // accepted. One more space is refused.
  const Case cases[] = {{kMaxReplyBytes - head.size(), true}, {kMaxReplyBytes - head.size() + 1, false},
                        {3 * kMaxReplyBytes, false}};
  for (const Case& c : cases) {
    const size_t padding = c.padding;
    // The handler stays registered after this round of the loop, so it holds its own copy of
    // padding. The head lives outside the loop and is captured by reference.
    server.Route("POST", "/api/v1/login", [&head, padding](const RecordedRequest&) {
      return Reply{200, head + std::string(padding, ' ')};
    });
    ApiClient client(Config());
    Error err = client.Login();
    if (c.ok) {
      // An Error converts to true when it holds a failure, the opposite of ok().
      EXPECT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err) << padding;
      EXPECT_NE(err.text().find("/api/v1/login\": reply body larger than 4194304 bytes"), std::string::npos)
          << err.text();
    }
  }
}

TEST_F(ClientTest, TimeoutZeroWaitsForASlowServer) {
  server.Route("POST", "/api/v1/login", [](const RecordedRequest&) {
    Reply r = LoginOk("slow-token");
    // The delay of 1.5 seconds would break a client that took a timeout of 0 as "give up at once".
    r.delay_ms = 1500;
    return r;
  });
  ApiClient client(Config(0, 0));
  EXPECT_TRUE(client.Login().ok());
  EXPECT_EQ(client.GetToken(), "slow-token");
}

// nlohmann reads a brace list of pairs that start with a string as an object. Callers pass the
// gates through json::array so that they stay a list, even when there is one gate or none.
json GateList(json gates) { return {{"status", 1}, {"code", 200}, {"message", "ok"}, {"data", {{"gate_list", gates}}}}; }

TEST_F(ClientTest, GetParametersSelectsTheGate) {
  sim::LaneEndpoints ep{"http://ui", "http://bridge", "127.0.0.1:1", "http://ip", ""};
  // Two gates share the id G01. They differ in name and type, so the checks below show which one
  // was taken: the first in the list.
  json first = sim::ExitLaneGate("G01", ep);
  json second = sim::EntryLaneGate("G01", ep);
  second["name"] = "Duplicate";
  json other = sim::EntryLaneGate("G02", ep);
  other["name"] = "Other";
  server.Route("GET", "/api/v2/gate/list", [&](const RecordedRequest&) {
    // G02 stands in front, so taking the first gate without comparing ids would return "Other".
    return Reply{200, GateList(json::array({other, first, second})).dump()};
  });
  ApiClient client(Config());
  Gate g;
  Pinout p;
  ASSERT_TRUE(client.GetParameters(7, "G01", g, p).ok()) << console.Text();
  EXPECT_EQ(g.Name, "Pintu Keluar 1");
  EXPECT_EQ(g.Type, "out");
  EXPECT_EQ(p.Loop1, 17);
  EXPECT_EQ(p.STIKey, "SIMKEY-0123456789ABCDEF");
  EXPECT_TRUE(console.Contains("[CLIENT ]: Get parameter success"));
  auto r = server.RequestsTo("/api/v2/gate/list").back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.query, "location_id=7");
  // The key has been copied into the pinout, yet must not appear in the log.
  EXPECT_EQ(console.Text().find("SIMKEY"), std::string::npos);

  // Exact comparison of the id.
  console.Clear();
  // Differs from G01 in case alone and must not match.
  Error err = client.GetParameters(7, "g01", g, p);
  EXPECT_EQ(err.text(), "Gate with gate_id g01 not found");
  EXPECT_EQ(console.LinesWith("[CLIENT ]: Gate with gate_id g01 not found").size(), 1u);
}

TEST_F(ClientTest, GetParametersRefusals) {
  const std::string kNotFound = "lane parameters not obtained: gate G01 (gate in config.yaml) is not in the cloud's gate list of location 7 (location in config.yaml); cannot start";
  const std::string kCloud = "lane parameters not obtained: the cloud (base_url, user_name, password in config.yaml) answered: ";
  struct Case {
    Reply reply;
    std::string error;  // empty: any non-empty text
    std::string log;
    std::string advice;  // what start-up logs after it (ParametersNotObtained)
  } cases[] = {
      {Reply{200, R"({"status":0,"message":"location closed"})"}, "location closed", "Get parameter failed",
       "lane parameters not obtained: the cloud (base_url, user_name, password in config.yaml) answered: location closed; cannot start"},
      {Reply{500, R"({"status":0,"message":"boom"})"}, "boom", "Get parameter failed", "lane parameters not obtained: the cloud (base_url, user_name, password in config.yaml) answered: boom; cannot start"},
      {Reply{200, R"({"status":1,"data":{"gate_list":[]}})"}, "Gate with gate_id G01 not found",
       "Gate with gate_id G01 not found", kNotFound},
      {Reply{200, R"({"status":1})"}, "Gate with gate_id G01 not found", "Gate with gate_id G01 not found", kNotFound},
      {Reply{200, "not json"}, "", "Get parameter failed: ", kCloud},
      {Reply{200, R"({"status":1,"data":"x"})"}, "", "Get parameter failed: ", kCloud},
      {Reply{200, GateList(json::array({json{{"gate_id", "G01"}, {"name", "Pintu"}, {"property_list", json::array()}}})).dump()},
       "the gate's parameters are not usable", "missing required parameter: pinout_loop1",
       "lane parameters not obtained: the cloud's gate list entry of G01 lacks or misstates the properties named "
       "above; cannot start"},
  };
  ApiClient client(Config());
  for (const auto& c : cases) {
    console.Clear();
    server.Queue("GET", "/api/v2/gate/list", c.reply);
    Gate g;
    Pinout p;
    Error err = client.GetParameters(7, "G01", g, p);
    ASSERT_FALSE(err.ok()) << c.reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(err.text(), c.error) << c.reply.body;
    }
    EXPECT_TRUE(console.Contains(c.log)) << c.reply.body << "\n" << console.Text();
    EXPECT_FALSE(console.Contains("Get parameter success"));
    // Start-up's line after it names the config.yaml keys and says the lane does not start.
    const std::string advice = ParametersNotObtained(err, 7, "G01");
    if (c.advice == kCloud) {
      EXPECT_EQ(advice.rfind(kCloud, 0), 0u) << advice;
      EXPECT_EQ(advice.substr(advice.size() - 14), "; cannot start") << advice;
    } else {
      EXPECT_EQ(advice, c.advice);
    }
  }
}

// The client verifies server certificates: a self-signed one is refused.
TEST(HttpTls, SelfSignedCertificateIsRefused) {
  TempDir dir;
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir.File("key.pem") +
                    " -out " + dir.File("cert.pem") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
  httplib::SSLServer tls(dir.File("cert.pem").c_str(), dir.File("key.pem").c_str());
  ASSERT_TRUE(tls.is_valid());
  tls.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  int port = tls.bind_to_any_port("127.0.0.1");
  // Fatal checks end here: once the thread runs, leaving the test early would destroy a joinable
  // std::thread and terminate the whole program.
  ASSERT_GT(port, 0);
  std::thread t([&] { tls.listen_after_bind(); });

  // The server itself works for a client that does not verify.
  httplib::SSLClient probe("127.0.0.1", port);
  probe.enable_server_certificate_verification(false);
  // Without this a server that does not answer at all could pass for a refused certificate.
  auto ok = probe.Get("/");
  EXPECT_TRUE(ok && ok->status == 200);

  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  req.timeout_ms = 5000;
  auto r = HttpDo(req);
  EXPECT_FALSE(r.ok());
  if (!r.ok()) {
    // A refused connection or a timeout would fail the request too, so the text must name the
    // certificate.
    EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
  }
  // listen_after_bind returns once the server is stopped, so the stop has to come before the join.
  tls.stop();
  t.join();
}

}  // namespace
}  // namespace zivarar::api
