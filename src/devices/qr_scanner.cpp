#include "devices/qr_scanner.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "base/task.h"
#include "base/timefmt.h"
#include "base/global.h"
#include "base/logger.h"
#include "devices/qr_keys.h"
#include "hal/usb.h"

namespace zivarar::qr {

namespace {

using namespace std::chrono_literals;

// An IN read gives up after this long so that a stop is seen.
constexpr int kReadSliceMs = 200;

int64_t NowMs() { return UnixMillis(Clock::now()); }

void Restart(logger::LoggerSync& log, const Callback& callback) {
  log.Info("trying to restart!");
  if (callback) callback("restart");
}

// Hands on the collected code once its quiet gap has passed: to the callback, on a task
// of its own.
void TakeCode(CodeCollector& collector, logger::LoggerSync& log, const Callback& callback) {
  std::string dropped;
  std::string code = collector.TakeIfQuiet(NowMs(), &dropped);
  if (!dropped.empty()) log.Warn("dropped \"" + dropped + "\": too short for a code");
  if (code.empty()) return;
  log.Info("detected QR code: " + code);
  if (callback) Spawn([callback, code] { callback(code); });
}

// Opens the scanner and reads it until it fails (after the "restart" report) or st is
// asked to stop. A read waits no longer than the quiet gap of the code being collected,
// so the code goes out when its gap ends; an idle scanner wakes once a slice.
void ReadScanner(const api::Pinout& cfg, const Callback& callback, std::stop_token st, logger::LoggerSync& log,
                 CodeCollector& collector) {
  // The ids as lsusb shows them, with the USB layer's reason on the line after each failure.
  const std::string id = usb::IdText(static_cast<uint16_t>(cfg.QRVID), static_cast<uint16_t>(cfg.QRPID));
  auto dev = usb::Open(static_cast<uint16_t>(cfg.QRVID), static_cast<uint16_t>(cfg.QRPID));
  if (!dev.ok()) {
    log.Error("could not open QR device");
    log.Error("QR device " + id + ": could not open: " + dev.error().text());
    return Restart(log, callback);
  }
  if (Error err = (*dev)->ClaimInterface(0, 0)) {
    log.Error("could not claim interface QR device");
    log.Error("QR device " + id + ": could not claim interface 0: " + err.text());
    return Restart(log, callback);
  }
  int ep = static_cast<int>(cfg.QREndpoint);
  if (Error err = (*dev)->OpenIn(ep)) {
    log.Error("could not get input endpoint QR device ");
    log.Error("QR device " + id + ": could not get input endpoint " + std::to_string(ep) + ": " + err.text());
    return Restart(log, callback);
  }
  log.Info("QR scanner initialized");

  while (!st.stop_requested()) {
    int64_t slice = kReadSliceMs;
    if (auto gapEnd = collector.GapEnd()) slice = std::clamp<int64_t>(*gapEnd - NowMs(), 1, kReadSliceMs);
    auto report = (*dev)->ReadIn(ep, 8, static_cast<int>(slice));
    if (!report.ok()) {
      if (report.error().text() == "timeout") {
        TakeCode(collector, log, callback);
        continue;
      }
      log.Error("QR disconnected!");
      log.Error("error reading from USB: " + report.error().text());
      return Restart(log, callback);
    }
    KeyReport k = ReadReport(report->data(), report->size());
    if (k.kind == KeyReport::Kind::kUnknown) log.Warnf("key with scan code %d not found in the map\n", k.key);
    TakeCode(collector, log, callback);  // the gap may have passed before this key
    if (k.kind == KeyReport::Kind::kChar) collector.Add(k.c, NowMs());
  }
}

}  // namespace

Error Initialize(const api::Pinout& cfg, Callback callback, std::stop_token st, Options opts) {
  auto log = std::make_shared<logger::LoggerSync>("QR", false);
  log->SetWriteFilesEnable(config::GlobalLogPath, config::GlobalGateID);
  log->SetDefaultStyle();
  CodeCollector collector(NowMs());

  while (!st.stop_requested()) {
    ReadScanner(cfg, callback, st, *log, collector);
    // A code cut off by the failure still goes out at the end of its gap, not as a late
    // prefix of the first code after the reopening.
    if (auto gapEnd = collector.GapEnd()) {
      if (!SleepFor(st, std::chrono::milliseconds(std::max<int64_t>(0, *gapEnd - NowMs())))) break;
      TakeCode(collector, *log, callback);
    }
    // The scanner failed and its "restart" report returned: try again after a pause.
    if (!SleepFor(st, opts.retryPause)) break;
  }
  return {};
}

}  // namespace zivarar::qr
