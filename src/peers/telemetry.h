// Telemetry to the site bridge (board load every 10 s, device indicators on change), the
// connectivity check, and the service journal query offered to operators.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "peers/client.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/periodic.h"

namespace zivarar::control {

// Where the board statistics are read; the defaults are the kernel's files.
struct TelemetryPaths {
  std::string proc_stat = "/proc/stat";
  std::string meminfo = "/proc/meminfo";
  std::string thermal = "/sys/class/thermal/thermal_zone0/temp";
};

// {"cpu": 12.50, "memory": 40.00, "temperature": 51.20}
std::string ResourceMessage(double cpu, double memory, double temperature);
// {"loop_1":true,...,"network":true} in the bridge's key order; network is always true.
std::string IndicatorMessage(bool loop1, bool loop2, bool limitTop, bool limitBottom, bool paymentReader,
                             bool qrReader, bool printer, bool button1, bool button2);
// One bridge log entry: tag, local timestamp, message.
nlohmann::json BridgeEntry(const std::string& tag, const std::string& message);

// The connectivity-check endpoint: the platform's (ZIVARAR_CONNECTIVITY_URL), else a public URL that
// answers 204.
std::string ConnectivityUrl();
// True when any answer arrives within the time limit.
bool checkInternetConnection();

// Bounds of one journal query: the output kept (whole lines; a note says it was cut) and
// how long journalctl may run.
inline constexpr RunLimits kJournalLimits{4 * 1024 * 1024, std::chrono::seconds(20)};

// journalctl arguments of a log query (each value one argument, never an option).
std::vector<std::string> JournalArgs(const std::string& serviceName, const std::string& since,
                                     const std::string& until);
// Runs journalctl; tag "all" gives the whole output, any other tag only the CONTROL lines.
Result<std::string> GrepJournalCtl(const std::string& serviceName, const std::string& since,
                                   const std::string& until, const std::string& tag);
// The CONTROL lines of a journal text, each ending with a line feed.
std::string FilterControlLines(const std::string& text);

class Telemetry {
 public:
  // gateId gives the gate id the bridge entries are sent for.
  Telemetry(api::ApiClient* client, std::function<std::string()> gateId, TelemetryPaths paths = {});
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Busy share of each core since the previous sample (the first: since construction).
  Result<std::vector<double>> GetCPUUsage();
  Result<double> GetCPUUsageAvg();
  Result<double> GetMemoryUsageAvg();
  Result<double> GetCPUTemperature();

  Error sendHardwareResource();
  Error sendIndicatorToBridge(bool loop1, bool loop2, bool limitTop, bool limitBottom, bool network,
                              bool paymentReader, bool qrReader, bool printer, bool button1, bool button2);

  // Logs "Logger server begin" and sends the resources every period, as a job of work
  // (which must end before this object).
  void loggerHandlerRoutine(PeriodicWork& work, std::chrono::milliseconds period = std::chrono::seconds(10));

  void SetConnectivityCheck(std::function<bool()> fn);

 private:
  struct CpuTimes {
    unsigned long long busy = 0, total = 0;
  };
  Result<std::vector<CpuTimes>> ReadCpuTimes() const;
  // Sends one entry to the bridge; an outage of the bridge is logged once, when it
  // begins, and once more when the bridge takes entries again.
  Error SendToBridge(const nlohmann::json& entry);

  api::ApiClient* client_;
  std::function<std::string()> gateId_;
  TelemetryPaths paths_;
  std::mutex mu_;  // prev_, connected_
  std::vector<CpuTimes> prev_;
  std::function<bool()> connected_;
  bool bridgeDown_ = false;  // guarded by mu_
};

}  // namespace zivarar::control
