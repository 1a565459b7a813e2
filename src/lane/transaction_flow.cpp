#include "lane/transaction_flow.h"

#include "lane/events.h"

#include "lane/payment.h"

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>

#include "hal/audio.h"
#include "lane/prompts.h"
#include "base/task.h"
#include "lane/barrier.h"
#include "lane/cycle_task.h"
#include "base/texts.h"
#include "base/log_format.h"
#include "net/lane_metrics.h"

namespace zivarar::control {

namespace {

const char* const kQrisScanMessage = "Scan QRIS di bawah untuk pembayaran cashless";

// A stop signal shared by a poller task and its stop function; stopping twice is harmless.
struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  void Stop() {
    {
      // Setting the flag under the mutex keeps a waiter from missing the signal between testing
      // the flag and going to sleep.
      std::lock_guard<std::mutex> lk(mu);
      stopped = true;
    }
    cv.notify_all();
  }
  // Waits for d or the stop; true when stopped.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu);
    // The predicate makes a stop raised before the wait return at once, and keeps a spurious
    // wake-up from ending it early.
    return cv.wait_for(lk, d, [this] { return stopped; });
  }
};

// Clears the poller's stop function when it still belongs to the poller of token.
void ClearXenditIfOwner(Lane& c, const std::shared_ptr<void>& token) {
  std::lock_guard<std::mutex> lk(c.xendit.xenditCancelMu);
  // A newer checker may have registered meanwhile; the token comparison keeps an ending poller
  // from erasing its successor's stop function.
  if (c.xendit.token == token) {
    c.xendit.xenditCheckerCancel = nullptr;
    c.xendit.token.reset();
  }
}

void ShowQrisScreen(Lane& c, bool eWalletState, const PaymentTexts& p, const std::string& qris,
                    const std::string& qrisMessage) {
  if (!c.ui || !CycleTask::Current(c).Live("QRIS screen")) return;
  // True selects the screen that names the e-wallet and its remaining balance; otherwise the
  // general card or QRIS screen is shown.
  if (eWalletState) {
    c.ui->Payment(logger::Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", p.eWalletType,
                                  p.eWalletBalance),
                  p.plate, p.inDate, p.outDate, p.duration, p.price, p.fine, qris, qrisMessage, p.total);
  } else {
    c.ui->ShowQRIS("Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran", p.plate, p.inDate, p.outDate,
                   p.duration, p.price, p.fine, qris, qrisMessage, p.total);
  }
}

}  // namespace

// Takes no lock, so the caller holds the record's lock or passes a copy. With Price 5000 and Fine
// 2000 the total is formatted from 7000.
PaymentTexts ReadPaymentTexts(const config::TransactionData& t) {
  PaymentTexts p;
  p.plate = t.LicensePlate;
  p.inDate = t.InDate;
  p.outDate = t.OutDate;
  p.duration = getDuration(t.InDate, t.OutDate);
  p.price = formatRupiah(t.Price);
  p.fine = formatRupiah(t.Fine);
  p.total = formatRupiah(t.Price + t.Fine);
  p.eWalletBalance = formatRupiah(t.EWalletBalance);
  p.eWalletType = t.EWalletType;
  return p;
}

void ShowPayment(Lane& c, const std::string& message, const PaymentTexts& p, std::string qris,
                 bool eWalletState) {
  std::string qrisMessage = kQrisScanMessage;
  // An empty code means none has been made yet: the screen first shows "loading" and a flow step
  // fetches the code.
  const bool generate = qris.empty();
  if (generate) {
    qris = "loading";
    qrisMessage = "QRIS dalam proses";
  }
  if (!CycleTask::Current(c).Live("payment screen")) return;
  if (c.ui) {
    c.ui->Payment(message, p.plate, p.inDate, p.outDate, p.duration, p.price, p.fine, qris, qrisMessage, p.total);
  }
  // Started once the payment screen is up: the late code only replaces a payment screen.
  if (generate) {
    SpawnFlowTask(c, [&c, eWalletState] {
      // Guard and loop are passed as functions so that generateQRIS reads their present state at
      // each check, not the state at spawn time.
      generateQRIS(
          c, [&c] { return c.flag.GetGateOutState(); }, [&c] { return c.loop1Occupied(); }, eWalletState);
    });
  }
}

void SpawnFlowTask(Lane& c, std::function<void()> fn) {
  // The spawned step belongs to the vehicle cycle of the task that spawned it.
  std::optional<CycleTask> task;
  // The task is copied because the spawning thread's binding may be gone when the step runs.
  // Without a bound task the step runs unbound.
  if (const CycleTask* bound = BoundCycleTask()) task = *bound;
  c.flowTasks.Start("flow-step", [fn = std::move(fn), task = std::move(task)] {
    // Declared outside the if so that the binding lasts through fn(), where CycleTask::Current
    // looks for it.
    std::optional<CycleScope> scope;
    if (task) scope.emplace(*task);
    fn();
  });
}

void showParkingRate(Lane& c, const std::string& parkingRateMessage) {
  PaymentTexts p;
  std::string qris;
  {
    // Texts and code are read under one lock so that the screen shows a single state of the
    // record; the lock is released before anything is shown.
    std::lock_guard<config::Transaction> lk(c.transaction);
    p = ReadPaymentTexts(c.transaction);
    qris = c.transaction.QRIS;
  }
  ShowPayment(c, parkingRateMessage, p, qris);
}

void generateQRIS(Lane& c, const std::function<config::State()>& gateOutState,
                  const std::function<bool()>& loop1State, bool eWalletState) {
  const CycleTask task = CycleTask::Current(c);
  // Tested before each request, again after the answer and before the failure screen, because each
  // wait leaves time for the vehicle to leave or for another path to take the exit.
  auto stillWanted = [&]() {
    if (!task.Live("QRIS generation")) return false;
    if (gateOutState() != config::State::Ready) {
      c.log.Warn("generate QRIS stopped. gate out has taken by another process");
      return false;
    }
    if (!loop1State()) {
      c.log.Warn("generate QRIS stopped. loop 1 is not active");
      return false;
    }
    return true;
  };
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (!stillWanted()) return;
    std::string trxId, outDate;
    {
      std::lock_guard<config::Transaction> lk(c.transaction);
      trxId = c.transaction.TransactionId;
      outDate = c.transaction.OutDate;
    }
    api::GenerateQRISResult r = c.apiClient->GenerateQRIS(trxId, c.gate().GateID, outDate);
    if (r.err) {
      // There is no pause after the last attempt, so five failures cost four pauses.
      if (attempt < kAttempts) std::this_thread::sleep_for(c.flowTiming.qrisRetry);
      continue;
    }
    PaymentTexts p;
    bool live = false;
    {
      std::lock_guard<config::Transaction> lk(c.transaction);
      std::lock_guard<config::Transaction> lk2(c.tempTransaction);
      // The reset ends the cycle before it clears the records: a code of an ended
      // cycle never reaches the next vehicle's records.
      live = task.IsLive();
      if (live) {
        c.transaction.QRIS = r.qris;
        // Compare includes QRIS, so storing the code in both records keeps it from making them
        // look different to GetTemporaryData.
        c.tempTransaction.QRIS = r.qris;
        p = ReadPaymentTexts(c.transaction);
      }
    }
    if (!live) {
      task.Dropped("QRIS code");
      return;
    }
    // Another payment path may have finished the exit during the request.
    if (!stillWanted()) return;
    ShowQrisScreen(c, eWalletState, p, r.qris, kQrisScanMessage);
    return;
  }
  c.log.Error("failed generate QRIS for 5x attempts");
  if (!stillWanted()) return;
  PaymentTexts p;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    p = ReadPaymentTexts(c.transaction);
  }
  // The placeholder goes only to the screen. The record's QRIS is not set, so a later
  // showParkingRate with an empty code tries again.
  ShowQrisScreen(c, eWalletState, p, "unavailable", "QRIS Tidak tersedia");
}

void StopXenditChecker(Lane& c) {
  std::lock_guard<std::mutex> lk(c.xendit.xenditCancelMu);
  // The stop function only raises the signal and does not wait for the poller; one in the middle
  // of a request finishes that request first.
  if (c.xendit.xenditCheckerCancel) c.xendit.xenditCheckerCancel();
  c.xendit.xenditCheckerCancel = nullptr;
  c.xendit.token.reset();
}

bool XenditCheckerRunning(Lane& c) {
  std::lock_guard<std::mutex> lk(c.xendit.xenditCancelMu);
  // This tells whether a stop function is registered, which is not the same as the poller's thread
  // having ended.
  return static_cast<bool>(c.xendit.xenditCheckerCancel);
}

void StartXenditChecker(Lane& c, const std::string& trxID) {
  // The signal is shared by the poller and the registered stop function, so it lives until both
  // let go of it. The same pointer serves as the token naming this poller.
  auto signal = std::make_shared<StopSignal>();
  std::shared_ptr<void> token = signal;
  {
    std::lock_guard<std::mutex> lk(c.xendit.xenditCancelMu);
    // Stopping the old poller and registering the new one under one lock leaves at most one
    // registered at a time.
    if (c.xendit.xenditCheckerCancel) {
      c.log.Info("Stopping previous checker");
      c.xendit.xenditCheckerCancel();
      c.xendit.xenditCheckerCancel = nullptr;
    }
    c.xendit.xenditCheckerCancel = [signal] { signal->Stop(); };
    c.xendit.token = token;
  }
  // A period of 0 would poll without pause; one unit is the shortest period.
  const int64_t units = std::max<int64_t>(1, c.gate().ZivararDelayCheckXendit);
  const auto period = c.flowTiming.xenditUnit * units;
  SpawnFlowTask(c, [&c, signal, token, trxID, period] {
    for (;;) {
      // The wait comes first, so the first status request goes out one full period after the
      // start.
      if (signal->WaitFor(period)) {
        c.log.Info("Xendit checker stopped");
        return;
      }
      const std::string position = c.flag.GetGatePosition();
      CardReaderPort* sti = c.sti.load();
      const bool stiPaid = sti != nullptr && sti->GetParkingPaid();
      // The exit was settled some other way: the gate is already moving or open, or the card
      // reader reports it paid.
      if (position == "opening" || position == "opened" || stiPaid) {
        c.log.Infof("Stop checker, condition met: gate=%s, stiPaid=%v", position, stiPaid);
        signal->Stop();
        ClearXenditIfOwner(c, token);
        return;
      }
      api::XenditStatusResult r = c.apiClient->CheckXenditStatus(trxID);
      // A failed request does not end the polling; the next try follows after another period.
      if (r.err) {
        c.log.Infof("Xendit check error: %v", r.err.text());
        continue;
      }
      if (r.code == 200) {
        c.log.Info("Xendit status PAID, stopping checker");
        // With the signal raised, the WaitFor at the top of the loop returns at once and the
        // poller leaves there.
        signal->Stop();
        ClearXenditIfOwner(c, token);
      } else if (r.code == 404) {
        c.log.Info("Status PAID from Webhook, stopping checker");
        signal->Stop();
        ClearXenditIfOwner(c, token);
      } else {
        c.log.Infof("Xendit checker continue, status code: %d", r.code);
      }
    }
  });
}

void isFreeParking(Lane& c, int64_t pr) {
  // A fee of zero or less closes the exit without payment; a positive one is left to the payment
  // paths.
  if (pr > 0) return;
  closeOutPaidExit(c, false);
}

// Claims the gate-out guard, reports the exit and runs the success steps. withCard adds the
// recorded card type and number to the report; otherwise both are sent empty.
void closeOutPaidExit(Lane& c, bool withCard) {
  const CycleTask task = CycleTask::Current(c);
  const config::Claim claim = task.Claim(config::Guard::GateOut, "gate-out claim");
  if (claim == config::Claim::Stale) return;
  if (claim == config::Claim::Taken) {
    c.log.Error("gate out has taken by another process");
    return;
  }
  std::string trxId, plate, cardType, cardNumber;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    trxId = c.transaction.TransactionId;
    plate = c.transaction.LicensePlate;
    if (withCard) {
      cardType = c.transaction.CardType;
      cardNumber = c.transaction.CardNumber;
    }
  }
  api::GateOutResult r = c.apiClient->GateOut(c.gate().GateID, trxId, "", cardType, cardNumber, plate, "");
  if (r.err) {
    // Without this release the guard would stay claimed, and no other payment could close the exit
    // before the flags are reset.
    task.SetState(config::Guard::GateOut, config::State::Ready, "gate-out guard");
    return;
  }
  // The null method leaves the recorded payment method as it was.
  if (!StoreTransactionId(c, task, r.transactionId, nullptr)) return;
  transactionSuccess(c);
  CountVehicle(VehicleOutcome::kExitedFree);
  task.SetState(config::Guard::GateOut, config::State::Done, "gate-out guard");
}

bool StoreTransactionId(Lane& c, const CycleTask& task, const std::string& trxId,
                        const char* paymentMethod) {
  bool live = false;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    // Liveness is tested under the record's lock. As resetControl ends the cycle before it clears
    // the record, a late result is either turned away here or wiped by that reset.
    live = task.IsLive();
    if (live) {
      c.transaction.TransactionId = trxId;
      if (paymentMethod != nullptr) c.transaction.PaymentMethod = paymentMethod;
    }
  }
  if (!live) task.Dropped("gate-out result");
  return live;
}

void transactionSuccess(Lane& c) {
  // A success of an ended cycle opens nothing and shows nothing for the next vehicle.
  const CycleTask task = CycleTask::Current(c);
  if (!task.Live("transaction success")) return;
  // The gate is opened first and on its own task, so the driver does not wait for the tracking
  // report and the screens.
  SpawnFlowTask(c, [&c] { openGate(c); });
  if (c.cycleMonitor) c.cycleMonitor->Stop("finish");

  c.tracking.ReportStep(TRACKING_STEP_2, "");

  const api::Gate gate = c.gate();
  const bool exitLane = gate.Type == "out";
  config::TransactionData src;
  bool fromTemp = false;
  std::string cardBalance;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    std::lock_guard<config::Transaction> lk2(c.tempTransaction);
    // At an exit, a temporary record with a card type takes precedence. An entry, or an exit
    // without such a card, uses the main record.
    fromTemp = exitLane && !c.tempTransaction.CardType.empty();
    if (fromTemp) {
      src = c.tempTransaction.Data();
      std::lock_guard<config::Transaction> lk3(c.tempTransactionTicket);
      // This copy outlasts the reset of tempTransaction at the end of the method.
      c.tempTransactionTicket.Copy(src);
    } else {
      src = c.transaction.Data();
    }
    // For other payment methods the balance text stays empty.
    if (!c.tempTransaction.CardType.empty() && c.tempTransaction.PaymentMethod == "Prepaid Card") {
      cardBalance = formatRupiah(static_cast<int64_t>(c.tempTransaction.CardBalance));
    }
  }
  const std::string duration = getDuration(src.InDate, src.OutDate);
  // The price text leaves out the fine: Price 5000 with Fine 2000 gives "Rp 5000", while the total
  // is formatted from 7000.
  const std::string priceText = "Rp " + std::to_string(src.Price);
  const std::string totalText = formatRupiah(src.Price + src.Fine);
  c.log.Info(std::string(fromTemp ? "temp transaction success " : "transaction success ") + src.TransactionId);

  if (exitLane && !gate.STIDisable) {
    SpawnFlowTask(c, [&c] {
      // The reader is looked up when the step runs, not when it is spawned, and may be null.
      if (CardReaderPort* sti = c.sti.load()) {
        sti->SetChecked(true);
        sti->SetState("readcard");
      }
    });
  }

  c.log.Info("transaction:  | " + src.LicensePlate + " | " + src.InDate + " | " + src.OutDate + " | " +
             priceText);
  // From here on qrHandler drops further codes. If the call fails, the closing screen, the voice
  // prompt and the temporary record's reset are skipped.
  if (!task.SetTransactionStatus(true, "transaction success")) return;

  if (!exitLane) {
    if (c.ui) {
      c.ui->GateIn("Selamat Datang", src.MemberName, src.LicensePlate, src.InDate, src.LicensePlateImage,
                   src.VehicleImage, src.FaceImage);
    }
    if (c.voicePrompts.load()) SpawnFlowTask(c, [] { audio::Play(audio::kPromptWelcome); });
  } else {
    if (c.ui) {
      c.ui->GateOut("Selamat Jalan", src.MemberName, cardBalance, src.LicensePlate, src.InDate, src.OutDate,
                    priceText, totalText, duration, src.LicensePlateImage, src.VehicleImage, src.FaceImage);
    }
    if (c.voicePrompts.load()) SpawnFlowTask(c, [] { audio::Play(audio::kPromptGoodbye); });
  }
  // Reset takes the lock itself, so it must stand outside the locked block above.
  c.tempTransaction.Reset();
}

void resetControl(Lane& c) {
  // The vehicle's cycle ends first: its tasks still on their way store, show and say
  // nothing from here on (the flag reset below starts the next cycle's flags).
  c.flag.EndCycle();
  if (c.ui) c.ui->Standby();
  c.transaction.Reset();
  StopXenditChecker(c);
  c.flag.Reset();
  PostCycleReset(c);
  if (c.apiClient) c.apiClient->SetTrackingCode("");
  if (c.loop1Occupied() && c.cycleMonitor && c.cycleMonitor->IsRunning()) c.cycleMonitor->Stop("reset");
  c.log.Info("reset control.");
  ForgetRecoveredExits(c);
  const api::Gate gate = c.gate();
  if (gate.Type == "out" && !gate.STIDisable) {
    if (CardReaderPort* sti = c.sti.load()) {
      sti->SetChecked(false);
      sti->SetState("readcard");
      sti->SetParkingPaid(false);
      sti->CancelDeductCorrection();
    }
  }
  c.log.Info("UI memory check");
  if (c.displayRestarter) SpawnFlowTask(c, [&c] { c.displayRestarter->restartUI(); });
}

void initFlag(Lane& c) {
  c.flag.SetParkingRateChecked(false);
  c.flag.SetTransactionStatus(false);
  c.flag.SetLPRCheckedStatus(false);
  // "opening" is also one of the positions at which a running Xendit checker ends.
  c.flag.SetGatePosition("opening");
}

// The caller holds the record's lock. A fine alone is enough, as Price 0 with Fine 2000 passes,
// but a sum of zero is unusable because there is nothing to charge.
bool IsUsableTransaction(const config::TransactionData& t) {
  return !t.TransactionId.empty() && !t.InDateLocal.empty() && !t.LicensePlate.empty() && t.LprDetected &&
         t.Price + t.Fine != 0;
}

// Works out the amount to charge from the temporary record, after updating it from the main one
// when that is usable and differs. If only the temporary record is usable, its amount stands; if
// neither is, the result is an error.
Result<uint32_t> GetTemporaryData(Lane& c) {
  if (!c.loop1Occupied()) return Error("loop 1 no vehicle");
  enum class Outcome { kInvalid, kKeepTemp, kSame, kUpdated } outcome;
  int64_t amount = 0;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    std::lock_guard<config::Transaction> lk2(c.tempTransaction);
    const bool trxUsable = IsUsableTransaction(c.transaction);
    const bool tempUsable = IsUsableTransaction(c.tempTransaction);
    if (!trxUsable) {
      outcome = tempUsable ? Outcome::kKeepTemp : Outcome::kInvalid;
    } else if (c.tempTransaction.Compare(&c.transaction)) {
      outcome = Outcome::kSame;
    } else {
      c.tempTransaction.Copy(c.transaction);
      outcome = Outcome::kUpdated;
    }
    // Read after any copy and still under both locks, so the amount belongs to the record just
    // chosen.
    amount = c.tempTransaction.Price + c.tempTransaction.Fine;
  }
  switch (outcome) {
    case Outcome::kInvalid:
      c.log.Info("both transaction not valid");
      return Error("temporary session is invalid");
    case Outcome::kKeepTemp:
      c.log.Info("there's no temporary session update. new transaction is invalid");
      break;
    case Outcome::kUpdated:
      c.log.Info("update temporary data");
      break;
    case Outcome::kSame:
      break;
  }
  // The reader charges an unsigned 32-bit amount; anything outside it is not charged.
  if (amount < 0 || amount > static_cast<int64_t>(UINT32_MAX)) {
    c.log.Errorf("temporary amount out of range: %d", amount);
    return Error("temporary amount out of range");
  }
  return static_cast<uint32_t>(amount);
}

}  // namespace zivarar::control
