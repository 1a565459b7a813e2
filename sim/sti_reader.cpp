/*
 * Plays the card reader's side of a serial link over a pseudo-terminal. One thread, Loop, cuts
 * incoming bytes into frames and passes them to Handle, which records each one, has Execute carry
 * it out, applies the faults switched on and writes the answer through WriteMaster. Test calls
 * arrive from other threads and share the card, account and fault state with it under mu_, while
 * writeMu_ guards writes to the line. OpenLine starts the thread and Unplug joins it, so one must
 * follow the other before a line can be opened again.
 */
#include "sti_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zivarar::sim {

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Turns each pair of digits into one byte, so "011005" gives 01 10 05. An odd last digit is
// dropped, and a pair that does not start with a hex digit gives 0.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

// Appends the low n bytes of v, highest first: 15000 with n = 4 becomes 00 00 3A 98.
void Put(Bytes& b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint8_t Xor(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

Bytes Status(const std::string& s) { return FromHex(s); }

// Keeps the last two decimal digits, one in each half of the byte: 26 becomes 0x26.
uint8_t Bcd(int v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

// Day, month, century, year, hour, minute and second in local time. These seven bytes have the
// same width as the time field that Execute copies from a deduct command.
Bytes DateTimeField(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  int y = tm.tm_year + 1900;
  return {Bcd(tm.tm_mday), Bcd(tm.tm_mon + 1), Bcd(y / 100), Bcd(y % 100), Bcd(tm.tm_hour), Bcd(tm.tm_min),
          Bcd(tm.tm_sec)};
}

}  // namespace

Bytes StiReaderSim::AnswerFrame(uint8_t response, const Bytes& data) {
  // The length counts the response code as well as the data. A bare status 000000 with response 0
  // becomes 02 00 04 00 00 00 00 04.
  size_t len = data.size() + 1;
  Bytes f{0x02, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), response};
  f.insert(f.end(), data.begin(), data.end());
  // The check byte covers everything from the length to the end of the data, but not the leading
  // 02.
  f.push_back(Xor(f.data() + 1, f.size() - 1));
  return f;
}

StiReaderSim::StiReaderSim() : StiReaderSim(Config{}) {}

StiReaderSim::StiReaderSim(Config cfg) : cfg_(std::move(cfg)) {
  // Without the wake pipe no line is opened, and path() stays empty.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  OpenLine();
}

StiReaderSim::~StiReaderSim() {
  // Unplug joins the thread first, as Loop still polls the wake pipe closed below.
  Unplug();
  if (slave_ >= 0) ::close(slave_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
  if (!link_.empty()) ::unlink(link_.c_str());
}

// Must run with no Loop thread alive, because assigning to a joinable std::thread ends the
// program. On failure it returns before unplugged_ is cleared, so a failed Plug can be tried
// again.
void StiReaderSim::OpenLine() {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  char name[128] = {0};
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    std::fprintf(stderr, "sti reader: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
    if (master >= 0) ::close(master);
    return;
  }
  if (slave_ >= 0) ::close(slave_);
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ >= 0) {
    // Raw mode keeps the terminal from echoing answers back to the reader as input or translating
    // bytes such as 0D and 0A.
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
  }
  {
    std::lock_guard<std::mutex> wl(writeMu_);
    master_ = master;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    path_ = name;
    stopping_ = false;
    unplugged_ = false;
    // Only the initialise state is lost with the old line; accounts, counter and last record stay.
    initialized_ = false;
  }
  // Loop never reads this pipe, so a byte left in it would make every poll return at once. The
  // pipe is non-blocking, which ends the read loop when it is empty.
  char drained[16];
  while (::read(wake_[0], drained, sizeof drained) > 0) {
  }  // the wake-up of the last unplugging
  Relink();
  thread_ = std::thread([this] { Loop(); });
}

void StiReaderSim::Relink() {
  if (link_.empty()) return;
  // The new link is made beside the old one and renamed over it, so a controller opening the link
  // finds the old target or the new one, never a gap.
  const std::string tmp = link_ + ".new";
  ::unlink(tmp.c_str());
  if (::symlink(path().c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link_.c_str()) != 0) {
    std::fprintf(stderr, "sti reader: cannot link %s: %s\n", link_.c_str(), std::strerror(errno));
  }
}

void StiReaderSim::SetLink(const std::string& link) {
  link_ = link;
  Relink();
}

std::string StiReaderSim::path() const {
  std::lock_guard<std::mutex> lk(mu_);
  return path_;
}

void StiReaderSim::Plug() {
  if (Plugged()) return;
  OpenLine();
}

bool StiReaderSim::Plugged() const {
  std::lock_guard<std::mutex> lk(mu_);
  return !unplugged_;
}

// The order matters: set the flags, wake the thread from whichever wait it is in, join it, and
// only then close the descriptor it polls. Calling this from the Loop thread, for instance in a
// charge observer, would deadlock.
void StiReaderSim::Unplug() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (unplugged_) return;
    unplugged_ = true;
    stopping_ = true;
  }
  // Ends a wait for a card, an answer delay or a split gap; the byte written to the pipe below
  // ends the poll.
  cv_.notify_all();
  char x = 1;
  if (wake_[1] >= 0) (void)!::write(wake_[1], &x, 1);
  if (thread_.joinable()) thread_.join();
  // SendRaw may still be writing from another thread, even though Loop has ended.
  std::lock_guard<std::mutex> wl(writeMu_);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void StiReaderSim::PutCard(const StiCard& card) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A card seen before keeps its charge count; only type and balance are replaced.
    Account& a = accounts_[card.number];
    a.type = card.type;
    a.balance = card.balance;
    cardOn_ = card.number;
  }
  cv_.notify_all();
}

void StiReaderSim::RemoveCard() {
  std::lock_guard<std::mutex> lk(mu_);
  cardOn_.reset();
}

std::optional<std::string> StiReaderSim::CardOnReader() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cardOn_;
}

uint32_t StiReaderSim::Balance(const std::string& number) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = accounts_.find(number);
  return it == accounts_.end() ? 0 : it->second.balance;
}

int StiReaderSim::Charges(const std::string& number) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = accounts_.find(number);
  return it == accounts_.end() ? 0 : it->second.charges;
}

int StiReaderSim::TotalCharges() const {
  std::lock_guard<std::mutex> lk(mu_);
  int n = 0;
  for (const auto& [k, a] : accounts_) n += a.charges;
  return n;
}

void StiReaderSim::SetSilent(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  silent_ = on;
}

void StiReaderSim::DropAnswers(StiCmd c, int n) {
  std::lock_guard<std::mutex> lk(mu_);
  // Counts add up over calls, as in IgnoreDeducts. SetResponseCode, MangleAnswers and DelayAnswers
  // replace the earlier setting instead.
  drop_[static_cast<uint8_t>(c)] += n;
}

void StiReaderSim::IgnoreDeducts(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  ignoreDeducts_ += n;
}

void StiReaderSim::FailNextDeduct(const std::string& status) {
  std::lock_guard<std::mutex> lk(mu_);
  failStatus_ = status;
}

void StiReaderSim::SetResponseCode(StiCmd c, uint8_t code, int n) {
  std::lock_guard<std::mutex> lk(mu_);
  response_[static_cast<uint8_t>(c)] = {code, n};
}

void StiReaderSim::SetRecordMid(const std::string& mid) {
  std::lock_guard<std::mutex> lk(mu_);
  recordMid_ = mid;
}

void StiReaderSim::MangleAnswers(StiMangle m, int n) {
  std::lock_guard<std::mutex> lk(mu_);
  mangle_ = m;
  mangleCount_ = n;
}

void StiReaderSim::SetSplitGap(std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> lk(mu_);
  splitGap_ = gap;
}

void StiReaderSim::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lk(mu_);
  answerDelay_ = delay;
}

void StiReaderSim::DelayAnswers(StiCmd c, std::chrono::milliseconds delay, int n) {
  std::lock_guard<std::mutex> lk(mu_);
  late_[static_cast<uint8_t>(c)] = {delay, n};
}

void StiReaderSim::RecordPastDeduct(const StiCard& card, uint32_t amount,
                                    std::chrono::system_clock::time_point when) {
  std::lock_guard<std::mutex> lk(mu_);
  // Advanced before Record, which writes the current counter into the record.
  ++counter_;
  // card.balance is the balance before the deduction. The result stops at 0: 3000 less 5000 gives
  // 0, not a wrapped number.
  uint32_t remain = card.balance >= amount ? card.balance - amount : 0;
  last_ = Record(card.number, card.type, amount, remain, DateTimeField(when));
}

void StiReaderSim::OnCharge(ChargeObserver fn) {
  std::lock_guard<std::mutex> lk(mu_);
  onCharge_ = std::move(fn);
}

void StiReaderSim::RestoreCard(const StiCard& card, int charges, bool onReader) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    accounts_[card.number] = Account{card.type, card.balance, charges};
    // With onReader false, a card already on the reader stays there.
    if (onReader) cardOn_ = card.number;
  }
  cv_.notify_all();
}

void StiReaderSim::RestoreLastRecord(const std::vector<uint8_t>& record) {
  std::lock_guard<std::mutex> lk(mu_);
  last_ = record;
}

// Bypasses Handle and its faults. The bytes cannot mix with a single write, but they can land
// between the two halves of a split answer.
void StiReaderSim::SendRaw(const Bytes& bytes) { WriteMaster(bytes.data(), bytes.size()); }

void StiReaderSim::ScrambleLine() {
  // The settings belong to the terminal, not to one descriptor, so changing them through the held
  // slave also affects a controller that has the port open.
  if (slave_ < 0) return;
  termios tio{};
  ::tcgetattr(slave_, &tio);
  tio.c_iflag = ICRNL | IXON | INPCK | ISTRIP;
  tio.c_oflag = OPOST | ONLCR;
  tio.c_cflag = CS7 | PARENB | CSTOPB | CREAD;
  tio.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  ::cfsetispeed(&tio, B9600);
  ::cfsetospeed(&tio, B9600);
  ::tcsetattr(slave_, TCSANOW, &tio);
}

std::vector<StiCommand> StiReaderSim::Received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}

size_t StiReaderSim::Count(StiCmd c) const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const auto& r : received_) n += r.cmd == static_cast<uint8_t>(c);
  return n;
}

// Counts from the start of the simulator, not from this call. Handle keeps mu_ from recording a
// command until it waits or writes, so with a card already on the reader a deduct has been carried
// out by the time this returns.
bool StiReaderSim::WaitForCount(StiCmd c, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t k = 0;
    for (const auto& r : received_) k += r.cmd == static_cast<uint8_t>(c);
    return k >= n;
  });
}

std::vector<uint8_t> StiReaderSim::LastRecord() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_;
}

// Repeats until all bytes are out, since a non-blocking write may take only some. If the line
// stays full for a second the rest is dropped, and with no line open nothing is written.
void StiReaderSim::WriteMaster(const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> wl(writeMu_);
  size_t off = 0;
  while (off < n && master_ >= 0) {
    ssize_t w = ::write(master_, p + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd pf{master_, POLLOUT, 0};
      if (::poll(&pf, 1, 1000) <= 0) return;
      continue;
    }
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// Uses master_ without writeMu_, which works because it changes only before this thread starts and
// after it is joined.
void StiReaderSim::Loop() {
  Bytes buf;
  auto lastByte = std::chrono::steady_clock::now();
  for (;;) {
    pollfd p[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The timeout lets the check for a stale unfinished frame run even when no bytes arrive.
    int rc = ::poll(p, 2, 100);
    if (rc < 0 && errno == EINTR) continue;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) return;
    }
    if (rc > 0 && (p[0].revents & POLLIN)) {
      uint8_t tmp[512];
      ssize_t r = ::read(master_, tmp, sizeof tmp);
      if (r > 0) {
        buf.insert(buf.end(), tmp, tmp + r);
        lastByte = std::chrono::steady_clock::now();
      }
    } else if (rc > 0 && (p[0].revents & (POLLHUP | POLLERR))) {
      std::this_thread::sleep_for(20ms);  // no slave side at the moment
    }
    // Frames by the length field; bytes before an STX and a frame left unfinished for a
    // second are dropped.
    for (;;) {
      size_t stx = 0;
      while (stx < buf.size() && buf[stx] != 0x02) ++stx;
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(stx));
      if (buf.size() < 3) break;
      size_t len = static_cast<size_t>(buf[1]) << 8 | buf[2];
      // Three bytes of 02 and length, then the body, then the check byte. A command without data
      // has the body EF 01 xx, so length 3 makes 7 bytes in all.
      size_t total = 3 + len + 1;
      if (buf.size() < total) break;
      Bytes frame(buf.begin(), buf.begin() + static_cast<long>(total));
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(total));
      // Runs on this thread, so later commands wait until this one is answered.
      Handle(frame);
    }
    if (!buf.empty() && std::chrono::steady_clock::now() - lastByte > 1s) buf.clear();
  }
}

void StiReaderSim::Handle(const Bytes& frame) {
  StiCommand c;
  c.frame = frame;
  c.at = std::chrono::system_clock::now();
  // Loop passes at least 4 bytes, so the subtraction cannot wrap.
  c.lrcOk = Xor(frame.data() + 1, frame.size() - 2) == frame.back();
  bool ours = frame.size() >= 7 && frame[3] == 0xEF && frame[4] == 0x01;
  // A frame with a foreign header is recorded as command 0, which matches no StiCmd and so is not
  // counted by Count.
  c.cmd = ours ? frame[5] : 0;
  if (frame.size() >= 7) c.data.assign(frame.begin() + 6, frame.end() - 1);
  std::unique_lock<std::mutex> lk(mu_);
  received_.push_back(c);
  cv_.notify_all();
  if (silent_) return;
  std::optional<Bytes> answer;
  if (!c.lrcOk || !ours) {
    answer = AnswerFrame(2, Status("011001"));
  } else {
    answer = Execute(c.cmd, c.data, lk);
  }
  // Drops come after Execute on purpose: the card has been charged and only the answer is lost.
  if (!answer || stopping_) return;
  auto d = drop_.find(c.cmd);
  if (d != drop_.end() && d->second > 0) {
    --d->second;
    return;
  }
  Bytes out = *answer;
  auto rc = response_.find(c.cmd);
  if (rc != response_.end() && rc->second.second > 0) {
    --rc->second.second;
    // Strips the four leading bytes and the check byte and builds the frame anew, so that the
    // check byte fits the changed response code.
    out = AnswerFrame(rc->second.first, Bytes(out.begin() + 4, out.end() - 1));
  }
  if (mangle_ && mangleCount_ > 0) {
    switch (*mangle_) {
      case StiMangle::kGarbage: out = {0xff, 0x13, 0x37, 0x00, 0x42, 0x99, 0x0d, 0x0a}; break;
      case StiMangle::kBadLrc: out.back() ^= 0x5a; break;
      case StiMangle::kTruncated: {
        Bytes data(out.begin() + 4, out.end() - 1);
        if (data.size() > 10) data.resize(10);
        out = AnswerFrame(out[3], data);
        break;
      }
      // The length field is left alone: an 8-byte frame shrinks to 5 but still declares 4 bytes of
      // body.
      case StiMangle::kCutShort: out.resize(out.size() > 4 ? out.size() - 3 : 1); break;
      case StiMangle::kTwoFrames: {
        Bytes again = out;
        out.insert(out.end(), again.begin(), again.end());
        break;
      }
      case StiMangle::kTrailing: out.insert(out.end(), {0x0d, 0x0a, 0x00}); break;
    }
    if (--mangleCount_ == 0) mangle_.reset();
  }
  auto gap = splitGap_;
  auto delay = answerDelay_;
  auto late = late_.find(c.cmd);
  if (late != late_.end() && late->second.second > 0) {
    --late->second.second;
    delay += late->second.first;
  }
  // The wait releases mu_, so cards and faults can change meanwhile, but the answer is already
  // fixed.
  if (delay.count() > 0) cv_.wait_for(lk, delay, [&] { return stopping_; });
  if (stopping_) return;
  // Writing may block on a full line, and the other methods need mu_ in the meantime.
  lk.unlock();
  if (gap.count() > 0 && out.size() > 1) {
    size_t half = out.size() / 2;
    WriteMaster(out.data(), half);
    std::unique_lock<std::mutex> wait(mu_);
    cv_.wait_for(wait, gap, [&] { return stopping_; });
    wait.unlock();
    WriteMaster(out.data() + half, out.size() - half);
  } else {
    WriteMaster(out.data(), out.size());
  }
}

// Builds 51 bytes: status 3, type 1, merchant 8, terminal 4, time 7, number 8, then five 4-byte
// values, with the amount at offset 31 and the balance left at 35. The caller holds mu_ and has
// already advanced counter_.
Bytes StiReaderSim::Record(const std::string& number, uint8_t type, uint32_t amount, uint32_t remain,
                           const Bytes& when) {
  Bytes r = Status("000000");
  r.push_back(type);
  Bytes mid = FromHex(recordMid_.empty() ? cfg_.mid : recordMid_);
  // Pads with zeros or cuts, so the later fields keep their offsets whatever the length of the
  // configured id.
  mid.resize(8);
  r.insert(r.end(), mid.begin(), mid.end());
  Bytes tid = FromHex(cfg_.tid);
  tid.resize(4);
  r.insert(r.end(), tid.begin(), tid.end());
  r.insert(r.end(), when.begin(), when.end());
  Bytes num = FromHex(number);
  num.resize(8);
  r.insert(r.end(), num.begin(), num.end());
  Put(r, amount, 4);
  Put(r, remain, 4);
  Put(r, counter_, 4);
  // The card's transaction log: counter and amount again, as a card keeps them.
  Put(r, counter_, 4);
  Put(r, amount, 4);
  return r;
}

// Called with mu_ held through lk, which the wait for a card releases. An empty result means that
// no answer is sent.
std::optional<Bytes> StiReaderSim::Execute(uint8_t cmd, const Bytes& data, std::unique_lock<std::mutex>& lk) {
  switch (static_cast<StiCmd>(cmd)) {
    case StiCmd::kInitialize: {
      // The whole data must equal the key, length included. A wrong key does not undo an earlier
      // initialise.
      if (data != FromHex(cfg_.keyHex)) {
        return AnswerFrame(0, Status("011003"));
      }
      initialized_ = true;
      Bytes d = Status("000000");
      Bytes mid = FromHex(cfg_.mid), tid = FromHex(cfg_.tid);
      d.insert(d.end(), mid.begin(), mid.end());
      d.insert(d.end(), tid.begin(), tid.end());
      return AnswerFrame(0, d);
    }
    case StiCmd::kCheckBalance:
    case StiCmd::kDeduct: {
      bool deduct = static_cast<StiCmd>(cmd) == StiCmd::kDeduct;
      // Time 7 and wait 2 make 9 bytes; a deduct has 4 bytes of amount between them, which makes
      // 13.
      size_t need = deduct ? 13 : 9;
      if (data.size() < need) return AnswerFrame(0, Status("011001"));
      if (!initialized_) return AnswerFrame(0, Status("011003"));
      // Checked after the initialise test, so a deduct refused there does not use up the count.
      if (deduct && ignoreDeducts_ > 0) {
        --ignoreDeducts_;
        return std::nullopt;
      }
      Bytes when(data.begin(), data.begin() + 7);
      // Highest byte first: 00 00 13 88 is 5000.
      uint32_t amount = deduct ? (uint32_t(data[7]) << 24 | uint32_t(data[8]) << 16 | uint32_t(data[9]) << 8 | data[10]) : 0;
      size_t w = deduct ? 11 : 7;
      int waitSec = data[w] << 8 | data[w + 1];
      // Returns at once when a card is already there. Otherwise mu_ is released so that PutCard
      // can get in, and the card is looked up only afterwards.
      cv_.wait_for(lk, std::chrono::seconds(waitSec), [&] { return cardOn_.has_value() || stopping_; });
      if (!cardOn_) return AnswerFrame(0, Status("011002"));
      // A copy, since cardOn_ may be reset below while the number is still in use.
      const std::string number = *cardOn_;
      Account& a = accounts_[number];
      auto cardFields = [&](Bytes d) {
        d.push_back(a.type);
        Bytes num = FromHex(number);
        num.resize(8);
        d.insert(d.end(), num.begin(), num.end());
        return d;
      };
      if (!deduct) {
        Bytes d = cardFields(Status("000000"));
        Put(d, a.balance, 4);
        return AnswerFrame(0, d);
      }
      // Reached only with a card present, so a deduct that times out leaves the fault waiting for
      // the next one.
      if (!failStatus_.empty()) {
        std::string st = failStatus_;
        failStatus_.clear();
        if (st == "011004" || st == "011010") {
          Bytes d = cardFields(Status(st));
          d.push_back(0);
          Put(d, amount, 4);
          return AnswerFrame(0, d);
        }
        if (st == "011005") cardOn_.reset();  // the card was taken away during the deduction
        return AnswerFrame(0, Status(st));
      }
      // A balance equal to the amount is enough and leaves 0. The test also keeps the unsigned
      // subtraction below from wrapping.
      if (a.balance < amount) return AnswerFrame(0, cardFields(Status("011004")));
      a.balance -= amount;
      ++a.charges;
      ++counter_;
      last_ = Record(number, a.type, amount, a.balance, when);
      // Runs with mu_ held, so the observer must not call any method of this object that locks
      // mu_, such as Balance or PutCard; it would deadlock.
      if (onCharge_) onCharge_(StiCard{a.type, number, a.balance}, amount, last_);
      return AnswerFrame(0, last_);
    }
    case StiCmd::kCancelDeductCorrection:
      return AnswerFrame(0, Status("000000"));
    case StiCmd::kGetLastTransaction:
      // Answered without a prior initialise, unlike check balance and deduct, so the last record
      // can be fetched right after a Plug.
      if (last_.empty()) return AnswerFrame(0, Status("011001"));
      return AnswerFrame(0, last_);
  }
  // An unknown command gets response code 2, as a frame with a bad check byte does, whereas the
  // refusals above carry 0 and differ only in status.
  return AnswerFrame(2, Status("011001"));
}

}  // namespace zivarar::sim
