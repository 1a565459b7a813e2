// The reader against the reader emulator on a real pseudo-terminal: line settings,
// every command, recovery of lost and spoilt deduct answers, silence, framing by pauses
// and a port that fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "devices/card_reader.h"
#include "sti_reader.h"
#include "support/console_capture.h"
#include "support/log_capture.h"

namespace zivarar::paymentreader {
namespace {

using namespace std::chrono_literals;
using sim::StiCmd;

const std::string kCard = "6032981234567890";

class ReaderTest : public ::testing::Test {
 protected:
  // Quick framing (100 ms pauses) but where the test is about the line's timing.
  std::unique_ptr<Reader> Open(sim::StiReaderSim& s, std::function<void(const Error&)> errorCb = nullptr,
                               std::chrono::milliseconds silence = 100ms) {
    auto r = Reader::NewReader(s.path(), std::move(errorCb), log_, ReaderOptions{1500ms, 200ms, silence});
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(*r) : nullptr;
  }
  std::unique_ptr<Reader> OpenInitialized(sim::StiReaderSim& s, std::chrono::milliseconds silence = 100ms) {
    auto r = Open(s, nullptr, silence);
    EXPECT_TRUE(r->Initialize(s.config().keyHex).ok());
    return r;
  }

  testing::LogCapture logs_;
  std::shared_ptr<logger::LoggerSync> log_ = std::make_shared<logger::LoggerSync>("STI", false);
};

TEST_F(ReaderTest, LineIsSetRawNotInheritedAndKeyStaysOutOfTheLog) {
  // Bytes a cooked line would eat or change: CR, LF, XON, XOFF, ^C, ^D, DEL, ^Z.
  sim::StiReaderSim::Config cfg;
  cfg.keyHex = "0d0a111303047f1aa55a0d0a";
  cfg.mid = "0d0a111303047fff";
  cfg.tid = "130a110d";
  sim::StiReaderSim s(cfg);
  s.ScrambleLine();
  auto r = Open(s);
  ASSERT_TRUE(r);

  ASSERT_TRUE(r->Initialize(cfg.keyHex).ok());
  EXPECT_EQ(r->GetMID(), cfg.mid);
  EXPECT_EQ(r->GetTID(), cfg.tid);
  ASSERT_EQ(s.Received().size(), 1u);
  EXPECT_EQ(ToHex(s.Received()[0].data), cfg.keyHex);
  EXPECT_TRUE(s.Received()[0].lrcOk);

  int fd = ::open(s.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(::tcgetattr(fd, &tio), 0);
  ::close(fd);
  EXPECT_EQ(::cfgetospeed(&tio), B38400);
  EXPECT_EQ(::cfgetispeed(&tio), B38400);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | ISTRIP | INPCK), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);

  // The init frame is logged with the key's length in place of the key and its LRC.
  EXPECT_TRUE(logs_.Has("Send: 02000fef0101<key: 12 bytes>"));
  EXPECT_FALSE(logs_.Has(cfg.keyHex));
  EXPECT_FALSE(logs_.Has(ToHex(BuildFrame(*FromHex(kCmdInitialize), *FromHex(cfg.keyHex)))));
}

TEST_F(ReaderTest, Commands) {
  sim::StiReaderSim s;
  auto r = Open(s);
  ASSERT_TRUE(r);

  Error bad = r->Initialize("ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(bad.text(), "initializing response error (resp=0, status=011003)");
  EXPECT_EQ(r->Initialize("not hex").text(), "reader key: invalid hexadecimal text: odd length");
  ASSERT_TRUE(r->Initialize(s.config().keyHex).ok());
  EXPECT_EQ(r->GetMID(), s.config().mid);
  EXPECT_EQ(r->GetTID(), s.config().tid);

  r->SetWaitTimeout(0);
  auto none = r->CheckBalance();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "check balance error (resp=0, status=011002)");

  // A status the reader does not document is not a charge, and with no last
  // transaction to read back it is the error.
  s.PutCard({2, kCard, 20000});
  s.FailNextDeduct("011099");
  DeductResult odd = r->Deduct(5000);
  EXPECT_EQ(odd.err.text(), "011099");
  EXPECT_TRUE(odd.outcomeUnknown);
  EXPECT_TRUE(logs_.Has("unhenlded error. Raw data from reader: 011099"));

  auto card = r->CheckBalance(testing::LocalTime(2025, 12, 14, 13, 5, 9, 0));
  ASSERT_TRUE(card.ok()) << card.error().text();
  EXPECT_EQ(card->Type, 2);
  EXPECT_EQ(card->Number, kCard);
  EXPECT_EQ(card->Balance, 20000u);
  EXPECT_TRUE(logs_.Has("Send: 02000cef010214122025130509000"));
  EXPECT_TRUE(logs_.Has("Recv: 02"));

  DeductResult ok = r->Deduct(5000);
  ASSERT_TRUE(ok.err.ok()) << ok.err.text();
  EXPECT_FALSE(ok.fromFallback);
  EXPECT_EQ(ok.answer, s.LastRecord());
  EXPECT_EQ(ok.tx.Raw, ToHex(s.LastRecord()).substr(6));
  EXPECT_EQ(ok.tx.CardNumber, kCard);
  EXPECT_EQ(ok.tx.DeductAmount, 5000u);
  EXPECT_EQ(ok.tx.RemainBalance, 15000u);
  EXPECT_EQ(ok.tx.MID, s.config().mid);
  EXPECT_EQ(s.Charges(kCard), 1);
  EXPECT_TRUE(logs_.Has("Deduct successful"));

  DeductResult low = r->Deduct(30000);
  EXPECT_EQ(low.err.text(), "011004");
  EXPECT_EQ(low.tx.CardType, 2);
  EXPECT_EQ(low.tx.CardNumber, kCard);
  EXPECT_EQ(low.tx.DeductAmount, 0u);
  EXPECT_TRUE(logs_.Has("not enough card balance"));

  s.FailNextDeduct("011005");
  EXPECT_EQ(r->Deduct(5000).err.text(), "011005");
  EXPECT_EQ(s.Charges(kCard), 1);
  EXPECT_EQ(s.Count(StiCmd::kGetLastTransaction), 1u);  // only after the undocumented status

  auto last = r->GetLastTransaction();
  ASSERT_TRUE(last.ok()) << last.error().text();
  EXPECT_EQ(*last, ok.tx);
  EXPECT_TRUE(r->CancelDeductCorrection().ok());
  EXPECT_EQ(s.Count(StiCmd::kCancelDeductCorrection), 1u);
}

TEST_F(ReaderTest, LostOrSpoiltDeductAnswerIsRecoveredFromTheLastTransaction) {
  struct Case {
    const char* name;
    std::function<void(sim::StiReaderSim&)> fault;
  } cases[] = {
      {"answer lost", [](sim::StiReaderSim& s) { s.DropAnswers(StiCmd::kDeduct); }},
      {"garbage", [](sim::StiReaderSim& s) { s.MangleAnswers(sim::StiMangle::kGarbage); }},
      {"wrong LRC", [](sim::StiReaderSim& s) { s.MangleAnswers(sim::StiMangle::kBadLrc); }},
      {"record cut short", [](sim::StiReaderSim& s) { s.MangleAnswers(sim::StiMangle::kTruncated); }},
      {"frame shorter than its length", [](sim::StiReaderSim& s) { s.MangleAnswers(sim::StiMangle::kCutShort); }},
      {"two frames back to back", [](sim::StiReaderSim& s) { s.MangleAnswers(sim::StiMangle::kTwoFrames); }},
      {"trailing bytes", [](sim::StiReaderSim& s) { s.MangleAnswers(sim::StiMangle::kTrailing); }},
      {"response code 2", [](sim::StiReaderSim& s) { s.SetResponseCode(StiCmd::kDeduct, 2); }},
  };
  sim::StiReaderSim s;
  auto r = OpenInitialized(s);
  ASSERT_TRUE(r);
  s.PutCard({3, kCard, 100000});
  int charges = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault(s);
    DeductResult res = r->Deduct(2000);
    ASSERT_TRUE(res.err.ok()) << res.err.text();
    EXPECT_TRUE(res.fromFallback);
    EXPECT_EQ(res.tx.Raw, ToHex(s.LastRecord()).substr(6));
    EXPECT_EQ(res.tx.CardNumber, kCard);
    EXPECT_EQ(s.Charges(kCard), ++charges);
    EXPECT_EQ(s.Count(StiCmd::kGetLastTransaction), static_cast<size_t>(charges));
  }
  EXPECT_TRUE(logs_.Has("Retrieved deduct via fallback (GetLastTransaction)"));
}

TEST_F(ReaderTest, SilentReader) {
  sim::StiReaderSim s;
  auto r = OpenInitialized(s);
  ASSERT_TRUE(r);
  s.PutCard({2, kCard, 20000});
  s.SetSilent(true);

  auto card = r->CheckBalance();
  ASSERT_FALSE(card.ok());
  EXPECT_EQ(card.error().text(), "read timeout");

  DeductResult res = r->Deduct(5000);
  EXPECT_EQ(res.err.text(), "read timeout");
  EXPECT_TRUE(res.outcomeUnknown);
  EXPECT_LT(logs_.IndexOf("error: read response timeout"), logs_.IndexOf("Trying to get the last transaction"));
  EXPECT_TRUE(logs_.Has("failed to get last transaction. Error: read response timeout"));
  EXPECT_EQ(s.Count(StiCmd::kDeduct), 1u);
  EXPECT_EQ(s.Count(StiCmd::kGetLastTransaction), 1u);
  EXPECT_EQ(s.Charges(kCard), 0);
}

TEST_F(ReaderTest, AnswerEndsAtTheFirstHalfSecondPause) {
  sim::StiReaderSim s;
  auto r = OpenInitialized(s, 500ms);
  ASSERT_TRUE(r);
  s.PutCard({2, kCard, 20000});

  s.SetSplitGap(300ms);
  auto one = r->CheckBalance();
  ASSERT_TRUE(one.ok()) << one.error().text();
  EXPECT_EQ(one->Balance, 20000u);

  s.SetSplitGap(700ms);
  auto two = r->CheckBalance();
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().text(), "read timeout");
  Bytes answer = sim::StiReaderSim::AnswerFrame(0, *FromHex("000000" "02" + kCard + "00004e20"));
  EXPECT_TRUE(logs_.Has("Recv: " + ToHex(answer.data(), answer.size() / 2) + "\x1b"));
}

// Answers on a clean line, with the lane's 500 ms silence: a whole frame (also one in
// two pieces 100 ms apart) is the answer; a frame shorter than its length, a wrong LRC,
// two frames, trailing bytes and garbage are handed over as they came at the silence and
// refused, and the next command is answered right.
TEST_F(ReaderTest, AnswerFraming) {
  sim::StiReaderSim s;
  auto r = OpenInitialized(s, 500ms);
  ASSERT_TRUE(r);
  s.PutCard({2, kCard, 20000});
  const Bytes answer = sim::StiReaderSim::AnswerFrame(0, *FromHex("000000" "02" + kCard + "00004e20"));
  auto twice = answer;
  twice.insert(twice.end(), answer.begin(), answer.end());
  auto badLrc = answer;
  badLrc.back() ^= 0x5a;
  auto trailing = answer;
  trailing.insert(trailing.end(), {0x0d, 0x0a, 0x00});

  struct Case {
    const char* name;
    std::function<void()> fault;
    bool ok;
    Bytes received;  // the bytes handed over as the answer
  } cases[] = {
      {"whole frame", [] {}, true, answer},
      {"two pieces 100 ms apart", [&] { s.SetSplitGap(100ms); }, true, answer},
      {"shorter than its length", [&] { s.MangleAnswers(sim::StiMangle::kCutShort); }, false,
       Bytes(answer.begin(), answer.end() - 3)},
      {"wrong LRC", [&] { s.MangleAnswers(sim::StiMangle::kBadLrc); }, false, badLrc},
      {"two frames back to back", [&] { s.MangleAnswers(sim::StiMangle::kTwoFrames); }, false, twice},
      {"trailing bytes", [&] { s.MangleAnswers(sim::StiMangle::kTrailing); }, false, trailing},
      {"garbage", [&] { s.MangleAnswers(sim::StiMangle::kGarbage); }, false,
       Bytes{0xff, 0x13, 0x37, 0x00, 0x42, 0x99, 0x0d, 0x0a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = logs_.Count("Recv: ");
    c.fault();
    auto card = r->CheckBalance();
    s.SetSplitGap(0ms);
    EXPECT_EQ(card.ok(), c.ok);
    if (card.ok()) {
      EXPECT_EQ(card->Number, kCard);
      EXPECT_EQ(card->Balance, 20000u);
    } else {
      EXPECT_EQ(card.error().text(), "read timeout");
    }
    EXPECT_EQ(logs_.Count("Recv: "), before + 1);
    EXPECT_TRUE(logs_.Has("Recv: " + ToHex(c.received) + "\x1b")) << ToHex(c.received);
    // The command after it is answered with the card.
    auto next = r->CheckBalance();
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next->Number, kCard);
  }
}

// The first answer on a fresh line ends at the silence; on the clean line after it, whole
// answers end as soon as they are in, long before a silence could end them.
TEST_F(ReaderTest, WholeAnswersOnACleanLineDoNotWaitForSilence) {
  sim::StiReaderSim s;
  auto opened = Reader::NewReader(s.path(), nullptr, log_, ReaderOptions{10s, 200ms, 3s});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto& r = *opened;
  ASSERT_TRUE(r->Initialize(s.config().keyHex).ok());
  s.PutCard({2, kCard, 20000});
  s.SetAnswerDelay(30ms);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto card = r->CheckBalance();
    ASSERT_TRUE(card.ok()) << card.error().text();
  }
  DeductResult res = r->Deduct(5000);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.err.ok()) << res.err.text();
  EXPECT_FALSE(res.fromFallback);
  EXPECT_EQ(s.Charges(kCard), 1);
  // Four exchanges in less than the one silence each would have waited for.
  EXPECT_LT(took, 3s);
}

// A late answer to an earlier command that comes after the next command went out is
// never taken for the next command's answer: it is drained, it spoils that answer (the
// reader answers right behind it), or, when it is still held at the command after, it is
// let go.
TEST_F(ReaderTest, LateAnswerIsNeverTakenForTheNextCommand) {
  const std::string kOther = "6032985555000011";
  sim::StiReaderSim s;
  auto r = OpenInitialized(s, 500ms);  // answer time-out 1.5 s, the lane's silence
  ASSERT_TRUE(r);
  // Answers 50 ms after their command: a late answer is a whole frame that the next
  // answer follows after more than the quiet that ends a whole frame on a clean line.
  s.SetAnswerDelay(50ms);

  // Card A's reading comes 3 s late, after the next command went out (1.5 s time-out,
  // 500 ms drain); card B is on the reader for that command.
  s.PutCard({2, kCard, 20000});
  s.DelayAnswers(StiCmd::kCheckBalance, 3000ms);
  auto first = r->CheckBalance();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "read timeout");
  s.PutCard({3, kOther, 9000});
  auto second = r->CheckBalance();
  if (second.ok()) {
    EXPECT_EQ(second->Number, kOther);
  }
  auto traffic = [&] {  // what went over the line, for a failure message
    std::string t;
    for (const auto& l : logs_.Lines()) {
      if (l.find("Send: ") != std::string::npos || l.find("Recv: ") != std::string::npos) t += l;
    }
    return t;
  };
  auto third = r->CheckBalance();
  ASSERT_TRUE(third.ok()) << third.error().text() << "\n" << traffic();
  EXPECT_EQ(third->Number, kOther) << traffic();
  EXPECT_EQ(third->Balance, 9000u);

  // A deduct whose answer comes late: the fallback's answer is not mistaken for it, nor
  // it for the fallback's; the card is charged once, with this amount.
  s.DelayAnswers(StiCmd::kDeduct, 3000ms);
  DeductResult res = r->Deduct(2000);
  if (res.err) {
    EXPECT_EQ(res.err.text(), "read timeout");
    EXPECT_TRUE(res.outcomeUnknown);
  } else {
    EXPECT_TRUE(res.fromFallback);
    EXPECT_EQ(res.tx.CardNumber, kOther);
    EXPECT_EQ(res.tx.DeductAmount, 2000u);
  }
  EXPECT_EQ(s.Charges(kOther), 1);
  auto last = r->GetLastTransaction();
  ASSERT_TRUE(last.ok()) << last.error().text();
  EXPECT_EQ(last->CardNumber, kOther);
  EXPECT_EQ(last->DeductAmount, 2000u);
  EXPECT_EQ(last->RemainBalance, 7000u);
  EXPECT_EQ(s.Charges(kCard), 0);
}

TEST_F(ReaderTest, FailingPortIsReportedAtAPace) {
  sim::StiReaderSim s;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> calls;
  auto r = Open(s, [&](const Error&) {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(r);
  s.Unplug();
  ASSERT_TRUE(testing::Eventually(
      [&] {
        std::lock_guard<std::mutex> lk(mu);
        return calls.size() >= 3;
      },
      5s));
  r.reset();  // stops the reader task: no more calls
  EXPECT_GE(calls[2] - calls[0], 2 * 200ms - 20ms);
  EXPECT_TRUE(logs_.Has("Read serial error: "));
}

}  // namespace
}  // namespace zivarar::paymentreader
