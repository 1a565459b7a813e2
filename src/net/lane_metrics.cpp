/*
 * Keeps the lane's metrics in one process-wide registry and renders them as text for a scrape.
 * Lane code reports events through small free functions that reach the shared LaneMetrics object
 * through M(), which builds it on first use. Present state is gathered at scrape time instead: a
 * collector copies the registered LaneProbe, and Collect asks its callbacks and reads the
 * failed-transaction file and /proc. Counter labels are picked by index, so enum order, name
 * functions and label lists must change together. An intercom call passes through NoteCallStarted,
 * NoteCallStopReason and NoteCallEnded in that order, with two atomics carrying its state between
 * them.
 */
#include "net/lane_metrics.h"

#include <dirent.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "net/cloud_metrics.h"
#include "base/csv.h"
#include "base/version.h"

namespace zivarar::control {

namespace {

using SteadyClock = std::chrono::steady_clock;

// kCount stands last in each enum, so its value is the number of real entries (6 for Device). A
// new entry must go before it, or it gets no label or slot.
constexpr size_t kOutcomes = static_cast<size_t>(VehicleOutcome::kCount);
constexpr size_t kDevices = static_cast<size_t>(Device::kCount);

// How a call ended: by its connection's state, or stopped without one (an offer that
// failed after its session was set up, or a stop by the lane).
enum class CallEnd { kNone, kHangup, kFailed, kDisconnected, kStopped, kCount };

const char* CallEndName(CallEnd e) {
  switch (e) {
    case CallEnd::kHangup: return "hangup";
    case CallEnd::kFailed: return "failed";
    case CallEnd::kDisconnected: return "disconnected";
    case CallEnd::kNone:
    case CallEnd::kStopped:
    case CallEnd::kCount: break;
  }
  return "stopped";
}

// The call-end reasons shown, in label order (kNone is never shown).
std::vector<std::string> CallEndNames() {
  std::vector<std::string> out;
  // Starts at 1 to leave out kNone, so label 0 is "hangup" and label 3 is "stopped". CallEndIndex
  // subtracts 1 to match this shift.
  for (int i = 1; i < static_cast<int>(CallEnd::kCount); ++i) out.emplace_back(CallEndName(static_cast<CallEnd>(i)));
  return out;
}
// Must not be given kNone: 0 - 1 wraps to the largest size_t. NoteCallEnded turns kNone into
// kStopped before it counts.
size_t CallEndIndex(CallEnd e) { return static_cast<size_t>(e) - 1; }

// Labels in enum order, which lets CountVehicle use the enum value itself as the label index.
std::vector<std::string> OutcomeNames() {
  std::vector<std::string> out;
  for (size_t i = 0; i < kOutcomes; ++i) out.emplace_back(VehicleOutcomeName(static_cast<VehicleOutcome>(i)));
  return out;
}

// Declared ahead because the LaneMetrics constructor refers to it, while its definition needs M()
// and so has to come after the struct.
void Collect(const LaneProbe& probe, metrics::Exposition& e);

// Bucket bounds in seconds, ascending: close together up to 3 s and coarse up to 30 s, so short
// checks are told apart more finely than long ones.
std::vector<double> LprBuckets() { return {0.1, 0.25, 0.5, 1, 1.5, 2, 3, 5, 10, 20, 30}; }

struct LaneMetrics {
  // Has to stay the first member: the references below are bound to metrics created in it, and
  // members are initialised in declaration order.
  metrics::Registry registry;
  metrics::CounterFamily& vehicles;
  metrics::Counter& cardCharges;
  metrics::Counter& cardRupiah;
  metrics::Counter& settlementRows;
  metrics::Counter& chargesRefused;
  metrics::Counter& signaturesRefused;
  metrics::Gauge& unresolvedCharges;
  metrics::Gauge& pendingRecords;
  metrics::CounterFamily& companion;
  metrics::Histogram& lpr;
  metrics::CounterFamily& calls;
  metrics::CounterFamily& offersRefused;
  metrics::AmountCounter& callSeconds;
  // One slot per Device, holding -1, 0 or 1 as DeviceState returns it.
  std::array<std::atomic<int>, kDevices> devices{};
  std::atomic<int64_t> callStartNs{0};  // steady clock; 0: no call
  // A CallEnd as int; 0 (kNone) means no end reason has been noted for the current call.
  std::atomic<int> callEnd{0};

  std::mutex probeMu;
  LaneProbe probe;  // guarded by probeMu

  LaneMetrics()
      : vehicles(registry.AddCounterFamily(
            "zivarar_vehicles_total",
            "Vehicles by what the lane did for them: entered with a ticket, card or code; exited paid by card, "
            "QRIS, cash code or free; opened by an operator's command; plate not read; help requested; left "
            "loop 1 without passing.",
            {"outcome"}, {OutcomeNames()})),
        cardCharges(registry.AddCounter("zivarar_card_charges_total", "Prepaid cards charged at the reader.")),
        cardRupiah(registry.AddCounter("zivarar_card_charged_rupiah_total", "Rupiah charged to prepaid cards.")),
        settlementRows(registry.AddCounter("zivarar_settlement_rows_total",
                                           "Settlement rows written and synced to log_deduct/.")),
        chargesRefused(registry.AddCounter("zivarar_card_charges_refused_total",
                                           "Card charges not taken because the payment journal could not record "
                                           "them (disk full, read-only or failing).")),
        signaturesRefused(registry.AddCounter("zivarar_update_signature_refusals_total",
                                              "Downloaded programs not installed: their signature was missing, "
                                              "malformed or not from a key of the lane's keyring.")),
        unresolvedCharges(registry.AddGauge("zivarar_payment_unresolved_charges",
                                            "Card charges whose outcome is unknown (the lane died during the charge "
                                            "and the card left): listed in log_unresolved_charges.csv.")),
        pendingRecords(registry.AddGauge("zivarar_payment_records_pending",
                                         "Card charges whose settlement row or gate-out is still to be written or "
                                         "sent from the payment journal.")),
        companion(registry.AddCounterFamily("zivarar_companion_deliveries_total",
                                            "Requests to the companion program by whether it took them.",
                                            {"result"}, {{"delivered", "failed"}})),
        lpr(registry.AddHistogram("zivarar_lpr_duration_seconds",
                                  "Time of the lane's LPR check, from the request to the cloud's answer.",
                                  LprBuckets())),
        calls(registry.AddCounterFamily("zivarar_intercom_calls_total",
                                        "Intercom calls by how they ended (hangup: the console closed; failed: "
                                        "ICE or DTLS failed or no audio came for 10 s; disconnected; stopped: "
                                        "ended without a connection state, as after an offer that failed).",
                                        {"reason"}, {CallEndNames()})),
        offersRefused(registry.AddCounterFamily("zivarar_intercom_offers_refused_total",
                                                "Intercom offers not answered (busy: a call was on; setup_failed: "
                                                "the offer or the call's session failed).",
                                                {"reason"}, {{"busy", "setup_failed"}})),
        callSeconds(registry.AddAmountCounter("zivarar_intercom_call_seconds_total",
                                              "Seconds spent in intercom calls, counted when each call ends.")) {
    // The array starts as zeros, and 0 means down. Without this step a device nobody has reported
    // on yet would be shown as down instead of being left out.
    for (auto& d : devices) d.store(-1, std::memory_order_relaxed);
    api::RegisterCloudMetrics(registry);
    // Capturing this relies on the single instance from M(), which is never destroyed. Collect
    // calls M() itself, so it must not run while this constructor is still working: that would
    // re-enter the initialisation of the static.
    registry.AddCollector([this](metrics::Exposition& e) {
      LaneProbe p;
      {
        // Only the copy is made under the lock. The probe's callbacks then run without it, so a
        // slow one does not hold up RegisterLaneMetrics. It also means a scrape under way may
        // still call the callbacks of a probe that has just been replaced, so what they refer to
        // must live on.
        std::lock_guard<std::mutex> lk(probeMu);
        p = probe;
      }
      Collect(p, e);
    });
  }
};

LaneMetrics& M() {
  static LaneMetrics* m = new LaneMetrics();  // counted from threads that may outlive main
  return *m;
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

void CountCallEnd(CallEnd e) { M().calls.At(CallEndIndex(e)).Inc(); }

// Returns the file's bytes, or an empty string both for an empty file and for one that cannot be
// opened. missing is written only when opening fails, so the caller must set it to false
// beforehand.
std::string ReadWhole(const std::string& path, bool* missing = nullptr) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (missing) *missing = errno == ENOENT;
    return {};
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Collect(const LaneProbe& probe, metrics::Exposition& e) {
  LaneMetrics& m = M();

  e.Header("zivarar_build_info", "The running build; the value is always 1.", "gauge");
  e.Sample("zivarar_build_info", {{"version", kVersion}}, 1);
  e.Header("zivarar_lane_info", "The lane this controller runs; the value is always 1.", "gauge");
  e.Sample("zivarar_lane_info", {{"gate", probe.gateId}, {"type", probe.laneType}}, 1);

  if (!probe.failedTransactionFile.empty()) {
    const std::optional<size_t> pending = CountPendingRows(probe.failedTransactionFile);
    e.Header("zivarar_failed_transactions_pending",
             "Card exits in log_failed_transaction.csv the cloud has not accepted yet (read when scraped; NaN "
             "when the file cannot be read).",
             "gauge");
    // NaN keeps "cannot be read" apart from a true count of 0.
    e.Sample("zivarar_failed_transactions_pending", {}, pending ? static_cast<double>(*pending) : NAN);
  }

  e.Header("zivarar_device_up", "Whether a device or peer works as the lane last saw it (1 up, 0 down).", "gauge");
  for (size_t i = 0; i < kDevices; ++i) {
    const auto d = static_cast<Device>(i);
    int state = -1;
    // The display and the cloud are asked at each scrape; the other devices show what SetDeviceUp
    // stored last. A value stored for the display or cloud slot is seen by DeviceState but does
    // not reach this metric.
    if (d == Device::kDisplay) {
      state = api::DisplayUp();
    } else if (d == Device::kCloud) {
      if (probe.cloudReachable) state = probe.cloudReachable() ? 1 : 0;
    } else {
      state = m.devices[i].load(std::memory_order_relaxed);
    }
    // A negative state is unknown and gets no sample, for example the cloud while the probe has no
    // cloudReachable.
    if (state >= 0) e.Sample("zivarar_device_up", {{"device", DeviceName(d)}}, state);
  }

  if (probe.gatePosition) {
    const std::string pos = probe.gatePosition();
    e.Header("zivarar_barrier_position", "The barrier's position as the lane knows it (1 for the current one).",
             "gauge");
    // Writes a sample for each position, so the old one drops to 0 when the barrier moves. A text
    // outside these four leaves all of them at 0.
    for (const char* p : {"opening", "opened", "closing", "closed"}) {
      e.Sample("zivarar_barrier_position", {{"position", p}}, pos == p ? 1 : 0);
    }
  }
  if (probe.lockState) {
    e.Header("zivarar_barrier_locked", "1 while the lane keeps the barrier up after vehicles (lock state).", "gauge");
    e.Sample("zivarar_barrier_locked", {}, probe.lockState() == "lock" ? 1 : 0);
  }
  if (probe.pollAge) {
    const auto age = probe.pollAge();
    e.Header("zivarar_input_poll_age_seconds",
             "Seconds since the input poller last sampled the GPIO inputs (+Inf before the first sample).",
             "gauge");
    // An age of 1500 ms is shown as 1.5. With no sample yet, infinity exceeds any finite
    // threshold, so a poller that never started looks stale rather than fresh.
    e.Sample("zivarar_input_poll_age_seconds", {},
             age ? std::chrono::duration<double>(*age).count() : INFINITY);
  }

  auto stats = ReadProcessStats();
  // If /proc cannot be read or parsed, the process metrics are left out and the rest of the scrape
  // stands.
  if (stats.ok()) {
    const ProcessStats& s = *stats;
    const struct {
      const char* name;
      const char* help;
      const char* type;
      double value;
    } rows[] = {
        {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter", s.cpuSeconds},
        {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge",
         s.startTimeSeconds},
        {"process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", s.residentBytes},
        {"process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", s.virtualBytes},
        {"process_threads", "Number of OS threads in the process.", "gauge", s.threads},
        {"process_open_fds", "Number of open file descriptors.", "gauge", s.openFds},
        {"process_max_fds", "Maximum number of open file descriptors.", "gauge", s.maxFds},
    };
    for (const auto& r : rows) {
      e.Header(r.name, r.help, r.type);
      e.Sample(r.name, {}, r.value);
    }
  }
}

}  // namespace

// These texts are the label values of zivarar_vehicles_total, so changing one starts a new time
// series. There is no default case, which lets compiler switch warnings point out an outcome
// without a name.
const char* VehicleOutcomeName(VehicleOutcome o) {
  switch (o) {
    case VehicleOutcome::kEnteredTicket: return "entered_ticket";
    case VehicleOutcome::kEnteredCard: return "entered_card";
    case VehicleOutcome::kEnteredCode: return "entered_code";
    case VehicleOutcome::kExitedCard: return "exited_card";
    case VehicleOutcome::kExitedQris: return "exited_qris";
    case VehicleOutcome::kExitedCashCode: return "exited_cash_code";
    case VehicleOutcome::kExitedFree: return "exited_free";
    case VehicleOutcome::kOpenedByCommand: return "opened_by_command";
    case VehicleOutcome::kPlateNotRead: return "plate_not_read";
    case VehicleOutcome::kHelpRequested: return "help_requested";
    case VehicleOutcome::kLeftWithoutPassing: return "left_without_passing";
    case VehicleOutcome::kCount: break;
  }
  return "other";
}

const char* DeviceName(Device d) {
  switch (d) {
    case Device::kDisplay: return "display";
    case Device::kPrinter: return "printer";
    case Device::kScanner: return "scanner";
    case Device::kReader: return "reader";
    case Device::kBridge: return "bridge";
    case Device::kCloud: return "cloud";
    case Device::kCount: break;
  }
  return "other";
}

void CountVehicle(VehicleOutcome o) { M().vehicles.At(static_cast<size_t>(o)).Inc(); }

void CountUpdateSignatureRefused() { M().signaturesRefused.Inc(); }

// Looks for "qris" anywhere in the reason, ignoring case, but only on an exit lane. "Paid Qris 5"
// matches at i = 5 and counts as exited_qris; the same reason on an entry lane counts as
// opened_by_command.
void CountCommandOpen(bool exitLane, const std::string& reason) {
  bool qris = false;
  if (exitLane && reason.size() >= 4) {
    for (size_t i = 0; i + 4 <= reason.size() && !qris; ++i) {
      qris = strncasecmp(reason.c_str() + i, "qris", 4) == 0;
    }
  }
  CountVehicle(qris ? VehicleOutcome::kExitedQris : VehicleOutcome::kOpenedByCommand);
}

void CountCardCharge(int64_t rupiah) {
  LaneMetrics& m = M();
  m.cardCharges.Inc();
  // A zero or negative amount still counts as a charge but adds no rupiah: cast to unsigned, -1
  // would add 18446744073709551615 to the total.
  if (rupiah > 0) m.cardRupiah.Inc(static_cast<uint64_t>(rupiah));
}

// Hands err back unchanged, so a caller can wrap the write's result in place. A failed write is
// not counted.
Error CountedSettlementRow(Error err) {
  if (!err) M().settlementRows.Inc();
  return err;
}

void CountChargeRefused() { M().chargesRefused.Inc(); }
// This gauge and the next are overwritten, not added to: callers pass the full current number each
// time.
void SetUnresolvedCharges(size_t n) { M().unresolvedCharges.Set(static_cast<double>(n)); }
void SetPendingPaymentRecords(size_t n) { M().pendingRecords.Set(static_cast<double>(n)); }

// The indexes follow the label list given in the constructor: 0 is "delivered", 1 is "failed".
void CountCompanionDelivery(bool delivered) { M().companion.At(delivered ? 0 : 1).Inc(); }

void ObserveLpr(std::chrono::steady_clock::duration took) { M().lpr.ObserveDuration(took); }

// Relaxed order is enough because each slot is a value of its own and no other data is published
// through it.
void SetDeviceUp(Device d, bool up) { M().devices[static_cast<size_t>(d)].store(up ? 1 : 0, std::memory_order_relaxed); }

int DeviceState(Device d) { return M().devices[static_cast<size_t>(d)].load(std::memory_order_relaxed); }

void NoteCallStarted() {
  LaneMetrics& m = M();
  // Cleared before the start time is stored, so a reason left from an earlier call is dropped. In
  // the reverse order, a reason noted just after the start could be wiped.
  m.callEnd.store(0, std::memory_order_relaxed);
  // Overwrites any start still standing, so a call that was not ended first is neither counted nor
  // timed. The release pairs with the exchange in NoteCallEnded.
  m.callStartNs.store(SteadyNs(), std::memory_order_release);
}

// Compares the state exactly; any text other than the three below is noted as kStopped, even
// "connected". Callers should therefore pass only a state that stops the call.
void NoteCallStopReason(const std::string& state) {
  CallEnd e = CallEnd::kStopped;
  if (state == "closed") e = CallEnd::kHangup;
  if (state == "failed") e = CallEnd::kFailed;
  if (state == "disconnected") e = CallEnd::kDisconnected;
  int none = 0;
  // Stores the reason only while none is set, so the first one wins: "failed" followed by the
  // "closed" of the teardown stays kFailed.
  M().callEnd.compare_exchange_strong(none, static_cast<int>(e), std::memory_order_relaxed);
}

void NoteCallEnded() {
  LaneMetrics& m = M();
  // Taking the start time and zeroing it in one step claims the call: a second or concurrent
  // NoteCallEnded gets 0 and returns, so a call is counted once.
  const int64_t start = m.callStartNs.exchange(0, std::memory_order_acq_rel);
  if (start == 0) return;
  auto reason = static_cast<CallEnd>(m.callEnd.exchange(0, std::memory_order_relaxed));
  if (reason == CallEnd::kNone) reason = CallEnd::kStopped;
  CountCallEnd(reason);
  // Nanoseconds to seconds: a start at 5000000000 and an end at 12500000000 add 7.5.
  m.callSeconds.Add(static_cast<double>(SteadyNs() - start) / 1e9);
}

void NoteCallRefused(const Error& err) {
  if (!err) return;
  // Depends on the exact error text: any other wording, even of the same refusal, is counted as
  // setup_failed.
  M().offersRefused.At(err.text() == "client busy" ? 0 : 1).Inc();
}

void RegisterLaneMetrics(LaneProbe probe) {
  LaneMetrics& m = M();
  // The same lock the collector takes for its copy, so a scrape sees either the old probe or the
  // new one, not a mix.
  std::lock_guard<std::mutex> lk(m.probeMu);
  m.probe = std::move(probe);
}

std::string RenderMetrics() { return M().registry.Render(); }

metrics::Registry& LaneRegistry() { return M().registry; }

std::optional<size_t> CountPendingRows(const std::string& path) {
  bool missing = false;
  const std::string text = ReadWhole(path, &missing);
  // Empty text has three causes: no such file gives 0, a file that opens gives 0, and one that
  // exists but cannot be opened gives nullopt.
  if (text.empty()) {
    if (missing) return 0;
    // An empty file has no rows; one that could not be opened is unknown.
    std::ifstream probe(path);
    return probe ? std::optional<size_t>(0) : std::nullopt;
  }
  auto records = ParseCsv(text);
  if (!records.ok()) return std::nullopt;
  size_t rows = records->size();
  // The header is recognised by its first field, so a file without one loses no row. A header and
  // three records give 3; a header alone gives 0.
  if (rows > 0 && !(*records)[0].fields.empty() && (*records)[0].fields[0] == "GateID") --rows;
  return rows;
}

Result<ProcessStats> ParseProcStat(const std::string& statLine, const std::string& procStat, long ticksPerSecond,
                                   long pageSize) {
  // The command name is in parentheses and may hold spaces or parentheses itself.
  const size_t close = statLine.rfind(')');
  if (close == std::string::npos) return Error("stat: no command name");
  std::istringstream in(statLine.substr(close + 1));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string w; in >> w;) f.push_back(w);
  // The highest field used is 24, which sits at f[21], so 22 words are needed for every lookup
  // below to stay in range.
  if (f.size() < 22) return Error("stat: too few fields");
  // Takes the field number as the proc manual counts it, from 1; field(14) reads f[11].
  auto field = [&f](int n) { return std::strtod(f[static_cast<size_t>(n - 3)].c_str(), nullptr); };
  double btime = -1;
  std::istringstream ps(procStat);
  for (std::string line; std::getline(ps, line);) {
    if (line.rfind("btime ", 0) == 0) btime = std::strtod(line.c_str() + 6, nullptr);
  }
  if (btime < 0) return Error("/proc/stat: no btime");
  const double tps = static_cast<double>(ticksPerSecond);
  ProcessStats s;
  // User plus system time in clock ticks: 250 + 50 at 100 ticks per second is 3 s.
  s.cpuSeconds = (field(14) + field(15)) / tps;
  s.threads = field(20);
  // Field 22 counts ticks since boot, so btime turns it into Unix time: 1700000000 + 12345 / 100 =
  // 1700000123.45.
  s.startTimeSeconds = btime + field(22) / tps;
  s.virtualBytes = field(23);
  // The resident size is given in pages, the virtual size in bytes: 2560 pages of 4096 are
  // 10485760 bytes.
  s.residentBytes = field(24) * static_cast<double>(pageSize);
  return s;
}

// An unreadable /proc file arrives at ParseProcStat as an empty string and comes back as its
// error. A failure to list descriptors or get the limit is no error: that field stays 0.
Result<ProcessStats> ReadProcessStats() {
  auto s = ParseProcStat(ReadWhole("/proc/self/stat"), ReadWhole("/proc/stat"), sysconf(_SC_CLK_TCK),
                         sysconf(_SC_PAGESIZE));
  if (!s.ok()) return s;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    double n = 0;
    while (dirent* ent = ::readdir(d)) {
      // Skips "." and ".."; the other entries are named by descriptor number.
      if (ent->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // With 0, 1 and 2 open, the listing also shows the one opendir holds: 4 entries, 3 reported.
    s->openFds = n - 1;  // the directory's own descriptor
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    // The soft limit, the one at which opening fails. RLIM_INFINITY is a marker value, so it is
    // shown as infinity rather than as a huge number.
    s->maxFds = rl.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(rl.rlim_cur);
  }
  return s;
}

}  // namespace zivarar::control
