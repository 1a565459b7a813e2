// The local command server: operators' tools, the site bridge, the NFC reader service
// and the computer-vision service drive the lane through it. One route table (letter
// case and a trailing slash ignored); each route parses its JSON body, calls the slot
// start-up filled and answers JSON. The server holds no gate state of its own.
//
// HTTP is served by libmicrohttpd, event-driven: a small fixed pool of threads polls
// every connection (epoll), so a held connection costs a few KiB and no thread. A whole
// request to ping or /metrics is answered on the poller at once; any other command runs
// as a task of its own while its connection waits (suspended), so a slow command (the
// journal query, an update, a CV loop event waiting for the loop handling) holds up
// nothing else. It hands over a request body whatever the method (GET
// /api/v1/gate/logger carries one). What a client may hold is bounded: the number of
// connections in all and per client address, the commands running at once, an idle
// time-out, a deadline for each whole request, the header memory and the body size.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/address_range.h"
#include "base/error.h"

struct MHD_Daemon;

namespace zivarar::api {

// The `data` object of update-property: every member an optional text (absent or JSON
// null: not sent; the empty text is sent).
struct GatePropertyUpdate {
  std::optional<std::string> gate_id, bridge_url, max_opened_gate_duration, max_life_cycle_duration,
      gate_lock_state, ui_base_url, webserver_base_url, check_lpr_delay, zivarar_delay_check_xendit, ho_gate,
      ip, version_update_url, version_service2_update_url, version_fe_update_url, dark_mode, show_ads,
      ads_width, ads_height, ads_start_date, ads_stop_date, ota_fe_schedule, ota_fe_download, pinout_loop1,
      pinout_loop2, pinout_limit_up, pinout_limit_down, pinout_relay1, pinout_relay2, pinout_relay3,
      pinout_relay4, pinout_relay5, pinout_emergency, pinout_ticket, qr_endpoint, qr_vid, qr_pid,
      printer_vid, printer_pid, loop2_debouncing_time, relay_open_duration, relay_close_duration;

  // The JSON keys with their members, in declaration order.
  struct Member {
    const char* key;
    std::optional<std::string> GatePropertyUpdate::*field;
  };
  static const std::vector<Member>& Members();
};

// What the get-state slot returns.
struct GateStateInfo {
  std::string position;
  std::string state;
  Error err;
};

// What the rollback-check slot returns (its error is not looked at).
struct RollbackCheck {
  bool rollbackable = false;
  Error err;
};

// What the version slot returns.
struct ZivararVersionInfo {
  std::string gate, location, zivarar_version, ota_zivarar_version, fe_version, ota_fe_version;
  Error err;
};

// Bounds of the server (a client that connects and never sends, or sends a request a
// line at a time; a huge body; a flood of connections, also from one address).
struct ServerLimits {
  size_t maxBody = 64 * 1024;  // bytes of one request body
  // Connections served at once, and from one client address; more are refused. It
  // takes 32 hosts to fill the server; the process raises its descriptor limit to hold
  // them all.
  unsigned maxConnections = 1024;
  unsigned maxConnectionsPerAddress = 32;
  // Commands (all but ping and /metrics) running at once; one more is answered 503.
  int maxCommandsInFlight = 32;
  // libmicrohttpd's poll threads, each with its own epoll set: one serves the lane's
  // few clients (a command runs on a task of its own, never on it).
  unsigned pollThreads = 1;
  std::chrono::seconds idleTimeout{10};  // a connection silent this long is closed
  // A connection must deliver a whole request (headers and body) within this time of
  // its start, or of the end of its previous request; otherwise it is closed. Unlike
  // the idle time-out, bytes trickling in do not extend it.
  std::chrono::milliseconds requestDeadline{10000};
  // Request line and headers of one connection (its buffers; a body passes through
  // them in pieces). libmicrohttpd holds this much for every open connection, so it is
  // what a held connection costs.
  size_t connectionMemory = 16 * 1024;
  // A warning of the HTTP layer (connections refused at a limit, closed at the request
  // deadline, other errors) is written at most this often, with a count of what
  // happened since the last such line.
  std::chrono::milliseconds warnInterval{60000};
};

// One request as the route table sees it.
struct CommandRequest {
  std::string method;
  std::string path;           // without the query
  std::string contentType;    // Content-Type header, as sent
  std::string authorization;  // Authorization header, as sent
  std::string body;
  std::string peer;  // the sender's address ("" when not over the network)
};

// One reply: JSON unless contentType names another type (the metrics text).
struct CommandReply {
  int status = 200;
  std::string body;
  std::string allow;  // Allow header of a 405
  std::string contentType;  // empty: application/json
  // A warning that outside input caused (a refused token): the HTTP layer writes it
  // with the sender's address, at most once a minute per kind and address, with a count.
  std::string warning;
};

class ApiServer {
 public:
  using SetGateStateFn = std::function<Error(
      const std::string& gateId, const std::string& state, const std::string& reason, const std::string& plate,
      const std::string& inDate, const std::string& outDate, const std::string& memberName,
      const std::string& plateImage, const std::string& vehicleImage, const std::string& faceImage)>;
  using SetLprFn = std::function<Error(const std::string& transactionId, const std::string& plateNumber,
                                       const std::string& lprData, bool lprDetected, bool isMember,
                                       bool isMembership)>;
  using SetNfcFn = std::function<Error(int64_t status, const std::string& raw, const std::string& cardType,
                                       const std::string& cardNumber)>;
  using SetParkingRateFn = std::function<Error(
      int64_t parkingRate, int64_t fine, const std::string& qrisValue, const std::string& inDate,
      const std::string& outDate, const std::string& plateNumber, const std::string& lprData,
      const std::string& plateImage, const std::string& vehicleImage, const std::string& faceImage,
      const std::string& transactionId, bool generateQris)>;
  using ResetTransactionFn = std::function<Error(const std::string& gateId)>;
  using UpdateNfcStatusFn = std::function<Error(int64_t status)>;
  using GetLogFn = std::function<Result<std::string>(const std::string& dateSince, const std::string& hourSince,
                                                     const std::string& dateUntil, const std::string& hourUntil,
                                                     const std::string& tag)>;
  using SetLockFn = std::function<Error(const std::string& state)>;
  using RestartFn = std::function<Error()>;
  using GetStateFn = std::function<GateStateInfo()>;
  using FirmwareUpdateFn = std::function<Result<std::string>(const std::string& url)>;
  using IsRollbackableFn = std::function<RollbackCheck()>;
  using RollbackFn = std::function<Error()>;
  using CvLoopEventFn = std::function<Error(const std::string& loopStatus, const std::string& loopType)>;
  using CvLoopStateFn = std::function<Error(bool loop1, bool loop2)>;
  using UpdatePropertyFn = std::function<Result<int64_t>(int64_t locationId, const GatePropertyUpdate& update)>;
  using VehicleLockCheckFn = std::function<Error(bool isLocked)>;
  using IntercomEventFn = std::function<Result<std::string>(const std::string& offer)>;
  using GetZivararVersionFn = std::function<ZivararVersionInfo()>;
  using MetricsFn = std::function<std::string()>;  // the Prometheus text exposition

  // Creates the server with its routes; nothing listens yet.
  static std::unique_ptr<ApiServer> NewApiServer(ServerLimits limits = {});
  explicit ApiServer(ServerLimits limits = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Slots; filled by start-up before the server listens.
  void OnSetGateState(SetGateStateFn f) { onSetGateStateHandler = std::move(f); }
  void OnSetLprState(SetLprFn f) { onSetLprStateHandler = std::move(f); }
  void OnSetNFCState(SetNfcFn f) { onSetNFCHandler = std::move(f); }
  void OnSetParkingRateState(SetParkingRateFn f) { onSetParkingRateHandler = std::move(f); }
  void OnResetTransactionHandlerState(ResetTransactionFn f) { onResetTransactionHandler = std::move(f); }
  void OnUpdateNFCStatusState(UpdateNfcStatusFn f) { onUpdateNFCStatusHandler = std::move(f); }
  void OnGetLogHandlerState(GetLogFn f) { onGetLogHandler = std::move(f); }
  void OnSetLockGateState(SetLockFn f) { onSetLockGate = std::move(f); }
  void OnSetRestartServiceState(RestartFn f) { onRestartService = std::move(f); }
  void OnGetGateStateState(GetStateFn f) { onGetStateHandler = std::move(f); }
  void OnFirmwareUpdateState(FirmwareUpdateFn f) { onFirmwareUpdateHandler = std::move(f); }
  void OnIsRollbackableState(IsRollbackableFn f) { onIsRollbackableHandler = std::move(f); }
  void OnRollbackState(RollbackFn f) { onRollbackHandler = std::move(f); }
  void OnCVLoopEvent(CvLoopEventFn f) { onCVLoopEventHandler = std::move(f); }
  void OnCVLoopState(CvLoopStateFn f) { onCVLoopStateHandler = std::move(f); }
  void OnUpdateProperty(UpdatePropertyFn f) { onUpdatePropertyHandler = std::move(f); }
  void OnVehicleLockCheck(VehicleLockCheckFn f) { onVehicleLockCheckHandler = std::move(f); }
  void OnIntercomEvent(IntercomEventFn f) { onIntercomEventHandler = std::move(f); }
  void OnGetZivararVersion(GetZivararVersionFn f) { onGetZivararVersionHandler = std::move(f); }
  void OnMetrics(MetricsFn f) { onMetricsHandler = std::move(f); }

  // The shared token every route but ping requires ("Authorization: Bearer <token>");
  // empty: no token is asked for.
  void SetCommandToken(std::string token) { commandToken_ = std::move(token); }
  // The sources that may connect (command_allow); a connection from elsewhere is closed
  // before a byte of it is read. Empty: any. Set before Start.
  void SetAllowedSources(AddressAllowList list) { allowed_ = std::move(list); }
  const AddressAllowList& allowedSources() const { return allowed_; }

  // Answers one request through the route table (no network).
  CommandReply Handle(const CommandRequest& req) const;
  // True for the requests answered on the poller itself: ping and /metrics, which never
  // wait on anything.
  static bool AnsweredAtOnce(const CommandRequest& req);

  // Binds address ("host:port", or ":port" for every interface) and serves in the
  // background. Errors: a malformed address, a failed bind or listen.
  Error Start(const std::string& address);
  // The port bound by Start (useful with port 0).
  int port() const { return port_.load(); }
  // Start, then serve until Shutdown. Returns the error of Start, or none after Shutdown.
  Error Listen(const std::string& address);
  // Stops serving (waits for the requests in progress) and ends Listen.
  void Shutdown();

 private:
  using RouteFn = CommandReply (ApiServer::*)(const CommandRequest&) const;
  struct Route {
    const char* method;
    const char* path;  // lower case, no trailing slash
    RouteFn fn;
    bool open;  // served without the command token
  };
  static const std::vector<Route>& Routes();
  bool Authorized(const CommandRequest& req) const;

  CommandReply SetState(const CommandRequest& req) const;
  CommandReply SetLpr(const CommandRequest& req) const;
  CommandReply SetNfc(const CommandRequest& req) const;
  CommandReply SetNfcStatus(const CommandRequest& req) const;
  CommandReply SetParkingRate(const CommandRequest& req) const;
  CommandReply ResetTransaction(const CommandRequest& req) const;
  CommandReply Logger(const CommandRequest& req) const;
  CommandReply Ping(const CommandRequest& req) const;
  CommandReply SetLockState(const CommandRequest& req) const;
  CommandReply RestartService(const CommandRequest& req) const;
  CommandReply GetGateState(const CommandRequest& req) const;
  CommandReply Version(const CommandRequest& req) const;
  CommandReply Ota(const CommandRequest& req) const;
  CommandReply IsRollbackable(const CommandRequest& req) const;
  CommandReply Rollback(const CommandRequest& req) const;
  CommandReply CvLoopEvent(const CommandRequest& req) const;
  CommandReply CvLoopState(const CommandRequest& req) const;
  CommandReply UpdateProperty(const CommandRequest& req) const;
  CommandReply CheckVehicleLock(const CommandRequest& req) const;
  CommandReply IntercomSignaling(const CommandRequest& req) const;
  CommandReply ZivararVersion(const CommandRequest& req) const;
  CommandReply Metrics(const CommandRequest& req) const;  // server_metrics.cpp

  SetGateStateFn onSetGateStateHandler;
  SetLprFn onSetLprStateHandler;
  SetNfcFn onSetNFCHandler;
  SetParkingRateFn onSetParkingRateHandler;
  ResetTransactionFn onResetTransactionHandler;
  UpdateNfcStatusFn onUpdateNFCStatusHandler;
  GetLogFn onGetLogHandler;
  SetLockFn onSetLockGate;
  RestartFn onRestartService;
  GetStateFn onGetStateHandler;
  FirmwareUpdateFn onFirmwareUpdateHandler;
  IsRollbackableFn onIsRollbackableHandler;
  RollbackFn onRollbackHandler;
  CvLoopEventFn onCVLoopEventHandler;
  CvLoopStateFn onCVLoopStateHandler;
  UpdatePropertyFn onUpdatePropertyHandler;
  VehicleLockCheckFn onVehicleLockCheckHandler;
  IntercomEventFn onIntercomEventHandler;
  GetZivararVersionFn onGetZivararVersionHandler;
  MetricsFn onMetricsHandler;

  ServerLimits limits_;
  std::string commandToken_;
  AddressAllowList allowed_;
  std::mutex mu_;  // daemon_, context_, stopped_
  MHD_Daemon* daemon_ = nullptr;
  void* context_ = nullptr;  // what the daemon's request callback is given
  std::atomic<int> port_{0};
  std::condition_variable cv_;
  bool stopped_ = false;
};

// "host:port" or ":port" split into its parts; an IPv6 host may be written in brackets.
struct ListenAddress {
  std::string host;  // empty: every interface
  int port = 0;
};
Result<ListenAddress> ParseListenAddress(const std::string& address);

// Whole rupiah of an amount text: digits with an optional fraction of one or two digits
// (cut off); empty reads as 0 only when emptyIsZero. Anything else (a sign, grouping
// points such as "7.500", letters) is not an amount.
std::optional<int64_t> ParseAmount(const std::string& text, bool emptyIsZero);

// True for an absolute http:// or https:// URL with a host.
bool IsHttpUrl(const std::string& url);

}  // namespace zivarar::api
