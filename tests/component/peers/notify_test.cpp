// Cloud notifications against a recording server on 127.0.0.1: bodies to the byte,
// paths, refusal codes and the error texts the callers see.
#include <gtest/gtest.h>

#include "peers/client.h"
#include "fake_http.h"
#include "lane.h"
#include "support/case_name.h"
#include "support/log_capture.h"

namespace zivarar::api {
namespace {

using zivarar::testing::LogCapture;

// The client is declared last and so destroyed first, while the server and the log capture still
// exist.
class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    // Carries both code and status, so the reply counts as success for operations that look at
    // either one.
    cloud.SetDefault([](const sim::RecordedRequest&) { return sim::Reply{200, R"({"code":200,"status":1})"}; });
    cloud.Start();
    // Constructed directly and not through NewApiClient, so no login request is made and the token
    // stays empty.
    client = std::make_unique<ApiClient>(ApiClientConfig{cloud.url(), 2, "u", "p", 0});
  }
  // EXPECT does not leave the function, so an empty record is returned when no request came;
  // calling front() on an empty list would be undefined.
  sim::RecordedRequest Only(const std::string& path) {
    auto r = cloud.RequestsTo(path);
    EXPECT_EQ(r.size(), 1u) << path;
    return r.empty() ? sim::RecordedRequest{} : r.front();
  }
  LogCapture logs;
  sim::FakeHttpServer cloud;
  std::unique_ptr<ApiClient> client;
};

TEST_F(Notify, AskHelpBodyWithoutTitleSendsTypeTwice) {
  // The Error converts to false on success, hence ASSERT_FALSE for a call that has to work.
  ASSERT_FALSE(client->AskHelp("G01", "help", "", "", "B 1 AB", "T1", "X1", "2026-12-15 07:00:00.5"));
  auto r = Only("/api/v2/gate/ask-help");
  EXPECT_EQ(r.method, "POST");
  // Fields are sorted by name, a space becomes + and a colon %3A. Empty title and message are left
  // out altogether, while type is sent twice regardless.
  EXPECT_EQ(r.body,
            "date=2026-12-15+07%3A00%3A00.5&gate_id=G01&lpr_data=B+1+AB&source=ZIVARAR&ticket_id=T1"
            "&transaction_id=X1&type=help&type=help");
  EXPECT_EQ(r.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(logs.Has("ask help body: date=2026-12-15+07%3A00%3A00.5&gate_id=G01"));
  EXPECT_TRUE(logs.Has("Ask help success"));
  EXPECT_TRUE(logs.Has("ask help latency: "));
}

TEST_F(Notify, AskHelpWithTitleAndMessage) {
  HelpText t = HelpTextFor("emergency_closegate", "Pintu 1", "Mall");
  EXPECT_EQ(t.title, "Barrier di Pintu 1 Mall terbuka terlalu lama");
  ASSERT_FALSE(client->AskHelp("G01", "emergency_closegate", t.title, t.message, "", "", "", "d"));
  auto r = Only("/api/v2/gate/ask-help");
  // Unlike title and message, an empty lpr_data, ticket_id or transaction_id is still sent, as a
  // name without a value.
  EXPECT_EQ(r.body,
            "date=d&gate_id=G01&lpr_data=&message=Segera+menutup+Pintu+1+Mall+melalui+aplikasi"
            "&source=ZIVARAR&ticket_id=&title=Barrier+di+Pintu+1+Mall+terbuka+terlalu+lama"
            "&transaction_id=&type=emergency_closegate&type=emergency_closegate");
}

TEST(HelpTexts, EveryAutomaticTypeAndTheButtonTypes) {
  // Gate and location are joined by a space, so "A" and "B" show up as "A B". The types in the
  // last row have no text of their own; with both strings empty, AskHelp leaves the two fields
  // out.
  struct Case {
    const char* type;
    const char* title;
    const char* message;
  };
  const Case cases[] = {
      {"emergency_closegate", "Barrier di A B terbuka terlalu lama", "Segera menutup A B melalui aplikasi"},
      {"emergency_failgateopen", "Sistem gagal membuka barrier di A B", "Segera menuju ke A B"},
      {"emergency_failclosegate", "Sistem gagal menutup barrier di A B", "Segera menuju ke A B"},
      {"emergency_gateforcedopen", "Barrier di A B dibuka secara paksa", "Segera menuju ke A B"},
      {"emergency_printerdisconnected", "Printer tidak terhubung pada A B", "Segera lakukan pengecekan pada A B"},
      {"emergency_cyclemonitor", "Kendaraan berada di A B terlalu lama", "Segera menuju ke A B"},
      {"emergency_speakerdisconnected", "Speaker tidak terhubung pada A B", "Segera lakukan pengecekan pada A B"},
      {"emergency_emoneyscannerdisconnected", "Emoney scanner tidak terhubung pada A B",
       "Segera lakukan pengecekan pada A B"},
      {"emergency_qrscannerdisconnected", "Pemindai QR tidak terhubung pada A B", "Segera lakukan pengecekan pada A B"},
      {"emergency_printer", "Terjadi Error Printer di A B", "Segera menuju ke A B"},
      {"lpr", "", ""}, {"help", "", ""}, {"plate_not_similiar", "", ""}, {"payment_cash", "", ""}, {"lpr_out", "", ""},
  };
  for (const Case& c : cases) {
    HelpText t = HelpTextFor(c.type, "A", "B");
    EXPECT_EQ(t.title, c.title) << c.type;
    EXPECT_EQ(t.message, c.message) << c.type;
  }
}

TEST_F(Notify, RefusalCodesBecomeTheErrorText) {
  // The code in the body decides, not the HTTP status: 404 arrives with HTTP 200 and 611 with HTTP
  // 500. Even 201 is a refusal for LifeCycleTracking. Each reply is queued for its own path, so
  // the order of the calls below does not matter.
  cloud.Queue("POST", "/api/v2/gate/ask-help", sim::Reply{200, R"({"code":404,"status":0})"});
  cloud.Queue("POST", "/api/v2/trigger-member-notification", sim::Reply{200, R"({"code":403})"});
  cloud.Queue("POST", "/api/v2/gate/out/response", sim::Reply{500, R"({"code":611})"});
  cloud.Queue("POST", "/api/v2/gate/log/tracking", sim::Reply{200, R"({"code":201})"});
  EXPECT_EQ(client->AskHelp("G01", "help", "", "", "", "", "", "d").text(), "404");
  EXPECT_EQ(client->MemberLock("X1", "d").text(), "403");
  EXPECT_EQ(client->GateResponse("out", "X1").text(), "611");
  EXPECT_EQ(client->LifeCycleTracking("tid", "G01", "code", 3, "desc").text(), "201");
  // A refused request must not leave the success line behind as well.
  EXPECT_FALSE(logs.Has("Ask help success"));
}

TEST_F(Notify, PathsAndFields) {
  ASSERT_FALSE(client->MemberLock("X1", "2026-12-15 07:00:00"));
  EXPECT_EQ(Only("/api/v2/trigger-member-notification").body,
            "date=2026-12-15+07%3A00%3A00&source=ZIVARAR&transaction_id=X1");
  EXPECT_TRUE(logs.Has("Member lock trigger success"));

  // The first argument becomes part of the path: "out" posts to gate/out/response, "in" to
  // gate/in/response.
  ASSERT_FALSE(client->GateResponse("out", "X9"));
  auto gr = Only("/api/v2/gate/out/response");
  EXPECT_EQ(gr.Field("id"), "X9");
  // The caller passes no date, so the client fills it in itself. Its value depends on the moment,
  // and the test can only ask that it is there.
  EXPECT_FALSE(gr.Field("date").empty());
  ASSERT_FALSE(client->GateResponse("in", "X9"));
  Only("/api/v2/gate/in/response");
  EXPECT_TRUE(logs.Has("Gate Response success"));

  ASSERT_FALSE(client->LifeCycleTracking("trk-1", "G01", "CODE-A", 4, "loop 1 detected"));
  auto t = Only("/api/v2/gate/log/tracking");
  EXPECT_EQ(t.Field("tracking_id"), "trk-1");
  EXPECT_EQ(t.Field("tracking_code"), "CODE-A");
  // The number is sent as decimal text, like the other form fields.
  EXPECT_EQ(t.Field("order"), "4");
  EXPECT_EQ(t.Field("description"), "loop 1 detected");
  EXPECT_EQ(t.Field("source"), "ZIVARAR");
  EXPECT_TRUE(logs.Has("Life Cycle Tracking success"));
}

// The log line prefix of each operation for a transport failure and an undecodable reply.
struct FailureCase {
  const char* name;
  bool unreachable;  // else: a reply that is not JSON
  // Each text follows the "[ERROR] [CLIENT ]: " prefix and ends where the variable part of the
  // message begins.
  const char* askHelp;
  const char* gateResponse;
  const char* tracking;
};

// GoogleTest finds this through the argument's namespace, so it has to stay next to FailureCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& fc, std::ostream* os) {
  *os << (fc.unreachable ? "cloud unreachable" : "reply not JSON") << " (" << fc.name << ")";
}

// Notify already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class NotifyFailure : public Notify, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NotifyFailure, ErrorLinePrefixes) {
  const FailureCase& fc = GetParam();
  if (fc.unreachable) {
    // Nobody listens on that port.
    client = std::make_unique<ApiClient>(ApiClientConfig{"http://127.0.0.1:" + std::to_string(sim::FreePort()), 2, "u", "p", 0});
  } else {
    // The cloud is reached this time and answers HTTP 200, so the failure arises when the reply is
    // decoded.
    cloud.SetDefault([](const sim::RecordedRequest&) { return sim::Reply{200, "<html>", "text/html"}; });
  }
  // True means that an Error was returned. All four operations run before the log is searched.
  EXPECT_TRUE(client->AskHelp("G01", "help", "", "", "", "", "", "d"));
  EXPECT_TRUE(client->MemberLock("X", "d"));
  EXPECT_TRUE(client->GateResponse("in", "X"));
  EXPECT_TRUE(client->LifeCycleTracking("a", "b", "c", 1, "d"));
  EXPECT_TRUE(logs.Has(std::string("[ERROR] [CLIENT ]: ") + fc.askHelp)) << logs.All();
  // Written out here because the prefix is the same for both kinds of failure.
  EXPECT_TRUE(logs.Has("[ERROR] [CLIENT ]: Member lock failed 2, "));
  EXPECT_TRUE(logs.Has(std::string("[ERROR] [CLIENT ]: ") + fc.gateResponse));
  EXPECT_TRUE(logs.Has(std::string("[ERROR] [CLIENT ]: ") + fc.tracking));
}

// The number tells the failing steps apart: AskHelp logs 2 for transport and 3 for decoding. The
// texts are matched character by character, spacing included, so a change to the client's log
// wording has to be repeated here.
INSTANTIATE_TEST_SUITE_P(
    Api, NotifyFailure,
    ::testing::Values(FailureCase{"transport", true, "Ask help failed 2, Post \"", "Gate Response failed 2, Post \"",
                                  "Life Cycle Trackingfailed 2, Post \""},
                      FailureCase{"undecodable", false, "Ask help failed 3, ", "Gate In Response failed 2, ",
                                  "Life Cycle Tracking failed 2, "}),
    testing::NameOfCase());

TEST_F(Notify, SendLogBodyHeadersAndErrors) {
  cloud.Route("POST", "/api/gate_log",
              [](const sim::RecordedRequest&) { return sim::Reply{200, R"({"status": true, "message": "ok"})"}; });
  // SendLog uses this address and not the cloud's. Here both point to the same server, which
  // records the request.
  client->SetBrideBaseUrl(cloud.url());
  nlohmann::json values = nlohmann::json::array({{{"type", "INDICATOR"}, {"loop1", true}}});
  ASSERT_FALSE(client->SendLog("G01", values));
  auto r = Only("/api/gate_log");
  // Compared as parsed JSON, so the order of the keys in the body does not matter.
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"gate", "G01"}, {"data", values}}));
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("accept"), "application/json");
  // The token is empty because no login took place, so just the scheme is checked.
  EXPECT_EQ(r.Header("authorization").rfind("Bearer", 0), 0u);

  // An HTTP 500 with a false status is still taken as delivered: SendLog judges neither, it needs
  // a reply that can be decoded.
  cloud.Queue("POST", "/api/gate_log", sim::Reply{500, R"({"status": false})"});
  EXPECT_FALSE(client->SendLog("G01", values)) << "any JSON reply counts as success";
  cloud.Queue("POST", "/api/gate_log", sim::Reply{200, "not json", "text/plain"});
  Error bad = client->SendLog("G01", values);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.text().rfind("error decoding response JSON:", 0), 0u) << bad.text();

  // With an empty address the request cannot be sent, so the error comes from the sending step and
  // not from decoding.
  client->SetBrideBaseUrl("");
  Error none = client->SendLog("G01", values);
  ASSERT_TRUE(none);
  EXPECT_EQ(none.text().rfind("error sending request:", 0), 0u) << none.text();
}

// The bridge's reply is a truth value and a text (either may be left out); other JSON is
// an error, as a reply that is not JSON is.
TEST(BridgeReply, DecodedAsStatusAndMessage) {
  // Key case is ignored and unknown fields are skipped, and an empty object or null decodes as a
  // reply without fields. A status that is a number or a string is refused, not converted. Arrays
  // and bare strings are valid JSON but not a bridge reply.
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"status": true, "message": "ok"})", true},
      {R"({"status": false})", true},
      {R"({"Status": true, "extra": [1]})", true},
      {"{}", true},
      {"null", true},
      {R"({"status": 1})", false},
      {R"({"status": "true"})", false},
      {R"({"message": 5})", false},
      {"[1,2]", false},
      {R"("ok")", false},
      {"not json", false},
  };
  // The checks concern decoding alone: a status of false is still a successful result here.
  for (const Case& c : cases) EXPECT_EQ(DecodeBridgeReply(c.body).ok(), c.ok) << c.body;
}

}  // namespace
}  // namespace zivarar::api
