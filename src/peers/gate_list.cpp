// Reading the lane's parameters from the cloud gate list.

#include "base/parameters.h"
#include "net/utils.h"
#include "peers/client.h"

namespace zivarar::api {

namespace {

// GetParameters puts this text in its error and ParametersNotObtained compares against it, so both
// must build it here; a text worded separately would make a missing gate read as an answer of the
// cloud.
std::string GateNotFound(const std::string& gate_id) {
  return logger::Sprintf("Gate with gate_id %s not found", gate_id);
}

constexpr const char* kNotUsable = "the gate's parameters are not usable";

}  // namespace

// The cause is told apart by the exact error text, tested against GateNotFound for the same
// gate_id and then against kNotUsable; other texts are passed on as the cloud's answer.
std::string ParametersNotObtained(const Error& error, int64_t location_id, const std::string& gate_id) {
  const std::string head = "lane parameters not obtained: ";
  if (error.text() == GateNotFound(gate_id)) {
    return logger::Sprintf("%sgate %s (gate in config.yaml) is not in the cloud's gate list of location %d "
                           "(location in config.yaml); cannot start",
                           head, gate_id, location_id);
  }
  if (error.text() == kNotUsable) {
    return head + "the cloud's gate list entry of " + gate_id +
           " lacks or misstates the properties named above; cannot start";
  }
  return head + "the cloud (base_url, user_name, password in config.yaml) answered: " + error.text() +
         "; cannot start";
}

// gate and pinout are written only after the checks have passed, so a caller keeps its earlier
// values on an error.
Error ApiClient::GetParameters(int64_t location_id, const std::string& gate_id, Gate& gate,
                               Pinout& pinout) {
  auto& log = ClientLog();
  auto reply = CallForm("GET", "/api/v2/gate/list?location_id=" + std::to_string(location_id), {});
  if (!reply.ok()) {
    log.Error("Get parameter failed: ", reply.error().text());
    return reply.error();
  }
  if (reply->Body.Status == 0) {
    log.Error("Get parameter failed");
    return Error(reply->Body.Message);
  }
  const nlohmann::json* found = nullptr;
  const auto& data = reply->Body.Data;
  if (data.is_object()) {
    auto list = data.find("gate_list");
    if (list != data.end() && list->is_array()) {
      for (const auto& g : *list) {
        if (!g.is_object()) continue;
        auto id = g.find("gate_id");
        // Only a JSON string matches: an entry with the number 12 is passed over when gate_id is
        // "12". The first match wins, and found then points into reply, which must stay alive
        // until ReadGateObject has run.
        if (id != g.end() && id->is_string() && id->get<std::string>() == gate_id) {
          found = &g;
          break;
        }
      }
    }
  }
  if (found == nullptr) {
    std::string msg = GateNotFound(gate_id);
    log.Error(msg);
    return Error(msg);
  }
  GateReadout r = ReadGateObject(*found, GetBaseUrl());
  if (!r.missing.empty() || !r.invalid.empty()) {
    // The problems are logged before the return because kNotUsable carries no details, and
    // ParametersNotObtained refers to "the properties named above".
    for (const auto& k : r.missing) log.Errorf("missing required parameter: %s", k);
    for (const auto& b : r.invalid) log.Errorf("invalid parameter: %s: %s", b.key, b.why);
    return Error(kNotUsable);
  }
  for (const auto& b : r.defaulted) log.Errorf("invalid parameter: %s: %s; the default is used", b.key, b.why);
  if (!r.timed_ads_error.empty()) log.Error("timed_ads_url invalid:", r.timed_ads_error);
  gate = std::move(r.gate);
  pinout = std::move(r.pinout);
  log.Info("Get parameter success");
  return {};
}

}  // namespace zivarar::api
