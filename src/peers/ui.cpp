/*
 * Builds the display's screens as JSON and posts them over HTTP. A screen method formats its times
 * and gives Show a callback that stores its texts; Show sets the state, stores and builds under
 * mu_, and SendScreen posts after mu_ is released, so a slow request does not block getters and
 * setters. RefreshCurrentUI rebuilds from the same stored state and texts. A redisplay takes
 * order_mu_ exclusively and the other screens share it. Setters change only what the next build
 * reads and send nothing themselves.
 */
#include "peers/ui.h"
#include "net/cloud_metrics.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/digits.h"
#include "net/http.h"
#include "net/utils.h"

namespace zivarar::api {

using nlohmann::json;

namespace {

const char* const kMonths[] = {"Januari", "Februari", "Maret",     "April",   "Mei",      "Juni",
                               "Juli",    "Agustus",  "September", "Oktober", "November", "Desember"};


// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month indexes the table unchecked, so it must already be 1 to 12. The table holds a common year;
// February 2024 gives 29 instead of 28.
int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Keeps a message of several lines on one line in the success log. It works on a copy, so the
// request body still carries the newlines.
std::string PipeLines(std::string s) {
  for (char& c : s) {
    if (c == '\n') c = '|';
  }
  return s;
}

std::string OrDefault(const std::string& v, const char* def) { return v.empty() ? std::string(def) : v; }

// A request text is rejected before sending when it could not form a valid request line.
bool UsableUrl(const std::string& url) {
  // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and refused
  // by the first test. An empty text is accepted.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Reads fixed positions up to the hour, then moves by p, since the hour may have one digit. For
// "2025-03-07 9:05:00" p goes 11, 12, 15, 18, which is the end, and the result is "07 Maret 2025 |
// 09:05:00".
Result<std::string> FormatDateToMonthName(const std::string& in) {
  auto fail = [&](const std::string& why) {
    return Error("parsing time \"" + in + "\" as \"2006-01-02 15:04:05\": " + why);
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  size_t p = 0;
  if (!Digits(in, 0, 4, year) || in.size() < 5 || in[4] != '-') return fail("cannot parse date");
  if (!Digits(in, 5, 2, month) || in.size() < 8 || in[7] != '-') return fail("cannot parse month");
  if (!Digits(in, 8, 2, day) || in.size() < 11 || in[10] != ' ') return fail("cannot parse day");
  p = 11;
  // Hour of one or two digits.
  if (Digits(in, p, 2, hour)) {
    p += 2;
  } else if (Digits(in, p, 1, hour)) {
    p += 1;
  } else {
    return fail("cannot parse hour");
  }
  if (p >= in.size() || in[p] != ':' || !Digits(in, p + 1, 2, minute)) return fail("cannot parse minute");
  p += 3;
  if (p >= in.size() || in[p] != ':' || !Digits(in, p + 1, 2, second)) return fail("cannot parse second");
  p += 3;
  if (p < in.size()) {
    // A fraction needs a dot and at least one digit and is then dropped: "14:03:09.250" shows
    // 14:03:09, while a lone dot or a zone suffix such as "Z" is refused.
    if (in[p] != '.' || p + 1 >= in.size()) return fail("extra text: \"" + in.substr(p) + "\"");
    for (size_t i = p + 1; i < in.size(); ++i) {
      if (in[i] < '0' || in[i] > '9') return fail("extra text: \"" + in.substr(p) + "\"");
    }
  }
  // The month has to be checked before the day, because DaysIn uses it as an index. For 2025-02-29
  // the limit is 28, so the day is refused.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02d %s %d | %02d:%02d:%02d", day, kMonths[month - 1], year, hour, minute,
                second);
  return std::string(buf);
}

std::string EncodeScreenBody(const std::string& compact_json) {
  std::string out;
  out.reserve(compact_json.size() + 16);
  for (char c : compact_json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Holds copies of all a request needs, so it can be sent after mu_ is released. The prefixes are
// plain pointers to string literals. BuildLocked fills the members by position, so a new or moved
// member affects each case there.
struct ApiUI::Screen {
  const char* body_prefix = "";
  const char* marshal_prefix = "";
  std::string success_text;
  std::string url;
  int64_t timeout_ms = 0;
  json body;
};

ApiUI::ApiUI(std::string base_url, std::vector<std::string> ads_source, std::string version)
    : baseUrl_(std::move(base_url)), adsSource_(std::move(ads_source)), version_(std::move(version)) {}

// Both ends of the window count as inside. The window starts as two equal default time points, so
// the current time falls outside it, and the default ad is used, until SetAdsWindow is called. The
// list has at least one entry, which is empty text when no default is set.
std::vector<std::string> ApiUI::CurrentAdsLocked(TimePoint now) const {
  if (now < startTimeAds_ || now > endTimeAds_) return {defaultAds_};
  if (!adsSource_.empty()) return adsSource_;
  return {defaultAds_};
}

// Runs the getter with mu_ held, so the getter must not call a method of this object that locks
// mu_: the mutex is not recursive and the call would deadlock.
std::string ApiUI::CurrentModeLocked() const { return modeGetter_ ? modeGetter_() : std::string("light"); }

void ApiUI::AddCommonKeysLocked(json& b, TimePoint now) const {
  b["ads_source"] = CurrentAdsLocked(now);
  b["ads_status"] = adsStatus_;
  b["ads_width"] = adsWidth_;
  b["ads_height"] = adsHeight_;
  b["mode"] = CurrentModeLocked();
}

// Must be called without mu_, since the request may take as long as the timeout. The body is
// logged on failure but not on success. NoteDisplayAnswer hears only of requests really made: a
// failed dump or an unusable URL returns before it.
Error ApiUI::SendScreen(const Screen& s) {
  auto& log = UiLog();
  std::string text;
  try {
    // Invalid UTF-8 becomes U+FFFD rather than losing the screen.
    text = EncodeScreenBody(s.body.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const std::exception& e) {
    log.Info(s.body_prefix, text);
    log.Error(s.marshal_prefix, std::string(e.what()));
    return Error(e.what());
  }
  if (!UsableUrl(s.url)) {
    Error err("parse \"" + s.url + "\": invalid character in URL");
    log.Info(s.body_prefix, text);
    log.Error("Failed to create request: ", err.text());
    return err;
  }
  HttpRequest req;
  req.method = "POST";
  req.url = s.url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = text;
  req.has_body = true;
  req.timeout_ms = s.timeout_ms;
  auto resp = HttpDo(req);
  NoteDisplayAnswer(resp.ok());
  if (!resp.ok()) {
    log.Info(s.body_prefix, text);
    log.Error("Failed to send request: ", resp.error().text());
    return resp.error();
  }
  log.Info(s.success_text);
  return {};
}

const char* ApiUI::RequestLog(UiState st) {
  switch (st) {
    case UiState::kStandby: return "Standby request";
    case UiState::kWait: return "Wait request";
    case UiState::kPayment: return "Payment request";
    case UiState::kGateIn: return "Gate In request";
    case UiState::kGateOut: return "Gate Out request";
    case UiState::kAlert: return "Alert request";
  }
  return "";
}

// r still holds texts of earlier screens, so each case picks just the keys its own screen takes.
ApiUI::Screen ApiUI::BuildLocked(UiState st, const UiRemembered& r, TimePoint now) const {
  Screen s;
  switch (st) {
    case UiState::kStandby:
      s = {"Standby request body: ", "Failed to marshal JSON: ", "Set Standby", baseUrl_ + "/standby", timeoutMs_,
           json::object()};
      break;
    case UiState::kWait:
      s = {"Wait request body: ", "Wait failed marshal JSON: ", "Wait success with message: " + PipeLines(r.lastMessage),
           baseUrl_ + "/wait", timeoutMs_, {{"message", r.lastMessage}, {"custom_code", r.lastCustomCode}}};
      break;
    case UiState::kPayment:
      s = {"Payment request body: ", "Payment failed marshal JSON: ", "UI payment success", baseUrl_ + "/payment",
           timeoutMs_,
           {{"message", r.lastMessage},
            {"license_plate", r.lastLP},
            {"time_in", r.lastTimeIn},
            {"time_out", r.lastTimeOut},
            {"duration", r.lastDuration},
            {"price", r.lastPrice},
            {"fine", r.lastFine},
            {"qris", r.lastQris},
            {"qris_message", r.lastQrisMessage},
            {"total_price", r.lastTotalPrice}}};
      break;
    case UiState::kGateIn:
      // Empty texts become placeholders on the gate screens, so a time that failed to parse is
      // sent as "..." here but as empty text on the payment screen.
      s = {"GateIn request body: ", "GateIn failed marshal JSON: ", "Gate In success", baseUrl_ + "/gate_in",
           timeoutMs_,
           {{"message", OrDefault(r.lastMessage, "...")},
            {"member_name", r.lastMemberName},
            {"license_plate", OrDefault(r.lastLP, "      ")},
            {"time_in", OrDefault(r.lastTimeIn, "...")},
            {"image_1", OrDefault(r.lastImg_1, "...")},
            {"image_2", OrDefault(r.lastImg_2, "...")},
            {"image_3", OrDefault(r.lastImg_3, "...")}}};
      break;
    case UiState::kGateOut:
      s = {"GateOut request body: ", "GateOut failed marshal JSON: ", "Gate Out success", baseUrl_ + "/gate_out",
           timeoutMs_,
           {{"message", OrDefault(r.lastMessage, "...")},
            {"member_name", r.lastMemberName},
            {"prepaid_balance", r.lastCardBalance},
            {"license_plate", OrDefault(r.lastLP, "      ")},
            {"time_in", OrDefault(r.lastTimeIn, "...")},
            {"time_out", OrDefault(r.lastTimeOut, "...")},
            {"price", r.lastPrice},
            {"total_price", r.lastTotalPrice},
            {"duration", r.lastDuration},
            {"image_1", OrDefault(r.lastImg_1, "...")},
            {"image_2", OrDefault(r.lastImg_2, "...")},
            {"image_3", OrDefault(r.lastImg_3, "...")}}};
      break;
    case UiState::kAlert:
      s = {"Alert request body: ", "Alert failed marshal JSON: ", "Alert success with message: " + PipeLines(r.lastMessage),
           baseUrl_ + "/alert", timeoutMs_,
           {{"message", r.lastMessage}, {"custom_code", r.lastCustomCode}, {"icon_url", r.lastIconUrl}}};
      break;
  }
  AddCommonKeysLocked(s.body, now);
  return s;
}

// Records the screen before sending it, so state and texts stay set even if the request fails, and
// a later redisplay sends them again. remember runs with mu_ held and must not call a method that
// locks it.
Error ApiUI::Show(UiState st, const std::function<void(UiRemembered&)>& remember) {
  UiLog().Info(RequestLog(st));
  Screen s;
  {
    // The lock ends with this block. Waiting for order_mu_ while holding mu_ could deadlock with
    // RefreshCurrentUI, which takes order_mu_ first and mu_ second.
    std::lock_guard<std::mutex> lk(mu_);
    state_ = st;
    remember(last_);
    s = BuildLocked(st, last_, Clock::now());
  }
  // After a redisplay that is under way, never before it.
  std::shared_lock<std::shared_mutex> order(order_mu_);
  return SendScreen(s);
}

Error ApiUI::Standby() {
  return Show(UiState::kStandby, [](UiRemembered&) {});
}

Error ApiUI::Wait(const std::string& message, const std::string& customCode) {
  return Show(UiState::kWait, [&](UiRemembered& r) {
    r.lastMessage = message;
    r.lastCustomCode = customCode;
  });
}

// A time that cannot be parsed does not stop the screen: the error is dropped and the text is left
// empty. The lambda may capture by reference because Show calls it before returning.
Error ApiUI::Payment(const std::string& message, const std::string& licensePlate, const std::string& timeIn,
                     const std::string& timeOut, const std::string& duration, const std::string& price,
                     const std::string& fine, const std::string& qris, const std::string& qrisMessage,
                     const std::string& totalPrice) {
  auto in = FormatDateToMonthName(timeIn);
  auto out = FormatDateToMonthName(timeOut);
  const std::string inText = in.ok() ? *in : "";
  const std::string outText = out.ok() ? *out : "";
  return Show(UiState::kPayment, [&](UiRemembered& r) {
    r.lastMessage = message;
    r.lastLP = licensePlate;
    r.lastTimeIn = inText;
    r.lastTimeOut = outText;
    r.lastDuration = duration;
    r.lastPrice = price;
    r.lastFine = fine;
    r.lastQris = qris;
    r.lastQrisMessage = qrisMessage;
    r.lastTotalPrice = totalPrice;
  });
}

Error ApiUI::GateIn(const std::string& message, const std::string& memberName, const std::string& licensePlate,
                    const std::string& timeIn, const std::string& image1, const std::string& image2,
                    const std::string& image3) {
  auto in = FormatDateToMonthName(timeIn);
  const std::string inText = in.ok() ? *in : "";
  return Show(UiState::kGateIn, [&](UiRemembered& r) {
    r.lastMessage = message;
    r.lastMemberName = memberName;
    r.lastLP = licensePlate;
    r.lastTimeIn = inText;
    r.lastImg_1 = image1;
    r.lastImg_2 = image2;
    r.lastImg_3 = image3;
  });
}

// Overwrites the fields it shares with Payment and GateIn; an empty argument clears the old text
// rather than keeping it.
Error ApiUI::GateOut(const std::string& message, const std::string& memberName, const std::string& cardBalance,
                     const std::string& licensePlate, const std::string& timeIn, const std::string& timeOut,
                     const std::string& price, const std::string& totalPrice, const std::string& duration,
                     const std::string& image1, const std::string& image2, const std::string& image3) {
  auto in = FormatDateToMonthName(timeIn);
  auto out = FormatDateToMonthName(timeOut);
  const std::string inText = in.ok() ? *in : "";
  const std::string outText = out.ok() ? *out : "";
  return Show(UiState::kGateOut, [&](UiRemembered& r) {
    r.lastMessage = message;
    r.lastMemberName = memberName;
    r.lastCardBalance = cardBalance;
    r.lastLP = licensePlate;
    r.lastTimeIn = inText;
    r.lastTimeOut = outText;
    r.lastPrice = price;
    r.lastTotalPrice = totalPrice;
    r.lastDuration = duration;
    r.lastImg_1 = image1;
    r.lastImg_2 = image2;
    r.lastImg_3 = image3;
  });
}

Error ApiUI::Alert(const std::string& message, const std::string& customCode, const std::string& iconUrl) {
  return Show(UiState::kAlert, [&](UiRemembered& r) {
    r.lastMessage = message;
    r.lastCustomCode = customCode;
    r.lastIconUrl = iconUrl;
  });
}

// A refusal returns before Payment, so the state and the remembered texts, the QRIS ones included,
// stay as they were. When accepted, it is a full payment screen: the other texts have to be passed
// again or they are replaced by empty ones.
Error ApiUI::ShowQRIS(const std::string& message, const std::string& licensePlate, const std::string& timeIn,
                      const std::string& timeOut, const std::string& duration, const std::string& price,
                      const std::string& fine, const std::string& qris, const std::string& qrisMessage,
                      const std::string& totalPrice) {
  if (state() != UiState::kPayment) {
    static const char* kWhy = "can not show QRIS now, QRIS will be shown the next payment ui";
    UiLog().Error("Show QRIS failed, ", kWhy);
    return Error(kWhy);
  }
  return Payment(message, licensePlate, timeIn, timeOut, duration, price, fine, qris, qrisMessage, totalPrice);
}

// Leaves state_ and last_ alone, so a redisplay repeats the last screen and not this row. It does
// not take order_mu_, so it may run at the same time as a screen.
Error ApiUI::Indicator(bool loop1, bool loop2, bool limitTop, bool limitBottom, bool network,
                       bool paymentReader, bool qrReader, bool printer, bool button1, bool button2) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  HttpRequest req;
  req.method = "POST";
  {
    std::lock_guard<std::mutex> lk(mu_);
    req.url = baseUrl_ + "/indicator";
    req.timeout_ms = timeoutMs_;
    req.body = FormEncode({{"loop_1", b(loop1)},
                           {"loop_2", b(loop2)},
                           {"limit_top", b(limitTop)},
                           {"limit_bottom", b(limitBottom)},
                           {"network", b(network)},
                           {"payment_reader", b(paymentReader)},
                           {"qr_reader", b(qrReader)},
                           {"printer", b(printer)},
                           {"button_1", b(button1)},
                           {"button_2", b(button2)},
                           {"version", version_}});
  }
  if (!UsableUrl(req.url)) return Error("parse \"" + req.url + "\": invalid character in URL");
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.has_body = true;
  auto resp = HttpDo(req);
  NoteDisplayAnswer(resp.ok());
  if (!resp.ok()) return resp.error();
  return {};
}

// Keeps the state and remembered texts, and unlike the screens and Indicator does not pass its
// result to NoteDisplayAnswer. Both kinds of failure go through err to share one log line.
Error ApiUI::RestartUIService() {
  auto& log = UiLog();
  log.Info("Restart UI service");
  HttpRequest req;
  req.method = "POST";
  {
    std::lock_guard<std::mutex> lk(mu_);
    req.url = baseUrl_ + "/restart-service";
    req.timeout_ms = timeoutMs_;
  }
  req.headers = {{"Content-Type", "application/json"}};
  req.has_body = true;
  Error err;
  if (!UsableUrl(req.url)) {
    err = Error("parse \"" + req.url + "\": invalid character in URL");
  } else {
    auto resp = HttpDo(req);
    if (!resp.ok()) err = resp.error();
  }
  if (err) {
    log.Error("Restart UI service failed: ", err.text());
    return err;
  }
  log.Info("Restart UI service success");
  return {};
}

// Waits until screens being sent are done, then holds back others until its own request has
// finished. SendScreen logs a failure itself, so the result is dropped.
void ApiUI::RefreshCurrentUI() {
  // The last screen again, built from what is current when it is built, and sent before
  // any screen prepared after it: a redisplay never lands over a newer screen.
  std::unique_lock<std::shared_mutex> order(order_mu_);
  UiState st;
  Screen s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    st = state_;
    s = BuildLocked(st, last_, Clock::now());
  }
  UiLog().Info(RequestLog(st));
  (void)SendScreen(s);
}

std::vector<std::string> ApiUI::GetCurrentAdsAt(TimePoint now) const {
  std::lock_guard<std::mutex> lk(mu_);
  return CurrentAdsLocked(now);
}

std::string ApiUI::getCurrentMode() const {
  std::lock_guard<std::mutex> lk(mu_);
  return CurrentModeLocked();
}

// The callback keeps a plain pointer to this object, so it must not be called after the object is
// destroyed.
AlertFunc ApiUI::AlertCallback() {
  return [this](const std::string& m, const std::string& c, const std::string& i) { return Alert(m, c, i); };
}

void ApiUI::SetBaseUrl(const std::string& url) {
  std::lock_guard<std::mutex> lk(mu_);
  baseUrl_ = url;
}
void ApiUI::SetDefaultAds(const std::string& url) {
  std::lock_guard<std::mutex> lk(mu_);
  defaultAds_ = url;
}
void ApiUI::SetModeGetter(std::function<std::string()> getter) {
  std::lock_guard<std::mutex> lk(mu_);
  modeGetter_ = std::move(getter);
}
void ApiUI::SetAdsSource(std::vector<std::string> sources) {
  std::lock_guard<std::mutex> lk(mu_);
  adsSource_ = std::move(sources);
}
// Sets both ends under one lock, so a build never sees a new start with an old end. A start later
// than the end matches no time and leaves the default ad.
void ApiUI::SetAdsWindow(TimePoint start, TimePoint end) {
  std::lock_guard<std::mutex> lk(mu_);
  startTimeAds_ = start;
  endTimeAds_ = end;
}
void ApiUI::SetAdsStatus(bool show) {
  std::lock_guard<std::mutex> lk(mu_);
  adsStatus_ = show;
}
void ApiUI::SetAdsSize(int64_t width, int64_t height) {
  std::lock_guard<std::mutex> lk(mu_);
  adsWidth_ = width;
  adsHeight_ = height;
}
void ApiUI::SetRequestTimeoutMs(int64_t ms) {
  std::lock_guard<std::mutex> lk(mu_);
  timeoutMs_ = ms;
}
std::string ApiUI::baseUrl() const {
  std::lock_guard<std::mutex> lk(mu_);
  return baseUrl_;
}
// The screen last asked for, which may still be on its way or have failed to send.
UiState ApiUI::state() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}
UiRemembered ApiUI::remembered() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_;
}

}  // namespace zivarar::api
