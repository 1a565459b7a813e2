// The lane's metrics for GET /metrics: what the lane flows count (vehicles by outcome,
// card charges, settlement rows, companion deliveries, intercom calls, LPR latency),
// device health, the barrier and the input poller read when scraped, and the standard
// process metrics read from /proc.
//
// Every count is one call from the place the event happens; none takes a lock or
// allocates. The metrics exist from the first count, so nothing counted before the
// command server listens is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/metrics.h"

namespace zivarar::control {

enum class VehicleOutcome {
  kEnteredTicket,      // entry: gate-in, ticket printed, barrier opened
  kEnteredCard,        // entry: gate-in with a prepaid card (NFC reader service)
  kEnteredCode,        // entry: gate-in with a scanned code
  kExitedCard,         // exit: card charged and gate-out accepted
  kExitedQris,         // exit: paid by QRIS (the backend opened the gate, or refusal 611)
  kExitedCashCode,     // exit: an attendant's cash code scanned
  kExitedFree,         // exit: nothing to pay
  kOpenedByCommand,    // the barrier opened by an operator's command (not a QRIS exit)
  kPlateNotRead,       // the LPR check could not read the plate (outcome 311)
  kHelpRequested,      // the help button pressed
  kLeftWithoutPassing, // the vehicle left loop 1 before its transaction was done
  kCount
};
const char* VehicleOutcomeName(VehicleOutcome o);

enum class Device { kDisplay, kPrinter, kScanner, kReader, kBridge, kCloud, kCount };
const char* DeviceName(Device d);

void CountVehicle(VehicleOutcome o);
// A command that opened the barrier: an exit whose reason names QRIS is a QRIS exit.
void CountCommandOpen(bool exitLane, const std::string& reason);
// A card charged with this many rupiah.
void CountCardCharge(int64_t rupiah);
// Counts a settlement row when it was written (err empty); returns err.
Error CountedSettlementRow(Error err);
// A card charge refused because the payment journal could not record it.
void CountChargeRefused();
// A downloaded program whose signature was refused.
void CountUpdateSignatureRefused();
// The payment journal's charges without an outcome, and its charges whose settlement
// row or gate-out is still to be done.
void SetUnresolvedCharges(size_t n);
void SetPendingPaymentRecords(size_t n);
void CountCompanionDelivery(bool delivered);
// Counts one request to the companion program by its result; returns it.
template <typename R>
R CountedCompanionRequest(R result) {
  CountCompanionDelivery(result.ok());
  return result;
}
void ObserveLpr(std::chrono::steady_clock::duration took);
void SetDeviceUp(Device d, bool up);
// -1 unknown (not shown), 0 down, 1 up.
int DeviceState(Device d);

// Intercom calls. One call at a time: started once its session is set up; the first
// connection state that stops it is its end reason; ended when its session was taken
// down.
void NoteCallStarted();
void NoteCallStopReason(const std::string& connectionState);
void NoteCallEnded();
// An offer that was not answered (busy, or failed; err empty: answered).
void NoteCallRefused(const Error& err);

// What a scrape reads from the running lane (each may be left empty).
struct LaneProbe {
  std::string gateId;
  std::string laneType;
  std::function<bool()> cloudReachable;
  std::function<std::string()> gatePosition;
  std::function<std::string()> lockState;
  std::function<std::optional<std::chrono::steady_clock::duration>()> pollAge;
  std::string failedTransactionFile;
};
// Sets what the scrape-time metrics read (a later call replaces it; before any call
// only the process metrics and the build are shown of them).
void RegisterLaneMetrics(LaneProbe probe);

// The exposition of every metric.
std::string RenderMetrics();
metrics::Registry& LaneRegistry();

// Data rows of a failed-transaction file (CSV records after the header; a field may
// hold a line break). A missing file has none; an unreadable or malformed one: nullopt.
std::optional<size_t> CountPendingRows(const std::string& path);

// The process as /proc shows it.
struct ProcessStats {
  double cpuSeconds = 0;
  double startTimeSeconds = 0;  // Unix time
  double residentBytes = 0;
  double virtualBytes = 0;
  double threads = 0;
  double openFds = 0;
  double maxFds = 0;
};
Result<ProcessStats> ReadProcessStats();
// The fields of a /proc/<pid>/stat line after the command name (field 3 onward) and
// /proc/stat's btime; exposed for the tests.
Result<ProcessStats> ParseProcStat(const std::string& statLine, const std::string& procStat, long ticksPerSecond,
                                   long pageSize);

}  // namespace zivarar::control
