// The companion program "vazozir2" beside the controller, reached over its Unix socket:
// "ping" (is it up and idle) and "csv" (taking turns on the failed-transaction file
// with the states "busy" and "idle"). One connection per request.
//
// Every request is bounded: connect, write and read each have a time limit, so a
// program that accepts and never answers costs at most those limits. The wait for the
// CSV turn has an overall limit too; when it passes, the caller goes on as it does
// without a companion program (the row is still written, with a synced append that
// never mixes with another writer's row), so a silent or stuck program never holds the
// lane for ever and no row is dropped.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zivarar::control {

// The answer of the companion program; fields it did not send (or an answer that did
// not decode) are empty.
struct UdsResponsePayload {
  bool Success = false;
  std::string Message;
  std::string Version;
  std::string State;     // "idle" when the program is ready
  std::string CsvState;  // "idle" when the CSV file is free
  std::string GateType;
  std::string ToString() const;  // the fields with their names, for log lines
};

// The request as written on the socket: compact JSON, keys in this order, all present.
std::string UdsRequest(const std::string& command, const std::string& gateType, int hour, int minutes,
                       const std::string& csvState);
// Reads an answer leniently: what is missing or of another type stays empty.
UdsResponsePayload DecodeUdsResponse(std::string_view bytes);

struct Service2Timing {
  std::chrono::milliseconds ioTimeout{1000};      // connect, write and read, each
  std::chrono::milliseconds csvRetry{250};        // pause between two asks for the CSV turn
  std::chrono::milliseconds csvWaitLimit{10000};  // the whole wait for the CSV turn
};

// How the wait for the CSV turn ended; the caller goes on in every case.
enum class CsvWaitOutcome { kIdle, kNoCompanion, kTimedOut };

class ZivararService2 {
 public:
  static constexpr const char* kDefaultSocketPath = "/tmp/zivarar_uds/uds.sock";
  static constexpr size_t kMaxAnswer = 1024;

  explicit ZivararService2(std::string socketPath = kDefaultSocketPath, Service2Timing timing = {})
      : socketPath_(std::move(socketPath)), timing_(timing) {}

  // One request with an empty csv_state. Only a failed connect is an error; a connected
  // request whose answer cannot be read counts as answered with empty fields.
  Result<UdsResponsePayload> cmd(const std::string& command, const std::string& gateType, int hours, int minutes);
  // One "csv" request with the given state ("busy", "idle", or empty to only ask).
  Result<UdsResponsePayload> SetGetCsvState(const std::string& csvState);
  // Asks every csvRetry until the file is free; gives up after four failed connects or
  // when csvWaitLimit has passed.
  CsvWaitOutcome CsvStateWait();

  const std::string& socketPath() const { return socketPath_; }

 private:
  Result<UdsResponsePayload> Request(const std::string& payload);

  std::string socketPath_;
  Service2Timing timing_;
};

}  // namespace zivarar::control
