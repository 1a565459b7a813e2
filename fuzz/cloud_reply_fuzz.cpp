// The cloud's replies to every operation of the client, answered in-process. Input: the
// operation's name on the first line, the HTTP status on the second, then the body.
#include <functional>
#include <map>
#include <memory>

#include "peers/client.h"
#include "fuzz_support.h"

using namespace zivarar::api;
namespace fz = zivarar::fuzz;

namespace {

// The transport answers every request with a copy of this, so it must be filled before the
// operation runs. An operation that sends several requests gets the same reply each time.
HttpResponse g_reply;

// Built on the first call and kept until the process ends, so any state the client holds carries
// over from one input to the next. The transport is replaced before the client is handed out.
ApiClient& Client() {
  static ApiClient* client = [] {
    auto* c = new ApiClient(ApiClientConfig{"http://127.0.0.1:9", 1, "u", "p", 0});
    c->SetTransport([](const HttpRequest&) -> zivarar::Result<HttpResponse> { return g_reply; });
    c->SetBrideBaseUrl("http://127.0.0.1:9");
    return c;
  }();
  return *client;
}

using Op = std::function<void(ApiClient&)>;

const std::map<std::string, Op>& Ops() {
  // The keys are matched exactly against the input's first line. The arguments are fixed, so
  // within one operation only the status and the body vary between inputs.
  static const std::map<std::string, Op> ops = {
      {"login", [](ApiClient& c) { (void)c.Login(); }},
      {"check-lpr-in", [](ApiClient& c) { (void)c.CheckLPR("G01", "in", "car", "", "2024-01-01 00:00:00"); }},
      {"check-lpr-out", [](ApiClient& c) { (void)c.CheckLPR("G01", "out", "car", "", "2024-01-01 00:00:00"); }},
      {"gate-in", [](ApiClient& c) { (void)c.GateIn("G01", "ticket", "", "car", "{}", "TRX1", "B 1 XY"); }},
      {"cancel-gate-in", [](ApiClient& c) { (void)c.CancelGateIn("TRX1", "G01"); }},
      {"check-parking-rates", [](ApiClient& c) { (void)c.CheckParkingRates("G01", "TKT1", 20000, "B 1 XY", "{}"); }},
      {"gate-out", [](ApiClient& c) { (void)c.GateOut("G01", "TRX1", "raw", "card", "6032", "B 1 XY", ""); }},
      {"generate-qris", [](ApiClient& c) { (void)c.GenerateQRIS("TRX1", "G01", "2024-01-01 00:00:00"); }},
      {"check-xendit-status", [](ApiClient& c) { (void)c.CheckXenditStatus("TRX1"); }},
      {"ask-help", [](ApiClient& c) { (void)c.AskHelp("G01", "help", "t", "m", "{}", "TKT1", "TRX1", "d"); }},
      {"member-lock", [](ApiClient& c) { (void)c.MemberLock("TRX1", "d"); }},
      {"gate-response", [](ApiClient& c) { (void)c.GateResponse("in", "TRX1"); }},
      {"tracking", [](ApiClient& c) { (void)c.LifeCycleTracking("T1", "G01", "code", 1, "loop 1"); }},
      {"send-log", [](ApiClient& c) { (void)c.SendLog("G01", nlohmann::json::array()); }},
  };
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Input in(data, size);
  // The reads consume the input in turn, so the order name, status, body must stay. For example, a
  // first line "login", a second "503" and then "{}" runs Login against status 503 with the body
  // "{}".
  auto op = Ops().find(in.Line());
  if (op == Ops().end()) return -1;  // not an operation: keep it out of the corpus
  int64_t status = 0;
  // A line that ParseDecimal refuses counts as 200, so a damaged status line still exercises the
  // body.
  g_reply.status = ParseDecimal(in.Line(), status) ? static_cast<long>(status) : 200;
  g_reply.body = in.Rest();
  op->second(Client());
  return 0;
}
