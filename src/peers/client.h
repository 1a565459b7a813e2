// The cloud backend client: login, token renewal, and the form request convention
// every cloud operation follows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>

#include "net/http.h"
#include "base/parameters.h"
#include "base/error.h"
#include "base/periodic.h"
#include "base/timefmt.h"

namespace zivarar::api {

struct ApiClientConfig {
  std::string BaseUrl;
  int64_t Timeout = 0;  // seconds, 0: no limit
  std::string Username;
  std::string Password;
  int64_t RenewRate = 0;  // seconds, <= 0: no renewal
};

// The generic decoded body of most cloud replies. Keys match without regard to case.
struct ApiClientResponse {
  int64_t Code = 0;
  int64_t Status = 0;
  std::string Message;
  std::string Token;
  nlohmann::json Data;  // object or null

  std::string ToString() const;
  std::string ToDetailedString() const;
};

// Decodes a reply body; wrong JSON types for code, status, message, token or data make
// it undecodable (the error text says why).
Result<ApiClientResponse> DecodeResponse(const std::string& body);

// Decodes the bridge's reply to a log upload: a JSON object whose status is a truth value
// and message a text (neither needs to be there); anything else is an error.
Error DecodeBridgeReply(const std::string& body);

// What one form request brought back (transport and decoding succeeded).
struct FormReply {
  long HttpStatus = 0;
  ApiClientResponse Body;
  nlohmann::json Json;  // the whole decoded body, for replies of their own shape
};

// Which step of a form request failed: sending/receiving, or decoding the reply.
enum class CallFailure { kNone, kTransport, kDecode };

// Result of CheckLPR; every member empty/false when not filled.
struct CheckLPRResult {
  std::string trxId;
  std::string plateNumber;
  std::string lprData;
  bool lprDetected = false;
  bool isMember = false;
  bool isMembership = false;
  std::string nameMember;
  std::string lpImage;
  std::string vehicleImage;
  std::string faceImage;
  Error err;
};

// Result of GateIn.
struct GateInResult {
  std::string ticketId;
  std::string plateNumber;
  std::string lpImage;
  std::string vhImage;
  std::string fcImage;
  bool cardBalStatus = false;
  std::string nameMember;
  std::string inDate;
  Error err;
};

// Result of CheckParkingRates. The entry and exit times are read as UTC; an absent or
// unparsable time is the zero time (no value here; RateTimeText writes it).
struct ParkingRateResult {
  std::string lp;
  std::optional<TimePoint> ti;
  std::optional<TimePoint> to;
  int64_t pr = 0;
  int64_t fine = 0;
  int64_t eWalletBalance = 0;
  std::string qris;
  std::string trxId;
  std::string lpImage;
  std::string vehicleImage;
  std::string faceImage;
  std::string eWalletType;
  std::string nameMember;
  Error err;
};

// Result of GateOut.
struct GateOutResult {
  std::string transactionId;
  Error err;
};

// Result of GenerateQRIS.
struct GenerateQRISResult {
  std::string qris;
  Error err;
};

// Result of CheckXenditStatus: the reply's code (0 when there was no reply).
struct XenditStatusResult {
  int64_t code = 0;
  Error err;
};

// A time of the parking-rate reply as text YYYY-MM-DD HH:MM:SS with up to three
// fraction digits (trailing zeros removed), in UTC; the zero time is
// "0001-01-01 00:00:00".
std::string RateTimeText(const std::optional<TimePoint>& t);
// Whole rupiah of a decimal text (a fraction is cut off toward zero) or of a JSON
// number; anything else, and values beyond the integer range, are 0.
int64_t RupiahOf(const nlohmann::json& v);

// Title and message of an automatic help request type, filled with the gate's name and
// location; both empty for the help button's own types.
struct HelpText {
  std::string title;
  std::string message;
};
HelpText HelpTextFor(const std::string& type, const std::string& gate_name,
                     const std::string& location_name);

class ApiClient {
 public:
  explicit ApiClient(ApiClientConfig config);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Builds the client and logs in once.
  static std::unique_ptr<ApiClient> NewApiClient(ApiClientConfig config);

  Error Login();
  // Logs in again every RenewRate seconds (none when it is 0 or less), as a job of work
  // (which must end before this client).
  void ScheduleRenewal(PeriodicWork& work);

  // Every request of the client goes out through this (HttpDo unless replaced). Replace
  // it before the client is used: the fuzzers answer requests in-process with it.
  using Transport = std::function<Result<HttpResponse>(const HttpRequest&)>;
  void SetTransport(Transport t) { transport_ = std::move(t); }

  void SetTrackingCode(const std::string& code);
  std::string GetTrackingCode() const;
  void SetBrideBaseUrl(const std::string& url);
  std::string GetBridgeBaseUrl() const;
  void SetBaseUrl(const std::string& url);
  std::string GetBaseUrl() const;
  std::string GetToken() const;
  int64_t TimeoutSeconds() const { return config_.Timeout; }

  // The form request convention: source=ZIVARAR plus fields, form-encoded with sorted
  // keys, sent with the Accept, Content-Type and bearer Authorization headers to the
  // base URL + path; the reply is decoded as JSON. Errors: the transport error's own
  // text, or the decoder's text.
  // When failure is given, it tells which step failed.
  Result<FormReply> CallForm(const std::string& method, const std::string& path, Fields fields,
                             CallFailure* failure = nullptr);
  // Same request shape to any absolute URL (the bridge).
  Result<FormReply> CallFormUrl(const std::string& method, const std::string& url, Fields fields,
                                CallFailure* failure = nullptr);
  // Sends an already-built request with the client's headers and time limit; no decoding.
  Result<HttpResponse> Send(const std::string& method, const std::string& url,
                            const std::string& content_type, const std::string& body);
  // Whether the backend answered the last request sent through Send (any HTTP status);
  // false before the first one and after a transport failure or time-out.
  bool CloudReachable() const { return answered_.load(std::memory_order_relaxed); }

  // Notifications: help requests, member notification, gate response, tracking steps,
  // bridge log upload.
  Error AskHelp(const std::string& gate_id, const std::string& type, const std::string& title,
                const std::string& message, const std::string& lpr_data, const std::string& ticket_id,
                const std::string& transaction_id, const std::string& date);
  Error MemberLock(const std::string& transaction_id, const std::string& date);
  Error GateResponse(const std::string& gate_type, const std::string& transaction_id);
  Error LifeCycleTracking(const std::string& tracking_id, const std::string& gate_id,
                          const std::string& tracking_code, int order, const std::string& description);
  Error SendLog(const std::string& gate_id, const nlohmann::json& values);

  // Entry side: the LPR check (gate type "in" or "out" picks the path), the entry
  // transaction, and its removal when the ticket could not be printed.
  CheckLPRResult CheckLPR(const std::string& gate_id, const std::string& gate_type,
                          const std::string& vehicle_type, const std::string& plate_number,
                          const std::string& date);
  GateInResult GateIn(const std::string& gate_id, const std::string& credentials_type,
                      const std::string& credentials_data, const std::string& vehicle_type,
                      const std::string& lpr_data, const std::string& transaction_id,
                      const std::string& plate_number);
  Error CancelGateIn(const std::string& transaction_id, const std::string& gate_id);

  // Exit side: the parking rate ("911" when the backend cannot be reached, "912" when
  // its reply cannot be read), the exit transaction, QRIS generation and its payment
  // status.
  ParkingRateResult CheckParkingRates(const std::string& gate_id, const std::string& ticket_id,
                                      int64_t card_balance, const std::string& plate_number,
                                      const std::string& lpr_data);
  GateOutResult GateOut(const std::string& gate_id, const std::string& transaction_id,
                        const std::string& settlement, const std::string& payment_card_type,
                        const std::string& payment_card_number, const std::string& plate_number,
                        const std::string& qr_text);
  GenerateQRISResult GenerateQRIS(const std::string& transaction_id, const std::string& gate_id,
                                  const std::string& date);
  XenditStatusResult CheckXenditStatus(const std::string& transaction_id);

  // Fills gate and pinout from the gate list of the location (see parameters.h). A
  // missing or invalid required parameter is logged, each by its key, and refused.
  Error GetParameters(int64_t location_id, const std::string& gate_id, Gate& gate, Pinout& pinout);

 private:
  ApiClientConfig config_;
  Transport transport_ = HttpDo;
  mutable std::shared_mutex token_mu_;
  std::string token_;
  mutable std::mutex mu_;  // BaseUrl, trackingCode, bridgeBaseUrl
  std::string tracking_code_;
  std::string bridge_base_url_;
  std::atomic<bool> answered_{false};
};

// The line start-up logs after GetParameters failed with error: what is missing, which
// config.yaml keys it came from, and that the lane does not start.
std::string ParametersNotObtained(const Error& error, int64_t location_id, const std::string& gate_id);

}  // namespace zivarar::api
