// The card reader session against the reader emulator on a pseudo-terminal: card reads,
// deductions, their checks, a lost answer charged once, stale records refused, no reader
// traffic without a vehicle, and the reader key kept out of every log file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/global.h"
#include "devices/sti.h"
#include "devices/reader_protocol.h"
#include "sti_reader.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zivarar::payment {
namespace {

using namespace std::chrono_literals;
using sim::StiCmd;

// Card A is the one presented to the reader; card B appears just as the owner of an earlier
// deduction.
const std::string kCardA = "6032981234567890";
const std::string kCardB = "6032980000000002";

// An empty err means that the deduction went through. The balance is then what is left on the
// card; when the card holds too little, it is the untouched balance.
struct DeductCall {
  std::string type, number;
  uint32_t balance;
  std::string settlement, err;
};
struct ReadCall {
  std::string type, number;
  uint32_t balance;
};
struct AlertCall {
  std::string message, code, icon;
};

// What the session reported; shared with callbacks that may run on detached tasks.
struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ReadCall> reads;
  std::vector<DeductCall> deducts;
  std::vector<AlertCall> alerts;
  std::vector<std::string> errors;
  // Goes up when the session asks whether a vehicle is there, which a pass does first, so it
  // serves as the count of passes begun.
  int loopCalls = 0;

  // The predicate runs with mu held. It must read the fields directly, because a helper such as
  // Deducts() would lock the same mutex again.
  template <typename Pred>
  bool Wait(Pred pred, std::chrono::milliseconds timeout = 8s) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, timeout, [&] { return pred(); });
  }
};

class StiTest : public ::testing::Test {
 protected:
  // Both log directories move into the temporary directory, which lets the key test search
  // everything written there.
  void SetUp() override {
    saved_ = {config::GlobalLogPath, config::GlobalSTILogPath, config::GlobalGateID};
    config::GlobalLogPath = dir_.File("log_files");
    config::GlobalSTILogPath = dir_.File("log_STI");
    config::GlobalGateID = "G01";
  }
  // The thread runs on a plain pointer to the session, so it has to end before the session is
  // destroyed. The global paths come back after both are gone.
  void TearDown() override {
    Stop();
    session_.reset();
    config::GlobalLogPath = saved_[0];
    config::GlobalSTILogPath = saved_[1];
    config::GlobalGateID = saved_[2];
  }

  // The key is separate from the simulator so that a test can offer a wrong one. The recording
  // callbacks hold their own reference to the record: when a test swaps rec_ for a new one, a late
  // call still lands in the old record and not in the next case.
  Result<std::unique_ptr<STI>> Init(sim::StiReaderSim& s, const std::string& key) {
    auto rec = rec_;
    return STI::Initialize(
        key, s.path(),
        [rec](const Error& e) {
          // There is no notify here, as the tests read errors but do not wait for them.
          std::lock_guard<std::mutex> lk(rec->mu);
          rec->errors.push_back(e.text());
        },
        [this] { return lpr_.load(); },
        [rec](const std::string& m, const std::string& c, const std::string& i) {
          {
            std::lock_guard<std::mutex> lk(rec->mu);
            rec->alerts.push_back({m, c, i});
          }
          rec->cv.notify_all();
          return Error();
        },
        Options{1200ms, 100ms, 100ms, "icon://scanner", "icon://qris"});
  }

  // Opens a session on s with the lane's callbacks and starts it.
  void Start(sim::StiReaderSim& s) {
    auto r = Init(s, s.config().keyHex);
    ASSERT_TRUE(r.ok()) << r.error().text();
    session_ = std::move(*r);
    auto rec = rec_;
    session_->SetLoopReader([this, rec] {
      {
        std::lock_guard<std::mutex> lk(rec->mu);
        ++rec->loopCalls;
      }
      rec->cv.notify_all();
      return loop1_.load();
    });
    session_->SetReadTransactionStatus([this] { return success_.load(); });
    // The fee is looked up when the session asks for it, not when the callback is installed.
    session_->SetTempTransaction([this]() -> Result<uint32_t> { return amount_.load(); });
    session_->SetReadcardCallback([rec](const std::string& t, const std::string& n, uint32_t b) {
      {
        std::lock_guard<std::mutex> lk(rec->mu);
        rec->reads.push_back({t, n, b});
      }
      rec->cv.notify_all();
    });
    session_->SetDeductCallback(
        [rec](const std::string& t, const std::string& n, uint32_t b, const std::string& s, const Error& e) {
          {
            std::lock_guard<std::mutex> lk(rec->mu);
            rec->deducts.push_back({t, n, b, s, e.text()});
          }
          rec->cv.notify_all();
        });
    run_ = std::jthread([s = session_.get()](std::stop_token st) { s->Run(st); });
    // A test that set a state before this point could have it replaced by the start state.
    ASSERT_TRUE(Passes(1));  // Run has set its start state
  }
  // May be called twice: tests stop early to get a settled record, and TearDown then finds nothing
  // to join.
  void Stop() {
    if (run_.joinable()) {
      run_.request_stop();
      run_.join();
    }
  }
  // Waits for n more passes than have been made so far.
  bool Passes(int n) {
    // The count goes up at the start of a pass, so when n more have been seen, the last of them
    // has just begun and n - 1 have run in full.
    int from;
    {
      std::lock_guard<std::mutex> lk(rec_->mu);
      from = rec_->loopCalls;
    }
    return rec_->Wait([&] { return rec_->loopCalls >= from + n; });
  }
  size_t Deducts() {
    std::lock_guard<std::mutex> lk(rec_->mu);
    return rec_->deducts.size();
  }
  // An index that does not exist throws, so wait for the deduction first.
  DeductCall DeductAt(size_t i) {
    std::lock_guard<std::mutex> lk(rec_->mu);
    return rec_->deducts.at(i);
  }
  // Satisfied by n or more; a test that needs an exact number checks it separately.
  bool WaitDeducts(size_t n) { return rec_->Wait([&] { return rec_->deducts.size() >= n; }); }
  // The state is set last because the session's thread may act on "deduct" at once, and by then
  // the amount and the cleared paid flag must be in place.
  void Charge(uint32_t amount) {
    amount_ = amount;
    session_->SetParkingPaid(false);
    session_->SetState("deduct");
  }

  testing::TempDir dir_;
  testing::LogCapture logs_;
  std::vector<std::string> saved_;
  std::shared_ptr<Record> rec_ = std::make_shared<Record>();
  // The test changes these while the session's thread reads them, hence atomics. The defaults
  // describe a vehicle waiting at the reader with its transaction still open.
  std::atomic<bool> loop1_{true}, lpr_{true}, success_{false};
  std::atomic<uint32_t> amount_{0};
  std::unique_ptr<STI> session_;
  std::jthread run_;
};

TEST_F(StiTest, CardIsReadOnceUntilCheckedIsCleared) {
  sim::StiReaderSim s;
  s.PutCard({2, kCardA, 20000});
  Start(s);
  ASSERT_TRUE(rec_->Wait([&] { return rec_->reads.size() == 1; }));
  // Gives the session time for a second read, which must not happen while the card is marked as
  // checked.
  ASSERT_TRUE(Passes(3));
  {
    std::lock_guard<std::mutex> lk(rec_->mu);
    ASSERT_EQ(rec_->reads.size(), 1u);
    EXPECT_EQ(rec_->reads[0].type, "MANDIRI eMoney Card");
    EXPECT_EQ(rec_->reads[0].number, kCardA);
    EXPECT_EQ(rec_->reads[0].balance, 20000u);
  }
  // The reader was not asked again either, so the repeat was not merely hidden from the callback.
  EXPECT_EQ(s.Count(StiCmd::kCheckBalance), 1u);
  session_->SetChecked(false);
  EXPECT_TRUE(rec_->Wait([&] { return rec_->reads.size() == 2; }));
  EXPECT_EQ(session_->GetMID(), s.config().mid);
  EXPECT_EQ(session_->GetTID(), s.config().tid);
}

TEST_F(StiTest, DeductChargesTheFeeOnce) {
  sim::StiReaderSim s;
  s.PutCard({5, kCardA, 20000});
  lpr_ = false;  // no card read before the deduct: the read after it is then the only one
  Start(s);
  Charge(7000);
  ASSERT_TRUE(WaitDeducts(1));
  DeductCall d = DeductAt(0);
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(d.type, "BCA FLAZZ Card");
  EXPECT_EQ(d.number, kCardA);
  // 20000 less the fee of 7000.
  EXPECT_EQ(d.balance, 13000u);
  // The settlement is the reader's record in hex without its first 6 digits, which are 3 bytes.
  EXPECT_EQ(d.settlement, paymentreader::ToHex(s.LastRecord()).substr(6));
  EXPECT_TRUE(session_->GetParkingPaid());
  EXPECT_TRUE(rec_->Wait([&] {
    for (const auto& a : rec_->alerts) {
      if (a.message == "Proses Pemotongan Saldo\nMohon tahan kartu hingga proses selesai\n\nBank: BCA FLAZZ "
                       "Card\nNomor:" + kCardA + "\n") {
        return true;
      }
    }
    return false;
  }));
  // Back to reading cards, and the card already read is read again for the next one.
  lpr_ = true;
  ASSERT_TRUE(rec_->Wait([&] { return rec_->reads.size() == 1; }));
  EXPECT_EQ(s.Charges(kCardA), 1);
  // One charge on the card and one command sent: the session did not repeat the deduction.
  EXPECT_EQ(s.Count(StiCmd::kDeduct), 1u);
  EXPECT_EQ(Deducts(), 1u);
}

// The lane moves the session to "deduct" from the read-card callback: the next pass
// charges the card at once, with every step of a pass in its order (the vehicle is still
// asked for first).
TEST_F(StiTest, CardReadThenChargedByTheNextPass) {
  for (bool vehicleLeaves : {false, true}) {
    SCOPED_TRACE(vehicleLeaves ? "vehicle leaves during the read" : "vehicle stays");
    sim::StiReaderSim s;
    // Keeps the card from being read until the callback below has replaced the one that Start
    // installs.
    lpr_ = false;
    loop1_ = true;
    rec_ = std::make_shared<Record>();
    Start(s);
    amount_ = 5000;
    STI* session = session_.get();
    auto rec = rec_;
    session_->SetReadcardCallback([this, rec, session, vehicleLeaves](const std::string& t, const std::string& n,
                                                                       uint32_t b) {
      if (vehicleLeaves) loop1_ = false;
      // The state changes before the read is recorded, so once the test sees the read, the session
      // is already in "deduct".
      session->SetState("deduct");
      {
        std::lock_guard<std::mutex> lk(rec->mu);
        rec->reads.push_back({t, n, b});
      }
      rec->cv.notify_all();
    });
    // Marks where this card's traffic begins. After it come the balance check of the read, a
    // second check by the charging pass, and then the deduct command.
    const size_t before = s.Received().size();
    s.PutCard({2, kCardA, 20000});
    lpr_ = true;
    ASSERT_TRUE(rec_->Wait([&] { return rec_->reads.size() == 1; }));
    if (vehicleLeaves) {
      // The session is in "deduct", yet without a vehicle the further passes must send nothing:
      // the one balance check is that of the read.
      ASSERT_TRUE(Passes(3));
      EXPECT_EQ(s.Count(StiCmd::kCheckBalance), 1u);
      EXPECT_EQ(s.Count(StiCmd::kDeduct), 0u);
      EXPECT_EQ(Deducts(), 0u);
    } else {
      ASSERT_TRUE(WaitDeducts(1));
      EXPECT_EQ(DeductAt(0).err, "");
      EXPECT_EQ(DeductAt(0).balance, 15000u);
      auto received = s.Received();
      ASSERT_GE(received.size(), before + 3);
      EXPECT_EQ(received[before].cmd, static_cast<uint8_t>(StiCmd::kCheckBalance));
      EXPECT_EQ(received[before + 1].cmd, static_cast<uint8_t>(StiCmd::kCheckBalance));
      EXPECT_EQ(received[before + 2].cmd, static_cast<uint8_t>(StiCmd::kDeduct));
      EXPECT_EQ(s.Charges(kCardA), 1);
    }
    // The simulator ends with this round of the loop, so the session using it must be gone before
    // that and cannot be left to TearDown.
    Stop();
    session_.reset();
  }
}

TEST_F(StiTest, DeductFailures) {
  // Each case lists the reports in the order they must arrive. The silent reader gives two: the
  // lost answer first, then a pass that finds no card.
  struct Case {
    const char* name;
    uint32_t balance;
    std::function<void(sim::StiReaderSim&)> fault;
    std::vector<DeductCall> want;
  } cases[] = {
      {"balance too low: no deduct sent", 5000, nullptr, {{"MANDIRI eMoney Card", kCardA, 5000, "", "011004"}}},
      {"card removed during the deduct", 20000, [](sim::StiReaderSim& s) { s.FailNextDeduct("011005"); },
       {{"", "", 0, "", "011005"}}},
      {"reader silent", 20000, [](sim::StiReaderSim& s) { s.SetSilent(true); },
       {{"", "", 0, "", "read timeout"}, {"", "", 0, "", "no-card"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = std::make_shared<Record>();
    sim::StiReaderSim s;
    s.PutCard({2, kCardA, c.balance});
    Start(s);
    // The fault is set after the start, because a reader that is already silent could not complete
    // the initialisation.
    if (c.fault) c.fault(s);
    Charge(7000);
    ASSERT_TRUE(WaitDeducts(c.want.size()));
    // A failed deduction leaves the session trying, so it is stopped before the comparison;
    // reports beyond the expected ones are ignored.
    Stop();
    for (size_t i = 0; i < c.want.size(); ++i) {
      DeductCall d = DeductAt(i);
      EXPECT_EQ(d.err, c.want[i].err);
      EXPECT_EQ(d.type, c.want[i].type);
      EXPECT_EQ(d.number, c.want[i].number);
      EXPECT_EQ(d.balance, c.want[i].balance);
    }
    // Whatever the failure, the vehicle is not marked as paid and the card has lost nothing.
    EXPECT_FALSE(session_->GetParkingPaid());
    EXPECT_EQ(s.Charges(kCardA), 0);
    // A balance of 5000 against a fee of 7000 must be caught by the balance check, before a deduct
    // command goes out.
    if (c.balance < 7000) {
      EXPECT_EQ(s.Count(StiCmd::kDeduct), 0u);
    }
    session_.reset();
  }
}

TEST_F(StiTest, LostDeductAnswerIsChargedOnce) {
  struct Case {
    const char* name;
    bool fallbackLostToo;
  } cases[] = {{"fallback answers", false}, {"fallback lost too: the next pass asks first", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = std::make_shared<Record>();
    sim::StiReaderSim s;
    s.PutCard({2, kCardA, 20000});
    Start(s);
    // The reader takes the money but its answer is lost, so the session has to find out from the
    // last transaction instead of sending the command again.
    s.DropAnswers(StiCmd::kDeduct);
    if (c.fallbackLostToo) s.DropAnswers(StiCmd::kGetLastTransaction);
    Charge(7000);
    // Waits for a success at the end and not for a number of reports, because failures may come
    // before it.
    ASSERT_TRUE(rec_->Wait([&] {
      return !rec_->deducts.empty() && rec_->deducts.back().err.empty();
    }));
    Stop();
    DeductCall d = DeductAt(Deducts() - 1);
    EXPECT_EQ(d.number, kCardA);
    EXPECT_EQ(d.balance, 13000u);
    EXPECT_EQ(d.settlement, paymentreader::ToHex(s.LastRecord()).substr(6));
    // With the fallback lost as well, the first pass reports the timeout, and a later pass finds
    // the charge already made.
    if (c.fallbackLostToo) {
      EXPECT_EQ(DeductAt(0).err, "read timeout");
    }
    EXPECT_TRUE(session_->GetParkingPaid());
    EXPECT_EQ(s.Charges(kCardA), 1);
    // The point of both cases: one command and one charge, however many answers went missing.
    EXPECT_EQ(s.Count(StiCmd::kDeduct), 1u);
    EXPECT_EQ(s.Balance(kCardA), 13000u);
    session_.reset();
  }
}

TEST_F(StiTest, EarlierDeductionFromTheFallbackIsRefused) {
  const std::string stale = "deduct failed : data is from get last transaction (last succeeded transaction)";
  // An hour either way puts the old record clearly after or before the deduction. The first two
  // cases date it later, so its time cannot be the reason for the refusal and the card or the
  // amount must be; in the third, card and amount match and just the time is wrong.
  auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::string card;
    uint32_t amount;
    std::chrono::system_clock::time_point when;
  } cases[] = {
      {"another card", kCardB, 7000, now + 1h},
      {"another amount", kCardA, 6000, now + 1h},
      {"made before this deduct", kCardA, 7000, now - 1h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = std::make_shared<Record>();
    sim::StiReaderSim s;
    // Gives the reader an earlier transaction to return when asked for the last one. It does not
    // count as a charge, as the total of 1 below shows.
    s.RecordPastDeduct({2, c.card, 50000}, c.amount, c.when);
    s.PutCard({2, kCardA, 20000});
    Start(s);
    s.IgnoreDeducts();  // the command is lost before the reader acts
    Charge(7000);
    // Refused, so the session stays in "deduct" and the next pass charges the card.
    ASSERT_TRUE(WaitDeducts(2));
    Stop();
    EXPECT_EQ(DeductAt(0).err, stale);
    EXPECT_EQ(DeductAt(1).err, "");
    EXPECT_EQ(DeductAt(1).balance, 13000u);
    EXPECT_EQ(s.Charges(kCardA), 1);
    // The ignored command counts as received, so there are two commands but one charge.
    EXPECT_EQ(s.Count(StiCmd::kDeduct), 2u);
    session_.reset();
  }

  // The previous vehicle's own deduction, read back for the next vehicle.
  rec_ = std::make_shared<Record>();
  sim::StiReaderSim s;
  s.PutCard({2, kCardA, 20000});
  Start(s);
  Charge(7000);
  ASSERT_TRUE(WaitDeducts(1));
  ASSERT_EQ(DeductAt(0).err, "");
  // Here card and amount equal those of the lost command, so the time of the record is what gives
  // it away. Accepting it would let the second vehicle leave without paying.
  s.IgnoreDeducts();
  Charge(7000);
  ASSERT_TRUE(WaitDeducts(3));
  Stop();
  EXPECT_EQ(DeductAt(1).err, stale);
  EXPECT_EQ(DeductAt(2).err, "");
  // Two real charges: 20000 to 13000 to 6000, with the refused record between them.
  EXPECT_EQ(DeductAt(2).balance, 6000u);
  EXPECT_EQ(s.Charges(kCardA), 2);
}

TEST_F(StiTest, RecordWithAnotherMerchantIdWarnsButIsPaid) {
  sim::StiReaderSim s;
  s.PutCard({2, kCardA, 20000});
  // Differs from the merchant id the reader gave at the start. The money has been taken by then,
  // so the mismatch raises an alert but the payment stands.
  s.SetRecordMid("ffffffffffffffff");
  Start(s);
  Charge(7000);
  ASSERT_TRUE(WaitDeducts(1));
  EXPECT_EQ(DeductAt(0).err, "");
  EXPECT_TRUE(session_->GetParkingPaid());
  std::lock_guard<std::mutex> lk(rec_->mu);
  bool alert718 = false, other = false;
  for (const auto& a : rec_->alerts) {
    // The whole alert is compared and not just its code; the two other codes must stay out.
    alert718 |= a.code == "718" && a.message == "MID berbeda,\npemotongan data tidak valid" && a.icon.empty();
    other |= a.code == "719" || a.code == "614";
  }
  EXPECT_TRUE(alert718);
  EXPECT_FALSE(other);
  EXPECT_TRUE(logs_.Has("[deduct data corrupt]: MID not match. reader MID: " + s.config().mid +
                        " | trx MID: ffffffffffffffff"));
}

TEST_F(StiTest, NoReaderTrafficWithoutAVehicleOrAfterTheTransaction) {
  struct Case {
    const char* name;
    bool loop1, success;
    const char* state;
  } cases[] = {
      {"no vehicle, readcard", false, false, "readcard"},
      {"no vehicle, deduct", false, false, "deduct"},
      {"transaction done, deduct", true, true, "deduct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = std::make_shared<Record>();
    sim::StiReaderSim s;
    s.PutCard({2, kCardA, 20000});
    // Set before the start so that the very first pass already sees them.
    loop1_ = c.loop1;
    success_ = c.success;
    amount_ = 7000;
    Start(s);
    session_->SetState(c.state);
    // Passes go on without a vehicle, since the session keeps asking for one; this lets at least
    // three of them finish in the tested state.
    ASSERT_TRUE(Passes(4));
    Stop();
    EXPECT_EQ(s.Received().size(), 1u);  // the initialise only
    EXPECT_EQ(Deducts(), 0u);
    session_.reset();
  }
}

TEST_F(StiTest, SilentReaderWhileReadingCardsSendsTheDriverToQris) {
  sim::StiReaderSim s;
  s.PutCard({2, kCardA, 20000});
  lpr_ = false;  // no card read before the reader falls silent
  Start(s);
  // Silent before card reading is allowed, so the first attempt to read already gets no answer.
  s.SetSilent(true);
  lpr_ = true;
  ASSERT_TRUE(rec_->Wait([&] {
    for (const auto& a : rec_->alerts) {
      if (a.code == "911") return true;
    }
    return false;
  }));
  std::lock_guard<std::mutex> lk(rec_->mu);
  EXPECT_EQ(rec_->alerts.back().message, "silahkan scan tiket dan melakukan pembayaran menggunakan QRIS");
  EXPECT_EQ(rec_->alerts.back().icon, "icon://qris");
  EXPECT_TRUE(rec_->reads.empty());
}

TEST_F(StiTest, StartFailures) {
  {
    SCOPED_TRACE("port missing");
    // No reader exists here, so the start must fail on the port, with the alert and the error
    // callback each called once and the callback's text equal to the returned error.
    auto r = STI::Initialize("00", dir_.File("no-such-tty"), [rec = rec_](const Error& e) {
      rec->errors.push_back(e.text());
    }, [] { return true; }, [rec = rec_](const std::string& m, const std::string& c, const std::string& i) {
      rec->alerts.push_back({m, c, i});
      return Error();
    }, Options{.readerOutIcon = "icon://scanner", .payByQrisIcon = ""});
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(rec_->alerts.size(), 1u);
    EXPECT_EQ(rec_->alerts[0].message, "EMoney scanner tidak terhubung");
    EXPECT_EQ(rec_->alerts[0].code, "717");
    EXPECT_EQ(rec_->alerts[0].icon, "icon://scanner");
    ASSERT_EQ(rec_->errors.size(), 1u);
    EXPECT_EQ(rec_->errors[0], r.error().text());
  }
  {
    SCOPED_TRACE("key refused");
    rec_ = std::make_shared<Record>();
    sim::StiReaderSim s;
    // The port opens but the reader rejects the key. The failure comes back as the result together
    // with an alert that has no icon, while the error callback stays unused.
    auto r = Init(s, "ffffffffffffffffffffffffffffffff");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "initializing response error (resp=0, status=011003)");
    std::lock_guard<std::mutex> lk(rec_->mu);
    ASSERT_EQ(rec_->alerts.size(), 1u);
    EXPECT_EQ(rec_->alerts[0].code, "717");
    EXPECT_EQ(rec_->alerts[0].icon, "");
    EXPECT_TRUE(rec_->errors.empty());
  }
}

TEST_F(StiTest, ReaderKeyIsInNoLogFile) {
  sim::StiReaderSim::Config cfg;
  // The key repeats one group of 8 digits, so looking for that group also finds a key that was
  // logged in part.
  cfg.keyHex = "5ec2e7ab5ec2e7ab5ec2e7ab5ec2e7ab";
  sim::StiReaderSim s(cfg);
  s.PutCard({2, kCardA, 20000});
  Start(s);
  Charge(7000);
  ASSERT_TRUE(WaitDeducts(1));
  // Adds the cancel command to the traffic, so its log lines are searched as well.
  session_->CancelDeductCorrection();
  // Stopped before the files are read, so the session is no longer writing to them.
  Stop();
  EXPECT_TRUE(logs_.Has("cancel deduct correction success"));

  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  // These checks show that the logs hold the session's traffic; without them the search for the
  // key would also pass on empty files.
  EXPECT_NE(all.find("[STI    ]: Send: "), std::string::npos);  // the reader traffic is logged
  EXPECT_NE(all.find("[PAYMENT]: deduct analysis:"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_.File("log_STI")));
  all += logs_.All();
  // Hex may be logged in either case, so both spellings are searched, in the files and in the
  // captured log.
  for (const std::string& needle : {std::string("5ec2e7ab"), std::string("5EC2E7AB")}) {
    EXPECT_EQ(all.find(needle), std::string::npos) << needle;
  }
}

}  // namespace
}  // namespace zivarar::payment
