/*
 * Answers the lane's HTTP calls with canned JSON replies. The constructor routes login and the
 * gate list; UseLaneDefaults adds the lane operations, partly through AnswerLpr and AnswerGateIn.
 * Login and gate-list handlers read the token and gates at request time under cloud_mu_, so the
 * setters act on the next request. The other routes carry or build their replies in their lambdas
 * and change when the route is set again.
 */
#include "fake_cloud.h"

namespace zivarar::sim {

namespace {

// Values are strings, even numeric ones such as "17", so whoever reads a profile has to convert
// them. With an empty update_url the three version URLs start with cloud_url instead.
nlohmann::json BaseProperties(const LaneEndpoints& ep) {
  const std::string updates = ep.update_url.empty() ? ep.cloud_url : ep.update_url;
  return {
      {"pinout_loop1", "17"},
      {"pinout_loop2", "27"},
      {"pinout_limit_up", "22"},
      {"pinout_limit_down", "23"},
      {"pinout_relay1", "5"},
      {"pinout_relay2", "6"},
      {"pinout_relay3", "13"},
      {"pinout_relay4", "19"},
      {"pinout_relay5", "26"},
      {"pinout_emergency", "24"},
      {"pinout_ticket", "25"},
      {"qr_endpoint", "129"},
      {"qr_vid", "1155"},
      {"qr_pid", "22352"},
      {"payment_key", "SIMKEY-0123456789ABCDEF"},
      {"payment_port", ep.card_port},
      {"loop2_debouncing_time", "500"},
      {"printer_vid", "1046"},
      {"printer_pid", "20497"},
      {"bridge_url", ep.bridge_url},
      {"gate_lock_state", "unlock"},
      {"ui_base_url", ep.display_url},
      {"webserver_base_url", ep.webserver_addr},
      {"check_lpr_delay", "300"},
      {"max_opened_gate_duration", "60"},
      {"max_life_cycle_duration", "120"},
      {"relay_open_duration", "300"},
      {"relay_close_duration", "300"},
      {"ip", ep.cloud_url},
      {"zivarar_delay_check_xendit", "2"},
      {"version_update_url", updates + "/ota-update/vorel-zivarar/version.txt"},
      {"version_service2_update_url", updates + "/ota-update/vorel-zivarar/version_service2.txt"},
      {"version_fe_update_url", updates + "/ota-update/vorel-frontend/version.txt"},
      {"default_ads_base_url", ep.cloud_url + "/ads-banner/default_ads.jpg"},
  };
}

// Entry and exit gates share id 1 and the location, so only gate_id, name and type tell them apart
// in a list that holds both.
nlohmann::json GateObject(const std::string& gate_id, const std::string& name,
                          const std::string& type, const LaneEndpoints& ep) {
  return {{"id", 1},
          {"gate_id", gate_id},
          {"name", name},
          {"type", type},
          {"vehicle_type", "MOBIL"},
          {"has_gate_response", 1},
          {"location_id", 7},
          {"location_name", "Mall Simulasi"},
          {"property_list", BaseProperties(ep)}};
}

}  // namespace

nlohmann::json EntryLaneGate(const std::string& gate_id, const LaneEndpoints& ep) {
  return GateObject(gate_id, "Pintu Masuk 1", "in", ep);
}

nlohmann::json ExitLaneGate(const std::string& gate_id, const LaneEndpoints& ep) {
  return GateObject(gate_id, "Pintu Keluar 1", "out", ep);
}

// All three default outcomes use kSimPlate, so the camera, gate-in and fee agree on one vehicle.
LprOutcome DefaultLprOutcome() {
  LprOutcome o;
  o.plate_number = kSimPlate;
  return o;
}

GateInOutcome DefaultGateInOutcome() {
  GateInOutcome o;
  o.plate_number = kSimPlate;
  return o;
}

void FakeCloud::AnswerLpr(int code, const LprOutcome& outcome) {
  // Built once and copied into both handlers, so entry and exit checks give the same answer.
  Reply r = CloudReply(code, outcome.Data());
  Route("POST", kCheckLprInPath, [r](const RecordedRequest&) { return r; });
  Route("POST", kCheckLprOutPath, [r](const RecordedRequest&) { return r; });
}

void FakeCloud::AnswerGateIn(int code, const GateInOutcome& outcome) {
  Reply r = CloudReply(code, outcome.Data());
  Route("POST", kGateInPath, [r](const RecordedRequest&) { return r; });
}

RateOutcome DefaultRateOutcome() {
  RateOutcome o;
  o.plate_number = kSimPlate;
  return o;
}

// Call it before a scenario's own AnswerLpr or AnswerGateIn, since it sets those same routes
// again.
void FakeCloud::UseLaneDefaults() {
  AnswerLpr(111);
  AnswerGateIn(200);
  const Reply rate = CloudReply(200, DefaultRateOutcome().Data());
  Route("POST", kParkingRatePath, [rate](const RecordedRequest&) { return rate; });
  Route("POST", kGateOutPath, [](const RecordedRequest&) { return CloudReply(200, GateOutData()); });
  Route("POST", kGenerateQrisPath, [](const RecordedRequest&) { return CloudReply(200, QrisData()); });
  Route("POST", kXenditStatusPath,
        [](const RecordedRequest&) { return CloudReply(202, nullptr, 200, "pending"); });
  for (const char* path : {kCancelGateInPath, kGateInResponsePath, kGateOutResponsePath, kTrackingPath,
                           kAskHelpPath, kMemberNotificationPath}) {
    Route("POST", path, [](const RecordedRequest&) { return CloudReply(200, nlohmann::json::object()); });
  }
}

FakeCloud::FakeCloud() {
  // token() locks cloud_mu_ itself, so this handler must not hold it: locking a std::mutex twice
  // on one thread can deadlock.
  Route("POST", "/api/v1/login", [this](const RecordedRequest&) {
    nlohmann::json j = {{"status", 1}, {"code", 200}, {"message", "login success"}, {"token", token()}};
    return Reply{200, j.dump()};
  });
  Route("GET", "/api/v2/gate/list", [this](const RecordedRequest&) {
    std::lock_guard<std::mutex> lk(cloud_mu_);
    if (custom_list_) return list_reply_;
    // The double braces make data an object with the key gate_list; a single pair would give the
    // two-element array ["gate_list", gates].
    nlohmann::json j = {{"status", 1}, {"code", 200}, {"message", "success"},
                        {"data", {{"gate_list", gates_}}}};
    return Reply{200, j.dump()};
  });
}

void FakeCloud::SetGates(nlohmann::json gates) {
  std::lock_guard<std::mutex> lk(cloud_mu_);
  gates_ = std::move(gates);
}

// From here on the given reply is served as it stands, status and body; SetGates still stores its
// gates, but they are no longer sent.
void FakeCloud::SetGateListReply(Reply r) {
  std::lock_guard<std::mutex> lk(cloud_mu_);
  custom_list_ = true;
  list_reply_ = std::move(r);
}

void FakeCloud::SetLoginToken(const std::string& token) {
  std::lock_guard<std::mutex> lk(cloud_mu_);
  token_ = token;
}

std::string FakeCloud::token() const {
  std::lock_guard<std::mutex> lk(cloud_mu_);
  return token_;
}

// A default reply instead of routes, so no bridge path has to be listed here.
FakeBridge::FakeBridge() {
  SetDefault([](const RecordedRequest&) { return Reply{200, "{\"code\":200,\"message\":\"ok\"}"}; });
}

}  // namespace zivarar::sim
