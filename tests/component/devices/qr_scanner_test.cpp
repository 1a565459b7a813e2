// The QR scanner against the simulated USB scanner: codes typed as key reports, the
// quiet gap, unplugging ("restart" without spinning) and plugging back.
#include <optional>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/global.h"
#include "devices/qr_scanner.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "hal/usb.h"
#include "usb_qr_scanner.h"
#include "support/scoped_platform.h"

namespace zivarar::qr {
namespace {

using namespace std::chrono_literals;

// The simulated scanner and the session's configuration must use the same ids, or the session
// finds no device.
constexpr uint16_t kVid = 0x1eab, kPid = 0x0d10;

// Filled by the scanner loop's thread and read by the test's thread, so access goes through mu
// while the loop runs.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> codes;
  std::vector<std::chrono::steady_clock::time_point> restarts;

  // Waits until both totals since the start are reached: Wait(2) asks for two codes and any number
  // of restarts, Wait(0, 3) for three restarts. Returns false when the time runs out.
  bool Wait(size_t codesN, size_t restartsN = 0, std::chrono::milliseconds t = 5s) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, t, [&] { return codes.size() >= codesN && restarts.size() >= restartsN; });
  }
  std::vector<std::string> Codes() {
    std::lock_guard<std::mutex> lk(mu);
    return codes;
  }
};

class QrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the USB layer at the temporary directory in which the tests create their simulated
    // scanner.
    platform_.emplace([&](Platform& p) { p.usbSimDir = dir_.path(); });
    saved_ = {config::GlobalLogPath, config::GlobalGateID};
    config::GlobalLogPath = dir_.File("log_files");
    config::GlobalGateID = "G01";
    cfg_.QRVID = kVid;
    cfg_.QRPID = kPid;
    cfg_.QREndpoint = 1;
  }
  // The loop is joined first because it may still use the platform and the global paths. A test
  // that has joined it already is skipped by the joinable check.
  void TearDown() override {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    platform_.reset();
    config::GlobalLogPath = saved_[0];
    config::GlobalGateID = saved_[1];
  }
  // Runs Initialize on its own thread until a stop is requested. The default pause of 10 s is
  // longer than the 5 s waits, so a second attempt cannot slip into a test that did not ask for
  // one.
  void Start(std::chrono::milliseconds retryPause = 10s) {
    auto calls = calls_;
    loop_ = std::jthread([this, calls, retryPause](std::stop_token st) {
      Initialize(
          cfg_,
          [calls](const std::string& code) {
            {
              std::lock_guard<std::mutex> lk(calls->mu);
              // Codes and the restart notice arrive through the same callback and are told apart
              // by this text.
              if (code == "restart") {
                calls->restarts.push_back(std::chrono::steady_clock::now());
              } else {
                calls->codes.push_back(code);
              }
            }
            calls->cv.notify_all();
          },
          st, Options{retryPause});
    });
  }

  testing::TempDir dir_;
  testing::LogCapture logs_;
  std::vector<std::string> saved_;
  std::optional<testing::ScopedPlatform> platform_;
  api::Pinout cfg_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  // Declared last and so destroyed first: its join comes before the members that the loop uses go
  // away.
  std::jthread loop_;
};

TEST_F(QrTest, TypedCodesArriveAfterTheQuietGap) {
  sim::UsbQrScanner scanner(dir_.path(), kVid, kPid);
  Start();
  ASSERT_TRUE(logs_.WaitFor("QR scanner initialized", 5s));

  ASSERT_TRUE(scanner.Type("QRCASH"));
  // Waiting for each code before typing the next keeps the two from running together into one.
  ASSERT_TRUE(calls_->Wait(1));
  ASSERT_TRUE(scanner.Type("qrcash"));
  ASSERT_TRUE(calls_->Wait(2));
  ASSERT_TRUE(scanner.Type("123", /*enter=*/true));
  ASSERT_TRUE(calls_->Wait(3));
  // A printed "ABC-123" arrives without the dash.
  ASSERT_TRUE(scanner.Type("ABC-123"));
  ASSERT_TRUE(calls_->Wait(4));
  EXPECT_EQ(calls_->Codes(), (std::vector<std::string>{"QRCASH", "qrcash", "123", "ABC123"}));
  // The enter key and the dash have no entry in the key map: they are logged by scan code and
  // dropped, and the code around them survives.
  EXPECT_TRUE(logs_.Has("key with scan code 40 not found in the map"));
  EXPECT_TRUE(logs_.Has("key with scan code 45 not found in the map"));
  EXPECT_TRUE(logs_.Has("detected QR code: QRCASH"));
}

TEST_F(QrTest, PauseInsideACode) {
  sim::UsbQrScanner scanner(dir_.path(), kVid, kPid);
  Start();
  ASSERT_TRUE(logs_.WaitFor("QR scanner initialized", 5s));

  // Well inside and well beyond the 300 ms gap (the exact bound is a unit test).
  ASSERT_TRUE(scanner.Type("T1X"));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(scanner.Type("Y2Z"));
  // The first code must be complete before more is typed, or "ABC" could be added to it.
  ASSERT_TRUE(calls_->Wait(1));
  ASSERT_TRUE(scanner.Type("ABC"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(scanner.Type("DEF"));
  ASSERT_TRUE(calls_->Wait(3));
  // Four typed pieces give three codes: 150 ms is below the gap and joins, 500 ms is above it and
  // splits.
  EXPECT_EQ(calls_->Codes(), (std::vector<std::string>{"T1XY2Z", "ABC", "DEF"}));
}

TEST_F(QrTest, UnpluggedScannerIsReportedOnceThenOpenedAgainAfterAPause) {
  sim::UsbQrScanner scanner(dir_.path(), kVid, kPid);
  Start(300ms);
  ASSERT_TRUE(logs_.WaitFor("QR scanner initialized", 5s));
  scanner.Unplug();
  ASSERT_TRUE(calls_->Wait(0, 1));
  EXPECT_TRUE(logs_.Has("QR disconnected!"));
  EXPECT_TRUE(logs_.Has("error reading from USB: "));
  EXPECT_TRUE(logs_.Has("trying to restart!"));

  // Still gone: each retry is one "restart", a pause apart.
  ASSERT_TRUE(calls_->Wait(0, 3));
  {
    std::lock_guard<std::mutex> lk(calls_->mu);
    // From the first to the third restart lie two pauses, so at least 600 ms, less 20 ms of
    // tolerance. The lock is needed because the loop is still adding entries.
    EXPECT_GE(calls_->restarts[2] - calls_->restarts[0], 2 * 300ms - 20ms);
  }
  EXPECT_TRUE(logs_.Has("could not open QR device"));

  scanner.Plug();
  // Asks for the second occurrence, since the line from the first start is already in the log.
  ASSERT_TRUE(logs_.WaitFor("QR scanner initialized", 5s, 2));
  ASSERT_TRUE(scanner.Type("BACK1"));
  ASSERT_TRUE(calls_->Wait(1));
  EXPECT_EQ(calls_->Codes(), (std::vector<std::string>{"BACK1"}));
}

TEST_F(QrTest, MissingScannerIsReportedAndTheLoopStops) {
  Start();  // the default pause: nothing more happens until the stop
  ASSERT_TRUE(calls_->Wait(0, 1));
  EXPECT_TRUE(logs_.Has("could not open QR device"));
  // The reason follows, with the ids as lsusb shows them.
  const std::string id = usb::IdText(kVid, kPid);
  EXPECT_TRUE(logs_.Has("QR device " + id + ": could not open: device " + id + " not found"));
  loop_.request_stop();
  loop_.join();  // returns within the stop: the pause is cut short
  std::lock_guard<std::mutex> lk(calls_->mu);
  // The stop during the pause must not add another restart.
  EXPECT_EQ(calls_->restarts.size(), 1u);
}

}  // namespace
}  // namespace zivarar::qr
