// Cloud notifications: help requests, member notification, gate response, life-cycle
// tracking steps, and the bridge log upload.
#include <map>

#include "peers/client.h"
#include "net/utils.h"
#include "base/json.h"

namespace zivarar::api {

using logger::Sprintf;

// Each format takes exactly two %s, filled with name and then loc, so a new row must keep that
// count and order. For emergency_printer with name "Gate 1" and loc "Mall A", the texts are
// "Terjadi Error Printer di Gate 1 Mall A" and "Segera menuju ke Gate 1 Mall A".
HelpText HelpTextFor(const std::string& type, const std::string& name, const std::string& loc) {
  static const std::map<std::string, std::pair<const char*, const char*>> kTable = {
      {"emergency_closegate", {"Barrier di %s %s terbuka terlalu lama", "Segera menutup %s %s melalui aplikasi"}},
      {"emergency_failgateopen", {"Sistem gagal membuka barrier di %s %s", "Segera menuju ke %s %s"}},
      {"emergency_failclosegate", {"Sistem gagal menutup barrier di %s %s", "Segera menuju ke %s %s"}},
      {"emergency_gateforcedopen", {"Barrier di %s %s dibuka secara paksa", "Segera menuju ke %s %s"}},
      {"emergency_printerdisconnected", {"Printer tidak terhubung pada %s %s", "Segera lakukan pengecekan pada %s %s"}},
      {"emergency_cyclemonitor", {"Kendaraan berada di %s %s terlalu lama", "Segera menuju ke %s %s"}},
      {"emergency_speakerdisconnected", {"Speaker tidak terhubung pada %s %s", "Segera lakukan pengecekan pada %s %s"}},
      {"emergency_emoneyscannerdisconnected", {"Emoney scanner tidak terhubung pada %s %s", "Segera lakukan pengecekan pada %s %s"}},
      {"emergency_qrscannerdisconnected", {"Pemindai QR tidak terhubung pada %s %s", "Segera lakukan pengecekan pada %s %s"}},
      {"emergency_printer", {"Terjadi Error Printer di %s %s", "Segera menuju ke %s %s"}},
      // A card charge refused because the lane could not record it (disk full or failing).
      {"emergency_paymentrecord",
       {"Pembayaran kartu tidak dapat dicatat di %s %s", "Segera lakukan pengecekan penyimpanan pada %s %s"}},
  };
  auto it = kTable.find(type);
  // An unknown type is no error here: the caller gets a default HelpText.
  if (it == kTable.end()) return {};
  return {Sprintf(it->second.first, name, loc), Sprintf(it->second.second, name, loc)};
}

// Succeeds only when the Code in the reply's body is 200; the HTTP status is just logged. Another
// code comes back as an Error whose text is that number, so a body code of 404 gives "404", while
// a failed call returns CallForm's own error. MemberLock, GateResponse and LifeCycleTracking
// follow the same rule.
Error ApiClient::AskHelp(const std::string& gate_id, const std::string& type, const std::string& title,
                         const std::string& message, const std::string& lpr_data,
                         const std::string& ticket_id, const std::string& transaction_id,
                         const std::string& date) {
  auto& log = ClientLog();
  Fields f = {{"gate_id", gate_id}, {"type", type}};
  // An empty title or message is left out of the form, whereas lpr_data, ticket_id, transaction_id
  // and date go in even when empty.
  if (!title.empty()) f.emplace_back("title", title);
  if (!message.empty()) f.emplace_back("message", message);
  f.emplace_back("type", type);
  f.emplace_back("lpr_data", lpr_data);
  f.emplace_back("ticket_id", ticket_id);
  f.emplace_back("transaction_id", transaction_id);
  f.emplace_back("date", date);
  // The log line gets its own copy with source added, so f is handed to CallForm without that
  // addition. The copy has to be made before f is moved from below.
  Fields logged = f;
  logged.emplace_back("source", "ZIVARAR");
  log.Info("ask help body: ", FormEncode(logged));
  // start_ms serves the latency subtraction and start the readable log line; both are taken before
  // the call, so the latency covers the whole of CallForm.
  int64_t start_ms = GetTimestamp();
  std::string start = GetTimeStr();
  auto reply = CallForm("POST", "/api/v2/gate/ask-help", std::move(f));
  if (!reply.ok()) {
    const std::string& t = reply.error().text();
    // Transport errors name the method and URL; decoder errors do not.
    log.Error(t.rfind("Post \"", 0) == 0 ? "Ask help failed 2, " : "Ask help failed 3, ", t);
    return reply.error();
  }
  std::string finish = GetTimeStr();
  log.Info("Ask Help Status Code: ", reply->HttpStatus);
  log.Info("Ask Help err code ", reply->Body.Code);
  log.Infof("Ask Help response: %+v", reply->Body);
  log.Info("ask help start: ", start);
  log.Info("ask help finish: ", finish);
  log.Infof("ask help latency: %d ms", GetTimestamp() - start_ms);
  if (reply->Body.Code != 200) return Error(std::to_string(reply->Body.Code));
  log.Info("Ask help success");
  return {};
}

// date comes from the caller and is passed on unchanged, unlike in GateResponse, which stamps the
// current time itself.
Error ApiClient::MemberLock(const std::string& transaction_id, const std::string& date) {
  auto& log = ClientLog();
  int64_t start_ms = GetTimestamp();
  std::string start = GetTimeStr();
  auto reply = CallForm("POST", "/api/v2/trigger-member-notification",
                        {{"transaction_id", transaction_id}, {"date", date}});
  if (!reply.ok()) {
    log.Error("Member lock failed 2, ", reply.error().text());
    return reply.error();
  }
  log.Info("Member Lock Status Code: ", reply->HttpStatus);
  log.Info("Member Lock err code ", reply->Body.Code);
  log.Infof("Member Lock response: %+v", reply->Body);
  log.Info("member lock trigger start: ", start);
  log.Info("member lock trigger finish: ", GetTimeStr());
  log.Infof("member lock trigger latency: %d ms", GetTimestamp() - start_ms);
  if (reply->Body.Code != 200) return Error(std::to_string(reply->Body.Code));
  log.Info("Member lock trigger success");
  return {};
}

// gate_type becomes a path segment, so it must name a route the cloud has: "in" would post to
// /api/v2/gate/in/response.
Error ApiClient::GateResponse(const std::string& gate_type, const std::string& transaction_id) {
  auto& log = ClientLog();
  auto reply = CallForm("POST", "/api/v2/gate/" + gate_type + "/response",
                        {{"id", transaction_id}, {"date", GetTimeStr()}});
  if (!reply.ok()) {
    const std::string& t = reply.error().text();
    log.Error(t.rfind("Post \"", 0) == 0 ? "Gate Response failed 2, " : "Gate In Response failed 2, ", t);
    return reply.error();
  }
  log.Info("Gate Response Status Code: ", reply->HttpStatus);
  log.Info("Gate Response err code ", reply->Body.Code);
  log.Infof("Gate Response response: %+v", reply->Body);
  if (reply->Body.Code != 200) return Error(std::to_string(reply->Body.Code));
  log.Info("Gate Response success");
  return {};
}

// date is taken when the request is built, not when the step happened; the two can differ because
// LifeCycleTracking::SendTracking in tracking.cpp runs its sender in the background. order travels
// as decimal text.
Error ApiClient::LifeCycleTracking(const std::string& tracking_id, const std::string& gate_id,
                                   const std::string& tracking_code, int order,
                                   const std::string& description) {
  auto& log = ClientLog();
  auto reply = CallForm("POST", "/api/v2/gate/log/tracking",
                        {{"tracking_id", tracking_id},
                         {"gate_id", gate_id},
                         {"tracking_code", tracking_code},
                         {"order", std::to_string(order)},
                         {"description", description},
                         {"date", GetTimeStr()}});
  if (!reply.ok()) {
    const std::string& t = reply.error().text();
    log.Error(t.rfind("Post \"", 0) == 0 ? "Life Cycle Trackingfailed 2, " : "Life Cycle Tracking failed 2, ", t);
    return reply.error();
  }
  log.Info("Life Cycle Tracking Status Code: ", reply->HttpStatus);
  log.Info("Life Cycle Tracking err code ", reply->Body.Code);
  log.Infof("Life Cycle Tracking response: %+v", reply->Body);
  if (reply->Body.Code != 200) return Error(std::to_string(reply->Body.Code));
  log.Info("Life Cycle Tracking success");
  return {};
}

// Checks the shape of the reply and not what it says: {"status":false} passes, while
// {"status":"ok"} is an error. A reply of null, null fields and unknown keys pass as well.
Error DecodeBridgeReply(const std::string& body) {
  auto parsed = ParseJson(body);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& j = parsed.value();
  if (j.is_null()) return {};
  if (!j.is_object()) return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into the bridge reply");
  for (const auto& [k, v] : j.items()) {
    std::string key = k;
    // Keys are compared in lower case, so Status and STATUS are type-checked like status. The cast
    // to unsigned char is needed because std::tolower is undefined for negative char values, which
    // non-ASCII bytes can have.
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (v.is_null()) continue;
    if (key == "status" && !v.is_boolean()) {
      return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into the bridge reply field status of type bool");
    }
    if (key == "message" && !v.is_string()) {
      return Error("json: cannot unmarshal " + std::string(v.type_name()) +
                   " into the bridge reply field message of type string");
    }
  }
  return {};
}

// Goes straight to transport_ rather than through CallForm, since the bridge has its own base URL
// and is sent JSON instead of a form.
Error ApiClient::SendLog(const std::string& gate_id, const nlohmann::json& values) {
  std::string body;
  try {
    // data is always an array in the body: a single entry object, as Telemetry::SendToBridge
    // passes, is wrapped into a list of one, and an array goes in as it is. dump throws on a
    // string that is not valid UTF-8, which the catch turns into an Error before anything is sent.
    body = nlohmann::json{{"gate", gate_id}, {"data", values.is_array() ? values : nlohmann::json::array({values})}}.dump();
  } catch (const std::exception& e) {
    return Error(Sprintf("error marshaling data: %v", std::string(e.what())));
  }
  HttpRequest req;
  req.method = "POST";
  req.url = GetBridgeBaseUrl() + "/api/gate_log";
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + GetToken()}};
  req.body = std::move(body);
  req.has_body = true;
  req.timeout_ms = TimeoutSeconds() * 1000;
  auto resp = transport_(req);
  if (!resp.ok()) return Error("error sending request: " + resp.error().text());
  if (Error err = DecodeBridgeReply(resp->body)) {
    return Error(Sprintf("error decoding response JSON: %v", err.text()));
  }
  return {};
}

}  // namespace zivarar::api
