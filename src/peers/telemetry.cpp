/*
 * Measures the board's processor, memory and temperature, and posts these readings and the device
 * indicators as tagged entries to the site bridge. loggerHandlerRoutine runs sendHardwareResource
 * every period; it takes the readings, checks the connection and hands the entry to SendToBridge,
 * where the indicator path ends too. Processor load is a difference between two samples, so prev_
 * carries state from one call to the next, and mu_ guards it together with the connectivity check
 * and the bridge's up or down state. The journal query stands apart and shares none of this state.
 */
#include "peers/telemetry.h"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "net/http.h"
#include "base/exec.h"
#include "base/task.h"
#include "peers/display_upkeep.h"
#include "base/control_log.h"
#include "base/texts.h"
#include "base/log_format.h"
#include "net/lane_metrics.h"
#include "base/platform.h"

namespace zivarar::control {

using logger::Sprintf;

namespace {

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Error("open " + path + ": no such file or directory");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const char* B(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string ResourceMessage(double cpu, double memory, double temperature) {
  return Sprintf("{\"cpu\": %.2f, \"memory\": %.2f, \"temperature\": %.2f}", cpu, memory, temperature);
}

// limitTop and limitBottom come third and fourth in the parameters but near the end of the text;
// as the arguments are all bool, a swap would still compile. network can be the constant true
// because sendIndicatorToBridge returns earlier when there is no network.
std::string IndicatorMessage(bool loop1, bool loop2, bool limitTop, bool limitBottom, bool paymentReader,
                             bool qrReader, bool printer, bool button1, bool button2) {
  return Sprintf(
      "{\"loop_1\":%s,\"loop_2\":%s,\"payment_reader\":%s,\"qr_reader\":%s,\"printer\":%s,\"button_1\":%s,"
      "\"button_2\":%s,\"limit_top\":%s,\"limit_down\":%s,\"network\":%s}",
      B(loop1), B(loop2), B(paymentReader), B(qrReader), B(printer), B(button1), B(button2), B(limitTop),
      B(limitBottom), B(true));
}

nlohmann::json BridgeEntry(const std::string& tag, const std::string& message) {
  return {{"tag", tag}, {"timestamp", getTimeStr()}, {"message", message}};
}

std::string ConnectivityUrl() {
  if (std::string url = CurrentPlatform().connectivityUrl; !url.empty()) return url;
  return "http://connectivitycheck.gstatic.com/generate_204";
}

bool checkInternetConnection() {
  api::HttpRequest req;
  req.method = "GET";
  req.url = ConnectivityUrl();
  req.timeout_ms = 3000;
  return api::HttpDo(req).ok();
}

std::vector<std::string> JournalArgs(const std::string& serviceName, const std::string& since,
                                     const std::string& until) {
  // "--since=<text>": the request's text stays the value of its option, whatever it holds.
  return {"journalctl", "--user", "-u", serviceName, "--since=" + since, "--until=" + until};
}

// The match is case-sensitive and may fall anywhere in the line. A last line without a line feed
// gets one.
std::string FilterControlLines(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("CONTROL") != std::string::npos) out += line + "\n";
  }
  return out;
}

Result<std::string> GrepJournalCtl(const std::string& serviceName, const std::string& since,
                                   const std::string& until, const std::string& tag) {
  auto& log = Log();
  log.Info(serviceName + " | " + since + " | " + until + " | " + tag);
  auto args = JournalArgs(serviceName, since, until);
  auto r = RunCommand(args, true, kJournalLimits);
  if (!r.ok()) {
    log.Error("Error Execute command: ", CommandLine(args));
    return r.error();
  }
  std::string out = std::move(r->out);
  if (r->truncated) {
    // Keep whole lines and say where the text was cut.
    const size_t end = out.rfind('\n');
    // For "ab\ncd", end is 2 and the resize to 3 keeps "ab\n". Without a line feed there is no
    // whole line to keep, so the text becomes empty.
    out.resize(end == std::string::npos ? 0 : end + 1);
    log.Warnf("journal output cut at %d bytes", kJournalLimits.max_output);
  }
  if (tag != "all") out = FilterControlLines(out);
  // The note is added after the filter, which would otherwise drop it for lacking CONTROL.
  if (r->truncated) out += Sprintf("[output cut at %d bytes: ask for a shorter time range]\n", kJournalLimits.max_output);
  return out;
}

// The first sample is taken here to give the first GetCPUUsage a starting point. If the read
// fails, prev_ stays empty and that call measures from zero, giving the share since the counters
// began.
Telemetry::Telemetry(api::ApiClient* client, std::function<std::string()> gateId, TelemetryPaths paths)
    : client_(client), gateId_(std::move(gateId)), paths_(std::move(paths)) {
  connected_ = [] { return checkInternetConnection(); };
  auto first = ReadCpuTimes();
  if (first.ok()) prev_ = *first;
}

Telemetry::~Telemetry() = default;

void Telemetry::SetConnectivityCheck(std::function<bool()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  connected_ = std::move(fn);
}

Result<std::vector<Telemetry::CpuTimes>> Telemetry::ReadCpuTimes() const {
  auto text = ReadAll(paths_.proc_stat);
  if (!text.ok()) return text.error();
  std::vector<CpuTimes> out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // Per-core lines only: "cpuN user nice system idle iowait irq softirq steal ...".
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream ls(line);
    std::string name;
    ls >> name;
    std::vector<unsigned long long> v;
    unsigned long long x;
    while (ls >> x) v.push_back(x);
    if (v.size() < 4) return Error("stat: malformed line: " + line);
    CpuTimes t;
    // guest and guest_nice are already counted in user and nice.
    size_t n = std::min<size_t>(v.size(), 8);
    for (size_t i = 0; i < n; ++i) t.total += v[i];
    // Waiting for I/O counts as idle, and older four-column lines have no such value. For "cpu0
    // 100 0 50 800 50", total is 1000, idle 850 and busy 150.
    unsigned long long idle = v[3] + (v.size() > 4 ? v[4] : 0);
    t.busy = t.total - idle;
    out.push_back(t);
  }
  if (out.empty()) return Error("stat: no cpu lines in " + paths_.proc_stat);
  return out;
}

// Each successful call replaces prev_, also when it comes through GetCPUUsageAvg, so one caller
// shortens the interval the next one sees. A core going from total 1000, busy 150 to total 1100,
// busy 200 gives 50 / 100, that is 50 percent.
Result<std::vector<double>> Telemetry::GetCPUUsage() {
  auto now = ReadCpuTimes();
  if (!now.ok()) return now.error();
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<double> pct;
  for (size_t i = 0; i < now->size(); ++i) {
    CpuTimes before = i < prev_.size() ? prev_[i] : CpuTimes{};
    const CpuTimes& after = (*now)[i];
    // The counts are unsigned, so a counter lower than before would make the subtraction wrap to a
    // huge number; measuring from zero avoids that.
    if (after.total < before.total || after.busy < before.busy) before = CpuTimes{};  // counters restarted
    double dt = static_cast<double>(after.total - before.total);
    double db = static_cast<double>(after.busy - before.busy);
    pct.push_back(dt > 0 ? db / dt * 100.0 : 0.0);
  }
  prev_ = *now;
  return pct;
}

Result<double> Telemetry::GetCPUUsageAvg() {
  auto per = GetCPUUsage();
  if (!per.ok()) return per.error();
  double sum = 0;
  for (double v : *per) sum += v;
  return per->empty() ? 0.0 : sum / static_cast<double>(per->size());
}

Result<double> Telemetry::GetMemoryUsageAvg() {
  auto mi = ReadMemInfo(paths_.meminfo);
  if (!mi.ok()) return mi.error();
  if (mi->total_mib <= 0) return Error("meminfo: MemTotal is zero");
  return static_cast<double>(mi->used_mib) / static_cast<double>(mi->total_mib) * 100.0;
}

// The kernel's file holds thousandths of a degree Celsius: 51200 gives 51.2.
Result<double> Telemetry::GetCPUTemperature() {
  auto text = ReadAll(paths_.thermal);
  if (!text.ok()) return text.error();
  std::string s = *text;
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // The limit of 18 characters keeps the number within long long, so std::stoll cannot throw;
  // empty text and a lone sign are refused too.
  if (i >= s.size() || s.find_first_not_of("0123456789", i) != std::string::npos || s.size() > 18) {
    return Error("strconv.Atoi: parsing \"" + s + "\": invalid syntax");
  }
  return static_cast<double>(std::stoll(s)) / 1000.0;
}

// The readings come before the connectivity check, so the processor sample advances even when
// nothing is sent, and the next entry covers only the time since this attempt.
Error Telemetry::sendHardwareResource() {
  auto cpu = GetCPUUsageAvg();
  if (!cpu.ok()) return cpu.error();
  auto mem = GetMemoryUsageAvg();
  if (!mem.ok()) return mem.error();
  auto temp = GetCPUTemperature();
  if (!temp.ok()) return temp.error();
  // The check is copied and run without mu_, because the default one can wait up to 3 seconds and
  // would block GetCPUUsage meanwhile.
  std::function<bool()> connected;
  {
    std::lock_guard<std::mutex> lk(mu_);
    connected = connected_;
  }
  if (connected && !connected()) return Error("no internet connection");
  return SendToBridge(BridgeEntry("RESOURCES", ResourceMessage(*cpu, *mem, *temp)));
}

Error Telemetry::SendToBridge(const nlohmann::json& entry) {
  if (client_ == nullptr) return Error("error send data: no bridge client");
  Error err = client_->SendLog(gateId_ ? gateId_() : "", entry);
  SetDeviceUp(Device::kBridge, !err);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // True only on a switch between up and down: three failures in a row log one error, and the
    // next success one message. bridgeDown_ starts false, so a first success logs nothing.
    changed = bridgeDown_ != static_cast<bool>(err);
    bridgeDown_ = static_cast<bool>(err);
  }
  if (changed && err) Log().Errorf("bridge %s does not take log entries: %s", client_->GetBridgeBaseUrl(), err.text());
  if (changed && !err) Log().Infof("bridge %s takes log entries again", client_->GetBridgeBaseUrl());
  if (err) return Error("error send data: " + err.text());
  return {};
}

Error Telemetry::sendIndicatorToBridge(bool loop1, bool loop2, bool limitTop, bool limitBottom, bool network,
                                       bool paymentReader, bool qrReader, bool printer, bool button1,
                                       bool button2) {
  if (!network) return Error("no internet connection");
  return SendToBridge(BridgeEntry("INDICATOR", IndicatorMessage(loop1, loop2, limitTop, limitBottom, paymentReader,
                                                                qrReader, printer, button1, button2)));
}

// The job drops the error: a failed round is not repeated, and the next period takes new readings.
void Telemetry::loggerHandlerRoutine(PeriodicWork& work, std::chrono::milliseconds period) {
  Log().Info("Logger server begin");
  work.Every("telemetry", period, [this](std::stop_token) { (void)sendHardwareResource(); });
}

}  // namespace zivarar::control
