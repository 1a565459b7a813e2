#include "net/command_server.h"

#include "base/config.h"

#include <openssl/crypto.h>

#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "net/utils.h"
#include "base/json.h"
#include "base/trim.h"
#include "base/version.h"

namespace zivarar::api {

namespace {

using ojson = nlohmann::ordered_json;

// Error text used when a route's callback is not set; it takes the same path as an error returned
// by the callback, so the caller gets an ordinary failure reply.
constexpr const char* kNotAvailable = "not available";

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 0x7f.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Header values are padded with spaces and tabs only (RFC 9110).
std::string TrimHeader(std::string_view s) { return Trim(s, " \t"); }

// The path as the route table spells it: lower case, no trailing slash, a leading one.
std::string NormalizePath(const std::string& path) {
  // For example "/API/v1/Gate/Ping//" becomes "/api/v1/gate/ping". The size test in the loop keeps
  // the root path "/" from being emptied, and an empty path becomes "/".
  std::string p = Lower(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

// Writes compact JSON. The replace handler puts a substitute character where a text is not valid
// UTF-8; the library's default would throw, and texts from requests, logs and callbacks all pass
// through here.
std::string Dump(const ojson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

CommandReply Json(const ojson& j, int status = 200) { return CommandReply{status, Dump(j), "", "", ""}; }

// The ordered JSON type keeps members in the order they are added, so "status" and "message" come
// first and whatever a method adds later, such as "data", follows them.
ojson Plain(bool ok, const std::string& message) { return ojson{{"status", ok}, {"message", message}}; }

// The plain reply of the first group: success, or the error's text.
ojson PlainOf(const Error& err) { return err ? Plain(false, err.text()) : Plain(true, "success"); }

// Go-style text of a record: its members in order, space-separated, in braces.
std::string Record(std::initializer_list<std::string> members) {
  // Members "a", "" and "b" give "{a  b}": an empty member still gets its separating space. The
  // result is for the log and is not meant to be parsed back.
  std::string s = "{";
  bool first = true;
  for (const auto& m : members) {
    s += (first ? "" : " ") + m;
    first = false;
  }
  return s + "}";
}

std::string B(bool v) { return v ? "true" : "false"; }
// Formats through the logger's own Sprint, so a number inside a Record looks the same as one the
// logger prints itself.
std::string N(double v) { return logger::Sprint(v); }

// Reads the members of a JSON request body. An absent or null member keeps its zero
// value; a member of another JSON type is a fault (the first one is kept).
class Reader {
 public:
  // Borrows the JSON object and the fault text, so both must outlive the reader. A null obj is
  // allowed and makes each member read as absent. The prefix is the path of the enclosing objects
  // and appears only in fault messages.
  Reader(const nlohmann::json* obj, std::string prefix, std::string* fault)
      : obj_(obj), prefix_(std::move(prefix)), fault_(fault) {}

  // Returns "" for an absent member, a null one and one of the wrong type alike; only the fault
  // text tells the last case apart, which is why callers check the parse status after reading.
  std::string Text(const char* key) {
    const nlohmann::json* v = Get(key);
    if (v == nullptr) return "";
    if (v->is_string()) return v->get<std::string>();
    Fault(key, "a text");
    return "";
  }
  double Number(const char* key) {
    const nlohmann::json* v = Get(key);
    if (v == nullptr) return 0;
    // Accepts whole and fractional JSON numbers, but not numbers written as texts.
    if (v->is_number()) return v->get<double>();
    Fault(key, "a number");
    return 0;
  }
  int64_t Integer(const char* key) {
    const nlohmann::json* v = Get(key);
    if (v == nullptr) return 0;
    // The library reports unsigned values as integers too, so those above INT64_MAX need the extra
    // test: 9223372036854775808 would turn negative in get<int64_t>. A value written as 2.0 is
    // stored as a float and is refused as well.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
      return v->get<int64_t>();
    }
    Fault(key, "a whole number");
    return 0;
  }
  bool Truth(const char* key) {
    const nlohmann::json* v = Get(key);
    if (v == nullptr) return false;
    if (v->is_boolean()) return v->get<bool>();
    Fault(key, "true or false");
    return false;
  }
  // Unlike Text, keeps "not given" apart from "given as empty": absent or null yields nullopt,
  // while "" yields an empty string. UpdateProperty depends on this difference.
  std::optional<std::string> OptText(const char* key) {
    const nlohmann::json* v = Get(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    Fault(key, "a text");
    return std::nullopt;
  }
  // Returns a reader for a nested object that shares the same fault text, with the key added to
  // the prefix, so a bad member is reported as "image.vehicle: expected a text". If the member is
  // absent or no object, the new reader holds null and its reads give zero values without adding
  // faults.
  Reader Object(const char* key) {
    const nlohmann::json* v = Get(key);
    if (v != nullptr && !v->is_object()) {
      Fault(key, "an object");
      v = nullptr;
    }
    return Reader(v, prefix_ + key + ".", fault_);
  }

 private:
  // Folds "no object", "no such member" and "member is null" into nullptr, so the typed readers
  // need one test. The pointer refers into the document and holds only while that is left
  // unchanged.
  const nlohmann::json* Get(const char* key) const {
    if (obj_ == nullptr) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fault(const char* key, const char* want) {
    // Later faults are dropped, so the message names the first bad member in the order the method
    // reads them, not in the order of the body.
    if (fault_->empty()) *fault_ = prefix_ + key + ": expected " + want;
  }

  // Not owned; null stands for an object that was absent or of another type.
  const nlohmann::json* obj_;
  std::string prefix_;
  // Not owned; shared by a reader and the readers made from it by Object, so one fault anywhere
  // fails the whole body.
  std::string* fault_;
};

// A request body decoded as JSON. status is 0 when it parsed; 422 for a content type
// other than JSON; 500 for a body that is not a JSON object or has members of the
// wrong type. The message never quotes the body or the parser's internals.
struct Parsed {
  // Holds a JSON object whenever status is 0 after ParseBody, since a null body is replaced by an
  // empty object.
  nlohmann::json doc;
  int status = 0;
  std::string message;
};

Parsed ParseBody(const CommandRequest& req) {
  Parsed p;
  std::string type = Lower(TrimHeader(req.contentType.substr(0, req.contentType.find(';'))));
  if (type != "application/json") {
    p.status = 422;
    p.message = "Unprocessable Entity";
    return p;
  }
  auto parsed = ParseJson(req.body);
  if (parsed.ok()) p.doc = std::move(parsed.value());
  if (!parsed.ok()) {  // malformed, or nested beyond any peer's need
    p.status = 500;
    p.message = "request body is not valid JSON";
  } else if (p.doc.is_null()) {
    p.doc = nlohmann::json::object();
  } else if (!p.doc.is_object()) {
    p.status = 500;
    p.message = "request body must be a JSON object";
  }
  return p;
}

// Reads the members with fn; a member fault turns the parse into an error (status 500).
template <typename Fn>
void ReadMembers(Parsed& p, Fn fn) {
  // After a failed ParseBody fn is not run at all, so the caller's variables keep their initial
  // values.
  if (p.status != 0) return;
  std::string fault;
  // The reader points at p.doc and the local fault text, so fn must not keep it or a reader made
  // from it beyond the call.
  Reader r(&p.doc, "", &fault);
  fn(r);
  // Tested only after fn has read all it wants, so the caller's variables may already be partly
  // filled when the status turns to 500.
  if (!fault.empty()) {
    p.status = 500;
    p.message = "invalid request body: " + fault;
  }
}

// {"status", "code", "message"}: the form of update-property and check-vehicle-lock.
CommandReply Coded(bool ok, int code, const std::string& message) {
  // The code is a member of the body only; the HTTP status stays 200 even for code 400 or 500.
  return Json(ojson{{"status", ok}, {"code", code}, {"message", message}});
}

// The first group's answer to a body that cannot be parsed.
CommandReply ParseFailure(const Parsed& p) { return Json(Plain(false, p.message), p.status); }

// The three texts of the nested "image" object, shared by the commands that carry pictures. Read
// takes the reader by value, but the copy still reports to the same fault text, so a bad image
// member fails the whole request. Without an "image" object all three stay empty.
struct Images {
  std::string license_plate, vehicle, face;
  void Read(Reader r) {
    Reader img = r.Object("image");
    license_plate = img.Text("license_plate");
    vehicle = img.Text("vehicle");
    face = img.Text("face");
  }
  std::string ToString() const { return Record({license_plate, vehicle, face}); }
};

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  // Its run time depends on that length and not on where the contents differ, which a plain ==
  // does not promise.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The one table that ties each JSON key to its field. UpdateProperty walks it both to read the
// request and to log it, so a new field needs a line here or it is neither read nor logged.
const std::vector<GatePropertyUpdate::Member>& GatePropertyUpdate::Members() {
  using U = GatePropertyUpdate;
  // Built on the first call and then shared; the language guarantees that a static local is
  // initialized once even with concurrent callers.
  static const std::vector<Member> members = {
      {"gate_id", &U::gate_id},
      {"bridge_url", &U::bridge_url},
      {"max_opened_gate_duration", &U::max_opened_gate_duration},
      {"max_life_cycle_duration", &U::max_life_cycle_duration},
      {"gate_lock_state", &U::gate_lock_state},
      {"ui_base_url", &U::ui_base_url},
      {"webserver_base_url", &U::webserver_base_url},
      {"check_lpr_delay", &U::check_lpr_delay},
      {"zivarar_delay_check_xendit", &U::zivarar_delay_check_xendit},
      {"ho_gate", &U::ho_gate},
      {"ip", &U::ip},
      {"version_update_url", &U::version_update_url},
      {"version_service2_update_url", &U::version_service2_update_url},
      {"version_fe_update_url", &U::version_fe_update_url},
      {"dark_mode", &U::dark_mode},
      {"show_ads", &U::show_ads},
      {"ads_width", &U::ads_width},
      {"ads_height", &U::ads_height},
      {"ads_start_date", &U::ads_start_date},
      {"ads_stop_date", &U::ads_stop_date},
      {"ota_fe_schedule", &U::ota_fe_schedule},
      {"ota_fe_download", &U::ota_fe_download},
      {"pinout_loop1", &U::pinout_loop1},
      {"pinout_loop2", &U::pinout_loop2},
      {"pinout_limit_up", &U::pinout_limit_up},
      {"pinout_limit_down", &U::pinout_limit_down},
      {"pinout_relay1", &U::pinout_relay1},
      {"pinout_relay2", &U::pinout_relay2},
      {"pinout_relay3", &U::pinout_relay3},
      {"pinout_relay4", &U::pinout_relay4},
      {"pinout_relay5", &U::pinout_relay5},
      {"pinout_emergency", &U::pinout_emergency},
      {"pinout_ticket", &U::pinout_ticket},
      {"qr_endpoint", &U::qr_endpoint},
      {"qr_vid", &U::qr_vid},
      {"qr_pid", &U::qr_pid},
      {"printer_vid", &U::printer_vid},
      {"printer_pid", &U::printer_pid},
      {"loop2_debouncing_time", &U::loop2_debouncing_time},
      {"relay_open_duration", &U::relay_open_duration},
      {"relay_close_duration", &U::relay_close_duration},
  };
  return members;
}

// Reads a non-negative whole amount and yields nullopt for anything else. "7500" and "7500.00"
// both give 7500; the fraction is checked but not added. emptyIsZero decides only whether "" means
// 0 or a refusal, so a missing optional amount can pass while a missing required one cannot.
std::optional<int64_t> ParseAmount(const std::string& text, bool emptyIsZero) {
  if (text.empty()) return emptyIsZero ? std::optional<int64_t>(0) : std::nullopt;
  const size_t point = text.find('.');
  // Without a point find gives npos, and substr then takes the whole text.
  const std::string whole = text.substr(0, point);
  if (point != std::string::npos) {
    const std::string frac = text.substr(point + 1);
    // One or two fraction digits are cents of a decimal amount; three read as a
    // thousands group ("7.500") and are refused rather than taken as 7.
    if (frac.empty() || frac.size() > 2) return std::nullopt;
    for (char c : frac) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  // Refuses a text such as ".50", and also makes sure that whole[0] below exists.
  if (whole.empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  // Three refusals in one: ec is set when there are no digits or the value overflows int64_t, ptr
  // stops short of the end for text such as "75a" or "7,500", and from_chars accepts a leading
  // minus, which has to be excluded by hand.
  if (r.ec != std::errc() || r.ptr != whole.data() + whole.size() || whole[0] == '-') return std::nullopt;
  return v;
}

// Checks the form only: an http or https scheme in either case, something other than a path, query
// or fragment right after it, and no blanks or control characters anywhere. It does not contact
// the host or check its name.
bool IsHttpUrl(const std::string& url) {
  const std::string l = Lower(url);
  size_t rest;
  if (l.rfind("http://", 0) == 0) {
    rest = 7;
  } else if (l.rfind("https://", 0) == 0) {
    rest = 8;
  } else {
    return false;
  }
  if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::unique_ptr<ApiServer> ApiServer::NewApiServer(ServerLimits limits) {
  return std::make_unique<ApiServer>(limits);
}

ApiServer::ApiServer(ServerLimits limits) : limits_(limits) {}

// Each entry holds the method, the path, the function to run and whether it is open, that is,
// answered without a token; only ping is. Handle compares with a normalized path, so a path must
// be entered in lower case without a trailing slash or it can never match.
const std::vector<ApiServer::Route>& ApiServer::Routes() {
  static const std::vector<Route> routes = {
      {"POST", "/api/v1/gate/set_state", &ApiServer::SetState, false},
      {"POST", "/api/v1/gate/set_lpr", &ApiServer::SetLpr, false},
      {"POST", "/api/v1/gate/set_nfc", &ApiServer::SetNfc, false},
      {"POST", "/api/v1/gate/set_nfc_status", &ApiServer::SetNfcStatus, false},
      {"POST", "/api/v1/gate/set_parking_rate", &ApiServer::SetParkingRate, false},
      {"POST", "/api/v1/gate/reset_transaction", &ApiServer::ResetTransaction, false},
      {"GET", "/api/v1/gate/logger", &ApiServer::Logger, false},
      {"GET", "/api/v1/gate/ping", &ApiServer::Ping, true},
      {"POST", "/api/v1/gate/set_lock_state", &ApiServer::SetLockState, false},
      {"POST", "/api/v1/gate/restart_service", &ApiServer::RestartService, false},
      {"GET", "/api/v1/gate/get_gate_state", &ApiServer::GetGateState, false},
      {"GET", "/api/v1/gate/version", &ApiServer::Version, false},
      {"POST", "/api/v1/gate/ota", &ApiServer::Ota, false},
      {"GET", "/api/v1/gate/is-rollbackable", &ApiServer::IsRollbackable, false},
      {"POST", "/api/v1/gate/rollback", &ApiServer::Rollback, false},
      {"POST", "/api/v1/gate/cv_loop_event", &ApiServer::CvLoopEvent, false},
      {"POST", "/api/v1/gate/cv_loop_state", &ApiServer::CvLoopState, false},
      {"POST", "/api/v1/gate/update-property", &ApiServer::UpdateProperty, false},
      {"POST", "/api/v1/gate/check-vehicle-lock", &ApiServer::CheckVehicleLock, false},
      {"POST", "/api/v1/intercom/signaling", &ApiServer::IntercomSignaling, false},
      {"GET", "/api/v1/gate/zivarar-version", &ApiServer::ZivararVersion, false},
      {"GET", "/metrics", &ApiServer::Metrics, false},
  };
  return routes;
}

bool ApiServer::Authorized(const CommandRequest& req) const {
  if (commandToken_.empty()) return true;
  const std::string& h = req.authorization;
  const std::string scheme = "bearer ";
  if (h.size() <= scheme.size() || Lower(h.substr(0, scheme.size())) != scheme) return false;
  return ConstantTimeEqual(TrimHeader(h.substr(scheme.size())), commandToken_);
}

bool ApiServer::AnsweredAtOnce(const CommandRequest& req) {
  if (req.method != "GET") return false;
  const std::string path = NormalizePath(req.path);
  return path == "/api/v1/gate/ping" || path == "/metrics";
}

CommandReply ApiServer::Handle(const CommandRequest& req) const {
  const std::string path = NormalizePath(req.path);
  std::string allow;
  for (const Route& r : Routes()) {
    if (path != r.path) continue;
    if (req.method != r.method) {
      allow = r.method;
      continue;
    }
    if (!r.open && !Authorized(req)) {
      CommandReply refused = Json(Plain(false, "unauthorized"), 401);
      refused.warning = "command refused without a valid token";
      return refused;
    }
    return (this->*r.fn)(req);
  }
  if (!allow.empty()) {
    CommandReply reply = Json(Plain(false, "method not allowed"), 405);
    reply.allow = allow;
    return reply;
  }
  return Json(Plain(false, "not found"), 404);
}

// ---- First group: the plain reply ----

CommandReply ApiServer::SetState(const CommandRequest& req) const {
  Parsed p = ParseBody(req);
  std::string state, reason, plate, inDate, outDate, member;
  Images img;
  // The lambda fills the locals by reference. The order of the reads sets which fault is reported
  // when several members are wrong.
  ReadMembers(p, [&](Reader& r) {
    state = r.Text("state");
    reason = r.Text("reason");
    plate = r.Text("plate_number");
    inDate = r.Text("in_date");
    outDate = r.Text("out_date");
    member = r.Text("member_name");
    img.Read(r);
  });
  // Must come before the log line and the callback, so that a request with a bad member changes
  // nothing.
  if (p.status) return ParseFailure(p);
  auto& log = ServerLog();
  log.Infof("Gate State: %v", Record({state, reason, plate, inDate, outDate, member, img.ToString()}));
  Error err = onSetGateStateHandler ? onSetGateStateHandler("", state, reason, plate, inDate, outDate, member,
                                                            img.license_plate, img.vehicle, img.face)
                                    : Error(kNotAvailable);
  log.Info(state + (err ? " gate failed" : " gate success"));
  return Json(PlainOf(err));
}

CommandReply ApiServer::SetLpr(const CommandRequest& req) const {
  Parsed p = ParseBody(req);
  std::string trx, plate, lprData;
  double detected = 0, member = 0, membership = 0;
  ReadMembers(p, [&](Reader& r) {
    trx = r.Text("transaction_id");
    plate = r.Text("plate_number");
    lprData = r.Text("lpr_data");
    detected = r.Number("lpr_detected");
    member = r.Number("is_member");
    membership = r.Number("is_membership");
  });
  if (p.status) return ParseFailure(p);
  auto& log = ServerLog();
  log.Infof("set LPR: %v", Record({trx, plate, lprData, N(detected), N(member), N(membership)}));
  // The three flags arrive as numbers and count as true above 0: 1 and 0.5 are true, while 0, -1
  // and an absent member are false. A JSON true is refused earlier, because Number takes only
  // numbers.
  Error err = onSetLprStateHandler
                  ? onSetLprStateHandler(trx, plate, lprData, detected > 0, member > 0, membership > 0)
                  : Error(kNotAvailable);
  log.Info(err ? "set LPR failed" : "set LPR success");
  return Json(PlainOf(err));
}

CommandReply ApiServer::SetNfc(const CommandRequest& req) const {
  Parsed p = ParseBody(req);
  int64_t status = 0;
  std::string raw, cardType, cardNumber;
  ReadMembers(p, [&](Reader& r) {
    // Must be a whole JSON number; an absent status is passed on as 0.
    status = r.Integer("status");
    raw = r.Text("raw");
    cardType = r.Text("card_type");
    cardNumber = r.Text("card_number");
  });
  if (p.status) return ParseFailure(p);
  auto& log = ServerLog();
  log.Infof("set NFC: %v", Record({std::to_string(status), raw, cardType, cardNumber}));
  Error err = onSetNFCHandler ? onSetNFCHandler(status, raw, cardType, cardNumber) : Error(kNotAvailable);
  log.Info(err ? "set NFC failed" : "set NFC success");
  return Json(PlainOf(err));
}

CommandReply ApiServer::SetNfcStatus(const CommandRequest& req) const {
  Parsed p = ParseBody(req);
  int64_t status = 0;
  ReadMembers(p, [&](Reader& r) { status = r.Integer("status"); });
  if (p.status) return ParseFailure(p);
  Error err = onUpdateNFCStatusHandler ? onUpdateNFCStatusHandler(status) : Error(kNotAvailable);
  // Only a failure is logged here; the other commands of this group also log the request and its
  // success.
  if (err) ServerLog().Error("update NFC Status Failed");
  return Json(PlainOf(err));
}

CommandReply ApiServer::SetParkingRate(const CommandRequest& req) const {
  Parsed p = ParseBody(req);
  std::string trx, rateText, fineText, qris, inDate, outDate, plate, lprData;
  Images img;
  bool generate = false;
  ReadMembers(p, [&](Reader& r) {
    trx = r.Text("transaction_id");
    // Amounts are read as texts and converted later, so a JSON number such as 7500 without quotes
    // is refused as "expected a text".
    rateText = r.Text("parking_rate");
    fineText = r.Text("amount_fine");
    qris = r.Text("qris_value");
    inDate = r.Text("in_date");
    outDate = r.Text("out_date");
    plate = r.Text("plate_number");
    lprData = r.Text("lpr_data");
    img.Read(r);
    generate = r.Truth("generate_qris");
  });
  if (p.status) return ParseFailure(p);
  auto& log = ServerLog();
  log.Infof("set parking rate: %v", Record({trx, rateText, fineText, qris, inDate, outDate, plate, lprData,
                                             img.ToString(), B(generate)}));
  // An amount that does not read as whole rupiah is refused: taken as 0 it would open
  // the barrier for free.
  const std::optional<int64_t> rate = ParseAmount(rateText, false);
  // The fine is optional and the rate is not: rate "7500.00" with no fine gives 7500 and 0, while
  // a missing rate is an error.
  const std::optional<int64_t> fine = ParseAmount(fineText, true);
  Error err;
  // The order matters: both amounts are dereferenced in the last branch, which is reached only
  // when each holds a value. A bad amount is reported even if no callback is set.
  if (!rate) {
    err = Error("invalid parking_rate \"" + rateText + "\": expected whole rupiah such as 7500");
  } else if (!fine) {
    err = Error("invalid amount_fine \"" + fineText + "\": expected whole rupiah such as 7500");
  } else if (!onSetParkingRateHandler) {
    err = Error(kNotAvailable);
  } else {
    err = onSetParkingRateHandler(*rate, *fine, qris, inDate, outDate, plate, lprData, img.license_plate,
                                  img.vehicle, img.face, trx, generate);
  }
  log.Info(err ? "set parking rate failed" : "set parking rate success");
  return Json(PlainOf(err));
}

CommandReply ApiServer::ResetTransaction(const CommandRequest& req) const {
  Parsed p = ParseBody(req);
  std::string gateId;
  ReadMembers(p, [&](Reader& r) { gateId = r.Text("gate_id"); });
  if (p.status) return ParseFailure(p);
  auto& log = ServerLog();
  log.Infof("reset transaction: %v", Record({gateId}));
  // An absent gate_id reaches the callback as an empty text; it is not refused here.
  Error err = onResetTransactionHandler ? onResetTransactionHandler(gateId) : Error(kNotAvailable);
  log.Info(err ? "reset member transaction failed" : "reset member transaction success");
  return Json(PlainOf(err));
}

CommandReply ApiServer::Logger(const CommandRequest& req) const {
  // Although this is a GET route, the search range comes from a JSON body, so a request without
  // the JSON content type is answered with 422.
  Parsed p = ParseBody(req);
  std::string dateSince, hourSince, dateUntil, hourUntil, tag;
  ReadMembers(p, [&](Reader& r) {
    dateSince = r.Text("date_since");
    hourSince = r.Text("hour_since");
    dateUntil = r.Text("date_until");
    hourUntil = r.Text("hour_until");
    tag = r.Text("tag");
  });
  if (p.status) return ParseFailure(p);
  auto& log = ServerLog();
  log.Infof("get logger: %v", Record({dateSince, hourSince, dateUntil, hourUntil, tag}));
  Result<std::string> text = onGetLogHandler ? onGetLogHandler(dateSince, hourSince, dateUntil, hourUntil, tag)
                                             : Result<std::string>(Error(kNotAvailable));
  if (!text.ok()) {
    log.Info("get logger Failed");
    return Json(Plain(false, text.error().text()));
  }
  log.Info("get logger success");
  ojson j = Plain(true, "success");
  // The log text goes out as one JSON string; bytes that are not valid UTF-8 are replaced when
  // Dump writes it.
  j["data"] = *text;
  return Json(j);
}

// Calls no callback and reads no body, so a success tells only that the server is answering, not
// that the gate works.
CommandReply ApiServer::Ping(const CommandRequest&) const { return Json(Plain(true, "success")); }

CommandReply ApiServer::SetLockState(const CommandRequest& req) const {
  Parsed p = ParseBody(req);
  std::string state;
  ReadMembers(p, [&](Reader& r) { state = r.Text("state"); });
  if (p.status) return ParseFailure(p);
  auto& log = ServerLog();
  log.Infof("set Zivarar Lock State request: %v", Record({state}));
  // The state is passed on as it came; accepting or refusing its value is left to the callback.
  Error err = onSetLockGate ? onSetLockGate(state) : Error(kNotAvailable);
  log.Info(err ? "Set Zivarar Lock State Failed" : "set Zivarar Lock State success");
  return Json(PlainOf(err));
}

CommandReply ApiServer::RestartService(const CommandRequest&) const {
  auto& log = ServerLog();
  log.Info("set manless restart service");
  // The reply is built after the callback returns, so a callback that ended the process itself
  // would leave the caller without an answer.
  Error err = onRestartService ? onRestartService() : Error(kNotAvailable);
  log.Info(err ? "set manless restart failed" : "set manless restart success");
  return Json(PlainOf(err));
}

CommandReply ApiServer::GetGateState(const CommandRequest&) const {
  auto& log = ServerLog();
  log.Info("get Gate State Request");
  // The error travels inside the returned record, so a missing callback is expressed as a record
  // with empty texts and an error.
  GateStateInfo info = onGetStateHandler ? onGetStateHandler() : GateStateInfo{"", "", Error(kNotAvailable)};
  if (info.err) {
    log.Info("Get Gate State failed");
    return Json(Plain(false, info.err.text()));
  }
  log.Info("get Gate State success");
  ojson j = Plain(true, "success");
  j["position"] = info.position;
  j["state"] = info.state;
  return Json(j);
}

// ---- Second group: replies of their own ----

CommandReply ApiServer::Version(const CommandRequest&) const {
  ojson j = Plain(true, "success");
  j["data"] = ojson{{"version", control::kVersion}, {"change_log", control::kChangeLog}};
  return Json(j);
}

CommandReply ApiServer::Ota(const CommandRequest& req) const {
  Parsed p = ParseBody(req);
  std::string url;
  ReadMembers(p, [&](Reader& r) { url = r.Text("ota_url"); });
  // Unlike the first group, a body that cannot be read is answered here with HTTP 200 and "status"
  // false.
  if (p.status) return Json(Plain(false, p.message));
  auto& log = ServerLog();
  log.Infof("OTA firmware update request: %v", Record({url}));
  // The URL is checked before the callback is looked at, so the callback gets only http or https
  // URLs and a bad URL is reported even when updates are not available.
  Result<std::string> version =
      !IsHttpUrl(url)              ? Result<std::string>(Error("ota_url must be an http or https URL"))
      : onFirmwareUpdateHandler ? onFirmwareUpdateHandler(url)
                                : Result<std::string>(Error("firmware update " + std::string(kNotAvailable)));
  if (!version.ok()) {
    log.Error("OTA firmware update failed: " + version.error().text());
    return Json(Plain(false, version.error().text()));
  }
  log.Info("OTA firmware update success");
  ojson j = Plain(true, "success");
  // The callback returns only the version, so the change log member carries a fixed hint in place
  // of the text.
  j["data"] = ojson{{"version", *version}, {"change_log", "restart service to load the change log"}};
  return Json(j);
}

CommandReply ApiServer::IsRollbackable(const CommandRequest&) const {
  // A missing callback counts as "not rollbackable". Here "status" is the answer itself, so false
  // does not mean that the request failed.
  const bool ok = onIsRollbackableHandler ? onIsRollbackableHandler().rollbackable : false;
  ojson j = Plain(ok, ok ? "the manless firmware is rollbackable"
                         : "the manless firmware is NOT rollbackable, you have to rollback manually");
  j["data"] = ojson{{"version", control::kVersion},
                    {"change_log", control::kChangeLog},
                    {"rollback_version", control::kRollbackVersion},
                    {"rollback_change_log", control::kRollbackChangeLog}};
  return Json(j);
}

CommandReply ApiServer::Rollback(const CommandRequest&) const {
  Error err = onRollbackHandler ? onRollbackHandler() : Error(kNotAvailable);
  ojson j = Plain(!err, err ? "rollback failed. the app version is not changed. error due to: " + err.text()
                            : "rollback successed. restart the app to complete the process");
  // These values are constants of the running program and are the same whether the rollback worked
  // or not; only "status" and "message" tell the outcome.
  j["data"] = ojson{{"version", control::kVersion},
                    {"change_log", control::kChangeLog},
                    {"rollback_version", control::kRollbackVersion},
                    {"rolback_change_log", control::kRollbackChangeLog}};
  return Json(j);
}

CommandReply ApiServer::CvLoopEvent(const CommandRequest& req) const {
  Parsed p = ParseBody(req);
  std::string status, type;
  ReadMembers(p, [&](Reader& r) {
    status = r.Text("loop_status");
    type = r.Text("loop_type");
  });
  auto& log = ServerLog();
  if (p.status) {
    log.Info(p.message);
    return Json(Plain(false, p.message));
  }
  log.Infof("cv as loop request: %v", Record({status, type}));
  Error err = onCVLoopEventHandler ? onCVLoopEventHandler(status, type) : Error(kNotAvailable);
  // One text serves both the log and the reply, so the two cannot drift apart. It names the loop
  // type as the caller sent it.
  const std::string message = err ? logger::Sprintf("cv as %s event failed: %v", type, err.text())
                                  : logger::Sprintf("cv as %s event success", type);
  log.Info(message);
  return Json(Plain(!err, message));
}

CommandReply ApiServer::CvLoopState(const CommandRequest& req) const {
  Parsed p = ParseBody(req);
  bool loop1 = false, loop2 = false;
  ReadMembers(p, [&](Reader& r) {
    // Absent states read as false, so a caller that sends only one loop also reports the other as
    // false.
    loop1 = r.Truth("loop1_state");
    loop2 = r.Truth("loop2_state");
  });
  auto& log = ServerLog();
  if (p.status) {
    log.Info(p.message);
    return Json(Plain(false, p.message));
  }
  log.Infof("cv as loop request: %v", Record({B(loop1), B(loop2)}));
  Error err = onCVLoopStateHandler ? onCVLoopStateHandler(loop1, loop2) : Error(kNotAvailable);
  const std::string message =
      err ? logger::Sprintf("set cv loop state failed: %v", err.text()) : std::string("set cv loop state success");
  log.Info(message);
  return Json(Plain(!err, message));
}

CommandReply ApiServer::UpdateProperty(const CommandRequest& req) const {
  Parsed p = ParseBody(req);
  std::string type;
  int64_t locationId = 0;
  GatePropertyUpdate update;
  ReadMembers(p, [&](Reader& r) {
    type = r.Text("type");
    locationId = r.Integer("location_id");
    Reader data = r.Object("data");
    for (const auto& m : GatePropertyUpdate::Members()) update.*m.field = data.OptText(m.key);
  });
  auto& log = ServerLog();
  if (p.status) {
    log.Error("update property failed");
    return Coded(false, 400, p.message);
  }
  ojson data = ojson::object();
  for (const auto& m : GatePropertyUpdate::Members()) {
    const auto& v = update.*m.field;
    data[m.key] = v ? ojson(*v) : ojson(nullptr);
  }
  log.Infof("update property request: %s",
            Dump(ojson{{"type", type}, {"location_id", locationId}, {"data", std::move(data)}}));
  // The cloud's and the bridge's addresses are used as they are: one without an explicit
  // scheme is refused, as config.yaml's base_url is.
  for (const auto& [key, value] : {std::pair{"ip", &update.ip}, std::pair{"bridge_url", &update.bridge_url}}) {
    if (!*value) continue;
    if (std::string why = config::UrlProblem(**value); !why.empty()) {
      const std::string msg = logger::Sprintf("update property refused: %s: \"%s\" %s", key, **value, why);
      log.Error(msg);
      return Coded(false, 400, msg);
    }
  }
  // Whoever changes where the lane's peers and updates are is named.
  const std::string from = req.peer.empty() ? "" : " from " + req.peer;
  for (const auto& [key, value] : {std::pair{"ip", &update.ip}, std::pair{"bridge_url", &update.bridge_url},
                                   std::pair{"ui_base_url", &update.ui_base_url},
                                   std::pair{"webserver_base_url", &update.webserver_base_url},
                                   std::pair{"version_update_url", &update.version_update_url},
                                   std::pair{"version_service2_update_url", &update.version_service2_update_url},
                                   std::pair{"version_fe_update_url", &update.version_fe_update_url}}) {
    if (*value) log.Warnf("update property%s sets %s to %s", from, key, **value);
  }
  Result<int64_t> r = onUpdatePropertyHandler ? onUpdatePropertyHandler(locationId, update)
                                              : Result<int64_t>(Error(kNotAvailable));
  if (!r.ok()) {
    log.Errorf("update property failed: %s", r.error().text());
    return Coded(false, 500, logger::Sprintf("update property failed: %s", r.error().text()));
  }
  log.Info("Update property success");
  return Coded(true, 200, "Data berhasil disinkron");
}

CommandReply ApiServer::CheckVehicleLock(const CommandRequest& req) const {
  Parsed p = ParseBody(req);
  bool locked = false;
  // An absent is_lock reads as false and is passed on as "not locked".
  ReadMembers(p, [&](Reader& r) { locked = r.Truth("is_lock"); });
  if (p.status) return Coded(false, 400, p.message);
  auto& log = ServerLog();
  log.Infof("vehicle lock check request: %v", Record({B(locked)}));
  Error err = onVehicleLockCheckHandler ? onVehicleLockCheckHandler(locked) : Error(kNotAvailable);
  if (err) {
    log.Error("Vehicle lock check failed");
    return Coded(false, 500, logger::Sprintf("vehicle lock check failed: %s", err.text()));
  }
  log.Info("Vehicle lock check success");
  return Coded(true, 200, locked ? "Kendaraan terkunci" : "Kendaraan tidak terkunci");
}

CommandReply ApiServer::IntercomSignaling(const CommandRequest& req) const {
  Parsed p = ParseBody(req);
  std::string sdp;
  ReadMembers(p, [&](Reader& r) { sdp = r.Text("sdp"); });
  // Keeps the three members present in each reply: a failure has an empty "sdp" and code 500, and
  // the HTTP status is 200 either way.
  auto answer = [](const std::string& sdpOut, int code, const std::string& message) {
    return Json(ojson{{"sdp", sdpOut}, {"code", code}, {"message", message}});
  };
  if (p.status) return answer("", 500, "Internal Server Error: " + p.message);
  ServerLog().Infof("intercom event request: %v", Record({sdp}));
  Result<std::string> r = onIntercomEventHandler
                              ? onIntercomEventHandler(sdp)
                              : Result<std::string>(Error("intercom " + std::string(kNotAvailable)));
  if (!r.ok()) return answer("", 500, "Internal Server Error: " + r.error().text());
  return answer(*r, 200, "Local Success Connect to Zivarar");
}

CommandReply ApiServer::ZivararVersion(const CommandRequest&) const {
  auto& log = ServerLog();
  log.Info("get manless version request");
  ZivararVersionInfo v = onGetZivararVersionHandler ? onGetZivararVersionHandler()
                                                    : ZivararVersionInfo{{}, {}, {}, {}, {}, {}, Error(kNotAvailable)};
  ojson j;
  if (v.err) {
    log.Error("get manless version failed");
    // Clears the six version fields so that a callback that filled some of them before failing
    // does not leak partial data into the reply. The error is carried over because the message
    // below still needs it.
    v = ZivararVersionInfo{{}, {}, {}, {}, {}, {}, v.err};
    j = ojson{{"status", false}, {"code", 500}, {"message", "get manless version failed: " + v.err.text()}};
  } else {
    log.Info("get manless version success");
    j = ojson{{"status", true}, {"code", 200}, {"message", "get manless version success"}};
  }
  // Added after both branches, so a failed request has the same "data" keys as a good one, with
  // the cleared values.
  j["data"] = ojson{{"gate", v.gate},
                    {"location", v.location},
                    {"zivarar_version", v.zivarar_version},
                    {"ota_zivarar_version", v.ota_zivarar_version},
                    {"fe_version", v.fe_version},
                    {"ota_fe_version", v.ota_fe_version}};
  return Json(j);
}

}  // namespace zivarar::api
