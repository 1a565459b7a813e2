// The STI e-money card reader on its serial port: initialise with the merchant key, read
// the card, deduct, cancel the pending deduct correction, read back the last
// transaction.
//
// A reader task reads the port in 500 ms slices; whatever the reader sent up to the
// first 500 ms of silence is one answer frame, handed to a command that is waiting for
// it. Each command writes one frame and waits up to the answer time-out for one answer.
// Commands are made from one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/error.h"
#include "logger/sync.h"
#include "paymentreader/protocol.h"
#include "paymentreader/serial.h"

namespace zivarar::paymentreader {

struct ReaderOptions {
  std::chrono::milliseconds readTimeout{10000};  // wait for an answer frame
  std::chrono::milliseconds errorPause{1000};    // after a failed port read (paces errorCb)
  std::chrono::milliseconds silence{500};        // bound of each port read; this much
                                                 // silence ends an answer frame
};

// The outcome of Deduct.
struct DeductResult {
  Transaction tx;
  Bytes answer;               // answer data of the deduct command (empty when none came)
  Error err;                  // a 6-digit reader status, "read timeout", "0x02", ...
  bool fromFallback = false;  // tx was read back with get-last-transaction, so it may be an
                              // earlier deduction: the caller must check it belongs
  bool outcomeUnknown = false;  // the deduct went out but neither its answer nor the
                                // fallback told what happened: the card may be charged
};

class Reader {
 public:
  // Opens the port and starts the reader task. errorCb is called (on the task, at most
  // once per errorPause) for each failed port read; log is the reader's logger.
  static Result<std::unique_ptr<Reader>> NewReader(const std::string& serialPort,
                                                   std::function<void(const Error&)> errorCb,
                                                   std::shared_ptr<logger::LoggerSync> log,
                                                   ReaderOptions opts = {});
  ~Reader();  // stops the reader task and closes the port
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Sends the hex key (EF 01 01); on success the merchant and terminal ids are kept.
  Error Initialize(const std::string& initKey);
  // Reads the card on the reader (EF 01 02); now is the date and time sent.
  Result<CardInfo> CheckBalance(TimePoint now = Clock::now());
  // Deducts amount (EF 01 03); a lost, refused or unreadable answer is recovered with
  // get-last-transaction.
  DeductResult Deduct(uint32_t amount, TimePoint now = Clock::now());
  Error CancelDeductCorrection();
  Result<Transaction> GetLastTransaction();

  void SetWaitTimeout(uint16_t t);
  std::string GetMID();
  std::string GetTID();

 private:
  Reader(SerialPort port, std::function<void(const Error&)> errorCb, std::shared_ptr<logger::LoggerSync> log,
         ReaderOptions opts);

  // Frames and sends one command. secret: the data is the key and stays out of the log.
  Error write(const char* cmdHex, const Bytes& data, bool secret = false);
  Result<Answer> read();
  void clearBuffer();
  void task(std::stop_token st);
  bool offer(const Bytes& frame);

  enum class Fallback { kWrite, kRead, kResponse2, kStatus, kDate };
  DeductResult fallback(DeductResult r, Fallback why, const Bytes& answerData);

  SerialPort port_;
  std::function<void(const Error&)> errorCb_;
  std::shared_ptr<logger::LoggerSync> log_;
  ReaderOptions opts_;

  std::mutex mu_;  // the port: the reader task's reads, clearBuffer, write
  // Commands waiting for mu_: the task steps aside for them (a mutex is not fair, and the
  // task takes it again at once after each read).
  std::atomic<int> wanted_{0};
  std::unique_lock<std::mutex> takePort();

  // Hand-over of one answer frame from the task to a waiting read.
  std::mutex chMu_;
  std::condition_variable chCv_;
  bool waiting_ = false;
  std::optional<Bytes> frame_;

  std::mutex idsMu_;  // mid, tid, waitTimeout
  std::string mid_, tid_;
  uint16_t waitTimeout_ = 5;

  std::jthread task_;
};

}  // namespace zivarar::paymentreader
