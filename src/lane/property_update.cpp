/*
 * Checks a pushed set of optional text parameters and writes them into the running lane's records.
 * One static table ties each member to a key, a log label and a typed pointer to the field it
 * sets; the check pass and the write pass both walk it, so they cover the same fields.
 * updatePropertyHandler matches location and gate id first, then runs applyProperties inside
 * params.Update, and afterwards reads new copies of the records to hand changed values on. The set
 * of changed keys links the table to those follow-ups.
 */
#include "lane/property_update.h"

#include <variant>
#include <vector>

#include "base/control_log.h"
#include "lane/transaction_flow.h"
#include "base/log_format.h"

namespace zivarar::control {

namespace {

using api::GatePropertyUpdate;
using Member = std::optional<std::string> GatePropertyUpdate::*;

// Where a member lands: a text, integer or truth field of Gate, or an integer of Pinout.
using Target = std::variant<std::string api::Gate::*, int64_t api::Gate::*, bool api::Gate::*, int64_t api::Pinout::*>;

// One row of the update table: the member, the log label and the field it sets.
struct Field {
  // This text appears in error messages and goes into PropertyChanges::changed, where
  // updatePropertyHandler looks it up by the exact spelling. Changing it here alone would silently
  // drop the field's follow-up.
  const char* key;
  Member member;
  const char* label;
  Target target;
};

// The table is a function-local static, built once on the first call. A new parameter needs a row
// here, plus a follow-up in updatePropertyHandler if some part holds its own copy of the value.
const std::vector<Field>& Fields() {
  using G = api::Gate;
  using P = api::Pinout;
  using U = GatePropertyUpdate;
  static const std::vector<Field> fields = {
      {"bridge_url", &U::bridge_url, "Gate bridge base url", &G::BridgeBaseUrl},
      {"max_opened_gate_duration", &U::max_opened_gate_duration, "Gate max opened gate duration",
       &G::MaxOpenedGateDuration},
      {"max_life_cycle_duration", &U::max_life_cycle_duration, "Gate max life cycle duration",
       &G::MaxLifeCycleDuration},
      {"gate_lock_state", &U::gate_lock_state, "Gate lock state", &G::GateLockState},
      {"ui_base_url", &U::ui_base_url, "Gate ui base url", &G::UiBaseUrl},
      {"webserver_base_url", &U::webserver_base_url, "Gate web server base url",
       &G::WebserverBaseUrl},
      {"check_lpr_delay", &U::check_lpr_delay, "Gate check lpr delay", &G::CheckLprDelay},
      {"zivarar_delay_check_xendit", &U::zivarar_delay_check_xendit, "Gate Zivarar delay check xendit",
       &G::ZivararDelayCheckXendit},
      {"ho_gate", &U::ho_gate, "Gate HO", &G::HO},
      {"ip", &U::ip, "Gate base url", &G::BaseUrl},
      {"version_update_url", &U::version_update_url, "Gate version update url",
       &G::VersioUpdateUrl},
      {"version_service2_update_url", &U::version_service2_update_url, "Gate version 2 update url",
       &G::VersionService2UpdateUrl},
      {"version_fe_update_url", &U::version_fe_update_url, "Gate version FE update url",
       &G::VersionFEUpdateURL},
      {"dark_mode", &U::dark_mode, "Gate dark mode time", &G::DarkModeTime},
      {"show_ads", &U::show_ads, "Gate show ads", &G::ShowAds},
      {"ads_width", &U::ads_width, "Gate ads width", &G::AdsWidth},
      {"ads_height", &U::ads_height, "Gate ads height", &G::AdsHeight},
      {"ads_start_date", &U::ads_start_date, "Gate ads start date", &G::AdsStartDate},
      {"ads_stop_date", &U::ads_stop_date, "Gate ads stop date", &G::AdsStopDate},
      {"ota_fe_schedule", &U::ota_fe_schedule, "Gate ota FE schedule", &G::OTAFESchedule},
      {"ota_fe_download", &U::ota_fe_download, "Gate ota FE download", &G::OTAFEDownload},
      {"pinout_loop1", &U::pinout_loop1, "Pinout loop 1", &P::Loop1},
      {"pinout_loop2", &U::pinout_loop2, "Pinout loop 2", &P::Loop2},
      {"pinout_limit_up", &U::pinout_limit_up, "Pinout limit up", &P::LimitUp},
      {"pinout_limit_down", &U::pinout_limit_down, "Pinout limit down", &P::LimitDown},
      {"pinout_relay1", &U::pinout_relay1, "Pinout relay 1", &P::Relay1},
      {"pinout_relay2", &U::pinout_relay2, "Pinout relay 2", &P::Relay2},
      {"pinout_relay3", &U::pinout_relay3, "Pinout relay 3", &P::Relay3},
      {"pinout_relay4", &U::pinout_relay4, "Pinout relay 4", &P::Relay4},
      {"pinout_relay5", &U::pinout_relay5, "Pinout relay 5", &P::Relay5},
      {"pinout_emergency", &U::pinout_emergency, "Pinout emergency button", &P::Emergency},
      {"pinout_ticket", &U::pinout_ticket, "Pinout ticket button", &P::Ticket},
      {"qr_endpoint", &U::qr_endpoint, "Pinout QR endpoint", &P::QREndpoint},
      {"qr_vid", &U::qr_vid, "Pinout QR VID", &P::QRVID},
      {"qr_pid", &U::qr_pid, "Pinout QR PID", &P::QRPID},
      {"printer_vid", &U::printer_vid, "Pinout printer VID", &P::PrinterVID},
      {"printer_pid", &U::printer_pid, "Pinout printer PID", &P::PrinterPID},
      {"loop2_debouncing_time", &U::loop2_debouncing_time, "Pinout loop 2 debouncing time",
       &P::Loop2DebouncingTime},
      {"relay_open_duration", &U::relay_open_duration, "Pinout relay open duration",
       &P::RelayOpenDuration},
      {"relay_close_duration", &U::relay_close_duration, "Pinout relay close duration",
       &P::RelayCloseDuration},
  };
  return fields;
}

// Why a sent value cannot be applied; empty when it can.
std::string Invalid(const Field& f, const std::string& v) {
  int64_t n = 0;
  // The variant's alternative tells the type, so the check follows from the field a row points to
  // and needs no extra flag.
  const bool integer = std::holds_alternative<int64_t api::Gate::*>(f.target) ||
                       std::holds_alternative<int64_t api::Pinout::*>(f.target);
  // An empty text is let through for an integer, because updateIntField ignores it and keeps the
  // old number.
  if (integer && !v.empty() && !api::ParseDecimal(v, n)) {
    return std::string(f.key) + ": \"" + v + "\" is not a whole number";
  }
  // Comparing pointers to member singles out the one text field with a fixed set of values. Unlike
  // an empty integer, an empty lock state is refused.
  if (f.member == &GatePropertyUpdate::gate_lock_state && v != "lock" && v != "unlock") {
    return std::string(f.key) + ": \"" + v + "\" is neither lock nor unlock";
  }
  return "";
}

// An empty text is a value like any other here and clears the field. The 0 or 1 returned is added
// to the change count.
int updateStringField(const char* label, std::string& field, const std::string& v) {
  if (field == v) return 0;
  Log().Infof("%s updated from %s to %s", label, field, v);
  field = v;
  return 1;
}

int updateIntField(const char* label, int64_t& field, const std::string& v) {
  int64_t n = 0;
  // After the check pass only the empty text can fail here; it counts as no change, as does a
  // number equal to the present one.
  if (v.empty() || !api::ParseDecimal(v, n) || field == n) return 0;
  Log().Infof("%s updated from %d to %d", label, field, n);
  field = n;
  return 1;
}

int updateBoolField(const char* label, bool& field, const std::string& v) {
  // Only the exact texts "true" and "1" give true; any other text gives false.
  const bool b = v == "true" || v == "1";
  if (field == b) return 0;
  Log().Infof("%s updated from %t to %t", label, field, b);
  field = b;
  return 1;
}

// Sets the field of f from the sent text; 1 when it changed.
int Apply(const Field& f, api::Gate& g, api::Pinout& p, const std::string& v) {
  // get_if returns a pointer to the stored pointer to member, so g.**m reads as g.*(*m): unwrap
  // first, then pick the field in g.
  if (auto* m = std::get_if<std::string api::Gate::*>(&f.target)) return updateStringField(f.label, g.**m, v);
  if (auto* m = std::get_if<int64_t api::Gate::*>(&f.target)) return updateIntField(f.label, g.**m, v);
  if (auto* m = std::get_if<bool api::Gate::*>(&f.target)) return updateBoolField(f.label, g.**m, v);
  // The Pinout integer is the one alternative left, so std::get cannot throw.
  return updateIntField(f.label, p.*std::get<int64_t api::Pinout::*>(f.target), v);
}

}  // namespace

Result<PropertyChanges> applyProperties(api::Gate& gate, api::Pinout& pinout, const GatePropertyUpdate& u) {
  std::string invalid;
  // Bad values are gathered over the whole table before giving up, so the sender gets them in one
  // answer, parted by "; ", while both records are still untouched.
  for (const Field& f : Fields()) {
    const auto& v = u.*f.member;
    if (!v) continue;
    std::string why = Invalid(f, *v);
    if (!why.empty()) invalid += (invalid.empty() ? "" : "; ") + why;
  }
  if (!invalid.empty()) return Error("invalid value for " + invalid);

  PropertyChanges ch;
  for (const Field& f : Fields()) {
    const auto& v = u.*f.member;
    if (!v) continue;
    const int changed = Apply(f, gate, pinout, *v);
    if (changed) ch.changed.insert(f.key);
    // Apply returns 0 or 1 and the table's keys are distinct, so count equals the size of the
    // changed set.
    ch.count += changed;
  }
  // This asks whether a value was sent, not whether it differs: sending the same ads size again
  // still refreshes the display.
  ch.adsSent = u.show_ads.has_value() || u.ads_width.has_value() || u.ads_height.has_value();
  return ch;
}

Result<int64_t> updatePropertyHandler(Lane& c, int64_t locationId, const GatePropertyUpdate& u) {
  const api::Gate current = c.gate();
  if (locationId != current.LocationID) {
    std::string why =
        logger::Sprintf("Skip update: different location ID. gate=%d request=%d", current.LocationID, locationId);
    c.log.Warn(why);
    return Error(why);
  }
  // A request without a gate id is refused like one for another gate and is logged as "(none)".
  if (!u.gate_id || *u.gate_id != current.GateID) {
    std::string why = logger::Sprintf("Skip update: different gate ID. gate=%s request=%s", current.GateID,
                                      u.gate_id ? *u.gate_id : std::string("(none)"));
    c.log.Warn(why);
    return Error(why);
  }
  // A placeholder error until the lambda stores the real outcome through its reference.
  Result<PropertyChanges> r = Error("");
  c.params.Update([&](api::Gate& g, api::Pinout& p) { r = applyProperties(g, p, u); });
  if (!r.ok()) {
    c.log.Error("update property refused: " + r.error().text());
    return r.error();
  }

  // Follow-ups of the parts that hold their own copy, outside the records' lock.
  const api::Gate g = c.gate();
  const api::Pinout p = c.pinout();
  auto changed = [&r](const char* key) { return r->changed.count(key) > 0; };
  // When this is null the GPIO follow-ups are skipped, though the records already hold the new
  // values.
  gpio::GpioHandler* gpio = c.gpioReady.load(std::memory_order_acquire);
  if (changed("bridge_url") && c.apiClient) c.apiClient->SetBrideBaseUrl(g.BridgeBaseUrl);
  if (changed("max_life_cycle_duration") && c.cycleMonitor) c.cycleMonitor->SetTimeout(g.MaxLifeCycleDuration);
  if (changed("gate_lock_state")) {
    c.flag.SetGateLockState(g.GateLockState);
    // A change to "lock" opens the gate, and the position flag becomes "opening" even without a
    // GPIO handler. A change to "unlock" only updates the lock state flag.
    if (g.GateLockState == "lock") {
      c.flag.SetGatePosition("opening");
      if (gpio != nullptr) gpio->OpenGate();
    }
  }
  if (changed("ui_base_url") && c.ui) c.ui->SetBaseUrl(g.UiBaseUrl);
  if (changed("ip") && c.apiClient) c.apiClient->SetBaseUrl(g.BaseUrl);
  if (gpio != nullptr) {
    if (changed("loop2_debouncing_time")) gpio->SetLoop2DebouncingTime(p.Loop2DebouncingTime);
    if (changed("relay_open_duration")) gpio->SetRelayOpenDuration(p.RelayOpenDuration);
    if (changed("relay_close_duration")) gpio->SetRelayCloseDuration(p.RelayCloseDuration);
  }
  if (r->adsSent && c.ui) {
    c.ui->SetAdsStatus(g.ShowAds);
    c.ui->SetAdsSize(g.AdsWidth, g.AdsHeight);
    // The refresh comes after status and size are set, and runs as a flow step so that the
    // handler's answer does not wait for it.
    SpawnFlowTask(c, [&c] { c.ui->RefreshCurrentUI(); });
  }
  return r->count;
}

}  // namespace zivarar::control
