// Start-up of the QR scanner and the card reader session with fakes of both: which lanes
// get a session, what it is given, and the lost reader at start.
#include <gtest/gtest.h>

#include "support/exit_rig.h"

namespace zivarar::control {
namespace {

using std::chrono::milliseconds;
using testing::Eventually;
using testing::FlowRig;
using testing::LogCapture;

// A card reader session that keeps what start-up hands it.
class FakeSession : public payment::STI {
 public:
  // Blocks until stopped, as a session task would; the flag shows the test that start-up really
  // gave it a task.
  void Run(std::stop_token st) override {
    running = true;
    while (!st.stop_requested()) std::this_thread::sleep_for(milliseconds(5));
  }
  void SetState(const std::string&) override {}
  void SetChecked(bool) override {}
  void SetParkingPaid(bool) override {}
  bool GetParkingPaid() override { return false; }
  // This and the terminal id below are recognisable values that the test looks for in the lane's
  // transaction.
  std::string GetMID() override { return "MID-77"; }
  std::string GetTID() override { return "TID-42"; }
  // The setters with a body keep the callback instead of calling it, so a test can fire it later
  // and watch the lane react.
  void SetTempTransaction(payment::AmountFn fn) override { amount = std::move(fn); }
  void CancelDeductCorrection() override {}
  void RecoverCharges() override {}
  void SetChargeFor(std::function<payment::ChargeFor()>) override {}
  void SetRecoveredCallback(payment::RecoveredFn) override {}
  void SetIdleHook(std::function<void()>) override {}
  void OnSetSaveFile(payment::SaveFileFn fn) override { saveFile = std::move(fn); }
  void SetLoopReader(std::function<bool()> fn) override { loop1 = std::move(fn); }
  void SetReadcardCallback(payment::ReadcardFn fn) override { readcard = std::move(fn); }
  void SetDeductCallback(payment::DeductFn fn) override { deduct = std::move(fn); }
  void SetReadTransactionStatus(std::function<bool()> fn) override { transactionStatus = std::move(fn); }

  std::atomic<bool> running{false};
  payment::AmountFn amount;
  payment::SaveFileFn saveFile;
  std::function<bool()> loop1, transactionStatus;
  payment::ReadcardFn readcard;
  payment::DeductFn deduct;
};

// What the fakes were given. session is a plain pointer to an object whose ownership passes to the
// caller of openReader. The scanner's fields are written on its own task, hence the atomic and the
// mutex.
struct Opened {
  int readers = 0;
  std::string key, port;
  std::function<bool()> lprDetector;
  FakeSession* session = nullptr;
  std::atomic<int> scannerVid{-1};
  qr::Callback scannerCallback;
  std::mutex mu;
};

// With readerOpens false, openReader fails the way a missing device does, while the scanner still
// runs.
LaneDevices Fakes(Opened& o, bool readerOpens) {
  LaneDevices d;
  d.runScanner = [&o](const api::Pinout& pin, qr::Callback cb, std::stop_token st) {
    {
      std::lock_guard<std::mutex> lk(o.mu);
      o.scannerCallback = std::move(cb);
    }
    // Published after the callback is stored, so a test that has seen the id can rely on
    // scannerCallback being set.
    o.scannerVid = static_cast<int>(pin.QRVID);
    while (!st.stop_requested()) std::this_thread::sleep_for(milliseconds(5));
    return Error();
  };
  d.openReader = [&o, readerOpens](const std::string& key, const std::string& port,
                                   std::function<void(const Error&)> errorCb, std::function<bool()> lpr,
                                   payment::AlertFn) -> Result<std::unique_ptr<payment::STI>> {
    ++o.readers;
    o.key = key;
    o.port = port;
    o.lprDetector = std::move(lpr);
    if (!readerOpens) {
      // As the real session does: the error goes to the callback, then to the caller.
      Error e("open /dev/ttyNONE: no such file or directory");
      if (errorCb) errorCb(e);
      return e;
    }
    auto s = std::make_unique<FakeSession>();
    // The address is taken before the pointer is moved away below.
    o.session = s.get();
    return std::unique_ptr<payment::STI>(std::move(s));
  };
  return d;
}

// Each field gets its own distinct value, so a mix-up of key and port would show in the
// expectations.
void SetDevices(Controller& c, bool stiDisable) {
  c.params.Update([stiDisable](api::Gate& g, api::Pinout& p) {
    g.STIDisable = stiDisable;
    p.QRVID = 1155;
    p.STIKey = "00112233445566778899AABBCCDDEEFF";
    p.STIPort = "/dev/ttyS9";
  });
}

TEST(LaneDevices, ExitLaneSessionGetsEveryCallbackItsIdsAndItsTask) {
  testing::ExitRig x;
  // Clears the slot first, so a non-null pointer after start-up can only be the session opened
  // there.
  x.c().sti.store(nullptr);
  SetDevices(x.c(), false);
  Opened o;
  // An Error converts to true when it holds one, so ASSERT_FALSE means start-up succeeded.
  ASSERT_FALSE(StartScannerAndReader(x.c(), Fakes(o, true)));
  ASSERT_EQ(o.readers, 1);
  EXPECT_EQ(o.port, "/dev/ttyS9");
  EXPECT_EQ(o.key, "00112233445566778899AABBCCDDEEFF");
  ASSERT_NE(o.session, nullptr);
  FakeSession& s = *o.session;
  // Session and scanner run on their own tasks and may begin after start-up has returned, so both
  // are polled for up to two seconds.
  ASSERT_TRUE(Eventually([&] { return s.running.load(); }, milliseconds(2000)));
  ASSERT_TRUE(Eventually([&] { return o.scannerVid.load() == 1155; }, milliseconds(2000)));
  EXPECT_NE(x.c().sti.load(), nullptr);
  {
    // The transaction is itself the lock for its fields.
    std::lock_guard<config::Transaction> lk(x.c().transaction);
    EXPECT_EQ(x.c().transaction.TID, "TID-42");
    EXPECT_EQ(x.c().transaction.MID, "MID-77");
  }
  // The callbacks reach the lane's records and handlers.
  EXPECT_FALSE(o.lprDetector());
  // The detector answers false before this read and true after it, which shows that it looks at
  // the lane's live record, not at a value copied at start-up.
  x.PlateRead();
  EXPECT_TRUE(o.lprDetector());
  EXPECT_TRUE(s.loop1());
  EXPECT_FALSE(s.transactionStatus());
  // Switched on and off again so that the callback is seen to follow the flag; the off state is
  // also what the later steps start from.
  x.c().flag.SetTransactionStatus(true);
  EXPECT_TRUE(s.transactionStatus());
  x.c().flag.SetTransactionStatus(false);
  // No temporary session exists yet, so asking for the amount must yield an error and not a sum.
  EXPECT_EQ(s.amount().error().text(), "temporary session is invalid");
  ASSERT_TRUE(s.saveFile);
  ASSERT_TRUE(s.readcard && s.deduct);
  LogCapture logs;
  s.readcard("BRI BRIZZI Card", "6013", 1000);  // rate answered 404: the lane is freed again
  EXPECT_TRUE(logs.Has("check parking rate failed"));
  {
    std::lock_guard<std::mutex> lk(o.mu);
    // A "restart" scan must end the run with exit code 1, checked below.
    o.scannerCallback("restart");
  }
  EXPECT_EQ(x.r.Exits(), std::vector<int>{1});
}

// Each case breaks one condition: an entry lane with cards enabled, and an exit lane with cards
// disabled.
TEST(LaneDevices, OnlyExitLanesThatChargeCardsOpenTheReader) {
  const struct {
    const char* lane;
    bool stiDisable;
  } cases[] = {{"in", false}, {"out", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.lane) + (tc.stiDisable ? " without cards" : ""));
    testing::ExitRig x(tc.lane);
    x.c().sti.store(nullptr);
    SetDevices(x.c(), tc.stiDisable);
    Opened o;
    // The fake reader would open if asked, so a count of 0 proves that it was not asked.
    ASSERT_FALSE(StartScannerAndReader(x.c(), Fakes(o, true)));
    EXPECT_EQ(o.readers, 0);
    EXPECT_EQ(x.c().sti.load(), nullptr);
    // The scanner does not depend on the reader and must start in both cases.
    EXPECT_TRUE(Eventually([&] { return o.scannerVid.load() == 1155; }, milliseconds(2000)));
    std::lock_guard<config::Transaction> lk(x.c().transaction);
    EXPECT_EQ(x.c().transaction.TID, "");
  }
}

TEST(LaneDevices, ReaderMissingAtStartCallsTheOperatorThenRestarts) {
  // The help request is answered in the first round and fails with status 500 in the second; the
  // exit code depends on it.
  for (const bool helpAnswered : {true, false}) {
    SCOPED_TRACE(helpAnswered ? "help sent" : "help failed");
    testing::ExitRig x;
    LogCapture logs;
    x.c().sti.store(nullptr);
    SetDevices(x.c(), false);
    if (!helpAnswered) {
      x.r.rig.cloud.Route("POST", sim::kAskHelpPath, [](const sim::RecordedRequest&) { return sim::CloudReply(500); });
    }
    Opened o;
    // Start-up returns the reader's error to its caller; by itself it neither asks for help nor
    // exits, as the two checks below confirm.
    const Error missing = StartScannerAndReader(x.c(), Fakes(o, false));
    ASSERT_TRUE(missing);
    // Start-up goes on (to the command server); the run ends beside it.
    EXPECT_TRUE(x.Requests(sim::kAskHelpPath).empty());
    EXPECT_TRUE(x.r.Exits().empty());
    // Takes the error kept from start-up, sends the help request and then ends the run.
    EndForReaderMissingAtStart(x.c(), missing);
    auto help = x.Requests(sim::kAskHelpPath);
    // Exactly one request in both rounds: a failed one is not sent again.
    ASSERT_EQ(help.size(), 1u);
    EXPECT_EQ(help[0].Field("type"), "emergency_emoneyscannerdisconnected");
    EXPECT_EQ(help[0].Field("title"), "Emoney scanner tidak terhubung pada Pintu 1 Mall");
    // Exit code 1 after an answered request, 0 after a failed one.
    EXPECT_EQ(x.r.Exits(), std::vector<int>{helpAnswered ? 1 : 0});
    EXPECT_EQ(x.c().sti.load(), nullptr);
  }
}

}  // namespace
}  // namespace zivarar::control
