/*
 * Checks each remote command against the lane's live state, copies its values into the shared
 * transaction under a lock, and hands most follow-up work to tasks. A refusal is returned as a
 * filled Error and an accepted command as an empty one, though a card read that cannot be used is
 * only logged or shown. The commands build on each other: a plate must be known before a card
 * opens an entry or a charge above zero is accepted, and once the rate counts as checked the plate
 * can no longer be replaced. RegisterServerHandlers ties it all to the command server.
 */
#include "app/command_handlers.h"

#include <mutex>
#include <thread>

#include "net/utils.h"
#include "hal/audio.h"
#include "lane/prompts.h"
#include "base/task.h"
#include "base/config.h"
#include "lane/barrier.h"
#include "lane/cycle_task.h"
#include "lane/events.h"
#include "intercom/intercom.h"
#include "lane/lpr.h"
#include "lane/property_update.h"
#include "peers/telemetry.h"
#include "base/texts.h"
#include "lane/transaction_flow.h"
#include "peers/icons.h"
#include "net/lane_metrics.h"
#include "app/metrics_handler.h"

namespace zivarar::control {

namespace {

// A voice prompt on a task of its own (nothing when the player is not ready).
void PlayVoice(Controller& c, const char* file) {
  // The cycle is checked on the calling thread, before the task exists. The task captures the
  // pointer and not the text, so the file name must outlive it.
  if (!CycleTask::Current(c).Live("voice prompt")) return;
  // NewController sets voicePrompts only after audio::Initialize succeeds, so until then prompts
  // are dropped silently.
  if (c.voicePrompts.load()) SpawnFlowTask(c, [file] { audio::Play(file); });
}

// An alert screen on a task of its own.
void AlertLater(Controller& c, std::string message, std::string code, const std::string& icon) {
  if (!c.ui) return;
  // The strings are moved into the task because the caller's arguments may be gone when it runs.
  // Capturing the controller by reference works because it lives as long as the process.
  SpawnFlowTask(c, [&c, message = std::move(message), code = std::move(code), icon] {
    // Checked inside the task, just before the screen changes, so a cycle that ended while the
    // task waited does not put its alert in front of the next vehicle.
    if (CycleTask::Current(c).Live("alert")) c.ui->Alert(message, code, icon);
  });
}

// Reports a free loop while the GPIO handler is not published yet. The acquire load pairs with the
// release store in SetupGpio, so a non-null pointer leads to a fully built handler.
bool Loop2Occupied(Controller& c) {
  gpio::GpioHandler* g = c.gpioReady.load(std::memory_order_acquire);
  return g != nullptr && g->GetLoop2State();
}

// Serialises the lock command's rewrite of config.yaml.
std::mutex g_configFileMu;

}  // namespace

// Validates, merges the command into the transaction, then moves the barrier from a task. The
// screen texts are built under the same lock as the merge: with a price of 5000 and a fine of
// 2000, priceText comes from 5000 and totalText from 7000.
Error serverSetGateState(Controller& c, const std::string& gateId, const std::string& state,
                         const std::string& reason, const std::string& plate, const std::string& inDate,
                         const std::string& outDate, const std::string& memberName, const std::string& plateImage,
                         const std::string& vehicleImage, const std::string& faceImage) {
  c.log.Infof("API set gate %s state %s", gateId, state);
  if (state != "open" && state != "close") return Error("invalid state");
  // A refused close leaves the transaction as it was: checked before anything changes.
  if (state == "close" && Loop2Occupied(c)) {
    c.log.Error("can not close gate when loop 2 detected");
    return Error("can not close gate. a vehicle detected in front of gate");
  }
  std::string priceText, totalText, duration;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    priceText = formatRupiah(c.transaction.Price);
    // The dates are overwritten even when empty, while plate, reason and member name below replace
    // the stored value only when the command brings one.
    c.transaction.InDate = inDate;
    c.transaction.OutDate = outDate;
    if (!plate.empty()) c.transaction.LicensePlate = plate;
    if (!reason.empty()) c.transaction.PaymentMethod = reason;
    if (!memberName.empty()) c.transaction.MemberName = memberName;
    duration = getDuration(inDate, outDate);
    totalText = formatRupiah(c.transaction.Price + c.transaction.Fine);
  }
  c.log.Infof("gate %s from server/monitoring with reason: %s", state, reason);
  // While this status is set, serverNfcInHandler turns card reads away, so a tap does not start a
  // second entry for a vehicle the operator has already handled.
  c.flag.SetTransactionStatus(true);

  if (state == "open") {
    // Every gate type other than "in" is treated as an exit, here and in the branches below.
    CountCommandOpen(c.gate().Type != "in", reason);
    SpawnFlowTask(c, [&c] { openGate(c); });
    if (c.gate().Type == "in") {
      if (c.ui) {
        SpawnFlowTask(c, [&c, memberName, plate, inDate, plateImage, vehicleImage, faceImage] {
          c.ui->GateIn("Selamat Datang", memberName, plate, inDate, plateImage, vehicleImage, faceImage);
        });
      }
      PlayVoice(c, audio::kPromptWelcome);
    } else {
      if (c.ui) {
        // All texts are captured by value: the references end with the command, and the
        // transaction may have been reset by the time the screen is drawn.
        SpawnFlowTask(c, [&c, memberName, plate, inDate, outDate, priceText, totalText, duration, plateImage,
                          vehicleImage, faceImage] {
          c.ui->GateOut("Selamat jalan", memberName, "", plate, inDate, outDate, priceText, totalText, duration,
                        plateImage, vehicleImage, faceImage);
        });
      }
      PlayVoice(c, audio::kPromptGoodbye);
      c.tempTransaction.Reset();
    }
    return {};
  }
  SpawnFlowTask(c, [&c] { closeGate(c); });
  resetControl(c);  // shows the standby screen
  return {};
}

// Stores a plate supplied by the operator and invites the driver to the next step. Both refusals
// come before the first write, so a refused command leaves the transaction untouched.
Error serverSetLprHandler(Controller& c, const std::string& transactionId, const std::string& plateNumber,
                          const std::string& lprData, bool /*lprDetected*/, bool isMember, bool isMembership) {
  c.log.Info("LPR set from mobile");
  // The screens and prompts go out on tasks of their own, for this vehicle's cycle only.
  CycleScope scope(CycleTask::Current(c));
  if (!c.loop1Occupied()) {
    c.log.Error("security try to set LPR, but there is no vehicle detected");
    return Error("there is no vehicle detected");
  }
  // The flag is set by the tasks of serverSetParkingRateHandler. Refusing here keeps the plate
  // from changing under a price that was already given for it.
  if (c.flag.GetParkingRateChecked()) {
    c.log.Error("security try to set LPR, but parking rate has been checked");
    return Error("parking rate has been checked. Please reset gate to retry the transaction");
  }
  {
    // One lock covers all the fields, so a reader that takes it never sees the new plate beside
    // the previous transaction id.
    std::lock_guard<config::Transaction> lk(c.transaction);
    c.transaction.LprDetected = true;  // the operator has read the plate
    c.transaction.TransactionId = transactionId;
    c.transaction.LprData = lprData;
    c.transaction.IsMember = isMember;
    c.transaction.IsMembership = isMembership;
    c.transaction.LicensePlate = plateNumber;
  }
  const api::Gate gate = c.gate();
  if (gate.Type == "in") {
    AlertLater(c, "Silakan tempelkan kartu atau tekan tombol tiket", "111", icons::TempelKartuAtauTombolTiket);
    PlayVoice(c, audio::kPromptTapOrTicket);
  } else {
    if (!gate.STIDisable) {
      // The pointer stays null until StartScannerAndReader has opened the reader. Here the reader
      // is set to read a card; serverSetParkingRateHandler later switches it to deduct, once there
      // is an amount.
      if (CardReaderPort* sti = c.sti.load()) {
        sti->SetChecked(false);
        sti->SetState("readcard");
      }
    }
    AlertLater(c, "Silakan tempelkan kartu atau scan tiket", "111", icons::TempelKartuAtauScanTiket);
    PlayVoice(c, audio::kPromptTapOrScan);
  }
  return {};
}

// Filters a card read step by step and starts an entry only when every condition holds. Each early
// exit still returns success, so the sender is not told that the card went unused.
Error serverNfcInHandler(Controller& c, int64_t status, const std::string& raw, const std::string& cardType,
                         const std::string& cardNumber) {
  if (status == 0) {
    AlertLater(c, "Silahkan tempelkan kembali kartu Anda", "", icons::TapKartuKembali);
    PlayVoice(c, audio::kPromptTapAgain);
    return {};
  }
  c.log.Info("Got NFC: " + raw + " | " + cardType + " | " + cardNumber);
  static const char* const kAccepted[] = {"BCA Flazz", "BRI Brizzi", "BNI Tapcash", "Mandiri E-Money"};
  bool accepted = false;
  // The match is exact, including case and spaces: "BCA Flazz" passes, "bca flazz" does not. An
  // unsupported card is answered before the vehicle check, so its alert does not depend on loop 1.
  for (const char* t : kAccepted) accepted = accepted || cardType == t;
  if (!accepted) {
    AlertLater(c, "Kartu prepaid yang Anda gunakan tidak didukung oleh sistem", "420", icons::KartuTidakDidukung);
    return {};
  }
  c.log.Info("card type: " + cardType);
  if (!c.loop1Occupied()) {
    c.log.Warn("detected card number, but no vehicle detected");
    return {};
  }
  if (!c.transaction.GetIsLprDetected()) {
    c.log.Warn("detected card number, but LPR not detected");
    return {};
  }
  if (c.flag.GetTransactionStatus()) {
    c.log.Warn("detected card number, but transaction already created");
    return {};
  }
  // NewController assigns this callback late in start-up, so it is tested here, before a task that
  // would call it is spawned.
  if (!c.stiIn) {
    c.log.Error("card entry not available: card " + cardNumber + " not handled");
    return {};
  }
  // The command carries no balance, so zero is passed in its place.
  SpawnFlowTask(c, [&c, cardType, cardNumber] { c.stiIn(cardType, cardNumber, 0); });
  return {};
}

// Records when the NFC reader last reported, not what it reported: any status from 1 up stores the
// current timestamp, while zero and negative values are refused and leave the old one.
Error serverUpdateNfcStatusHandler(Controller& c, int64_t status) {
  if (status <= 0) return Error("status should be 1");
  c.flag.SetNFCLastUpdate(api::GetTimestamp());
  return {};
}

// Takes the charge for an exit and splits on the total: 5000 plus a fine of 2000 gives 7000 and
// starts a payment, while 0 plus 0 closes the exit out without one. All refusals come before the
// first change to flags or transaction.
Error serverSetParkingRateHandler(Controller& c, int64_t parkingRate, int64_t fine, const std::string& qrisValue,
                                  const std::string& inDate, const std::string& outDate,
                                  const std::string& plateNumber, const std::string& lprData,
                                  const std::string& plateImage, const std::string& vehicleImage,
                                  const std::string& faceImage, const std::string& transactionId,
                                  bool generateQris) {
  const api::Gate gate = c.gate();
  if (gate.Type == "in") {
    c.log.Error("security try to set parking rate in gate in");
    return Error("can not set parking rate in manless in");
  }
  if (!c.loop1Occupied()) {
    c.log.Error("security try to set parking rate, but there is no vehicle detected");
    return Error("there is no vehicle detected");
  }
  const int64_t total = parkingRate + fine;
  // Only a charge above zero needs a known plate, so a free exit can be released even when no
  // plate was read.
  if (total > 0 && !c.transaction.GetIsLprDetected()) {
    c.log.Error("security try to set parking rate, but there is no LPR data");
    return Error("there is no LPR data, please set LPR first");
  }
  c.flag.SetCheckParkingRateErrorCode(0);
  // The steps below run on tasks of their own, for this vehicle's cycle only.
  CycleScope scope(CycleTask::Current(c));

  // A supplied code is used only when generation was not requested. With generateQris false and a
  // value given, that value is shown; with generateQris true the value is ignored, and with an
  // empty value a code is generated either way.
  const bool generate = generateQris || qrisValue.empty();
  std::string qris = qrisValue;
  std::string qrisMessage = "Scan QRIS di bawah untuk pembayaran cashless";
  std::string duration;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    c.transaction.TransactionId = transactionId;
    c.transaction.Price = parkingRate;
    c.transaction.Fine = fine;
    if (generate) {
      // This placeholder goes to the screen only. The transaction's QRIS field is left alone on
      // this path.
      qris = "loading";
      qrisMessage = "QRIS dalam proses";
    } else {
      c.transaction.QRIS = qrisValue;
    }
    c.transaction.InDate = inDate;
    c.transaction.OutDate = outDate;
    c.transaction.LicensePlate = plateNumber;
    c.transaction.LprData = lprData;
    c.transaction.LicensePlateImage = plateImage;
    c.transaction.VehicleImage = vehicleImage;
    c.transaction.FaceImage = faceImage;
    duration = getDuration(inDate, outDate);
  }

  if (total != 0) {
    // Two tasks result: the inner one shows the screen and then asks for the code, while the outer
    // one goes on with the prompt, the payment poller and the reader. A slow QRIS request
    // therefore does not hold up payment by card.
    SpawnFlowTask(c, [&c, gate, plateNumber, inDate, outDate, duration, parkingRate, fine, total, qris,
                      qrisMessage, generate, transactionId] {
      // The payment screen goes up before the QRIS code is asked for: the late code
      // only replaces a payment screen that is already shown.
      SpawnFlowTask(c, [&c, plateNumber, inDate, outDate, duration, parkingRate, fine, total, qris, qrisMessage,
                        generate] {
        if (c.ui && CycleTask::Current(c).Live("payment screen")) {
          c.ui->Payment("Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran", plateNumber, inDate, outDate,
                        duration, formatRupiah(parkingRate), formatRupiah(fine), qris, qrisMessage,
                        formatRupiah(total));
        }
        // No code is requested for a total below zero. The gate state and loop 1 are passed as
        // callbacks instead of values, so generateQRIS can read them as they are at the moment it
        // asks.
        if (generate && total > 0) {
          generateQRIS(
              c, [&c] { return c.flag.GetGateOutState(); }, [&c] { return c.loop1Occupied(); }, false);
        }
      });
      const CycleTask task = CycleTask::Current(c);
      // A driver who asked to pay cash is not told to use QRIS. This has to be read before the
      // help type is cleared below, or the prompt would play for that driver too.
      if (c.flag.GetAskHelpType() != "payment_cash") PlayVoice(c, audio::kPromptUseQris);
      if (!task.Live("QRIS payment poller")) return;
      StartXenditChecker(c, transactionId);
      // Each setter returns false when the step may no longer be applied for this cycle, and the
      // rest is then skipped. The reader is switched to deduct last, so a cycle that ended earlier
      // does not arm a charge for the next vehicle.
      if (!task.SetAskHelpType("", "ask-help type")) return;
      if (!task.SetParkingRateChecked(true, "parking rate checked status")) return;
      if (!gate.STIDisable) {
        if (CardReaderPort* sti = c.sti.load()) {
          sti->SetParkingPaid(false);
          sti->SetState("deduct");
        }
      }
    });
    // Holds the reply for a configured time while the tasks run, without waiting for them to
    // finish. Success therefore does not mean that the code exists or that the screen is up.
    std::this_thread::sleep_for(c.flowTiming.rateReplyWait);
    return {};
  }

  // Nothing to pay: close the exit out at once.
  SpawnFlowTask(c, [&c] {
    // Comes first, so that a cycle that is already over neither shows the paid screen nor reaches
    // closeOutPaidExit.
    if (!CycleTask::Current(c).SetParkingRateChecked(true, "parking rate checked status")) return;
    config::TransactionData t;
    {
      std::lock_guard<config::Transaction> lk(c.transaction);
      // The record is copied so that the lock is released before the display is called; a slow
      // display would otherwise block everyone who needs the transaction.
      t = c.transaction.Data();
    }
    if (c.ui && CycleTask::Current(c).Live("payment screen")) {
      c.ui->Payment("Transaksi sudah dibayar", t.LicensePlate, t.InDate, t.OutDate, getDuration(t.InDate, t.OutDate),
                    formatRupiah(t.Price), formatRupiah(t.Fine), "unavailable", "QRIS Tidak tersedia",
                    formatRupiah(t.Price + t.Fine));
    }
    // Runs whether or not the screen could be shown, so a missing display does not keep the paid
    // vehicle in the lane.
    closeOutPaidExit(c, true);
  });
  return {};
}

// Refused only while an entry is being processed; the exit state is not consulted.
Error serverResetTransaction(Controller& c, const std::string& /*gateId*/) {
  if (c.flag.GetGateInState() == config::State::Processing) return Error("GateIn transaction in progress");
  resetControl(c);
  // A vehicle still standing on loop 1 causes no new loop edge, so its cycle is started here. It
  // must follow resetControl, which would otherwise wipe the cycle just begun.
  if (c.loop1Occupied()) SpawnFlowTask(c, [&c] { startVehicleCycle(c); });
  return {};
}

Result<std::string> serverGetLogHandler(Controller& /*c*/, const std::string& dateSince,
                                        const std::string& hourSince, const std::string& dateUntil,
                                        const std::string& hourUntil, const std::string& tag) {
  const std::string since = dateSince + " " + hourSince;
  const std::string until = dateUntil + " " + hourUntil;
  // An empty tag or a single space selects "all"; other tags go through unchanged.
  return GrepJournalCtl("zivarar.service", since, until, tag.empty() || tag == " " ? "all" : tag);
}

Error serverSetGateLockState(Controller& c, const std::string& state) {
  if (state != "lock" && state != "unlock") return Error(state + " is invalid command");
  // The flag and the gate parameters change before the file is touched, so when reading the file
  // fails the error is returned but the new lock state stays in memory.
  c.flag.SetGateLockState(state);
  c.params.Update([&state](api::Gate& g, api::Pinout&) { g.GateLockState = state; });
  // The file is read and written back whole, one command at a time; a failed read
  // writes nothing.
  std::lock_guard<std::mutex> lk(g_configFileMu);
  std::optional<config::Config> cfg = config::NewConfig(c.configFile);
  if (!cfg) return Error("failed to read " + c.configFile);
  return cfg->UpdateConfig(c.configFile);
}

// Replies first and ends the process from a separate task. The delay gives the reply time to leave
// before the connection dies with the process.
Error serverRestartServiceHandler(Controller& c) {
  Spawn([&c] {
    c.log.Error("Restart service");
    std::this_thread::sleep_for(c.flowTiming.restartDelay);
    ExitProcess(c, 0);
  });
  return {};
}

// Answers from the recorded flags and does not query the GPIO handler.
api::GateStateInfo serverGetGateStateHandler(Controller& c) {
  return api::GateStateInfo{c.flag.GetGatePosition(), c.flag.GetGateLockState(), {}};
}

namespace {

// One virtual loop of the CV service: its number, the refusal of a wrong status, and
// what the GPIO handler and the lane's handlers offer for it.
struct CvLoop {
  int number;
  const char* wrongStatus;
  // Member pointers are bound to a GPIO handler only when called, so a descriptor can be built
  // before that handler exists, and both loops share the code of CvLoopEdge.
  bool (gpio::GpioHandler::*occupied)() const;
  void (gpio::GpioHandler::*setCv)(bool);
  void (*fall)(Lane&);
  void (*rise)(Lane&);
};

// Turns a reported status into a loop event only when it changes the loop. A fall means a vehicle
// is present: "fall" on a free loop sets the virtual state to true and runs the fall handler, and
// "rise" on an occupied loop sets it to false and runs the rise handler.
Error CvLoopEdge(Controller& c, const CvLoop& l, const std::string& status) {
  if (status != "fall" && status != "rise") return Error(l.wrongStatus);
  gpio::GpioHandler* g = c.gpioReady.load(std::memory_order_acquire);
  if (g == nullptr) return Error("gpio not ready");
  const bool occupied = (g->*l.occupied)();
  const bool fall = status == "fall";
  c.log.Infof(fall ? "Loop %d fall triggers from CV" : "Loop %d rise triggers from CV", l.number);
  // A fall on a free loop, or a rise on an occupied one (physical or virtual), is an edge.
  if (fall == occupied) {
    c.log.Infof(fall ? "Loop %d already in fall state, ignore CV trigger" : "Loop %d already in rise state, ignore CV trigger",
                l.number);
    return {};
  }
  (g->*l.setCv)(fall);
  (fall ? l.fall : l.rise)(c);
  return {};
}

}  // namespace

Error cvasLoopEventhandler(Controller& c, const std::string& loopStatus, const std::string& loopType) {
  // The descriptors hold only constants and function pointers, nothing of the controller, so one
  // static instance can serve all calls.
  static const CvLoop kLoop1{1, "wrong loop status", &gpio::GpioHandler::GetLoop1State,
                             &gpio::GpioHandler::SetLoop1CvState, &loop1FallHandler, &loop1RiseHandler};
  static const CvLoop kLoop2{2, "wrong loop  status", &gpio::GpioHandler::GetLoop2State,
                             &gpio::GpioHandler::SetLoop2CvState, &loop2FallHandler, &loop2RiseHandler};
  if (loopType == "loop1") return CvLoopEdge(c, kLoop1, loopStatus);
  if (loopType == "loop2") return CvLoopEdge(c, kLoop2, loopStatus);
  return Error("wrong loop type");
}

// Sets both virtual levels without calling the fall or rise handlers itself, unlike
// cvasLoopEventhandler. Before the GPIO handler is published the levels are dropped and the
// command still succeeds.
Error cvasLoopStateHandler(Controller& c, bool loop1, bool loop2) {
  gpio::GpioHandler* g = c.gpioReady.load(std::memory_order_acquire);
  c.log.Infof("Set loop 1 state from CV: %t", loop1);
  if (g != nullptr) g->SetLoop1CvState(loop1);
  c.log.Infof("Set loop 2 state from CV: %t", loop2);
  if (g != nullptr) g->SetLoop2CvState(loop2);
  return {};
}

// Only a locked vehicle produces an alert; an unlock is logged and does not take down an alert
// already on the screen.
Error vehicleLockCheckHandler(Controller& c, bool isLocked) {
  c.log.Infof("Vehicle lock state: %t", isLocked);
  if (isLocked) {
    AlertLater(c, "Kendaraan Anda masih terkunci\nBuka kunci kendaraan melalui aplikasi", "115",
               icons::KendaraanTerkunci);
  } else {
    c.log.Info("Vehicle unlocked");
  }
  return {};
}

void RegisterServerHandlers(Controller& c, api::ApiServer& s) {
  // The slots outlive this call, so they capture a pointer to the controller, which is never torn
  // down. NewController fills them before the server starts to listen.
  Controller* cp = &c;
  s.OnSetLprState([cp](const std::string& trx, const std::string& plate, const std::string& lpr, bool detected,
                       bool member, bool membership) {
    return serverSetLprHandler(*cp, trx, plate, lpr, detected, member, membership);
  });
  s.OnSetGateState([cp](const std::string& gateId, const std::string& state, const std::string& reason,
                        const std::string& plate, const std::string& in, const std::string& out,
                        const std::string& member, const std::string& img1, const std::string& img2,
                        const std::string& img3) {
    return serverSetGateState(*cp, gateId, state, reason, plate, in, out, member, img1, img2, img3);
  });
  s.OnSetNFCState([cp](int64_t status, const std::string& raw, const std::string& type, const std::string& number) {
    return serverNfcInHandler(*cp, status, raw, type, number);
  });
  // Nearly all arguments are strings, so a swapped pair would still compile. The three images are,
  // in order, plate, vehicle and face.
  s.OnSetParkingRateState([cp](int64_t rate, int64_t fine, const std::string& qris, const std::string& in,
                               const std::string& out, const std::string& plate, const std::string& lpr,
                               const std::string& img1, const std::string& img2, const std::string& img3,
                               const std::string& trx, bool generate) {
    return serverSetParkingRateHandler(*cp, rate, fine, qris, in, out, plate, lpr, img1, img2, img3, trx, generate);
  });
  s.OnResetTransactionHandlerState([cp](const std::string& gateId) { return serverResetTransaction(*cp, gateId); });
  s.OnUpdateNFCStatusState([cp](int64_t status) { return serverUpdateNfcStatusHandler(*cp, status); });
  s.OnGetLogHandlerState([cp](const std::string& ds, const std::string& hs, const std::string& du,
                              const std::string& hu, const std::string& tag) {
    return serverGetLogHandler(*cp, ds, hs, du, hu, tag);
  });
  s.OnSetLockGateState([cp](const std::string& state) { return serverSetGateLockState(*cp, state); });
  s.OnSetRestartServiceState([cp] { return serverRestartServiceHandler(*cp); });
  s.OnGetGateStateState([cp] { return serverGetGateStateHandler(*cp); });
  s.OnCVLoopEvent([cp](const std::string& status, const std::string& type) {
    return cvasLoopEventhandler(*cp, status, type);
  });
  s.OnCVLoopState([cp](bool l1, bool l2) { return cvasLoopStateHandler(*cp, l1, l2); });
  s.OnUpdateProperty([cp](int64_t locationId, const api::GatePropertyUpdate& u) {
    return updatePropertyHandler(*cp, locationId, u);
  });
  s.OnVehicleLockCheck([cp](bool locked) { return vehicleLockCheckHandler(*cp, locked); });
  // The settings are read from the controller when an offer arrives, not copied at registration.
  s.OnIntercomEvent([cp](const std::string& offer) { return intercomEventHandler(cp->intercomCfg, offer); });
  RegisterMetricsHandler(c, s);
}

}  // namespace zivarar::control
