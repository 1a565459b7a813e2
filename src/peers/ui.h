// Client of the kiosk's display web application: which screen to show and with which
// texts, one HTTP POST per screen. It remembers the last screen and its texts so the
// same screen can be sent again when the light/dark mode or the ad settings change.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace zivarar::api {

// Kind of the last screen sent.
enum class UiState : int { kStandby = 0, kWait = 1, kPayment = 2, kGateIn = 3, kGateOut = 4, kAlert = 5 };

// The alert screen as a plain callback (message, customCode, iconUrl) → error, handed to
// device modules.
using AlertFunc = std::function<Error(const std::string&, const std::string&, const std::string&)>;

// The remembered texts of the last screens (times hold the formatted display text).
struct UiRemembered {
  std::string lastMessage, lastCustomCode, lastLP, lastTimeIn, lastTimeOut, lastDuration, lastPrice,
      lastFine, lastQris, lastQrisMessage, lastTotalPrice, lastMemberName, lastImg_1, lastImg_2,
      lastImg_3, lastIconUrl, lastCardBalance;
};

// "05 Januari 2025 | 14:03:09" from "2025-01-05 14:03:09[.fff...]"; no time zone
// conversion. Empty text and the parse error when the input is not of that form.
Result<std::string> FormatDateToMonthName(const std::string& date);

// Writes <, > and & of a compact JSON text as \u003c, \u003e and \u0026 (they occur only
// inside strings), as the display application expects its bodies.
std::string EncodeScreenBody(const std::string& compact_json);

class ApiUI {
 public:
  ApiUI(std::string base_url, std::vector<std::string> ads_source, std::string version);
  ApiUI(const ApiUI&) = delete;
  ApiUI& operator=(const ApiUI&) = delete;

  // The six screens. Each blocks until the display application answered (any status
  // counts as success) or the request failed.
  Error Standby();
  Error Wait(const std::string& message, const std::string& customCode);
  Error Payment(const std::string& message, const std::string& licensePlate, const std::string& timeIn,
                const std::string& timeOut, const std::string& duration, const std::string& price,
                const std::string& fine, const std::string& qris, const std::string& qrisMessage,
                const std::string& totalPrice);
  Error GateIn(const std::string& message, const std::string& memberName, const std::string& licensePlate,
               const std::string& timeIn, const std::string& image1, const std::string& image2,
               const std::string& image3);
  Error GateOut(const std::string& message, const std::string& memberName, const std::string& cardBalance,
                const std::string& licensePlate, const std::string& timeIn, const std::string& timeOut,
                const std::string& price, const std::string& totalPrice, const std::string& duration,
                const std::string& image1, const std::string& image2, const std::string& image3);
  Error Alert(const std::string& message, const std::string& customCode, const std::string& iconUrl);

  // The payment screen again with a late QRIS code, only while the payment screen is up.
  Error ShowQRIS(const std::string& message, const std::string& licensePlate, const std::string& timeIn,
                 const std::string& timeOut, const std::string& duration, const std::string& price,
                 const std::string& fine, const std::string& qris, const std::string& qrisMessage,
                 const std::string& totalPrice);

  // Device indicator row (form post with the version); logs nothing.
  Error Indicator(bool loop1, bool loop2, bool limitTop, bool limitBottom, bool network,
                  bool paymentReader, bool qrReader, bool printer, bool button1, bool button2);
  // Asks the display application to restart itself.
  Error RestartUIService();
  // Sends the last screen again from the remembered texts, with fresh ads and mode.
  void RefreshCurrentUI();

  std::vector<std::string> GetCurrentAdsAt(TimePoint now) const;
  std::string getCurrentMode() const;

  // Bound to this instance, for device modules.
  AlertFunc AlertCallback();

  void SetBaseUrl(const std::string& url);
  void SetDefaultAds(const std::string& url);
  void SetModeGetter(std::function<std::string()> getter);
  void SetAdsSource(std::vector<std::string> sources);
  void SetAdsWindow(TimePoint start, TimePoint end);
  void SetAdsStatus(bool show);
  void SetAdsSize(int64_t width, int64_t height);
  // Upper bound of one request (the display application may accept and never answer).
  void SetRequestTimeoutMs(int64_t ms);

  std::string baseUrl() const;
  UiState state() const;
  UiRemembered remembered() const;

 private:
  struct Screen;  // one prepared request
  Error SendScreen(const Screen& s);
  static const char* RequestLog(UiState st);
  // The request of a screen of kind st from the remembered texts r; caller holds mu_.
  Screen BuildLocked(UiState st, const UiRemembered& r, TimePoint now) const;
  // Makes st the current screen with the texts remember stores, and sends it.
  Error Show(UiState st, const std::function<void(UiRemembered&)>& remember);
  // Adds the five common keys; caller holds mu_.
  void AddCommonKeysLocked(nlohmann::json& body, TimePoint now) const;
  std::vector<std::string> CurrentAdsLocked(TimePoint now) const;
  std::string CurrentModeLocked() const;

  // A redisplay holds it alone while it sends; other screens hold it shared, so one
  // prepared after a redisplay goes out after it.
  std::shared_mutex order_mu_;
  mutable std::mutex mu_;  // every field below
  std::string baseUrl_;
  UiState state_ = UiState::kStandby;
  std::function<std::string()> modeGetter_;
  std::vector<std::string> adsSource_;
  std::string defaultAds_;
  TimePoint startTimeAds_{};
  TimePoint endTimeAds_{};
  bool adsStatus_ = false;
  int64_t adsWidth_ = 0;
  int64_t adsHeight_ = 0;
  UiRemembered last_;
  std::string version_;
  int64_t timeoutMs_ = 5000;
};

}  // namespace zivarar::api
