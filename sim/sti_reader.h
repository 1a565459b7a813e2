// A simulated STI e-money card reader on a pseudo-terminal. The controller opens path()
// (the gate property payment_port) as its serial port; the emulator answers its command
// frames (02, length, EF 01 xx, data, LRC) as a reader does:
//   - initialise (01): the configured merchant key is accepted and answered with the
//     merchant and terminal ids; any other key gets status 011003;
//   - check balance (02): the card on the reader (type, number, balance); with no card
//     the reader waits up to the wait time sent (seconds) for one, then answers 011002;
//   - deduct (03): the card is charged (balance down, counter up, one charge counted)
//     and answered with a settlement record stamped with the date and time the command
//     carried; a balance below the amount gets 011004 with the card's type and number;
//   - cancel deduct correction (04): 000000;
//   - get last transaction (05): the record of the last deduction (011001 when none).
// Faults can be switched on (see the setters). Every command received is recorded.
//
//   sim::StiReaderSim reader;                       // key/MID/TID of StiReaderSim::Config
//   gate.STIPort = reader.path();
//   reader.PutCard({2, "6032981234567890", 20000});
//   ... reader.Charges("6032981234567890") == 1, reader.Balance(...) == 15000
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zivarar::sim {

enum class StiCmd : uint8_t {
  kInitialize = 0x01,
  kCheckBalance = 0x02,
  kDeduct = 0x03,
  kCancelDeductCorrection = 0x04,
  kGetLastTransaction = 0x05,
};

struct StiCard {
  uint8_t type = 2;        // card kind byte (2: MANDIRI eMoney)
  std::string number;      // 16 hex digits
  uint32_t balance = 0;    // rupiah
};

struct StiCommand {
  uint8_t cmd = 0;                // the last command byte (see StiCmd)
  std::vector<uint8_t> data;      // the command's data (the key, for initialise)
  std::vector<uint8_t> frame;     // the whole frame as received
  bool lrcOk = true;
  std::chrono::system_clock::time_point at;
};

// How an answer is spoilt on its way back.
enum class StiMangle {
  kGarbage,    // bytes that are no frame at all
  kBadLrc,     // the right frame with its last byte changed
  kTruncated,  // the frame cut after 10 data bytes, with a correct LRC
  kCutShort,   // the frame without its last 3 bytes: fewer than its length declares
  kTwoFrames,  // the frame twice, back to back
  kTrailing,   // the frame followed by bytes that are no frame
};

class StiReaderSim {
 public:
  struct Config {
    std::string keyHex = "00112233445566778899aabbccddeeff";
    std::string mid = "0011223344556677";  // 16 hex digits
    std::string tid = "a1b2c3d4";          // 8 hex digits
  };

  StiReaderSim();
  explicit StiReaderSim(Config cfg);
  ~StiReaderSim();
  StiReaderSim(const StiReaderSim&) = delete;
  StiReaderSim& operator=(const StiReaderSim&) = delete;

  // The serial port path for the controller (a new one after each Plug).
  std::string path() const;
  // Keeps a symbolic link at `link` to the current line, as udev keeps a stable name for
  // a serial adapter: the controller's port stays the same across Unplug and Plug.
  void SetLink(const std::string& link);
  const Config& config() const { return cfg_; }

  // Puts a card on the reader (its balance is set to card.balance); the card stays until
  // RemoveCard or another PutCard.
  void PutCard(const StiCard& card);
  void RemoveCard();
  // The number of the card on the reader, if any.
  std::optional<std::string> CardOnReader() const;
  uint32_t Balance(const std::string& number) const;
  // Successful deductions made on the card by deduct commands.
  int Charges(const std::string& number) const;
  int TotalCharges() const;

  // --- faults
  // A dead reader: commands are recorded, neither carried out nor answered.
  void SetSilent(bool on);
  // The next n commands c are carried out but not answered: a deduct charges the card
  // and its answer is lost.
  void DropAnswers(StiCmd c, int n = 1);
  // The next n deduct commands are lost before the reader acts: no charge, no answer.
  void IgnoreDeducts(int n = 1);
  // The next deduct is answered with this status and charges nothing ("011005": the
  // card was removed during the deduction and is off the reader); 011004 and 011010
  // carry the card's type and number.
  void FailNextDeduct(const std::string& status);
  // The next n answers to c carry this response code (the command is carried out; 2 is
  // the reader's refusal).
  void SetResponseCode(StiCmd c, uint8_t code, int n = 1);
  // The merchant id written into records ("" : the reader's own).
  void SetRecordMid(const std::string& mid);
  // The next n answers are spoilt.
  void MangleAnswers(StiMangle m, int n = 1);
  // Answers go out in two bursts with this pause between them (0: one burst).
  void SetSplitGap(std::chrono::milliseconds gap);
  // Every answer goes out this long after its command came in (the reader's own work).
  void SetAnswerDelay(std::chrono::milliseconds delay);
  // The next n answers to c go out `delay` late (on top of the answer delay); commands
  // that come in meanwhile are answered after it, in order.
  void DelayAnswers(StiCmd c, std::chrono::milliseconds delay, int n = 1);
  // Makes the last transaction a deduction of amount from card made at `when` (as one
  // made before this run); balance and charge count are left alone.
  void RecordPastDeduct(const StiCard& card, uint32_t amount, std::chrono::system_clock::time_point when);
  // Told of every deduction as the reader makes it, before its answer goes out: the
  // card, the amount, the balance left and the record (status first). A board that keeps
  // its own ledger syncs it here, so that the ground truth survives a power cut.
  using ChargeObserver = std::function<void(const StiCard& after, uint32_t amount, const std::vector<uint8_t>& record)>;
  void OnCharge(ChargeObserver fn);
  // Gives back what a reader kept before a restart of the emulator: a card's balance and
  // charge count (and whether it lies on the reader), and the last transaction's record.
  void RestoreCard(const StiCard& card, int charges, bool onReader);
  void RestoreLastRecord(const std::vector<uint8_t>& record);
  // Writes bytes to the controller as they are.
  void SendRaw(const std::vector<uint8_t>& bytes);
  // Gives the port settings a previous user might have left: 9600 baud, 7 data bits with
  // parity, canonical mode with echo, CR/NL mapping, XON/XOFF, output processing.
  void ScrambleLine();
  // The reader is gone: the line hangs up, the port's reads fail.
  void Unplug();
  // The reader is back on a fresh line (it must be initialised again); cards and
  // balances are kept.
  void Plug();
  bool Plugged() const;

  // --- what it received
  std::vector<StiCommand> Received() const;
  size_t Count(StiCmd c) const;
  bool WaitForCount(StiCmd c, size_t n, std::chrono::milliseconds timeout) const;
  // The record data (status first) of the last transaction, empty when none.
  std::vector<uint8_t> LastRecord() const;

  // Builds an answer frame: STX, length, response code, data, LRC.
  static std::vector<uint8_t> AnswerFrame(uint8_t response, const std::vector<uint8_t>& data);

 private:
  struct Account {
    uint8_t type = 0;
    uint32_t balance = 0;
    int charges = 0;
  };

  void Loop();
  void Handle(const std::vector<uint8_t>& frame);
  std::optional<std::vector<uint8_t>> Execute(uint8_t cmd, const std::vector<uint8_t>& data,
                                              std::unique_lock<std::mutex>& lk);
  void Send(std::vector<uint8_t> frame);
  std::vector<uint8_t> Record(const std::string& number, uint8_t type, uint32_t amount, uint32_t remain,
                              const std::vector<uint8_t>& when);
  void WriteMaster(const uint8_t* p, size_t n);
  void OpenLine();
  void Relink();

  Config cfg_;
  std::string path_;
  std::string link_;
  int master_ = -1;
  int slave_ = -1;  // held so the line stays up while no controller has it open
  int wake_[2] = {-1, -1};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool unplugged_ = false;
  bool initialized_ = false;
  std::optional<std::string> cardOn_;
  std::map<std::string, Account> accounts_;
  uint32_t counter_ = 0;
  std::vector<uint8_t> last_;
  bool silent_ = false;
  std::map<uint8_t, int> drop_;
  std::map<uint8_t, std::pair<uint8_t, int>> response_;
  int ignoreDeducts_ = 0;
  std::string failStatus_;
  std::string recordMid_;
  std::optional<StiMangle> mangle_;
  int mangleCount_ = 0;
  std::chrono::milliseconds splitGap_{0};
  std::chrono::milliseconds answerDelay_{0};
  std::map<uint8_t, std::pair<std::chrono::milliseconds, int>> late_;
  std::vector<StiCommand> received_;
  ChargeObserver onCharge_;

  std::mutex writeMu_;
  std::thread thread_;
};

}  // namespace zivarar::sim
