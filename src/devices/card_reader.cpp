/*
 * Sends commands to a card reader over a serial port and matches each with its answer. A command
 * calls write, which clears the line and sends a frame, then read, which waits; the background
 * task collects the incoming bytes and hands them over through offer. mu_ guards the port, chMu_
 * the hand-over state, and freeMu_ with held_ and wanted_ lets commands go ahead of the task.
 * exchange_ numbers the commands, so that bytes from before a command are not taken for its
 * answer.
 */
#include "devices/card_reader.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "base/task.h"

namespace zivarar::paymentreader {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReadChunk = 1024;
// More than any answer; bytes beyond this without a pause are noise and are dropped.
constexpr size_t kMaxCollected = 16 * 1024;
// clearBuffer gives up on a port that keeps sending.
constexpr auto kClearLimit = 3s;
// How often the task offers a settled whole frame again until the command's read takes it.
constexpr std::chrono::milliseconds kRetakeStep{5};

// Appends the low n bytes of v, highest first: 1000 becomes 00 00 03 E8 with n = 4 and 03 E8 with
// n = 2.
void PutBigEndian(Bytes& b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

Result<std::unique_ptr<Reader>> Reader::NewReader(const std::string& serialPort,
                                                  std::function<void(const Error&)> errorCb,
                                                  std::shared_ptr<logger::LoggerSync> log, ReaderOptions opts) {
  auto port = SerialPort::Open(serialPort);
  if (!port.ok()) return port.error();
  if (!log) {
    log = std::make_shared<logger::LoggerSync>("STI", false);
    log->SetDefaultStyle();
  }
  std::unique_ptr<Reader> r(new Reader(std::move(*port), std::move(errorCb), std::move(log), opts));
  // The task starts only after the constructor has finished, so it sees every member set. It keeps
  // the raw pointer, which stays valid when the unique_ptr is moved, and the destructor joins it.
  r->task_ = std::jthread([p = r.get()](std::stop_token st) {
    SetThreadName("reader");
    p->task(st);
  });
  return r;
}

Reader::Reader(SerialPort port, std::function<void(const Error&)> errorCb, std::shared_ptr<logger::LoggerSync> log,
               ReaderOptions opts)
    : port_(std::move(port)), errorCb_(std::move(errorCb)), log_(std::move(log)), opts_(opts) {
  // Non-blocking, because the task reads it on every round whether or not a signal is pending. If
  // it could not be created, wake_ is negative and commands wait until the task's current port
  // read ends.
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Reader::~Reader() {
  // The stop request comes before the wake-up, so the woken task sees it and leaves its loop. The
  // descriptor is closed only after the join, since the task may still be waiting on it.
  task_.request_stop();
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (task_.joinable()) task_.join();
  if (wake_ >= 0) ::close(wake_);
}

void Reader::SetWaitTimeout(uint16_t t) {
  std::lock_guard<std::mutex> lk(idsMu_);
  waitTimeout_ = t;
}

std::string Reader::GetMID() {
  std::lock_guard<std::mutex> lk(idsMu_);
  return mid_;
}

std::string Reader::GetTID() {
  std::lock_guard<std::mutex> lk(idsMu_);
  return tid_;
}

// ---------------------------------------------------------------------------------
// The reader task and the hand-over

Reader::PortHold::PortHold(Reader& r) : r_(r) {
  // Raised before the wake-up: the task then finds the request on its next round and does not take
  // the port again ahead of this command.
  ++r_.wanted_;
  if (r_.wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(r_.wake_, &one, sizeof one);
  }
  lk_ = std::unique_lock<std::mutex>(r_.mu_);
  {
    // held_ is set before wanted_ drops, so waitPortFree cannot find both clear while the port is
    // taken.
    std::lock_guard<std::mutex> g(r_.freeMu_);
    r_.held_ = true;
  }
  --r_.wanted_;
}

Reader::PortHold::~PortHold() {
  {
    std::lock_guard<std::mutex> g(r_.freeMu_);
    r_.held_ = false;
  }
  lk_.unlock();
  r_.freeCv_.notify_all();
}

// Returns on a stop request, after max or once the port is free; the caller cannot tell which and
// tests again.
void Reader::waitPortFree(std::stop_token st, std::chrono::milliseconds max) {
  std::unique_lock<std::mutex> g(freeMu_);
  freeCv_.wait_for(g, st, max, [&] { return !held_ && wanted_.load() == 0; });
}

void Reader::markUnclean() {
  std::lock_guard<std::mutex> lk(chMu_);
  clean_ = false;
}

Reader::Arrival Reader::bytesArrived() {
  std::lock_guard<std::mutex> lk(chMu_);
  if (!inFlight_) clean_ = false;  // nobody asked: a late or extra answer
  return {early_, exchange_};
}

void Reader::task(std::stop_token st) {
  using Steady = std::chrono::steady_clock;
  Bytes collected;
  Steady::time_point quietSince = Steady::now();  // the last byte, or the last silence
                                                  // whose bytes nobody took
  bool whole = false;  // collected is one whole frame of an answer that may end early
  uint64_t collectedFor = 0;  // the command after which collecting began
  uint8_t buf[kReadChunk];
  // Bytes held from before the last command are a late answer to an earlier one, never
  // this command's: they are let go.
  auto dropStale = [&] {
    log_->Warnf("dropping %d bytes received before the command", collected.size());
    collected.clear();
    whole = false;
  };
  while (!st.stop_requested()) {
    // Old signals are used up here, or they would cut the next port read short. A request whose
    // signal is swallowed still shows in wanted_ just below.
    if (wake_ >= 0) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
    std::unique_lock<std::mutex> lk(mu_, std::defer_lock);
    if (wanted_.load() > 0 || !lk.try_lock()) {
      log_->Warn("[Goroutine] Reader is busy, skipping");
      waitPortFree(st, 100ms);
      continue;
    }
    // Wait for bytes until the collected ones are due: a whole frame once it has settled
    // (then in short steps until the command's read takes it), anything else at silence.
    auto wait = opts_.silence;
    if (!collected.empty()) {
      auto due = quietSince + (whole ? opts_.settle : opts_.silence);
      // Rounded up, because rounding 0.4 ms down to 0 would make the loop spin until the bytes are
      // due.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Steady::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), opts_.silence);
      if (whole && wait.count() == 0) wait = kRetakeStep;
    }
    auto n = port_.Read(buf, sizeof buf, wait, wake_);
    // Released before the bytes are handled, so a command can take the port while the task logs,
    // offers or runs the error callback.
    lk.unlock();
    if (!n.ok()) {
      // Bytes may have been lost or cut, so the next command clears the line in full. The callback
      // runs on this thread, and nothing is read until it returns.
      markUnclean();
      log_->Errorf("Read serial error: %v", n.error());
      if (errorCb_) errorCb_(n.error());
      SleepFor(st, opts_.errorPause);
      continue;
    }
    if (*n > 0) {
      Arrival a = bytesArrived();
      // With bytes collected under command 4 and new ones arriving under command 5, the old ones
      // go first; joined together they would spoil the answer to 5.
      if (!collected.empty() && collectedFor != a.exchange) dropStale();
      if (collected.empty()) collectedFor = a.exchange;
      collected.insert(collected.end(), buf, buf + *n);
      quietSince = Steady::now();
      if (collected.size() > kMaxCollected) {
        log_->Warnf("dropping %d bytes received without a pause", collected.size());
        collected.clear();
      }
      // A complete frame may end the answer early only if the command went out on a clean line.
      // Otherwise it could be a late answer to an earlier command, and only silence ends the
      // collecting.
      whole = a.early && ScanAnswer(collected) == FrameScan::kComplete;
      continue;
    }
    if (collected.empty()) continue;
    // Nothing came: the wait ran out, or a command wants the port.
    auto quiet = Steady::now() - quietSince;
    // The early hand-over lies between settle and silence. If nobody is waiting yet, the frame and
    // whole are kept and the offer is repeated after kRetakeStep.
    if (whole && quiet >= opts_.settle && quiet < opts_.silence) {
      Offer o = offer(collected, collectedFor);
      if (o == Offer::kStale) dropStale();
      if (o == Offer::kTaken) {
        collected.clear();
        whole = false;
      }
      continue;
    }
    // A wake-up from a command can end the port read before the silence is over; the bytes are
    // kept and collecting goes on.
    if (quiet < opts_.silence) continue;
    // Silence ends the answer; it is kept until a read takes it or another command
    // goes out.
    switch (offer(collected, collectedFor)) {
      case Offer::kTaken: collected.clear(); break;
      case Offer::kStale: dropStale(); break;
      // The bytes stay, and the restarted clock puts the next offer one silence later instead of
      // at once.
      case Offer::kNobodyWaiting: quietSince = Steady::now(); break;
    }
    whole = false;
  }
}

// The number check and the hand-over share one hold of chMu_, so no new command can be counted
// between them. A frame_ that is still set has not been picked up yet and is not overwritten.
Reader::Offer Reader::offer(const Bytes& frame, uint64_t exchange) {
  {
    std::lock_guard<std::mutex> lk(chMu_);
    if (exchange != exchange_) return Offer::kStale;
    if (!waiting_ || frame_) return Offer::kNobodyWaiting;
    frame_ = frame;
    // The answer is taken: any byte from now on is one nobody asked for.
    inFlight_ = false;
    early_ = false;
    // After a partial or garbled frame its remainder may still arrive, so the line then counts as
    // unclean.
    clean_ = ScanAnswer(frame) == FrameScan::kComplete;
  }
  chCv_.notify_all();
  return Offer::kTaken;
}

Result<Answer> Reader::read() {
  Bytes frame;
  {
    std::unique_lock<std::mutex> lk(chMu_);
    // Until this is set the task's offers are refused and it keeps the bytes, so an answer that
    // arrives between write and read is not lost.
    waiting_ = true;
    frame_.reset();
    bool got = chCv_.wait_for(lk, opts_.readTimeout, [&] { return frame_.has_value(); });
    waiting_ = false;
    inFlight_ = false;
    early_ = false;
    if (!got) {
      clean_ = false;  // its answer may still come
      return Error("read response timeout");
    }
    frame = std::move(*frame_);
    frame_.reset();
  }
  log_->Info("Recv: " + ToHex(frame));
  return ParseAnswer(frame);
}

// Reads and discards until one whole silence passes without a byte, a read fails or kClearLimit is
// reached. The port is held throughout, so the task cannot collect these bytes as an answer.
void Reader::clearBuffer() {
  PortHold hold(*this);
  uint8_t buf[kReadChunk];
  auto deadline = std::chrono::steady_clock::now() + kClearLimit;
  for (;;) {
    auto n = port_.Read(buf, sizeof buf, opts_.silence);
    if (!n.ok() || *n == 0) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      log_->Warn("clear buffer: the port is still sending, going on");
      return;
    }
  }
}

// Takes only what is already there, without waiting. Bytes found and a failed read both give
// false, which sends write into the full clearBuffer.
bool Reader::drainBuffered() {
  PortHold hold(*this);
  uint8_t buf[kReadChunk];
  auto n = port_.Read(buf, sizeof buf, std::chrono::milliseconds(0));
  return n.ok() && *n == 0;
}

Error Reader::write(const char* cmdHex, const Bytes& data, bool secret) {
  log_->Info("Write command delay 10 ms");
  std::this_thread::sleep_for(10ms);
  log_->Info("Write command clear buffer");
  bool clean;
  {
    std::lock_guard<std::mutex> lk(chMu_);
    clean = clean_;
  }
  // On a clean line nothing is in flight: only bytes already there are taken, and any
  // found make the line unclean after all.
  if (!clean || !drainBuffered()) {
    clean = false;
    clearBuffer();
  }
  // The result is used without a test, so cmdHex has to be valid hex, as the command constants are
  // expected to be.
  Bytes cmd = *FromHex(cmdHex);
  Bytes frame = BuildFrame(cmd, data);
  Error err;
  {
    PortHold hold(*this);
    {
      std::lock_guard<std::mutex> lk(chMu_);
      early_ = clean && clean_;  // nothing strayed in since the drain
      clean_ = false;
      inFlight_ = true;
      // Counted before the bytes go out: whatever the task still holds from earlier turns stale
      // before this command's answer can begin.
      ++exchange_;
    }
    err = port_.Write(frame.data(), frame.size());
    if (err) {
      // Nothing was asked, so no answer is awaited. clean_ stays false, and the next command
      // clears the line in full.
      std::lock_guard<std::mutex> lk(chMu_);
      inFlight_ = false;
      early_ = false;
    }
  }
  if (secret) {
    // The key and the LRC (which is computed from it) stay out of the log.
    log_->Info("Send: " + ToHex(frame.data(), 6) + logger::Sprintf("<key: %d bytes>", data.size()));
  } else {
    log_->Info("Send: " + ToHex(frame));
  }
  return err;
}

// ---------------------------------------------------------------------------------
// Commands

Error Reader::Initialize(const std::string& initKey) {
  auto key = FromHex(initKey);
  if (!key.ok()) return Error("reader key: " + key.error().text());
  if (Error err = write(kCmdInitialize, *key, true)) return err;
  auto ans = read();
  if (!ans.ok()) return ans.error();
  std::string status = StatusOf(ans->data);
  if (ans->response != 0 || status != "000000") {
    return Error(logger::Sprintf("initializing response error (resp=%d, status=%s)", ans->response, status));
  }
  // The answer holds 3 status bytes, 8 for the MID and 4 for the TID, 15 together; the offsets 3
  // and 11 below follow from that.
  if (ans->data.size() < 15) {
    return Error(logger::Sprintf("initializing response error: short answer (%d bytes)", ans->data.size()));
  }
  std::lock_guard<std::mutex> lk(idsMu_);
  mid_ = ToHex(ans->data.data() + 3, 8);
  tid_ = ToHex(ans->data.data() + 11, 4);
  return {};
}

Result<CardInfo> Reader::CheckBalance(TimePoint now) {
  Bytes data = EncodeDateTime(now);
  {
    // The lock covers only the copy of the wait time; the slow exchange with the reader runs
    // without it, so GetMID and GetTID are not held up.
    std::lock_guard<std::mutex> lk(idsMu_);
    PutBigEndian(data, waitTimeout_, 2);
  }
  if (Error err = write(kCmdCheckBalance, data)) return err;
  auto ans = read();
  // An answer that does not parse is reported with the same text as one that never came.
  if (!ans.ok()) return Error("read timeout");
  std::string status = StatusOf(ans->data);
  if (ans->response != 0 || status != "000000") {
    return Error(logger::Sprintf("check balance error (resp=%d, status=%s)", ans->response, status));
  }
  const Bytes& d = ans->data;
  // 3 status bytes, 1 for the type, 8 for the number and 4 for the balance make 16.
  if (d.size() < 16) return Error(logger::Sprintf("check balance error: short answer (%d bytes)", d.size()));
  CardInfo c;
  c.Type = d[3];
  c.Number = ToHex(d.data() + 4, 8);
  c.Balance = BigEndian(d.data() + 12, 4);
  return c;
}

Error Reader::CancelDeductCorrection() {
  if (Error err = write(kCmdCancelDeductCorrection, {})) return err;
  auto ans = read();
  if (!ans.ok()) return ans.error();
  std::string status = StatusOf(ans->data);
  if (ans->response != 0 || status != "000000") {
    return Error(logger::Sprintf("cancel deduct error (resp=%d, status=%s)", ans->response, status));
  }
  return {};
}

Result<Transaction> Reader::GetLastTransaction() {
  log_->Info("Trying to get the last transaction");
  if (Error err = write(kCmdGetLastTransaction, {})) return err;
  auto ans = read();
  if (!ans.ok()) return ans.error();
  std::string status = StatusOf(ans->data);
  if (ans->response != 0 || status != "000000") {
    return Error(logger::Sprintf("get last transaction error (resp=%d, status=%s)", ans->response, status));
  }
  auto rec = ParseRecord(ans->data);
  if (!rec.ok()) return rec.error();
  log_->Info("Retrieved deduct via fallback (GetLastTransaction)");
  return rec;
}

// An empty err means the record in tx stands for the deduction. A status listed in kFailures
// returns as err without a further question. Wherever the answer leaves the charge open, fallback
// asks the reader for its last transaction.
DeductResult Reader::Deduct(uint32_t amount, TimePoint now) {
  DeductResult r;
  Bytes data = EncodeDateTime(now);
  PutBigEndian(data, amount, 4);
  {
    std::lock_guard<std::mutex> lk(idsMu_);
    PutBigEndian(data, waitTimeout_, 2);
  }
  if (Error err = write(kCmdDeduct, data)) {
    log_->Errorf("error: %v", err);
    return fallback(std::move(r), Fallback::kWrite, {});
  }
  auto ans = read();
  if (!ans.ok()) {
    log_->Errorf("error: %v", ans.error());
    return fallback(std::move(r), Fallback::kRead, {});
  }
  r.answer = ans->data;
  const Bytes& d = ans->data;
  if (ans->response == 2) return fallback(std::move(r), Fallback::kResponse2, d);

  std::string status = StatusOf(d);
  std::string raw = ToHex(d);
  auto fillCard = [&] {
    // Status, type and number take 3 + 1 + 8 = 12 bytes; with a shorter answer the card fields
    // stay as they were.
    if (d.size() >= 12) {
      r.tx.CardType = d[3];
      r.tx.CardNumber = ToHex(d.data() + 4, 8);
    }
  };
  struct Known {
    const char* status;
    const char* line;
  };
  static const Known kFailures[] = {
      {"011001", "general error, raw data: %s"},
      {"011002", "wait card timeout"},
      {"011003", "reader initialization failed (incorrect key)"},
      {"011004", "not enough card balance"},
      {"011005", "reader found lost contact on card transaction / interrupted transaction"},
      {"011006", "reader expected card from previous transaction (for auto correction purpose)"},
      {"011007", "deduct interval less than n second (default 2 sec)"},
      {"011009", "BNI Inactive Card"},
      {"011010",
       "reader expected same deduct amount from previous transaction (for auto correctionpurpose)"},
  };
  for (const Known& k : kFailures) {
    if (status != k.status) continue;
    if (std::string_view(k.line).find("%s") != std::string_view::npos) {
      log_->Errorf(k.line, raw);
    } else {
      log_->Error(k.line);
    }
    if (status == "011004") fillCard();
    if (status == "011010") {
      fillCard();
      // The amount is read from bytes 13 to 16, which needs 17 bytes; byte 12 is passed over.
      if (d.size() >= 17) r.tx.DeductAmount = BigEndian(d.data() + 13, 4);
    }
    r.err = Error(status);
    return r;
  }
  if (status != "000000") {
    // A status this reader does not document says nothing about the charge: ask the
    // reader what it did last.
    log_->Errorf("unhenlded error. Raw data from reader: %s", raw);
    return fallback(std::move(r), Fallback::kStatus, d);
  }
  // A success status with an incomplete record is treated like a failed read: if the fallback
  // fails too, the caller sees "read timeout" with the outcome unknown.
  if (!RecordComplete(d)) {
    log_->Errorf("error: %v", ParseRecord(d).error());
    return fallback(std::move(r), Fallback::kRead, d);
  }
  auto rec = ParseRecord(d);
  if (!rec.ok()) {
    log_->Errorf("error parsing time, raw data: %s", raw);
    log_->Errorf("error: %v", rec.error());
    return fallback(std::move(r), Fallback::kDate, d);
  }
  log_->Info("Deduct successful");
  r.tx = std::move(*rec);
  return r;
}

// Settles a deduction whose own answer was not enough. If the last transaction can be read, it
// becomes the result, err is cleared and fromFallback marks where tx came from. If not, tx is
// emptied, and why selects the error text.
DeductResult Reader::fallback(DeductResult r, Fallback why, const Bytes& answerData) {
  auto last = GetLastTransaction();
  if (last.ok()) {
    r.tx = std::move(*last);
    r.fromFallback = true;
    r.err = Error();
    return r;
  }
  log_->Errorf("failed to get last transaction. Error: %v", last.error());
  r.tx = Transaction{};
  // Set for all reasons first and taken back only for kDate. A caller that sees it must not read
  // err as proof that the card was not charged.
  r.outcomeUnknown = true;
  switch (why) {
    case Fallback::kWrite: r.err = last.error(); break;
    case Fallback::kRead: r.err = Error("read timeout"); break;
    case Fallback::kResponse2: r.err = Error("0x02"); break;
    case Fallback::kStatus: r.err = Error(StatusOf(answerData)); break;
    case Fallback::kDate:
      // The reader reported a complete deduction whose time alone does not read: the
      // card is charged and the answer is its settlement record.
      r.outcomeUnknown = false;
      // err stays empty here, so this counts as a deduction: Raw carries the answer, while the
      // other fields of tx keep their defaults.
      r.tx.Raw = ToHex(answerData);
      break;
  }
  return r;
}

}  // namespace zivarar::paymentreader
