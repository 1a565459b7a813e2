// The command server's route table, request reading and reply bodies, without the
// network: routing rules, values handed to the slots, refusals before any slot runs,
// the token, and the replies of their own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/command_server.h"
#include "support/log_capture.h"

namespace zivarar::api {
namespace {

using nlohmann::json;

// Hands one request straight to Handle, with no socket involved. The content type is fixed to JSON
// and the last field, the sender's address, stays empty; a test that needs the sender builds its
// own CommandRequest. The default empty auth is enough as long as the server has no token set.
CommandReply Call(const ApiServer& s, const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& auth = "") {
  return s.Handle(CommandRequest{method, path, "application/json", auth, body, ""});
}

// json::parse throws on a body that is not JSON, so a test that doubts the body's form checks it
// with json::accept first.
json Body(const CommandReply& r) { return json::parse(r.body); }

// Both slots raise the same counter, so a DELETE that wrongly ran restart_service would show up
// just as a second get_gate_state would.
TEST(CommandRoutes, CaseTrailingSlashUnknownPathAndWrongMethod) {
  ApiServer s;
  int calls = 0;
  s.OnGetGateStateState([&] {
    ++calls;
    return GateStateInfo{"closed", "unlock", {}};
  });
  s.OnSetRestartServiceState([&] {
    ++calls;
    return Error();
  });

  // A known path with the wrong method is 405, an unknown one 404. The row without a leading slash
  // expects 405, which shows that its path was still matched to a route.
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/API/V1/GATE/PING/", 200},
      {"GET", "/api/v1/gate/ping//", 200},
      {"GET", "/api/v1/gate/Get_Gate_State", 200},
      {"GET", "api/v1/gate/check-vehicle-lock", 405},  // POST only
      {"POST", "/api/v1/gate/get_gate_state", 405},
      {"DELETE", "/api/v1/gate/restart_service", 405},
      {"GET", "/api/v1/gate/nope", 404},
      {"GET", "/", 404},
      {"GET", "/api/v1/gate/ping/extra", 404},
  };
  for (const Case& c : cases) {
    CommandReply r = Call(s, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_TRUE(json::accept(r.body)) << r.body;
    // The allow field is filled exactly when the status is 405: both sides are true for 200 and
    // 404 and both false for 405.
    EXPECT_EQ(r.allow.empty(), c.status != 405) << c.path;
  }
  // Only the one good get_gate_state reached a slot.
  EXPECT_EQ(calls, 1);
  // The GateStateInfo above leaves its third member empty, and the reply then has no key for it.
  // The whole object is compared, so an added key would fail here.
  EXPECT_EQ(Body(Call(s, "GET", "/api/v1/gate/get_gate_state")),
            json::parse(R"({"status":true,"message":"success","position":"closed","state":"unlock"})"));
}

// Refusals are tried first while the counter is still 0, then the same request with the right
// token, so the single call at the end can only come from the accepted one.
TEST(CommandRoutes, TokenGuardsEveryRouteButPing) {
  ApiServer s;
  s.SetCommandToken("s3cret-token");
  int calls = 0;
  s.OnSetLockGateState([&](const std::string&) {
    ++calls;
    return Error();
  });
  testing::LogCapture logs;
  // In order: no header, a wrong token, the token one character short, the bare token without a
  // scheme, and the right token under another scheme. The short one would pass if only a prefix
  // were compared.
  for (const char* auth : {"", "Bearer wrong", "Bearer s3cret-toke", "s3cret-token", "Basic s3cret-token"}) {
    CommandReply r = Call(s, "POST", "/api/v1/gate/set_lock_state", R"({"state":"lock"})", auth);
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(Body(r)["status"], false);
  }
  EXPECT_EQ(calls, 0);
  // Two of the refused headers held the full token, so logging the received header would be caught
  // here as well as logging the configured token.
  EXPECT_FALSE(logs.Has("s3cret-token"));
  EXPECT_EQ(Call(s, "GET", "/api/v1/gate/ping").status, 200);
  // Reading the version changes nothing at the gate, yet it needs the token too; ping alone is
  // answered without it.
  EXPECT_EQ(Call(s, "GET", "/api/v1/gate/version").status, 401);
  CommandReply ok = Call(s, "POST", "/api/v1/gate/set_lock_state", R"({"state":"lock"})", "bearer s3cret-token");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(calls, 1);
}

TEST(CommandRequests, ValuesReachTheSlots) {
  ApiServer s;
  std::vector<std::string> got;
  // All ten arguments are strings, so the compiler would not notice two of them swapped. Each
  // field in the body below has its own value, which ties every position to its key; the three
  // image fields come last.
  s.OnSetGateState([&](const std::string& gateId, const std::string& state, const std::string& reason,
                       const std::string& plate, const std::string& in, const std::string& out,
                       const std::string& member, const std::string& i1, const std::string& i2, const std::string& i3) {
    got = {gateId, state, reason, plate, in, out, member, i1, i2, i3};
    return Error();
  });
  // The gate id is empty whatever the body holds.
  Call(s, "POST", "/api/v1/gate/set_state",
       R"({"gate_id":"G9","state":"open","reason":"QRIS","plate_number":"B1","in_date":"a","out_date":"b",
           "member_name":"M","image":{"license_plate":"p","vehicle":"v","face":"f"}})");
  EXPECT_EQ(got, (std::vector<std::string>{"", "open", "QRIS", "B1", "a", "b", "M", "p", "v", "f"}));

  // The flags arrive as JSON numbers and count as true when above zero: 2 is true, -1 is false,
  // and 0.5 is true, so the value must not be cut to an integer before the comparison. A missing
  // key is false.
  struct Lpr {
    const char* body;
    bool detected, member, membership;
  } lprCases[] = {
      {R"({"lpr_detected":1,"is_member":0,"is_membership":2})", true, false, true},
      {R"({"lpr_detected":0.5,"is_member":-1})", true, false, false},
      {R"({})", false, false, false},
  };
  for (const Lpr& c : lprCases) {
    // Each variable starts as the opposite of what is expected, so a slot that was not called
    // fails the comparison instead of passing by chance.
    bool d = !c.detected, m = !c.member, ms = !c.membership;
    s.OnSetLprState([&](const std::string&, const std::string&, const std::string&, bool a, bool b, bool e) {
      d = a;
      m = b;
      ms = e;
      return Error();
    });
    ASSERT_EQ(Call(s, "POST", "/api/v1/gate/set_lpr", c.body).status, 200) << c.body;
    EXPECT_EQ(std::tie(d, m, ms), std::tie(c.detected, c.member, c.membership)) << c.body;
  }

  std::string since;
  s.OnGetLogHandlerState([&](const std::string& ds, const std::string& hs, const std::string& du,
                             const std::string& hu, const std::string& tag) -> Result<std::string> {
    // Joining the five values with a separator checks their order and content in one comparison,
    // and would show an empty or shifted one.
    since = ds + "|" + hs + "|" + du + "|" + hu + "|" + tag;
    return std::string("line one\n\xff line two\n");
  });
  // The filter is read from the request body although the method is GET.
  CommandReply log = Call(s, "GET", "/api/v1/gate/logger",
                          R"({"date_since":"2025-01-01","hour_since":"10:00","date_until":"2025-01-02","hour_until":"11:00","tag":"STI"})");
  EXPECT_EQ(since, "2025-01-01|10:00|2025-01-02|11:00|STI");
  // Bytes that are not UTF-8 do not break the JSON reply.
  ASSERT_TRUE(json::accept(log.body)) << log.body;
  EXPECT_EQ(Body(log)["status"], true);
  // The text after the invalid byte must survive: cutting the log at that byte would also give
  // valid JSON but lose the second line.
  EXPECT_NE(Body(log)["data"].get<std::string>().find("line two"), std::string::npos);
}

// Amounts arrive as text and the whole text must fit, not just its leading digits. So "7500.9"
// gives 7500, while "7.500" is refused instead of being read as 7. A bad fine refuses the request
// even when the rate is good, as with 5000 and "1.500". The two fields differ when empty: an empty
// fine is 0, an empty rate is an error.
TEST(CommandRequests, ParkingRateAmounts) {
  struct Case {
    const char* rate;
    const char* fine;
    bool ok;
    int64_t wantRate, wantFine;
  } cases[] = {
      {"7500", "0", true, 7500, 0},
      {"7500.9", "", true, 7500, 0},  // a fraction is cut off; an empty fine is none
      {"7500.00", "2500", true, 7500, 2500},
      {"0", "0", true, 0, 0},
      {"7.500", "0", false, 0, 0},  // a thousands point is not 7 rupiah
      {"1.000.000", "0", false, 0, 0},
      {"7,500", "0", false, 0, 0},
      {"abc", "0", false, 0, 0},
      {"", "0", false, 0, 0},  // no rate is not a free exit
      {"-5000", "0", false, 0, 0},
      {"+5000", "0", false, 0, 0},
      {" 5000", "0", false, 0, 0},
      {"5000.", "0", false, 0, 0},
      {"99999999999999999999", "0", false, 0, 0},
      {"5000", "1.500", false, 0, 0},
      {"5000", "x", false, 0, 0},
  };
  for (const Case& c : cases) {
    ApiServer s;
    bool called = false;
    // No accepted row expects -1, so a value that was not handed over cannot be mistaken for a
    // real 0.
    int64_t rate = -1, fine = -1;
    s.OnSetParkingRateState([&](int64_t r, int64_t f, const std::string&, const std::string&, const std::string&,
                                const std::string&, const std::string&, const std::string&, const std::string&,
                                const std::string&, const std::string&, bool) {
      called = true;
      rate = r;
      fine = f;
      return Error();
    });
    json body = {{"transaction_id", "T1"}, {"parking_rate", c.rate}, {"amount_fine", c.fine}};
    CommandReply r = Call(s, "POST", "/api/v1/gate/set_parking_rate", body.dump());
    // A refused amount still answers HTTP 200; the caller has to read the status field in the body
    // to learn the outcome.
    EXPECT_EQ(r.status, 200) << c.rate;
    EXPECT_EQ(Body(r)["status"], c.ok) << c.rate << " / " << c.fine;
    // The amounts are checked before the slot runs, so a refused one must not reach the lane at
    // all.
    EXPECT_EQ(called, c.ok) << c.rate;
    if (c.ok) {
      EXPECT_EQ(rate, c.wantRate) << c.rate;
      EXPECT_EQ(fine, c.wantFine) << c.fine;
    } else {
      EXPECT_NE(Body(r)["message"].get<std::string>().find("invalid"), std::string::npos) << r.body;
    }
  }
}

// The callback's error text becomes the message unchanged, and a non-empty error alone turns
// status to false. Ping needs no slot for its success reply.
TEST(CommandReplies, FirstGroupCarriesTheCallbackError) {
  ApiServer s;
  s.OnSetLockGateState([](const std::string& st) { return Error(st + " is invalid command"); });
  EXPECT_EQ(Body(Call(s, "POST", "/api/v1/gate/set_lock_state", R"({"state":"open"})")),
            json::parse(R"({"status":false,"message":"open is invalid command"})"));
  // An empty slot answers the same form.
  EXPECT_EQ(Body(Call(s, "POST", "/api/v1/gate/reset_transaction", "{}")),
            json::parse(R"({"status":false,"message":"not available"})"));
  EXPECT_EQ(Body(Call(s, "GET", "/api/v1/gate/ping")), json::parse(R"({"status":true,"message":"success"})"));
}

TEST(CommandReplies, SecondGroupBodies) {
  ApiServer s;
  // The callback judges only the loop status. The reply puts loop_type into its own sentence and,
  // on failure, appends the callback's error after the colon.
  s.OnCVLoopEvent([](const std::string& status, const std::string&) {
    return status == "fall" ? Error() : Error("wrong loop status");
  });
  EXPECT_EQ(Body(Call(s, "POST", "/api/v1/gate/cv_loop_event", R"({"loop_status":"fall","loop_type":"loop1"})")),
            json::parse(R"({"status":true,"message":"cv as loop1 event success"})"));
  EXPECT_EQ(Body(Call(s, "POST", "/api/v1/gate/cv_loop_event", R"({"loop_status":"up","loop_type":"loop1"})")),
            json::parse(R"({"status":false,"message":"cv as loop1 event failed: wrong loop status"})"));

  s.OnCVLoopState([](bool, bool) { return Error(); });
  EXPECT_EQ(Body(Call(s, "POST", "/api/v1/gate/cv_loop_state", R"({"loop1_state":true,"loop2_state":false})")),
            json::parse(R"({"status":true,"message":"set cv loop state success"})"));

  // The slot succeeds in both calls, so the differing messages come from the is_lock value in the
  // request.
  s.OnVehicleLockCheck([](bool) { return Error(); });
  EXPECT_EQ(Body(Call(s, "POST", "/api/v1/gate/check-vehicle-lock", R"({"is_lock":true})")),
            json::parse(R"({"status":true,"code":200,"message":"Kendaraan terkunci"})"));
  EXPECT_EQ(Body(Call(s, "POST", "/api/v1/gate/check-vehicle-lock", R"({"is_lock":false})"))["message"],
            "Kendaraan tidak terkunci");

  // The update is copied out of the callback so that its fields can be checked after the call
  // returns.
  GatePropertyUpdate seen;
  int64_t seenLocation = 0;
  s.OnUpdateProperty([&](int64_t loc, const GatePropertyUpdate& u) -> Result<int64_t> {
    seen = u;
    seenLocation = loc;
    if (loc != 7) return Error("Skip update: different location ID. gate=7 request=9");
    // The number returned on success does not appear in the reply; any value would do for this
    // test.
    return int64_t{2};
  });
  CommandReply up = Call(s, "POST", "/api/v1/gate/update-property",
                         R"({"type":"gate","location_id":7,"data":{"gate_id":"G01","ui_base_url":"","ads_width":null}})");
  EXPECT_EQ(Body(up), json::parse(R"({"status":true,"code":200,"message":"Data berhasil disinkron"})"));
  EXPECT_EQ(seenLocation, 7);
  // Each property is optional, which keeps three cases apart: a text is set, an empty text is set
  // to empty, and a null or missing key has no value. Folding the empty text into the missing case
  // would take away the means to clear a setting.
  EXPECT_EQ(seen.gate_id, std::optional<std::string>("G01"));
  EXPECT_EQ(seen.ui_base_url, std::optional<std::string>(""));  // the empty text is sent
  EXPECT_FALSE(seen.ads_width.has_value());                      // null is not
  EXPECT_FALSE(seen.bridge_url.has_value());
  // The location is compared by the callback, not by the route: 9 is handed over like 7 was, and
  // the returned error is prefixed and sent with code 500 in the body.
  EXPECT_EQ(Body(Call(s, "POST", "/api/v1/gate/update-property", R"({"location_id":9,"data":{"gate_id":"G01"}})")),
            json::parse(R"({"status":false,"code":500,
              "message":"update property failed: Skip update: different location ID. gate=7 request=9"})"));

  // No slot is set for the version, yet the reply has data. The expected texts are exact, so a
  // release that changes the version or change log must change them here too.
  json version = Body(Call(s, "GET", "/api/v1/gate/version"));
  EXPECT_EQ(version["data"], json::parse(R"({"version":"1.30.0-staging-dateIn","change_log":"Change set date in parameter"})"));
  // This is asked before any rollback slot is set: status is false, but the change log is filled
  // in all the same.
  json rb = Body(Call(s, "GET", "/api/v1/gate/is-rollbackable"));
  EXPECT_EQ(rb["status"], false);
  EXPECT_EQ(rb["data"]["rollback_change_log"], "Update UI message for deduct process");
  s.OnRollbackState([] { return Error(); });
  json roll = Body(Call(s, "POST", "/api/v1/gate/rollback"));
  EXPECT_EQ(roll["message"], "rollback successed. restart the app to complete the process");
  EXPECT_EQ(roll["data"]["rolback_change_log"], "Update UI message for deduct process");
  EXPECT_EQ(roll["data"]["rollback_version"], "1.29.0");
}

// Nothing is registered here. Each route wraps "not available" in its own reply form and keeps its
// usual keys, such as an empty sdp or an empty zivarar_version, so clients can read the same
// fields on failure.
TEST(CommandReplies, EmptySlotsOfLaterServicesAnswerTheirErrorForm) {
  ApiServer s;
  EXPECT_EQ(Body(Call(s, "POST", "/api/v1/intercom/signaling", R"({"sdp":"dj0w"})")),
            json::parse(R"({"sdp":"","code":500,"message":"Internal Server Error: intercom not available"})"));
  json v = Body(Call(s, "GET", "/api/v1/gate/zivarar-version"));
  EXPECT_EQ(v["status"], false);
  EXPECT_EQ(v["code"], 500);
  EXPECT_EQ(v["message"], "get manless version failed: not available");
  EXPECT_EQ(v["data"]["zivarar_version"], "");
  EXPECT_EQ(Body(Call(s, "POST", "/api/v1/gate/ota", R"({"ota_url":"http://127.0.0.1/zivarar"})")),
            json::parse(R"({"status":false,"message":"firmware update not available"})"));
  EXPECT_EQ(Body(Call(s, "POST", "/api/v1/gate/rollback"))["message"],
            "rollback failed. the app version is not changed. error due to: not available");
}

TEST(CommandRequests, OtaTakesOnlyHttpUrls) {
  ApiServer s;
  std::string got;
  s.OnFirmwareUpdateState([&](const std::string& url) -> Result<std::string> {
    got = url;
    return std::string("1.31.0");
  });
  for (const char* bad : {"file:///etc/passwd", "ftp://127.0.0.1/z", "http://", "https:///x", "", "/tmp/zivarar",
                          "http://127.0.0.1/a b", "javascript:alert(1)"}) {
    json r = Body(Call(s, "POST", "/api/v1/gate/ota", json{{"ota_url", bad}}.dump()));
    EXPECT_EQ(r["status"], false) << bad;
    EXPECT_EQ(r["message"], "ota_url must be an http or https URL") << bad;
  }
  // The slot stores what it is given, so an empty string after the loop means that no refused URL
  // was handed on.
  EXPECT_EQ(got, "");
  // The scheme is recognized in upper case, and the URL reaches the slot exactly as sent, without
  // being normalized.
  json ok = Body(Call(s, "POST", "/api/v1/gate/ota", R"({"ota_url":"HTTPS://127.0.0.1:8443/zivarar"})"));
  EXPECT_EQ(got, "HTTPS://127.0.0.1:8443/zivarar");
  // The version in the reply is the one that the slot returned.
  EXPECT_EQ(ok, json::parse(R"({"status":true,"message":"success",
                               "data":{"version":"1.31.0","change_log":"restart service to load the change log"}})"));
}

// The cloud's and the bridge's addresses need an explicit scheme, as config.yaml's base_url
// does; every change of where the lane's peers and updates are is a warning naming the
// sender.
TEST(CommandRequests, PropertyUpdateNamesWhoMovesThePeers) {
  testing::LogCapture logs;
  ApiServer s;
  int calls = 0;
  s.OnUpdateProperty([&](int64_t, const GatePropertyUpdate&) -> Result<int64_t> {
    ++calls;
    return int64_t{1};
  });
  // Builds the request itself instead of using Call, because the last field must hold a sender
  // address for the warnings to name. The data argument is pasted in as raw JSON, so it has to be
  // a complete object.
  auto update = [&](const std::string& data) {
    CommandRequest req{"POST", "/api/v1/gate/update-property", "application/json", "",
                       R"({"type":"gate","location_id":7,"data":)" + data + "}", "10.1.2.77"};
    return s.Handle(req);
  };
  // The first row has a host and port but no scheme, the second a scheme but no host. The message
  // names the key and quotes the value.
  const struct {
    const char* data;
    const char* refused;
  } refused[] = {
      {R"({"ip":"evil.example:8080"})", R"(update property refused: ip: "evil.example:8080" has no http:// or https:// scheme)"},
      {R"({"bridge_url":"http://"})", R"(update property refused: bridge_url: "http://" has no host)"},
  };
  for (const auto& c : refused) {
    const json r = Body(update(c.data));
    EXPECT_EQ(r["code"], 400) << c.data;
    EXPECT_EQ(r["message"], c.refused);
  }
  // Both refusals came before the slot, so a bad address cannot leave an update half applied.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Body(update(R"({"ip":"https://cloud.example","version_update_url":"http://10.1.2.5/v.txt"})"))["code"], 200);
  EXPECT_EQ(calls, 1);
  // One accepted update that sets two addresses gives two warnings, each with the sender, the key
  // and the new value.
  EXPECT_TRUE(logs.Has("update property from 10.1.2.77 sets ip to https://cloud.example"));
  EXPECT_TRUE(logs.Has("update property from 10.1.2.77 sets version_update_url to http://10.1.2.5/v.txt"));
}

// The port is required and must be a whole number in range: 70000 is above 65535, and "80x" has a
// trailing letter. Port 0 is accepted. The host may be empty, and the brackets around an IPv6 host
// are removed, so "[::1]:9000" gives "::1" and 9000.
TEST(ListenAddressText, Forms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080}, {":8080", true, "", 8080},    {"[::1]:9000", true, "::1", 9000},
      {"localhost:0", true, "localhost", 0},       {"8080", false, "", 0},       {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:70000", false, "", 0},           {"127.0.0.1:80x", false, "", 0},
  };
  for (const Case& c : cases) {
    auto r = ParseListenAddress(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    // A refused text has no parsed value, so the loop must move on before r is dereferenced.
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace zivarar::api
