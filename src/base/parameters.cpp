/*
 * Turns a gate's JSON object into a GateReadout: settings, pinout, and lists of what was missing,
 * invalid or defaulted. The gate's own fields are read first, then property_list, and a missing
 * required key ends the reading before any property is taken over. Numeric texts mostly go through
 * ParseDecimal, and the kind of key decides what a failure means: a required one is listed as
 * invalid and reads 0, an optional one usually falls back to its default. Callers therefore need
 * to look at missing and invalid before using the values.
 */
#include "base/parameters.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/platform.h"

namespace zivarar::api {

// The platform's own URL wins when it is not empty; it is asked on every call, not remembered.
std::string UpdateBaseUrl() {
  if (std::string url = CurrentPlatform().updateBaseUrl; !url.empty()) return url;
  return "https://update.vorel.id";
}

// Keys read through req_text or req_dec below belong in this list. Without the entry, an absent
// text would silently read as empty, and an absent number would be reported as invalid rather than
// missing.
const std::vector<std::string> kRequiredKeys = {
    "pinout_loop1", "pinout_loop2", "pinout_limit_up", "pinout_limit_down", "pinout_relay1",
    "pinout_relay2", "pinout_relay3", "pinout_relay4", "pinout_relay5", "pinout_emergency",
    "pinout_ticket", "qr_endpoint", "qr_vid", "qr_pid", "payment_key", "payment_port",
    "loop2_debouncing_time", "printer_vid", "printer_pid", "bridge_url", "gate_lock_state",
    "ui_base_url", "webserver_base_url", "check_lpr_delay", "max_opened_gate_duration",
    "max_life_cycle_duration", "relay_open_duration", "relay_close_duration", "ip"};

// Accepts a text only if all of it is one integer that fits int64_t, and leaves out untouched
// otherwise.
bool ParseDecimal(const std::string& s, int64_t& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars takes a leading minus but no plus, so "+17" needs its sign skipped to read as 17.
  if (b != e && *b == '+') ++b;
  int64_t v = 0;
  auto r = std::from_chars(b, e, v);
  // The pointer test refuses trailing characters, as in "12ms"; ec catches texts without digits
  // and values beyond int64_t.
  if (r.ec != std::errc() || r.ptr != e || b == e) return false;
  out = v;
  return true;
}

// A result of 0 can mean "0" or an unreadable text; where the difference matters, ParseDecimal is
// the one to call.
int64_t Decimal(const std::string& s) {
  int64_t v = 0;
  return ParseDecimal(s, v) ? v : 0;
}

namespace {

// The 11 keys that name GPIO pins.
bool PinKey(const std::string& key) { return key.rfind("pinout_", 0) == 0; }
bool UsbIdKey(const std::string& key) {
  return key == "qr_vid" || key == "qr_pid" || key == "printer_vid" || key == "printer_pid";
}

// Keys whose values must be JSON texts; one of another type counts as missing.
bool StrictTextKey(const std::string& key) {
  // These three pass the presence check with any JSON type but null; req_text then reads a value
  // that is not a text as empty.
  return key != "payment_key" && key != "payment_port" && key != "ip";
}

}  // namespace

// Problems are collected in the result, so one call can report several at once. base is the prefix
// of the ad image URLs.
GateReadout ReadGateObject(const nlohmann::json& g, const std::string& base) {
  GateReadout out;
  Gate& gate = out.gate;
  Pinout& pin = out.pinout;
  // Gate-object fields: absent or null reads as empty / 0; another JSON type than the
  // field's is a value the lane cannot run with (a lane "of no type" fails every vehicle).
  auto text_of = [&](const char* k) -> std::string {
    auto it = g.find(k);
    if (it == g.end() || it->is_null()) return std::string();
    if (!it->is_string()) {
      out.invalid.push_back({k, std::string("a JSON ") + it->type_name() + ", not a text"});
      return std::string();
    }
    return it->get<std::string>();
  };
  auto int_of = [&](const char* k) -> int64_t {
    auto it = g.find(k);
    if (it == g.end() || it->is_null()) return 0;
    // The JSON type decides, not the value: 1.0 is a floating-point number and "1" a text, so both
    // are refused.
    if (!it->is_number_integer()) {
      out.invalid.push_back({k, std::string("a JSON ") + it->type_name() + ", not an integer"});
      return 0;
    }
    return it->get<int64_t>();
  };
  gate.GateID = text_of("gate_id");
  gate.Name = text_of("name");
  gate.Type = text_of("type");
  gate.VehicleType = text_of("vehicle_type");
  gate.HasGateResponse = int_of("has_gate_response");
  gate.LocationID = int_of("location_id");
  gate.LocationName = text_of("location_name");

  // An absent property_list, or one that is not an object, is replaced by this empty object, so
  // every required key then counts as missing. It is static because props keeps its address.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json* props = &kEmpty;
  auto pl = g.find("property_list");
  if (pl != g.end() && pl->is_object()) props = &*pl;

  // Returns a pointer into the JSON, not a copy, and treats null like an absent key.
  auto present = [&](const std::string& k) -> const nlohmann::json* {
    auto it = props->find(k);
    if (it == props->end() || it->is_null()) return nullptr;
    return &*it;
  };
  for (const auto& k : kRequiredKeys) {
    const nlohmann::json* v = present(k);
    if (v == nullptr || (StrictTextKey(k) && !v->is_string())) out.missing.push_back(k);
  }
  // Past this point every required key has a value. On this early return only the gate's own
  // fields have been read; the rest keeps its initial state.
  if (!out.missing.empty()) return out;

  auto req_text = [&](const char* k) {
    const nlohmann::json* v = present(k);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  // Required decimal keys: a text that is not a decimal integer, a pin the SoC lacks or
  // a USB id beyond 16 bits is refused, never read as 0 (two wires on GPIO 0, a 0 ms
  // pulse) nor cut to fit (273 is not GPIO 17).
  auto req_dec = [&](const char* k) -> int64_t {
    const std::string text = req_text(k);
    int64_t v = 0;
    // The 0 returned after a refusal is only a filler; the entry in out.invalid is what tells it
    // from a real 0.
    if (!ParseDecimal(text, v)) {
      out.invalid.push_back({k, "\"" + text + "\" is not a decimal integer"});
      return 0;
    }
    // ParseDecimal accepts negative numbers, so the lower end needs checking as well.
    if (PinKey(k) && (v < 0 || v >= kPinCount)) {
      out.invalid.push_back({k, std::to_string(v) + " is not a GPIO of the board (0 to " +
                                    std::to_string(kPinCount - 1) + ")"});
      return 0;
    }
    if (UsbIdKey(k) && (v < 0 || v > 0xFFFF)) {
      out.invalid.push_back({k, std::to_string(v) + " is not a USB id (0 to 65535)"});
      return 0;
    }
    return v;
  };
  // Optional text / decimal keys: absent (or not a text) takes the default.
  auto opt_text = [&](const char* k, const std::string& def) {
    const nlohmann::json* v = present(k);
    return v != nullptr && v->is_string() ? v->get<std::string>() : def;
  };
  // An optional decimal that is not a decimal integer takes the default too, and is told.
  auto opt_dec = [&](const char* k, int64_t def) {
    const nlohmann::json* v = present(k);
    // A value of another JSON type takes the default without an entry in out.defaulted; only an
    // unreadable text is told.
    if (v == nullptr || !v->is_string()) return def;
    int64_t n = 0;
    if (ParseDecimal(v->get<std::string>(), n)) return n;
    out.defaulted.push_back({k, "\"" + v->get<std::string>() + "\" is not a decimal integer"});
    return def;
  };
  // Intercom keys: a decimal text or a JSON number; unreadable keeps the default.
  // Values that are not finite or far outside any sensible setting keep the default too
  // (they could not be converted to the integer fields).
  auto opt_num = [&](const char* k, double def) -> double {
    const nlohmann::json* v = present(k);
    if (v == nullptr) return def;
    double d = def;
    if (v->is_number()) {
      d = v->get<double>();
    } else if (v->is_string()) {
      const std::string s = v->get<std::string>();
      char* end = nullptr;
      // strtod skips leading white space by itself, so " 5" would pass the end check below. The
      // cast matters because isspace is undefined for negative char values.
      if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return def;
      d = std::strtod(s.c_str(), &end);
      // The whole text has to be consumed: "48000Hz" stops at the H and keeps the default.
      if (end != s.c_str() + s.size()) return def;
    } else {
      return def;
    }
    // strtod also reads "inf" and "nan", and turns "1e400" into infinity. Casting such values to
    // int64_t would be undefined behaviour.
    if (!std::isfinite(d) || std::fabs(d) > 1e9) return def;
    return d;
  };

  pin.Loop1 = req_dec("pinout_loop1");
  pin.Loop2 = req_dec("pinout_loop2");
  pin.LimitUp = req_dec("pinout_limit_up");
  pin.LimitDown = req_dec("pinout_limit_down");
  pin.Relay1 = req_dec("pinout_relay1");
  pin.Relay2 = req_dec("pinout_relay2");
  pin.Relay3 = req_dec("pinout_relay3");
  pin.Relay4 = req_dec("pinout_relay4");
  pin.Relay5 = req_dec("pinout_relay5");
  pin.Emergency = req_dec("pinout_emergency");
  pin.Ticket = req_dec("pinout_ticket");
  pin.QREndpoint = req_dec("qr_endpoint");
  pin.QRVID = req_dec("qr_vid");
  pin.QRPID = req_dec("qr_pid");
  pin.STIKey = req_text("payment_key");
  pin.STIPort = req_text("payment_port");
  pin.Loop2DebouncingTime = req_dec("loop2_debouncing_time");
  pin.PrinterVID = req_dec("printer_vid");
  pin.PrinterPID = req_dec("printer_pid");
  pin.RelayOpenDuration = req_dec("relay_open_duration");
  pin.RelayCloseDuration = req_dec("relay_close_duration");
  gate.BridgeBaseUrl = req_text("bridge_url");
  gate.GateLockState = req_text("gate_lock_state");
  gate.UiBaseUrl = req_text("ui_base_url");
  gate.WebserverBaseUrl = req_text("webserver_base_url");
  gate.CheckLprDelay = req_dec("check_lpr_delay");
  gate.MaxOpenedGateDuration = req_dec("max_opened_gate_duration");
  gate.MaxLifeCycleDuration = req_dec("max_life_cycle_duration");
  gate.BaseUrl = req_text("ip");

  // Only the exact text "true" switches these flags on; "True", "1" and a JSON true all leave them
  // off.
  gate.HO = opt_text("ho_gate", "") == "true";
  gate.STIDisable = opt_text("sti_disable", "") == "true";
  gate.ZivararDelayCheckXendit = opt_dec("zivarar_delay_check_xendit", 30);
  const std::string upd = UpdateBaseUrl();
  gate.VersioUpdateUrl = opt_text("version_update_url", upd + "/ota-update/vorel-zivarar/version.txt");
  gate.VersionService2UpdateUrl =
      opt_text("version_service2_update_url", upd + "/ota-update/vorel-zivarar/version_service2.txt");
  gate.VersionFEUpdateURL = opt_text("version_fe_update_url", upd + "/ota-update/vorel-frontend/version.txt");
  // This one is meant to read 0 when its text does not parse.
  if (const nlohmann::json* v = present("ota_fe_download"); v != nullptr && v->is_string()) {
    // Absent and unreadable differ here: no key gives 60, the text "abc" gives 0.
    gate.OTAFEDownload = Decimal(v->get<std::string>());
  } else {
    gate.OTAFEDownload = 60;
  }
  gate.OTAFESchedule = opt_text("ota_fe_schedule", "");
  gate.DarkModeTime = opt_text("dark_mode", "18:00:00 - 04:59:59");

  // show_ads, ads_width, ads_height: a value that is not a text keeps the default.
  gate.ShowAds = true;
  if (const nlohmann::json* v = present("show_ads"); v != nullptr && v->is_string()) {
    int64_t n = 0;
    // Only a text that parses to 1 shows ads: "0" and "yes" both turn them off, while an absent
    // key leaves them on.
    gate.ShowAds = ParseDecimal(v->get<std::string>(), n) && n == 1;
  }
  gate.AdsWidth = 1237;
  if (const nlohmann::json* v = present("ads_width"); v != nullptr && v->is_string()) {
    // An unreadable text gives 0 here, not the preset width; the height below works the same way.
    gate.AdsWidth = Decimal(v->get<std::string>());
  }
  gate.AdsHeight = 103;
  if (const nlohmann::json* v = present("ads_height"); v != nullptr && v->is_string()) {
    gate.AdsHeight = Decimal(v->get<std::string>());
  }
  gate.AdsStartDate = opt_text("ads_start_date", "01-01-2025 01:00:00");
  gate.AdsStopDate = opt_text("ads_end_date", "31-12-2025 23:59:59");
  gate.DefaultAdsUrl = opt_text("default_ads_base_url", base + "/ads-banner/default_ads.jpg");

  if (const nlohmann::json* v = present("timed_ads_url"); v != nullptr && v->is_string()) {
    // The throws below serve as local exits: a failure is recorded in timed_ads_error, TimedAdsUrl
    // is not assigned, and reading goes on with the remaining settings.
    try {
      auto parsed = ParseJson(v->get<std::string>());
      if (!parsed.ok()) throw std::runtime_error(parsed.error().text());
      auto arr = std::move(parsed.value());
      if (arr.is_null()) arr = nlohmann::json::array();  // "null" is an empty list
      if (!arr.is_array()) throw std::runtime_error("json: cannot unmarshal " + std::string(arr.type_name()) + " into []string");
      // Collected apart and moved into gate only after every element has passed, so a bad third
      // name does not leave the first two behind. Empty names are skipped: ["a.jpg", ""] gives one
      // URL.
      std::vector<std::string> urls;
      for (const auto& name : arr) {
        if (!name.is_string()) throw std::runtime_error("json: cannot unmarshal " + std::string(name.type_name()) + " into string");
        if (!name.get<std::string>().empty()) urls.push_back(base + "/ads-banner/" + name.get<std::string>());
      }
      gate.TimedAdsUrl = std::move(urls);
    } catch (const std::exception& e) {
      out.timed_ads_error = e.what();
    }
  }

  gate.RestartFeDelay = opt_dec("restart_fe_delay", 3);
  // The cast drops any fraction, so 10.5 becomes 10; opt_num has already kept the value within a
  // range that int64_t can hold. The two gains stay fractional.
  gate.SampleRate = static_cast<int64_t>(opt_num("sample_rate", 48000));
  gate.FrameSize = static_cast<int64_t>(opt_num("frame_size", 480));
  gate.ChannelsIntercom = static_cast<int64_t>(opt_num("channels_intercom", 1));
  gate.OpusWriteDuration = static_cast<int64_t>(opt_num("opus_write_duration", 10));
  gate.InputGain = static_cast<float>(opt_num("input_gain", 20.0));
  gate.OutputGain = static_cast<float>(opt_num("output_gain", 1.0));
  return out;
}

}  // namespace zivarar::api
