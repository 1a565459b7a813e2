// The STI e-money card reader on its serial port: initialise with the merchant key, read
// the card, deduct, cancel the pending deduct correction, read back the last
// transaction.
//
// A reader task watches the port and hands answer frames to the command waiting for
// one. On a clean line (the previous answer was one whole frame and nothing came after
// it) an answer ends as soon as it is one whole frame (its declared length is in and its
// LRC checks) and the line stays quiet for a few byte times after it; anything else ends
// at the first 500 ms of silence and is handed over as it came. Before each command the
// port is drained: on a clean line only of what is already buffered, otherwise until
// 500 ms of silence, so that a late answer to an earlier command is never taken for the
// next one. Each command writes one frame and waits up to the answer time-out for one
// answer. Commands are made from one thread at a time.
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

#include "base/error.h"
#include "base/logger.h"
#include "devices/reader_protocol.h"
#include "hal/serial.h"

namespace zivarar::paymentreader {

struct ReaderOptions {
  std::chrono::milliseconds readTimeout{10000};  // wait for an answer frame
  std::chrono::milliseconds errorPause{1000};    // after a failed port read (paces errorCb)
  std::chrono::milliseconds silence{500};        // this much silence ends an answer
                                                 // that is not one whole frame
  std::chrono::milliseconds settle{20};          // quiet after a whole frame before it
                                                 // is handed over (a frame right behind
                                                 // it makes the answer malformed)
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
  // Takes what the port already holds without waiting; false when there was anything
  // (or the port failed).
  bool drainBuffered();
  void task(std::stop_token st);
  // Hands frame, collected since command number `exchange` went out, to a waiting read.
  enum class Offer { kTaken, kNobodyWaiting, kStale };
  Offer offer(const Bytes& frame, uint64_t exchange);
  // Bytes came in: whether the answer under way may end early, and the number of the
  // last command sent. Bytes with no command in flight make the line unclean.
  struct Arrival {
    bool early = false;
    uint64_t exchange = 0;
  };
  Arrival bytesArrived();
  void markUnclean();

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
  // An eventfd that ends the task's wait on the port when a command wants it.
  int wake_ = -1;
  // The port held by a command; letting go wakes the task that stepped aside.
  class PortHold {
   public:
    explicit PortHold(Reader& r);
    ~PortHold();
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

   private:
    Reader& r_;
    std::unique_lock<std::mutex> lk_;
  };
  std::mutex freeMu_;
  std::condition_variable_any freeCv_;
  bool held_ = false;  // under freeMu_
  void waitPortFree(std::stop_token st, std::chrono::milliseconds max);

  // Hand-over of one answer frame from the task to a waiting read.
  std::mutex chMu_;
  std::condition_variable chCv_;
  bool waiting_ = false;
  std::optional<Bytes> frame_;
  // The state of the line, under chMu_.
  bool clean_ = false;     // the last answer was one whole frame and nothing followed
  bool inFlight_ = false;  // a command went out and its read has not ended
  bool early_ = false;     // the answer under way may end as soon as it is whole
  uint64_t exchange_ = 0;  // commands sent: bytes held from before the last one are
                           // no answer to it and are dropped

  std::mutex idsMu_;  // mid, tid, waitTimeout
  std::string mid_, tid_;
  uint16_t waitTimeout_ = 5;

  std::jthread task_;
};

}  // namespace zivarar::paymentreader
