// Reply bodies of the cloud's entry and exit operations, for scripting the fake cloud:
// each outcome record has the values a normal answer carries and turns into the `data`
// object; tests change or drop keys to script the odd answers.
#pragma once

#include <nlohmann/json.hpp>
#include <atomic>
#include <optional>
#include <thread>
#include <string>

#include "fake_http.h"

namespace zivarar::sim {

// Paths of the operations.
inline constexpr const char* kCheckLprInPath = "/api/v2/gate/in/check-lpr";
inline constexpr const char* kCheckLprOutPath = "/api/v2/gate/out/check-lpr";
inline constexpr const char* kGateInPath = "/api/v2/gate/in";
inline constexpr const char* kCancelGateInPath = "/api/v2/gate/delete-transaction";
inline constexpr const char* kParkingRatePath = "/api/v2/check-parking-rates";
inline constexpr const char* kGateOutPath = "/api/v2/gate/out";
inline constexpr const char* kGenerateQrisPath = "/api/v2/gate/generate-qris";
inline constexpr const char* kXenditStatusPath = "/api/v2/gate/check-xendit-status";
inline constexpr const char* kAskHelpPath = "/api/v2/gate/ask-help";
inline constexpr const char* kGateInResponsePath = "/api/v2/gate/in/response";
inline constexpr const char* kGateOutResponsePath = "/api/v2/gate/out/response";
inline constexpr const char* kTrackingPath = "/api/v2/gate/log/tracking";
inline constexpr const char* kMemberNotificationPath = "/api/v2/trigger-member-notification";

// {"code": code, "message": message, "data": data} (data left out when null).
nlohmann::json CloudBody(int code, const nlohmann::json& data = nullptr, const std::string& message = "success");
// A JSON reply with that body.
Reply CloudReply(int code, const nlohmann::json& data = nullptr, int http_status = 200,
                 const std::string& message = "success");
// An answer whose body breaks off (the fake's drop): the client cannot read it.
Reply TruncatedReply();
// An answer after a pause (beyond the client's time limit: a transport failure).
Reply Slow(Reply r, int delay_ms);
// A body that is not JSON.
// (A connection that closes without any answer: HangUpServer.)
Reply GarbageReply(int http_status = 200);

struct ImageUrls {
  std::string license_plate = "http://127.0.0.1/img/plate.jpg";
  std::string vehicle = "http://127.0.0.1/img/vehicle.jpg";
  std::string face = "http://127.0.0.1/img/face.jpg";
  nlohmann::json Json() const;
};

struct LprOutcome {
  std::string transaction_id = "TRX-0001";
  std::string plate_number = "B1234XYZ";
  std::string lpr_data = "LPR-REF-0001";
  double lpr_detected = 1;
  double is_member = 0;
  double is_membership = 0;
  std::optional<std::string> member_name;
  std::optional<ImageUrls> image = ImageUrls{};
  nlohmann::json Data() const;
};

struct GateInOutcome {
  std::string ticket_id = "TKT-0001";
  std::string plate_number = "B1234XYZ";
  std::optional<ImageUrls> image = ImageUrls{};
  std::optional<double> card_balance_status = 1;
  std::optional<std::string> member_name;
  std::string in_date = "2026-12-15 08:00:00";
  nlohmann::json Data() const;
};

struct RateOutcome {
  std::string plate_number = "B1234XYZ";
  std::string in_date = "2026-12-15 08:00:00";
  std::string out_date = "2026-12-15 10:30:15.5";
  std::string parking_rate = "5000";
  std::string amount_fine = "0";
  std::string ewallet_balance = "0";
  std::string qris_value = "00020101021226QRIS-SIM";
  std::string transaction_id = "TRX-0001";
  std::optional<ImageUrls> image = ImageUrls{};
  std::string ewallet_name;
  std::string member_name;
  nlohmann::json Data() const;
};

// {"transaction_id": id}
nlohmann::json GateOutData(const std::string& transaction_id = "TRX-0001");
// {"qris_value": qris}
nlohmann::json QrisData(const std::string& qris = "00020101021226QRIS-SIM");

// A TCP server on 127.0.0.1 that accepts every connection and closes it without a
// byte: requests to it fail in transport ("Empty reply from server").
class HangUpServer {
 public:
  HangUpServer();
  ~HangUpServer();
  HangUpServer(const HangUpServer&) = delete;
  HangUpServer& operator=(const HangUpServer&) = delete;
  std::string url() const;
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace zivarar::sim
