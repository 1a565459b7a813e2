/*
 * Feeds gate records in JSON to ReadGateObject and checks the gate, the pins and the lists of
 * problems it returns. A helper builds a complete record, each test changes a few properties of a
 * fresh copy, and the result is compared field by field. Bad input ends in one of several ways: a
 * required key is listed as missing, an unusable value is listed as invalid with its reason, an
 * optional one falls back to a default, or it quietly reads as zero, false or empty. Which way
 * applies depends on the key, and the tables below pin that down.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/parameters.h"

namespace zivarar::api {
namespace {

using nlohmann::json;

const char* kBase = "https://cloud.test";

// Starts each required key at the text "1", which passes as a pin, a duration and a USB id alike,
// then overrides those whose exact value a test compares or which should look like an address or a
// port. Optional keys are left out, so they read as their defaults.
json RequiredProps() {
  json p = json::object();
  for (const auto& k : kRequiredKeys) p[k] = "1";
  p["pinout_loop1"] = "17";
  p["payment_key"] = "KEY";
  p["payment_port"] = "/dev/ttyUSB0";
  p["bridge_url"] = "http://bridge";
  p["gate_lock_state"] = "unlock";
  p["ui_base_url"] = "http://ui";
  p["webserver_base_url"] = ":8080";
  p["ip"] = "http://ip";
  return p;
}

// The identity fields sit on the gate object itself with their own JSON types, whereas the values
// in the property list are normally texts, even the numbers.
json GateObj(json props) {
  return {{"id", 3},           {"gate_id", "G01"},        {"name", "Gate A"},
          {"type", "out"},     {"vehicle_type", "MOBIL"}, {"has_gate_response", 1},
          {"location_id", 42}, {"location_name", "Mall"}, {"property_list", std::move(props)}};
}

GateReadout Read(json props) { return ReadGateObject(GateObj(std::move(props)), kBase); }

TEST(ReadGateObject, FullRecordAndDefaults) {
  auto r = Read(RequiredProps());
  ASSERT_TRUE(r.missing.empty());
  const Gate& g = r.gate;
  EXPECT_EQ(g.GateID, "G01");
  EXPECT_EQ(g.Name, "Gate A");
  EXPECT_EQ(g.Type, "out");
  EXPECT_EQ(g.VehicleType, "MOBIL");
  EXPECT_EQ(g.HasGateResponse, 1);
  EXPECT_EQ(g.LocationID, 42);
  EXPECT_EQ(g.LocationName, "Mall");
  EXPECT_EQ(r.pinout.Loop1, 17);
  EXPECT_EQ(r.pinout.STIKey, "KEY");
  EXPECT_EQ(r.pinout.STIPort, "/dev/ttyUSB0");
  EXPECT_EQ(g.BridgeBaseUrl, "http://bridge");
  EXPECT_EQ(g.WebserverBaseUrl, ":8080");
  EXPECT_EQ(g.BaseUrl, "http://ip");
  EXPECT_FALSE(g.HO);
  EXPECT_FALSE(g.STIDisable);
  // A key from the required list would have read as 1 here, so this and the numbers below are
  // defaults for absent properties.
  EXPECT_EQ(g.ZivararDelayCheckXendit, 30);
  EXPECT_EQ(g.OTAFEDownload, 60);
  EXPECT_EQ(g.OTAFESchedule, "");
  EXPECT_EQ(g.DarkModeTime, "18:00:00 - 04:59:59");
  EXPECT_TRUE(g.ShowAds);
  EXPECT_EQ(g.AdsWidth, 1237);
  EXPECT_EQ(g.AdsHeight, 103);
  EXPECT_EQ(g.AdsStartDate, "01-01-2025 01:00:00");
  EXPECT_EQ(g.AdsStopDate, "31-12-2025 23:59:59");
  // The default banner address is built from the base address passed in, while the update
  // addresses below start from UpdateBaseUrl() instead.
  EXPECT_EQ(g.DefaultAdsUrl, "https://cloud.test/ads-banner/default_ads.jpg");
  EXPECT_TRUE(g.TimedAdsUrl.empty());
  EXPECT_EQ(g.RestartFeDelay, 3);
  EXPECT_EQ(g.SampleRate, 48000);
  EXPECT_EQ(g.FrameSize, 480);
  EXPECT_EQ(g.ChannelsIntercom, 1);
  EXPECT_EQ(g.OpusWriteDuration, 10);
  EXPECT_FLOAT_EQ(g.InputGain, 20.0f);
  EXPECT_FLOAT_EQ(g.OutputGain, 1.0f);
  const std::string upd = UpdateBaseUrl();
  EXPECT_EQ(g.VersioUpdateUrl, upd + "/ota-update/vorel-zivarar/version.txt");
  EXPECT_EQ(g.VersionService2UpdateUrl, upd + "/ota-update/vorel-zivarar/version_service2.txt");
  EXPECT_EQ(g.VersionFEUpdateURL, upd + "/ota-update/vorel-frontend/version.txt");
}

// One property value at a time, and what it reads as.
TEST(ReadGateObject, PropertyValueTable) {
  // The read function turns the field under test into text, so numbers, flags and strings fit in
  // one table.
  struct Case {
    const char* key;
    json value;  // null json: key removed
    std::function<std::string(const GateReadout&)> read;
    std::string want;
  };
  auto loop1 = [](const GateReadout& r) { return std::to_string(r.pinout.Loop1); };
  // Just the text "1" turns ads on; the text "true" turns them off. A JSON number is the wrong
  // type and counts as absent, so even the number 0 gives the default, true.
  auto show = [](const GateReadout& r) { return std::string(r.gate.ShowAds ? "true" : "false"); };
  // An absent key or a JSON number gives the default, but a text that does not parse gives 0:
  // "abc" reads as 0, while the number 800 reads as 1237. The height and ota_fe_download treat
  // such texts the same way.
  auto width = [](const GateReadout& r) { return std::to_string(r.gate.AdsWidth); };
  auto height = [](const GateReadout& r) { return std::to_string(r.gate.AdsHeight); };
  auto ota = [](const GateReadout& r) { return std::to_string(r.gate.OTAFEDownload); };
  // The flag needs the exact lowercase text "true"; "True" and the JSON value true both leave it
  // off. sti_disable also wants "true" and takes "1" as off, the reverse of show_ads.
  auto ho = [](const GateReadout& r) { return std::string(r.gate.HO ? "true" : "false"); };
  auto sti = [](const GateReadout& r) { return std::string(r.gate.STIDisable ? "true" : "false"); };
  // Unlike the ad sizes, a text that does not parse falls back to the default of 30 and not to 0.
  auto xendit = [](const GateReadout& r) { return std::to_string(r.gate.ZivararDelayCheckXendit); };
  auto dflt = [](const GateReadout& r) { return r.gate.DefaultAdsUrl; };
  auto dark = [](const GateReadout& r) { return r.gate.DarkModeTime; };
  // Both a text and a JSON number are accepted here. Words and values far out of range, such as
  // 1e400 as text or 1e300 as a number, give the default of 48000.
  auto rate = [](const GateReadout& r) { return std::to_string(r.gate.SampleRate); };
  // The expected texts go through std::to_string on a float as well, so both sides print the same
  // digits.
  auto gain = [](const GateReadout& r) { return std::to_string(r.gate.InputGain); };
  // A payment port of the wrong JSON type reads as an empty text and is not reported as missing;
  // an array for ip behaves the same.
  auto port = [](const GateReadout& r) { return r.pinout.STIPort; };
  auto ip = [](const GateReadout& r) { return r.gate.BaseUrl; };
  std::vector<Case> cases = {
      {"pinout_loop1", "17", loop1, "17"},
      {"pinout_loop1", "+17", loop1, "17"},
      {"pinout_loop1", "53", loop1, "53"},
      {"show_ads", "0", show, "false"},
      {"show_ads", "1", show, "true"},
      {"show_ads", "true", show, "false"},
      {"show_ads", nullptr, show, "true"},
      {"show_ads", 1, show, "true"},
      {"show_ads", 0, show, "true"},
      {"ads_width", nullptr, width, "1237"},
      {"ads_width", "abc", width, "0"},
      {"ads_width", "800", width, "800"},
      {"ads_width", 800, width, "1237"},
      {"ads_height", "x", height, "0"},
      {"ads_height", nullptr, height, "103"},
      {"ota_fe_download", nullptr, ota, "60"},
      {"ota_fe_download", "x", ota, "0"},
      {"ota_fe_download", "15", ota, "15"},
      {"ho_gate", "True", ho, "false"},
      {"ho_gate", "true", ho, "true"},
      {"ho_gate", true, ho, "false"},
      {"sti_disable", "true", sti, "true"},
      {"sti_disable", "1", sti, "false"},
      {"zivarar_delay_check_xendit", "5", xendit, "5"},
      {"zivarar_delay_check_xendit", 5, xendit, "30"},
      {"zivarar_delay_check_xendit", "abc", xendit, "30"},
      {"default_ads_base_url", "http://x/a.jpg", dflt, "http://x/a.jpg"},
      {"dark_mode", "19:00:00 - 05:00:00", dark, "19:00:00 - 05:00:00"},
      {"dark_mode", 7, dark, "18:00:00 - 04:59:59"},
      {"sample_rate", "16000", rate, "16000"},
      {"sample_rate", 44100, rate, "44100"},
      {"sample_rate", "fast", rate, "48000"},
      {"sample_rate", "1e400", rate, "48000"},
      {"sample_rate", 1e300, rate, "48000"},
      {"input_gain", "2.5", gain, std::to_string(2.5f)},
      {"input_gain", true, gain, std::to_string(20.0f)},
      {"payment_port", 5, port, ""},
      {"ip", json::array({"x"}), ip, ""},
  };
  for (const auto& c : cases) {
    json p = RequiredProps();
    // A null in the table removes the key; it is not stored as a JSON null. The record is rebuilt
    // for each case, so no change leaks into the next.
    if (c.value.is_null()) p.erase(c.key);
    else p[c.key] = c.value;
    auto r = Read(p);
    ASSERT_TRUE(r.missing.empty()) << c.key << "=" << c.value.dump();
    // None of these odd values may be refused; those that are have their own test below.
    EXPECT_TRUE(r.invalid.empty()) << c.key << "=" << c.value.dump();
    EXPECT_EQ(c.read(r), c.want) << c.key << "=" << c.value.dump();
  }
}

// Values the lane cannot run with are refused, naming the key, never read as 0 or cut to
// fit: a pin or duration that is not a decimal integer, a pin the SoC lacks, a USB id
// beyond 16 bits, a gate field of the wrong JSON type.
TEST(ReadGateObject, UnreadableValuesAreRefused) {
  struct Case {
    const char* key;
    json value;
    bool gateField;  // a field of the gate object rather than of its property list
    std::string why;
  };
  // A decimal integer here means the entire text: no fraction, exponent, unit, leading space or
  // empty text. Range is checked on the full number. Cut to 8 bits, 273 would become 17, a valid
  // pin, and 70000 cut to 16 bits would become 4464, so a shortened value could pass unnoticed.
  const Case cases[] = {
      {"pinout_loop1", "abc", false, "\"abc\" is not a decimal integer"},
      {"pinout_loop1", "17.0", false, "\"17.0\" is not a decimal integer"},
      {"pinout_loop1", "", false, "\"\" is not a decimal integer"},
      {"pinout_loop1", " 17", false, "\" 17\" is not a decimal integer"},
      {"relay_open_duration", "3e2", false, "\"3e2\" is not a decimal integer"},
      {"max_life_cycle_duration", "60s", false, "\"60s\" is not a decimal integer"},
      {"pinout_relay1", "273", false, "273 is not a GPIO of the board (0 to 53)"},
      {"pinout_ticket", "54", false, "54 is not a GPIO of the board (0 to 53)"},
      {"pinout_loop2", "-3", false, "-3 is not a GPIO of the board (0 to 53)"},
      {"printer_vid", "70000", false, "70000 is not a USB id (0 to 65535)"},
      {"type", json::array({"in"}), true, "a JSON array, not a text"},
      {"name", 7, true, "a JSON number, not a text"},
      {"location_id", "42", true, "a JSON string, not an integer"},
  };
  for (const Case& c : cases) {
    json g = GateObj(RequiredProps());
    if (c.gateField) {
      g[c.key] = c.value;
    } else {
      g["property_list"][c.key] = c.value;
    }
    auto r = ReadGateObject(g, kBase);
    EXPECT_TRUE(r.missing.empty()) << c.key;
    // Comparing the whole list proves that exactly one value is refused, under the right key and
    // with this wording.
    EXPECT_EQ(r.invalid, (std::vector<BadValue>{{c.key, c.why}})) << c.key << "=" << c.value.dump();
  }
  // Limits that are fine.
  json p = RequiredProps();
  // 0 and 65535 are the ends of their ranges and still belong to them.
  p["pinout_relay5"] = "0";
  p["printer_pid"] = "65535";
  EXPECT_TRUE(Read(p).invalid.empty());
  // An optional duration that does not parse keeps its default and is told.
  p["restart_fe_delay"] = "soon";
  // The bad delay goes into the defaulted list, apart from the invalid one, so a caller can report
  // it and still run with 3.
  auto r = Read(p);
  EXPECT_EQ(r.gate.RestartFeDelay, 3);
  EXPECT_EQ(r.defaulted, (std::vector<BadValue>{{"restart_fe_delay", "\"soon\" is not a decimal integer"}}));
}

// The property is a text that itself contains a JSON array. Empty names are skipped, and the
// others get the base address and /ads-banner/ in front. A text that is not JSON, an object or an
// array of numbers gives no addresses and an error, while "[]" and "null" give no addresses and no
// error.
TEST(ReadGateObject, TimedAdsUrl) {
  struct Case {
    json value;
    std::vector<std::string> want;
    bool error;
  } cases[] = {
      {R"(["a.jpg","","b.png"])", {"https://cloud.test/ads-banner/a.jpg", "https://cloud.test/ads-banner/b.png"}, false},
      {"a.jpg", {}, true},
      {R"({"a":1})", {}, true},
      {R"([1,2])", {}, true},
      {"[]", {}, false},
      {"null", {}, false},
      {json::array({"a.jpg"}), {}, false},  // not a text: treated as absent
  };
  for (const auto& c : cases) {
    json p = RequiredProps();
    p["timed_ads_url"] = c.value;
    auto r = Read(p);
    EXPECT_EQ(r.gate.TimedAdsUrl, c.want) << c.value.dump();
    EXPECT_EQ(!r.timed_ads_error.empty(), c.error) << c.value.dump() << " " << r.timed_ads_error;
  }
}

TEST(ReadGateObject, MissingRequiredKeysInCheckOrder) {
  struct Case {
    std::vector<std::pair<std::string, json>> changes;  // "<absent>": key removed
    std::vector<std::string> missing;
  };
  // The first case removes ip before qr_vid but expects qr_vid first: the report follows the check
  // order, not the order of the changes. A JSON null counts as missing, also for ip, although a
  // number in payment_key or an object in payment_port does not.
  std::vector<Case> cases = {
      {{{"ip", "<absent>"}, {"qr_vid", "<absent>"}}, {"qr_vid", "ip"}},
      {{{"pinout_loop1", nullptr}}, {"pinout_loop1"}},
      // Wrong JSON types: strict keys count as missing; the card reader key, port and ip
      // read as empty texts.
      {{{"pinout_relay2", 6}, {"bridge_url", false}}, {"pinout_relay2", "bridge_url"}},
      {{{"payment_key", 123}, {"payment_port", json::object()}, {"ip", nullptr}}, {"ip"}},
      {{{"relay_close_duration", "<absent>"}, {"check_lpr_delay", nullptr}, {"pinout_ticket", "<absent>"}},
       {"pinout_ticket", "check_lpr_delay", "relay_close_duration"}},
  };
  for (const auto& c : cases) {
    json p = RequiredProps();
    for (const auto& [k, v] : c.changes) {
      // The marker text removes the key, whereas a null value is stored as a JSON null, so the two
      // kinds of absence are tested apart.
      if (v == "<absent>") p.erase(k);
      else p[k] = v;
    }
    EXPECT_EQ(Read(p).missing, c.missing);
  }
  // Every required key, one at a time, absent.
  for (const auto& k : kRequiredKeys) {
    json p = RequiredProps();
    p.erase(k);
    EXPECT_EQ(Read(p).missing, std::vector<std::string>{k});
  }
  // No property list at all: all 29, in order.
  json g = GateObj(RequiredProps());
  g.erase("property_list");
  EXPECT_EQ(ReadGateObject(g, kBase).missing, kRequiredKeys);
  // The checks above take their keys from the list itself and would still pass if one were dropped
  // from it, so the count is fixed here.
  EXPECT_EQ(kRequiredKeys.size(), 29u);
}

// Leading zeros do not mean octal, so 0017 is 17. A text that is not wholly a number gives 0, and
// so does one too large for 64 bits, which is not clamped to the maximum. A result of 0 therefore
// does not tell "0" from an unreadable text.
TEST(Decimal, WholeTextOrZero) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"17", 17}, {"+17", 17}, {"-5", -5}, {"0017", 17}, {"17.0", 0}, {"", 0},
               {"1e3", 0}, {"12a", 0}, {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(Decimal(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zivarar::api
