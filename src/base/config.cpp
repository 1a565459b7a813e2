/*
 * Reads, checks and writes the configuration record. CheckConfigFile() and CheckConfigText() parse
 * YAML into a root mapping, hold its keys against one rule table and hand out a Config only when
 * no problem was found. NewConfig() is the plainer path: it picks JSON or YAML by the end of the
 * file name and converts what is there, without the table's checks for required or unknown keys.
 * Both YAML paths share NormaliseLineBreaks() and ReadYaml(). UpdateConfig() goes the other way:
 * it builds the whole YAML text in memory before it touches the file.
 */
#include "base/config.h"

#include "base/address_range.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/json.h"
#include "base/global.h"
#include "base/logger.h"

namespace zivarar::config {

// Empty until main() copies the gate from the checked configuration.
std::string GlobalGateID;
std::string GlobalLogPath = "./log_files";
std::string GlobalSTILogPath = "./log_STI";

namespace {

// Made on first use and never deleted, so it can still be used while other static objects are
// being destroyed.
logger::LoggerSync& Log() {
  static logger::LoggerSync* log = [] {
    auto* l = new logger::LoggerSync("CONFIG", false);
    l->SetDefaultStyle();
    return l;
  }();
  return *log;
}

std::string Lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char, which a byte of 0x80 or more
  // can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// YAML takes CR LF and a lone CR as line breaks, as LF; yaml-cpp knows only LF and would
// keep a CR as part of a value, so a file saved with other line ends reads as YAML says.
std::string NormaliseLineBreaks(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // The CR of a CR LF is dropped and its LF copied on the next turn; a lone or final CR becomes
    // an LF. "a\r\nb\rc" gives "a\nb\nc".
    if (in[i] != '\r') {
      out += in[i];
    } else if (i + 1 >= in.size() || in[i + 1] != '\n') {
      out += '\n';
    }
  }
  return out;
}

bool HasControlCharacter(const std::string& s) {
  // Read as unsigned, or bytes of 0x80 and more could be negative and count as control characters;
  // UTF-8 letters must pass here.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Scalars of the YAML file: a text key accepts any scalar, a number key must parse.
void ReadYaml(const YAML::Node& root, Config& c) {
  if (!root.IsMap()) {
    // An empty document leaves c as it was and is no error here; NewConfig() tests for that case
    // itself.
    if (root.IsNull()) return;
    throw YAML::Exception(YAML::Mark::null_mark(), "config is not a mapping");
  }
  auto text = [&](const char* key, std::string& out) {
    // A key without a value leaves the field as it was. A list or mapping makes as<>() throw,
    // which both callers catch.
    if (root[key] && !root[key].IsNull()) out = root[key].as<std::string>();
  };
  auto num = [&](const char* key, int64_t& out) {
    if (root[key] && !root[key].IsNull()) out = root[key].as<int64_t>();
  };
  text("base_url", c.BaseUrl);
  text("user_name", c.UserName);
  text("password", c.Password);
  num("timeout", c.Timeout);
  num("renew_rate", c.RenewRate);
  num("location", c.Location);
  text("gate", c.Gate);
  text("command_token", c.CommandToken);
  text("update_signatures", c.UpdateSignatures);
  text("update_keys", c.UpdateKeys);
  text("command_allow", c.CommandAllow);
  // These two are optionals, assigned only when the key has a value, so that main() can tell a
  // limit that was left out from one set to 0.
  for (auto [key, out] : {std::pair{"log_keep_days", &c.LogKeepDays}, std::pair{"log_max_mib", &c.LogMaxMiB}}) {
    if (root[key] && !root[key].IsNull()) *out = root[key].as<int64_t>();
  }
}

// JSON keys match the field names without regard to letter case.
void ReadJson(const nlohmann::json& j, Config& c) {
  if (!j.is_object()) throw std::runtime_error("json: cannot unmarshal into config");
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The key as written is kept for the error messages; only the lower-case copy is compared.
    const std::string& k = it.key();
    const nlohmann::json& v = it.value();
    std::string key = Lower(k);
    auto text = [&](std::string& out) {
      if (v.is_null()) return;
      if (!v.is_string()) throw std::runtime_error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + k + " of type string");
      out = v.get<std::string>();
    };
    auto num = [&](int64_t& out) {
      if (v.is_null()) return;
      // Only integers pass: 30 is taken, while 30.0 and "30" are refused.
      if (!v.is_number_integer()) throw std::runtime_error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + k + " of type int");
      out = v.get<int64_t>();
    };
    // Unknown keys are passed over in silence. The two log limits test for null before emplace(),
    // which would otherwise turn a null into a limit set to 0.
    if (key == "baseurl") text(c.BaseUrl);
    else if (key == "username") text(c.UserName);
    else if (key == "password") text(c.Password);
    else if (key == "timeout") num(c.Timeout);
    else if (key == "renewrate") num(c.RenewRate);
    else if (key == "location") num(c.Location);
    else if (key == "gate") text(c.Gate);
    else if (key == "commandtoken") text(c.CommandToken);
    else if (key == "updatesignatures") text(c.UpdateSignatures);
    else if (key == "updatekeys") text(c.UpdateKeys);
    else if (key == "commandallow") text(c.CommandAllow);
    else if (key == "logkeepdays" && !v.is_null()) num(c.LogKeepDays.emplace());
    else if (key == "logmaxmib" && !v.is_null()) num(c.LogMaxMiB.emplace());
  }
}

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no
// surrogates, nothing beyond U+10FFFF.
bool IsUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte announces; 4 marks a byte that cannot
    // start a character, such as 0x80 or 0xff.
    size_t n = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xe ? 2 : (b >> 3) == 0x1e ? 3 : 4;
    // The last byte needed is at i + n, so a character cut off by the end of the text is refused
    // before anything past it is read.
    if (n == 4 || i + n >= s.size()) return false;
    // Keeps the payload bits of the lead byte. For C3 A9, n is 1 and the mask 0x1f: 3, then 3 << 6
    // | 0x29 gives 0xE9.
    uint32_t cp = n == 0 ? b : b & (0x3f >> n);
    for (size_t k = 1; k <= n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3f);
    }
    // The least code point that needs n continuation bytes. C0 AF decodes to 0x2F, below 0x80, and
    // is refused as overlong.
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

// Returns the end of a sentence that CheckRoot() puts after the quoted URL, or an empty text when
// there is nothing to report. Lower() keeps the length, so the scheme's offset also holds in the
// original text.
std::string UrlProblem(const std::string& url) {
  const std::string lower = Lower(url);
  const size_t scheme = lower.rfind("http://", 0) == 0 ? 7 : lower.rfind("https://", 0) == 0 ? 8 : 0;
  if (scheme == 0) return "has no http:// or https:// scheme";
  if (url.find_first_not_of('/', scheme) == std::string::npos) return "has no host";
  return "";
}

namespace {

struct KeyRule {
  const char* key;
  bool number;       // a whole number (else any text)
  bool required;     // start-up needs it present and not empty
  const char* unit;  // of a number: " of seconds" etc., for the message
};

// The rows of required keys also set the order in which missing ones are reported. A new key needs
// a row here and a read in ReadYaml(), or it is called unknown or not read; it also needs a branch
// in ReadJson() and a line in UpdateConfig(), or the next write drops it.
constexpr KeyRule kKeyRules[] = {
    {"base_url", false, true, ""},       {"user_name", false, true, ""},     {"password", false, true, ""},
    {"timeout", true, false, " of seconds"}, {"renew_rate", true, false, " of seconds"}, {"location", true, true, ""},
    {"gate", false, true, ""},           {"command_token", false, false, ""}, {"log_keep_days", true, false, " of days"},
    {"log_max_mib", true, false, " of MiB"}, {"update_signatures", false, false, ""},
    {"update_keys", false, false, ""}, {"command_allow", false, false, ""},
};

// The match is exact in letter case, unlike ReadJson(): "Gate" in the YAML file is an unknown key,
// and gate is then reported as missing.
const KeyRule* FindRule(const std::string& key) {
  for (const auto& r : kKeyRules) {
    if (key == r.key) return &r;
  }
  return nullptr;
}

const char* KindOf(const YAML::Node& n) { return n.IsSequence() ? "a list" : n.IsMap() ? "a mapping" : "not a value"; }

// The root of a config.yaml text; none when empty or not a YAML mapping.
std::optional<YAML::Node> ParseRoot(const std::string& text, std::string& error) {
  try {
    YAML::Node root = YAML::Load(NormaliseLineBreaks(text));
    // error stays empty here, which tells CheckConfigFile() that the text parsed but held nothing,
    // as with a file of comments only.
    if (text.empty() || root.IsNull()) return std::nullopt;
    if (!root.IsMap()) {
      error = "config is not a mapping";
      return std::nullopt;
    }
    return root;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// Collects all it finds instead of stopping at the first problem, so that one start shows
// everything to correct. The first pass looks at the keys present, the second at the required
// ones; the values are converted only when both found nothing wrong.
ConfigCheck CheckRoot(const YAML::Node& root) {
  ConfigCheck out;
  auto problem = [&out](const std::string& key, const std::string& why) {
    out.problems.push_back("config.yaml: " + key + why);
    // A key is listed once however many problems it has: location: "" is both not a whole number
    // and empty, which gives two lines but one bad key.
    if (std::find(out.badKeys.begin(), out.badKeys.end(), key) == out.badKeys.end()) out.badKeys.push_back(key);
  };
  for (auto it = root.begin(); it != root.end(); ++it) {
    // Copies: the iterator's pair is a temporary.
    const YAML::Node k = it->first;
    const YAML::Node v = it->second;
    if (!k.IsScalar()) {
      out.warnings.push_back(std::string("config.yaml: a key that is ") + KindOf(k) + " (ignored)");
      continue;
    }
    const std::string key = k.Scalar();
    const KeyRule* rule = FindRule(key);
    if (!rule) {
      out.warnings.push_back("config.yaml: unknown key " + key + " (ignored)");
      continue;
    }
    // A required key without a value is reported by the second pass.
    if (v.IsNull()) continue;  // read as absent
    if (!rule->number) {
      if (!v.IsScalar()) {
        problem(key, std::string(": ") + KindOf(v) + ", not a text");
      } else if (key == "update_signatures" && v.Scalar() != "on" && v.Scalar() != "off") {
        // Scalar() is the text as written, so only these exact spellings pass; "On" or "true" is a
        // problem.
        problem(key, ": \"" + v.Scalar() + "\" is neither on nor off");
      } else if (key == "command_allow") {
        // Parsed only to find a bad entry at start-up; the list is dropped and the record keeps
        // the text.
        if (auto list = AddressAllowList::Parse(v.Scalar()); !list.ok()) problem(key, ": " + list.error().text());
      }
      continue;
    }
    // Takes a trial conversion that reports failure without throwing; ReadYaml() converts again
    // for the record.
    int64_t n = 0;
    if (!v.IsScalar()) {
      problem(key, std::string(": ") + KindOf(v) + ", not a whole number" + rule->unit);
    } else if (!YAML::convert<int64_t>::decode(v, n)) {
      problem(key, ": \"" + v.Scalar() + "\" is not a whole number" + rule->unit);
    }
  }
  for (const auto& r : kKeyRules) {
    if (!r.required) continue;
    YAML::Node v = root[r.key];
    // A required key that holds a list or mapping was reported in the first pass and is not
    // reported again here.
    if (!v || v.IsNull()) problem(r.key, " is missing");
    else if (v.IsScalar() && v.Scalar().empty()) problem(r.key, " is empty");
  }
  // Only a base_url with some text gets here; a missing or empty one already has its own message.
  if (YAML::Node v = root["base_url"]; v && v.IsScalar() && !v.Scalar().empty()) {
    if (std::string why = UrlProblem(v.Scalar()); !why.empty()) problem("base_url", ": \"" + v.Scalar() + "\" " + why);
  }
  if (!out.problems.empty()) return out;
  Config c;
  try {
    ReadYaml(root, c);
  } catch (const std::exception& e) {
    // Every key was checked above; kept so that a conversion yaml-cpp refuses still stops.
    problem("config", std::string(": ") + e.what());
    return out;
  }
  // Paths are appended to the base URL: a trailing "/" would give "//api/...".
  while (!c.BaseUrl.empty() && c.BaseUrl.back() == '/') c.BaseUrl.pop_back();
  // The only place that fills config: main() takes its absence as a file with bad keys and prints
  // those.
  out.config = std::move(c);
  return out;
}

}  // namespace

// None means there is no mapping to check, and the reason is dropped. Wrong keys still give a
// result, with problems and without a config.
std::optional<ConfigCheck> CheckConfigText(const std::string& text) {
  std::string error;
  auto root = ParseRoot(text, error);
  if (!root) return std::nullopt;
  return CheckRoot(*root);
}

// Fails at two levels: none, with the reason in why, when the file cannot be opened or parsed to a
// mapping; otherwise a result whose config may be absent. why may be null.
std::optional<ConfigCheck> CheckConfigFile(const std::string& file_name, std::string* why) {
  auto because = [why](std::string text) {
    if (why) *why = std::move(text);
  };
  std::ifstream in(file_name, std::ios::binary);
  if (!in) {
    const std::string error = "open " + file_name + ": " + std::strerror(errno);
    Log().Errorf("Reading file %s error: %v", file_name, error);
    Log().Errorf("Parsing file %s error: %v", file_name, error);
    because(error);
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string error;
  auto root = ParseRoot(ss.str(), error);
  if (!root) {
    // A file without keys leaves error empty: it is told through why but not logged here.
    if (!error.empty()) Log().Errorf("Parsing file %s error: %v", file_name, error);
    // yaml-cpp's text carries the line and the column ("yaml-cpp: error at line 3,
    // column 1: illegal tab when looking for indentation").
    because(!error.empty() ? error : ss.str().empty() ? "the file is empty" : "no keys in it");
    return std::nullopt;
  }
  return CheckRoot(*root);
}

std::optional<Config> NewConfig(const std::string& file_name) {
  // The last four characters, without the dot: "config.yaml" gives "yaml". A name ending in ".yml"
  // or ".JSON" matches neither reader, and the result is none.
  std::string format = file_name.size() >= 4 ? file_name.substr(file_name.size() - 4) : "";
  std::string content;
  std::string last_error;
  bool failed = false;

  std::ifstream in(file_name, std::ios::binary);
  if (!in) {
    last_error = "open " + file_name + ": " + std::strerror(errno);
    Log().Errorf("Reading file %s error: %v", file_name, last_error);
    failed = true;
  } else {
    std::ostringstream ss;
    ss << in.rdbuf();
    content = ss.str();
  }

  Config c;
  // Kept apart from failed: an unknown ending or an empty YAML file is not decoded but has not
  // failed either, so it gives none without an error line.
  bool decoded = false;
  if (format == "json") {
    try {
      auto parsed = ParseJson(content);
      // Thrown so that a syntax error and a field of the wrong type from ReadJson() end in the
      // same catch.
      if (!parsed.ok()) throw std::runtime_error(parsed.error().text());
      ReadJson(parsed.value(), c);
      decoded = true;
    } catch (const std::exception& e) {
      last_error = e.what();
      failed = true;
    }
  } else if (format == "yaml") {
    try {
      YAML::Node root = YAML::Load(NormaliseLineBreaks(content));
      ReadYaml(root, c);
      decoded = !content.empty() && !root.IsNull();
    } catch (const std::exception& e) {
      last_error = e.what();
      failed = true;
      decoded = false;
    }
  }
  if (failed) Log().Errorf("Parsing file %s error: %v", file_name, last_error);
  // A record filled only in part before an error is dropped, not returned.
  if (!decoded || failed) return std::nullopt;
  return c;
}

Error Config::UpdateConfig(const std::string& file_name) const {
  // The YAML writer turns bytes that are not UTF-8 into U+FFFD: a password read from a
  // file in another encoding would be written back changed, and the next login fail.
  // Such a record is not written; the file stays as it is.
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"base_url", &BaseUrl},
                                   {"user_name", &UserName},
                                   {"password", &Password},
                                   {"gate", &Gate},
                                   {"command_token", &CommandToken},
                                   {"update_keys", &UpdateKeys},
                                   {"command_allow", &CommandAllow}}) {
    // Tested before anything is emitted, so the message can name the key.
    if (IsUtf8(*value)) continue;
    std::string msg = std::string("failed to marshal YAML: ") + key + " is not UTF-8 text";
    Log().Error(msg);
    return Error(msg);
  }
  std::string text;
  try {
    YAML::Emitter out;
    // A text with control characters is written quoted, with escapes: plain, a CR or a
    // tab in it would read back as a line break or be trimmed.
    auto put_text = [&out](const char* key, const std::string& value) {
      out << YAML::Key << key << YAML::Value;
      // Holds for the next value only; later ones go back to the emitter's own choice of style.
      if (HasControlCharacter(value)) out << YAML::DoubleQuoted;
      out << value;
    };
    out << YAML::BeginMap;
    put_text("base_url", BaseUrl);
    put_text("user_name", UserName);
    put_text("password", Password);
    out << YAML::Key << "timeout" << YAML::Value << Timeout;
    out << YAML::Key << "renew_rate" << YAML::Value << RenewRate;
    out << YAML::Key << "location" << YAML::Value << Location;
    put_text("gate", Gate);
    // Optional texts are left out when empty, so rewriting a file does not add keys it never had.
    if (!CommandToken.empty()) put_text("command_token", CommandToken);
    // Tests for presence, not value: a limit set to 0 is written as 0.
    if (LogKeepDays) out << YAML::Key << "log_keep_days" << YAML::Value << *LogKeepDays;
    if (LogMaxMiB) out << YAML::Key << "log_max_mib" << YAML::Value << *LogMaxMiB;
    if (!UpdateSignatures.empty()) put_text("update_signatures", UpdateSignatures);
    if (!UpdateKeys.empty()) put_text("update_keys", UpdateKeys);
    if (!CommandAllow.empty()) put_text("command_allow", CommandAllow);
    out << YAML::EndMap;
    // The emitter records a misuse instead of throwing, so its state has to be asked before the
    // text is used.
    if (!out.good()) throw std::runtime_error(out.GetLastError());
    text = std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    std::string msg = std::string("failed to marshal YAML: ") + e.what();
    Log().Error(msg);
    return Error(msg);
  }
  // Reached only with the complete text, so a failed rendering leaves the file as it was. Mode
  // 0600, because the password and the command token stand in it as plain text.
  if (Error err = ReplaceFile(file_name, text, 0600)) {
    std::string msg = "failed to write file: " + err.text();
    Log().Error(msg);
    return Error(msg);
  }
  Log().Info("Configuration updated successfully");
  return {};
}

}  // namespace zivarar::config
