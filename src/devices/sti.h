// The card reader session of an exit lane: every 500 ms, while a vehicle stands at loop 1
// and its transaction is open, it either reads the card on the reader ("readcard") or
// charges the exit fee to it ("deduct"), checks each deduction record and hands the
// outcome to the lane's callbacks.
//
// The callbacks are called on the session's own thread with the session lock released;
// loop1, transactionStatus, isLprDetected and the amount provider are called with the
// lock held and must not call back into the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "devices/payment_journal.h"
#include "devices/reader_protocol.h"

namespace zivarar::payment {

// (message, custom code, icon URL) -> error: the display's alert screen.
using AlertFn = std::function<Error(const std::string&, const std::string&, const std::string&)>;
// A card read in state "readcard": card type text, card number, balance.
using ReadcardFn = std::function<void(const std::string& cardType, const std::string& cardNumber, uint32_t balance)>;
// The outcome of a deduct attempt: card type text, card number, balance, settlement
// (hex of the reader's record), error (empty on success).
using DeductFn = std::function<void(const std::string& cardType, const std::string& cardNumber, uint32_t balance,
                                    const std::string& settlement, const Error& err)>;
// Writes bytes to a file path (the CSV writer handed over at start-up; held, not called).
using SaveFileFn = std::function<Error(const std::string& bytes, const std::string& path)>;
// The amount to charge for the current vehicle.
using AmountFn = std::function<Result<uint32_t>()>;
// A charge of the journal found made after all (at start-up, or when its card is read
// again): the entry with what it was for, and the reader's record of it.
using RecoveredFn = std::function<void(const JournalEntry& entry, const paymentreader::Transaction& record)>;

// The outcome texts of a deduct attempt that the journal decides (given to the deduct
// callback like the reader's statuses).
inline constexpr const char* kChargeNotRecorded = "charge not recorded";  // no deduct was sent
inline constexpr const char* kChargeUnresolved = "earlier charge unresolved";  // nor here

// Timing of a session; the defaults are the lane's.
struct Options {
  std::chrono::milliseconds readTimeout{10000};  // the reader's answer time-out
  std::chrono::milliseconds period{500};         // from the start of one pass to the next
  std::chrono::milliseconds silence{500};        // the pause that ends an answer that is
                                                 // not one whole frame
  // Icon URLs of the two alerts the session shows by itself: 717 (the reader cannot be
  // opened) and 911 (the card was not read in time; the driver is sent to QRIS).
  std::string readerOutIcon;
  std::string payByQrisIcon;
  // The payment journal: every deduct is written to it (and synced) before it is sent,
  // and a deduct it cannot record is not sent. Absent: charges are not journalled.
  PaymentJournal* journal = nullptr;
  // While no vehicle is served, the idle hook runs this often (0: never).
  std::chrono::milliseconds idlePeriod{10000};
};

class STI {
 public:
  // Opens the reader on the serial port and initialises it with the hex key. A port that
  // cannot be opened shows alert 717 with its icon, calls errorCb and returns the error;
  // a refused key shows alert 717 without icon and returns the error.
  static Result<std::unique_ptr<STI>> Initialize(const std::string& key, const std::string& port,
                                                 std::function<void(const Error&)> errorCb,
                                                 std::function<bool()> lprDetectorCb, AlertFn ui);
  static Result<std::unique_ptr<STI>> Initialize(const std::string& key, const std::string& port,
                                                 std::function<void(const Error&)> errorCb,
                                                 std::function<bool()> lprDetectorCb, AlertFn ui,
                                                 const Options& opts);
  // Run must have returned before the session is destroyed.
  virtual ~STI() = default;

  // The polling loop (a pass every 500 ms) until st is asked to stop. A pass that read
  // the card and left the session charging it is followed by the next pass at once. A
  // pass that has begun is finished first, so a card charged is always reported; its
  // reader commands are bounded by the answer time-out.
  virtual void Run(std::stop_token st) = 0;

  virtual void SetState(const std::string& st) = 0;  // "readcard" or "deduct"
  virtual void SetChecked(bool c) = 0;
  virtual void SetParkingPaid(bool c) = 0;
  virtual bool GetParkingPaid() = 0;
  virtual std::string GetMID() = 0;
  virtual std::string GetTID() = 0;
  virtual void SetTempTransaction(AmountFn amount) = 0;
  // Sends the reader's cancel-deduct-correction command under the session lock.
  virtual void CancelDeductCorrection() = 0;

  // Resolves the journal's open entries from the reader (the card on it and its last
  // transaction) before the first pass: a charge found made goes to the recovered
  // callback; one that cannot be told stays open and is logged once.
  virtual void RecoverCharges() = 0;
  // What the next charge is for (asked with the session lock held, before its intent).
  virtual void SetChargeFor(std::function<ChargeFor()> fn) = 0;
  virtual void SetRecoveredCallback(RecoveredFn fn) = 0;
  // Called on the session's thread, every idlePeriod while no vehicle is served.
  virtual void SetIdleHook(std::function<void()> fn) = 0;

  virtual void OnSetSaveFile(SaveFileFn fn) = 0;
  virtual void SetLoopReader(std::function<bool()> loop1) = 0;
  virtual void SetReadcardCallback(ReadcardFn fn) = 0;
  virtual void SetDeductCallback(DeductFn fn) = 0;
  virtual void SetReadTransactionStatus(std::function<bool()> fn) = 0;
};

// Why a record read back with get-last-transaction is not the deduction just asked of
// card cardNumber for amount with the command's date and time sentAt ("" when it is).
// The reader stamps a deduction with the date and time of its command (whole seconds).
std::string FallbackMismatch(const paymentreader::Transaction& rec, const std::string& cardNumber, uint32_t amount,
                             TimePoint sentAt);

}  // namespace zivarar::payment
