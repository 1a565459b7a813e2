// A temporary folder of simulated USB devices (ZIVARAR_USB_SIM) with the ticket printer
// plugged in, and the printer's log folder.
#pragma once

#include <optional>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/global.h"
#include "devices/printer.h"
#include "hal/usb.h"
#include "usb_printer.h"
#include "support/scoped_platform.h"

namespace zivarar::testing {

// Points the USB layer at a private folder and places a simulated printer there under these two
// IDs. SetUp creates the folder first, since the platform override, the log path and the device
// all use it. TearDown removes the device and override, restores the two saved globals, and
// deletes the folder last.
inline constexpr uint16_t kPrinterVid = 0x0416;
inline constexpr uint16_t kPrinterPid = 0x5011;

class UsbPrinterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zvusbXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp replaces the X characters in tmpl itself, so the real name can be copied only after
    // the call.
    dir_ = tmpl;
    platform_.emplace([&](Platform& p) { p.usbSimDir = dir_; });
    saved_log_path_ = config::GlobalLogPath;
    saved_gate_ = config::GlobalGateID;
    config::GlobalLogPath = dir_ + "/log_files";
    config::GlobalGateID = "G01";
    printer::SetVID(kPrinterVid);
    printer::SetPID(kPrinterPid);
    printer_ = std::make_unique<sim::UsbPrinter>(dir_, kPrinterVid, kPrinterPid);
  }
  void TearDown() override {
    printer_.reset();
    platform_.reset();
    config::GlobalLogPath = saved_log_path_;
    config::GlobalGateID = saved_gate_;
    // With an error code, remove_all reports a failed deletion here instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::string saved_log_path_, saved_gate_;
  std::optional<testing::ScopedPlatform> platform_;
  std::unique_ptr<sim::UsbPrinter> printer_;
};

}  // namespace zivarar::testing
