// The ticket QR scanner: a USB keyboard (boot reports) taken from the system's keyboard
// driver. Key reports become characters; a quiet gap of 300 ms ends a code, which is
// handed to the callback on a task of its own. A scanner that cannot be opened or stops
// answering is reported as the text "restart".
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "base/parameters.h"
#include "base/error.h"

namespace zivarar::qr {

using Callback = std::function<void(const std::string&)>;

struct Options {
  // After a "restart" report whose callback returned: the pause before the scanner is
  // opened again.
  std::chrono::milliseconds retryPause{10000};
};

// Opens the scanner by cfg.QRVID / cfg.QRPID / cfg.QREndpoint and runs its read loop on
// the calling thread until st is asked to stop (in the process: for its whole life).
// After a "restart" report it never spins on a device that failed: the failed device is
// let go and opened afresh after opts.retryPause. Returns once st is asked to stop, with
// no thread left behind (a code's callback task may still be running).
Error Initialize(const api::Pinout& cfg, Callback callback, std::stop_token st = {}, Options opts = {});

}  // namespace zivarar::qr
