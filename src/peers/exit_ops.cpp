// Cloud exit-side operations: the parking rate, the exit transaction, QRIS generation
// and the QRIS payment status.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "peers/client.h"
#include "peers/data_reader.h"
#include "peers/op_helpers.h"
#include "net/utils.h"
#include "base/json.h"
#include "base/texts.h"

namespace zivarar::api {

namespace {

// A missing key, a value that is not a string and an unparsable time all give nullopt. The type
// tests come first because get would throw on another type.
std::optional<TimePoint> TimeOf(const nlohmann::json& data, const std::string& key) {
  if (!data.is_object() || !data.contains(key) || !data.at(key).is_string()) return std::nullopt;
  auto t = control::parseTime(data.at(key).get<std::string>());
  if (!t.ok()) return std::nullopt;
  return *t;
}

// 0 stands for an absent or unreadable amount as well as a real zero; the caller cannot tell them
// apart.
int64_t RupiahAt(const nlohmann::json& data, const std::string& key) {
  if (!data.is_object() || !data.contains(key)) return 0;
  return RupiahOf(data.at(key));
}

// The code, status and message of a reply, nothing else.
struct StatusReply {
  // Both numbers stay 0 when the reply omits them or sends null.
  int64_t Code = 0;
  int64_t Status = 0;
  std::string Message;
  std::string ToString() const { return logger::Sprintf("{%d %d %s}", Code, Status, Message); }
  std::string ToDetailedString() const {
    return logger::Sprintf("{Code:%d Status:%d Message:%s}", Code, Status, Message);
  }
};

// Reads only three fields and skips unknown ones, but a known field of the wrong type fails the
// whole reply. A bare JSON null gives an all-zero reply, which CheckXenditStatus then reports as
// an error, since 0 is neither 200 nor 404.
Result<StatusReply> DecodeStatusReply(const std::string& text) {
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return Error("invalid character in response: " + parsed.error().text());
  const nlohmann::json& j = parsed.value();
  StatusReply r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Error(std::string("cannot read ") + j.type_name() + " as a reply object");
  for (auto& [k, v] : j.items()) {
    std::string key;
    // Names match in any letter case. Keys come in sorted order with capitals first, so if both
    // "Code" and "code" are present the lower-case one is read last and wins. The cast is needed
    // because tolower is undefined for negative char values.
    for (char c : k) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v.is_null()) continue;
    if (key == "code" || key == "status") {
      // 200 is accepted; 200.0 and "200" are not integers in JSON terms and give an error.
      if (!v.is_number_integer()) return Error("reply field " + key + ": cannot read " + v.type_name() + " as int");
      (key == "code" ? r.Code : r.Status) = v.get<int64_t>();
    } else if (key == "message") {
      if (!v.is_string()) return Error("reply field message: cannot read " + std::string(v.type_name()) + " as text");
      r.Message = v.get<std::string>();
    }
  }
  return r;
}

}  // namespace

// Takes a JSON number or a numeric string and drops the fraction: 15000.75 and "15000.75" both
// give 15000, "1.5e4" gives 15000 and -2.9 gives -2. Anything else, such as "12,000", true or
// null, gives 0.
int64_t RupiahOf(const nlohmann::json& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // Plain decimal only: digits with an optional sign, point and exponent.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return 0;
    // strtod also accepts hexadecimal, "inf" and "nan"; this filter keeps those out.
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' && c != 'e' &&
          c != 'E') {
        return 0;
      }
    }
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    // The filter lets through texts such as "1-2", where strtod stops after the 1. Requiring the
    // end of the string turns these into 0.
    if (end != s.c_str() + s.size()) return 0;
  } else {
    return 0;
  }
  // Casting a double outside the int64_t range is undefined, and the largest int64_t is about
  // 9.22e18, so the bounds sit just inside it. "1e400" becomes infinity and is refused here too.
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<int64_t>(d);  // toward zero
}

// Writes UTC with up to three decimals and no trailing zeros: 1500 ms after the epoch gives
// "1970-01-01 00:00:01.5". An absent time gives the year 1 text.
std::string RateTimeText(const std::optional<TimePoint>& t) {
  if (!t) return "0001-01-01 00:00:00";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -250 ms gives secs 0 and
  // frac -250, corrected to -1 and 750, which prints as 23:59:59.75.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    // The padding keeps the decimal place: 50 ms becomes "050" and then "05", where an unpadded
    // "50" would read as half a second.
    std::string f = logger::Sprintf("%03d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// Failures of the call come back as fixed codes, "912" for a reply that cannot be decoded and
// "911" for the rest, instead of the call's own error. The HTTP status is only logged; the body's
// Code decides between success and refusal.
ParkingRateResult ApiClient::CheckParkingRates(const std::string& gate_id, const std::string& ticket_id,
                                               int64_t card_balance, const std::string& plate_number,
                                               const std::string& lpr_data) {
  auto& log = ClientLog();
  int64_t start_ms = GetTimestamp();
  std::string start = GetTimeStr();
  // A card balance of 0 is sent as empty text, so the server never receives "0".
  Fields f = {{"gate_id", gate_id},
              {"ticket_id", ticket_id},
              {"card_balance", card_balance == 0 ? std::string() : std::to_string(card_balance)},
              {"plate_number", plate_number},
              {"lpr_data", lpr_data},
              {"tracking_code", GetTrackingCode()}};
  log.Info("check parking rate body: ", BodyText(f));

  CallFailure failure;
  auto reply = CallForm("POST", "/api/v2/check-parking-rates", std::move(f), &failure);
  if (!reply.ok()) {
    if (failure == CallFailure::kDecode) {
      log.Error("Check parking rate failed 2: ", reply.error().text());
      return Failed<ParkingRateResult>(Error("912"));
    }
    log.Error("Check parking rate failed 1: ", reply.error().text());
    return Failed<ParkingRateResult>(Error("911"));
  }
  const ApiClientResponse& body = reply->Body;
  log.Info("Check Parking Rate Status Code: ", reply->HttpStatus);
  log.Info("Check Parking Rate err code ", body.Code);
  log.Infof("Check Parking Rate response: %+v", body);
  log.Info("check parking rate start: ", start);
  log.Info("check parking rate finish: ", GetTimeStr());
  log.Infof("check parking rate latency: %d ms", GetTimestamp() - start_ms);

  const nlohmann::json& data = body.Data;
  DataReader d(data);
  ParkingRateResult r;
  // The plate is read leniently: anything but a text is empty.
  if (d.Has("plate_number") && d.Get("plate_number").is_string()) r.lp = d.Get("plate_number").get<std::string>();
  // Times and amounts are read past the DataReader, so a bad one becomes nullopt or 0 and adds
  // neither a note nor a fault. A parking_rate of "abc" therefore yields a rate of 0 in a reply
  // that is otherwise accepted.
  r.ti = TimeOf(data, "in_date");
  r.to = TimeOf(data, "out_date");
  r.pr = RupiahAt(data, "parking_rate");
  r.fine = RupiahAt(data, "amount_fine");
  r.eWalletBalance = RupiahAt(data, "ewallet_balance");
  r.qris = d.OptText("qris_value");
  r.trxId = d.OptText("transaction_id");
  d.Image(r.lpImage, r.vehicleImage, r.faceImage);
  r.eWalletType = d.OptText("ewallet_name");
  r.nameMember = d.OptText("member_name");
  for (const auto& n : d.notes()) log.Warn("ignored ", n);
  if (!d.fault().empty()) {
    // A broken data object: an accepted reply is unreadable; a refusal keeps its code.
    log.Error("Check parking rate failed 2: ", d.fault());
    return Failed<ParkingRateResult>(body.Code == 200 ? Error("912") : CodeError(body.Code));
  }

  if (body.Code == 200) {
    log.Info("Check parking rate success ", r.qris);
  } else {
    // The fields already read stay in r, so a refused rate check can still show the plate, times
    // and amounts.
    r.err = CodeError(body.Code);
  }
  return r;
}

GateOutResult ApiClient::GateOut(const std::string& gate_id, const std::string& transaction_id,
                                 const std::string& settlement, const std::string& payment_card_type,
                                 const std::string& payment_card_number, const std::string& plate_number,
                                 const std::string& qr_text) {
  auto& log = ClientLog();
  int64_t start_ms = GetTimestamp();
  std::string start = GetTimeStr();
  Fields f = {{"gate_id", gate_id},
              {"transaction_id", transaction_id},
              {"plate_number", plate_number},
              {"tracking_code", GetTrackingCode()}};
  // The card type decides whether card data is sent. With a type, number and settlement go along
  // even when empty; without one, both are left out. The QR text below is independent of this.
  if (!payment_card_type.empty()) {
    f.emplace_back("paymentcard_type", payment_card_type);
    f.emplace_back("paymentcard_number", payment_card_number);
    f.emplace_back("transaction_data", settlement);
  }
  if (!qr_text.empty()) f.emplace_back("qrcash", qr_text);
  log.Info("gate out body: ", BodyText(f));

  CallFailure failure;
  auto reply = CallForm("POST", "/api/v2/gate/out", std::move(f), &failure);
  if (!reply.ok()) {
    // 911 and 912 appear only in this log line; unlike CheckParkingRates, the caller gets the
    // call's own error.
    log.Error(failure == CallFailure::kDecode ? "Gate out failed: 912" : "Gate out failed: 911");
    return Failed<GateOutResult>(reply.error());
  }
  const ApiClientResponse& body = reply->Body;
  log.Info("Gate Out Status Code: ", reply->HttpStatus);
  log.Info("Gate Out err code ", body.Code);
  log.Infof("Gate Outresponse: %+v", body);
  log.Info("gate out start: ", start);
  log.Info("gate out finish: ", GetTimeStr());
  log.Infof("gate out latency: %d ms", GetTimestamp() - start_ms);

  if (reply->HttpStatus != 200) return Failed<GateOutResult>(CodeError(body.Code));
  DataReader d(body.Data);
  GateOutResult r;
  // Only the transaction id is read from the data; whether err is set depends on the body's Code
  // alone.
  r.transactionId = d.OptText("transaction_id");
  for (const auto& n : d.notes()) log.Warn("ignored ", n);
  log.Info("Gate out success");
  if (body.Code != 200) r.err = CodeError(body.Code);
  return r;
}

GenerateQRISResult ApiClient::GenerateQRIS(const std::string& transaction_id, const std::string& gate_id,
                                           const std::string& date) {
  auto& log = ClientLog();
  int64_t start_ms = GetTimestamp();
  std::string start = GetTimeStr();
  Fields f = {{"transaction_id", transaction_id}, {"gate_id", gate_id}, {"date", date}};
  // The text must be taken before f is moved. It is logged after the reply, so a failed call
  // leaves no body line.
  std::string logged = BodyText(f);
  auto reply = CallForm("POST", "/api/v2/gate/generate-qris", std::move(f));
  if (!reply.ok()) {
    log.Error("Generate QRIS failed 2, ", reply.error().text());
    return Failed<GenerateQRISResult>(reply.error());
  }
  const ApiClientResponse& body = reply->Body;
  log.Info("generate QRIS body: ", logged);
  log.Info("generate QRIS Status Code: ", reply->HttpStatus);
  log.Info("generate QRIS err code ", body.Code);
  log.Infof("generate QRIS response: %+v", body);
  log.Info("generate QRIS rate start: ", start);
  log.Info("generate QRIS finish: ", GetTimeStr());
  log.Infof("generate QRIS latency: %d ms", GetTimestamp() - start_ms);

  // A refusal returns no data at all here, in contrast to the rate check, which keeps its fields.
  if (body.Code != 200) return Failed<GenerateQRISResult>(CodeError(body.Code));
  if (body.Data.is_null()) {
    log.Error("Data is nill");
    return Failed<GenerateQRISResult>(CodeError(body.Code));
  }
  DataReader d(body.Data);
  // Has catches an absent value and gives it a clear error; the fault test after ReqText catches
  // one that is present but unreadable.
  if (!d.Has("qris_value")) {
    log.Error("qris value is null");
    return Failed<GenerateQRISResult>(Error("qris value is nill"));
  }
  std::string qris = d.ReqText("qris_value");
  if (!d.fault().empty()) {
    log.Error("Generate QRIS failed 2, ", d.fault());
    return Failed<GenerateQRISResult>(Error(d.fault()));
  }
  log.Info("Generate QRIS success");
  GenerateQRISResult r;
  r.qris = qris;
  return r;
}

// Uses Send directly and decodes the reply with DecodeStatusReply, so the base URL, content type
// and form text are all supplied here. The HTTP status is logged but does not affect the result.
XenditStatusResult ApiClient::CheckXenditStatus(const std::string& transaction_id) {
  auto& log = ClientLog();
  int64_t start_ms = GetTimestamp();
  std::string start = GetTimeStr();
  std::string form = BodyText({{"transaction_id", transaction_id}});
  log.Info("check xendit status body: ", form);

  auto resp = Send("POST", GetBaseUrl() + "/api/v2/gate/check-xendit-status",
                   "application/x-www-form-urlencoded", form);
  if (!resp.ok()) {
    log.Error("Check xendit status failed: ", resp.error().text());
    return Failed<XenditStatusResult>(resp.error());
  }
  auto body = DecodeStatusReply(resp->body);
  if (!body.ok()) {
    log.Error("Check xendit status failed: ", body.error().text());
    return Failed<XenditStatusResult>(body.error());
  }
  log.Info("check xendit status Status Code: ", resp->status);
  log.Info("check xendit status err code ", body->Code);
  log.Infof("check xendit status response: %+v", *body);
  log.Info("check xendit status start: ", start);
  log.Info("check xendit status finish: ", GetTimeStr());
  log.Infof("check xendit status latency: %d ms", GetTimestamp() - start_ms);
  // 404 is a normal answer here: the result carries code 404 and no err, so callers must look at
  // code to tell it from 200. A code of 500 would come back in both code and err.
  if (body->Code == 200 || body->Code == 404) {
    log.Infof("Check xendit status: %s", body->Message);
    XenditStatusResult r;
    r.code = body->Code;
    return r;
  }
  log.Errorf("Check xendit status: %s", body->Message);
  XenditStatusResult r;
  r.code = body->Code;
  r.err = CodeError(body->Code);
  return r;
}

}  // namespace zivarar::api
