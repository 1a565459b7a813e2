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

// Opens the scanner and reads it until it fails (after the "restart" report) or st is
// asked to stop. startDispatcher runs once the scanner is open.
void ReadScanner(const api::Pinout& cfg, const Callback& callback, std::stop_token st, logger::LoggerSync& log,
                 CodeCollector& collector, const std::function<void()>& startDispatcher) {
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
  startDispatcher();

  while (!st.stop_requested()) {
    auto report = (*dev)->ReadIn(ep, 8, kReadSliceMs);
    if (!report.ok()) {
      if (report.error().text() == "timeout") continue;
      log.Error("QR disconnected!");
      log.Error("error reading from USB: " + report.error().text());
      return Restart(log, callback);
    }
    KeyReport k = ReadReport(report->data(), report->size());
    if (k.kind == KeyReport::Kind::kUnknown) log.Warnf("key with scan code %d not found in the map\n", k.key);
    if (k.kind == KeyReport::Kind::kChar) collector.Add(k.c, NowMs());
  }
}

}  // namespace

Error Initialize(const api::Pinout& cfg, Callback callback, std::stop_token st, Options opts) {
  auto log = std::make_shared<logger::LoggerSync>("QR", false);
  log->SetWriteFilesEnable(config::GlobalLogPath, config::GlobalGateID);
  log->SetDefaultStyle();
  CodeCollector collector(NowMs());

  // A code followed by the quiet gap goes to the callback on a task of its own. The
  // dispatcher sleeps until a key comes, then until the gap after the last key ends.
  std::jthread dispatcher;
  auto startDispatcher = [&] {
    if (dispatcher.joinable()) return;
    dispatcher = std::jthread([&collector, log, callback](std::stop_token dst) {
      SetThreadName("qr-dispatch");
      while (auto gapEnd = collector.WaitPending(dst)) {
        if (!SleepFor(dst, std::chrono::milliseconds(std::max<int64_t>(0, *gapEnd - NowMs())))) break;
        std::string dropped;
        std::string code = collector.TakeIfQuiet(NowMs(), &dropped);
        if (!dropped.empty()) log->Warn("dropped \"" + dropped + "\": too short for a code");
        if (code.empty()) continue;
        log->Info("detected QR code: " + code);
        if (callback) Spawn([callback, code] { callback(code); });
      }
    });
  };

  while (!st.stop_requested()) {
    ReadScanner(cfg, callback, st, *log, collector, startDispatcher);
    // The scanner failed and its "restart" report returned: try again after a pause.
    if (!SleepFor(st, opts.retryPause)) break;
  }
  return {};
}

}  // namespace zivarar::qr
