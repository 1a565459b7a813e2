#include "peers/client.h"

#include <condition_variable>

#include "net/utils.h"
#include "base/json.h"
#include "base/task.h"
#include "net/cloud_metrics.h"

namespace zivarar::api {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TypeError(const std::string& key, const nlohmann::json& v, const char* want) {
  return "json: cannot unmarshal " + std::string(v.type_name()) + " into Go struct field ." + key +
         " of type " + want;
}

}  // namespace

// A body of plain null is a valid reply with default fields, while an array or a bare number is an
// error. Unknown keys are ignored, and a null value leaves its field at the default.
Result<ApiClientResponse> DecodeResponse(const std::string& body) {
  auto parsed = ParseJson(body);
  if (!parsed.ok()) return Error("invalid character in response: " + parsed.error().text());
  const nlohmann::json& j = parsed.value();
  ApiClientResponse r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Error(TypeError("", j, "object"));
  for (auto& [k, v] : j.items()) {
    std::string key = Lower(k);
    if (v.is_null()) continue;
    if (key == "code" || key == "status") {
      // A float is refused even when it is whole: 1 passes, 1.0 does not.
      if (!v.is_number_integer()) return Error(TypeError(key, v, "int"));
      (key == "code" ? r.Code : r.Status) = v.get<int64_t>();
    } else if (key == "message" || key == "token") {
      if (!v.is_string()) return Error(TypeError(key, v, "string"));
      (key == "message" ? r.Message : r.Token) = v.get<std::string>();
    } else if (key == "data") {
      if (!v.is_object()) return Error(TypeError(key, v, "map[string]interface {}"));
      r.Data = v;
    }
  }
  return r;
}

// Shows only whether a token is present, which keeps its value out of log lines.
std::string ApiClientResponse::ToString() const {
  return logger::Sprintf("{%d %d %s %s %s}", Code, Status, Message, Token.empty() ? "" : "<token>",
                         Data.is_null() ? "map[]" : Data.dump());
}

std::string ApiClientResponse::ToDetailedString() const {
  return logger::Sprintf("{Code:%d Status:%d Message:%s Token:%s Data:%s}", Code, Status, Message,
                         Token.empty() ? "" : "<token>", Data.is_null() ? "map[]" : Data.dump());
}

ApiClient::ApiClient(ApiClientConfig config) : config_(std::move(config)) {}

ApiClient::~ApiClient() = default;

std::unique_ptr<ApiClient> ApiClient::NewApiClient(ApiClientConfig config) {
  auto c = std::make_unique<ApiClient>(std::move(config));
  if (Error err = c->Login()) ClientLog().Error("Renew token error: ", err.text());
  ClientLog().Info("API created");
  return c;
}

void ApiClient::ScheduleRenewal(PeriodicWork& work) {
  if (config_.RenewRate <= 0) return;
  work.Every("token-renewal", std::chrono::seconds(config_.RenewRate), [this](std::stop_token) {
    if (Error err = Login()) ClientLog().Error("Renew token error: ", err.text());
  });
}

// Leaves answered_ alone, as the request does not pass through Send. A nonzero Status in the body
// means success; the HTTP status is not looked at. Every failure path keeps the former token in
// place.
Error ApiClient::Login() {
  Fields f = {{"source", "ZIVARAR"}, {"username", config_.Username}, {"password", config_.Password}};
  HttpRequest req;
  req.method = "POST";
  req.url = GetBaseUrl() + "/api/v1/login";
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = FormEncode(std::move(f));
  req.has_body = true;
  req.timeout_ms = config_.Timeout * 1000;
  auto resp = CountedCloudRequest(req.url, [&] { return transport_(req); });
  if (!resp.ok()) {
    ClientLog().Error("Login failed");
    return resp.error();
  }
  auto body = DecodeResponse(resp->body);
  if (!body.ok()) {
    ClientLog().Error("Login failed: ", body.error().text());
    return body.error();
  }
  if (body->Status != 0) {
    {
      // Taken only after the reply is in, so requests reading the token do not wait for the
      // login's network time.
      std::unique_lock<std::shared_mutex> lk(token_mu_);
      token_ = body->Token;
    }
    ClientLog().Info("Cloud API login success");
    return {};
  }
  ClientLog().Error("Login failed: ", body->Message);
  return Error(body->Message);
}

void ApiClient::SetTrackingCode(const std::string& code) {
  std::lock_guard<std::mutex> lk(mu_);
  tracking_code_ = code;
}
std::string ApiClient::GetTrackingCode() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tracking_code_;
}
void ApiClient::SetBrideBaseUrl(const std::string& url) {
  std::lock_guard<std::mutex> lk(mu_);
  bridge_base_url_ = url;
}
std::string ApiClient::GetBridgeBaseUrl() const {
  std::lock_guard<std::mutex> lk(mu_);
  return bridge_base_url_;
}
void ApiClient::SetBaseUrl(const std::string& url) {
  std::lock_guard<std::mutex> lk(mu_);
  config_.BaseUrl = url;
}
std::string ApiClient::GetBaseUrl() const {
  std::lock_guard<std::mutex> lk(mu_);
  return config_.BaseUrl;
}
std::string ApiClient::GetToken() const {
  std::shared_lock<std::shared_mutex> lk(token_mu_);
  return token_;
}

Result<HttpResponse> ApiClient::Send(const std::string& method, const std::string& url,
                                     const std::string& content_type, const std::string& body) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  // GetToken runs for each request, so a renewed token is used from the next Send on.
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", content_type},
                 {"Authorization", "Bearer " + GetToken()}};
  req.body = body;
  req.has_body = true;
  req.timeout_ms = config_.Timeout * 1000;
  auto resp = CountedCloudRequest(url, [&] { return transport_(req); });
  answered_.store(resp.ok(), std::memory_order_relaxed);
  return resp;
}

// A reply with an HTTP error status still counts as success here if its body decodes, so callers
// must look at HttpStatus. For example, a 404 with an empty JSON object returns HttpStatus 404 and
// a default Body.
Result<FormReply> ApiClient::CallFormUrl(const std::string& method, const std::string& url,
                                         Fields fields, CallFailure* failure) {
  if (failure) *failure = CallFailure::kNone;
  fields.emplace_back("source", "ZIVARAR");
  auto resp = Send(method, url, "application/x-www-form-urlencoded", FormEncode(std::move(fields)));
  if (!resp.ok()) {
    if (failure) *failure = CallFailure::kTransport;
    return resp.error();
  }
  FormReply out;
  out.HttpStatus = resp->status;
  auto decoded = DecodeResponse(resp->body);
  if (!decoded.ok()) {
    if (failure) *failure = CallFailure::kDecode;
    return decoded.error();
  }
  out.Body = std::move(decoded.value());
  // Parsed a second time because DecodeResponse keeps just the five keys it knows.
  if (auto j = ParseJson(resp->body); j.ok()) out.Json = std::move(j.value());
  return out;
}

Result<FormReply> ApiClient::CallForm(const std::string& method, const std::string& path,
                                      Fields fields, CallFailure* failure) {
  return CallFormUrl(method, GetBaseUrl() + path, std::move(fields), failure);
}

}  // namespace zivarar::api
