/*
 * Runs the plate check of a vehicle and turns the cloud's refusals into screens, voice prompts and
 * guard states. checkLPR claims the guard, calls the cloud, stores the reply in the transaction
 * record and passes an error to lprErrorHandler. The ...For functions are plain tables from code
 * to action; the handlers carry the actions out. Since cloud calls and screens take time, the
 * steps are tied to a vehicle cycle through CycleTask and are dropped once it has ended. A lost
 * device takes another path: EndForDeviceLoss calls for help, records the fault and ends the
 * process.
 */
#include "lane/lpr.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "net/utils.h"
#include "hal/audio.h"
#include "lane/prompts.h"
#include "lane/cycle_task.h"
#include "lane/response_watch.h"
#include "base/texts.h"
#include "lane/transaction_flow.h"
#include "peers/icons.h"
#include "base/log_format.h"
#include "net/lane_metrics.h"

namespace zivarar::control {

namespace {

using config::State;

const char* const kTapOrTicketIn = "Silahkan tempelkan kartu atau tekan tombol tiket\n";
const char* const kTapOrScanOut = "Silahkan tempelkan kartu atau scan tiket\n";
const char* const kPlateNotRead = "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas";
const char* const kVehicleDiffers = "Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas";
const char* const kPlateMismatch =
    "Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas";
const char* const kWrongGate =
    "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai";
const char* const kNotFound =
    "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat masuk\n";
const char* const kQrisScanMessage = "Scan QRIS di bawah untuk pembayaran cashless";

// Does nothing for a null path or while the player isn't ready, so callers need no check of their
// own.
void PlayPrompt(Lane& c, const char* path) {
  if (path != nullptr && c.voicePrompts.load()) audio::Play(path);
}

void ShowAlert(Lane& c, const OutcomeAlert& a, const std::string& plate) {
  if (!c.ui) return;
  // The plate is joined on without a separator, which is why the messages that take one end in a
  // line break.
  const std::string message = a.appendPlate ? a.message + plate : a.message;
  c.ui->Alert(message, a.customCode, a.icon ? *a.icon : std::string());
}

// The 911 alert: the driver is asked to press the help button.
void ShowPressHelp(Lane& c) {
  if (c.ui) c.ui->Alert("Silakan tekan tombol bantuan untuk memanggil petugas", "911", icons::TekanTombolBantuan);
}

// A refusal of the cloud that carries an outcome code the LPR table knows. Any other
// text, a three-digit one included ("200" with no data), is a failure without an
// outcome: no screen of the table follows it.
bool IsKnownLprOutcome(const std::string& text, const std::string& laneType) {
  return text.size() == 3 && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
         LprOutcomeFor(text, laneType).has_value();
}

std::string PlateOfTransaction(Lane& c) {
  std::lock_guard<config::Transaction> lk(c.transaction);
  return c.transaction.LicensePlate;
}

// The payment screen of a low-balance refusal (612 card, 615 e-wallet).
void LowBalanceFollowUp(Lane& c, bool eWallet) {
  // Bound to the cycle at entry; the checks below then notice a reset that happens during the
  // prompt or the screen.
  const CycleTask task = CycleTask::Current(c);
  if (!task.Live("low-balance follow-up")) return;
  PlayPrompt(c, audio::kPromptBalanceLow);
  config::TransactionData t;
  {
    // The record is copied under its lock and the screen is built from the copy, so the lock isn't
    // held during UI calls.
    std::lock_guard<config::Transaction> lk(c.transaction);
    t = c.transaction.Data();
  }
  const std::string message =
      eWallet ? logger::Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", t.EWalletType,
                                formatRupiah(t.EWalletBalance))
              : logger::Sprintf("Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa %s",
                                formatRupiah(static_cast<int64_t>(t.CardBalance)));
  ShowPayment(c, message, ReadPaymentTexts(t), t.QRIS, eWallet);
  // Asked again after the screen: the reader must not be set to deduct for a vehicle whose cycle
  // has ended.
  if (!task.Live("card reader deduct")) return;
  if (!c.gate().STIDisable) {
    if (CardReaderPort* sti = c.sti.load()) sti->SetState("deduct");
  }
}

// The parking-rate refusal 611: pay by QRIS while the exit is closed out.
void QrisExitFollowUp(Lane& c) {
  const CycleTask task = CycleTask::Current(c);
  config::TransactionData t;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    t = c.transaction.Data();
  }
  const std::string priceText = formatRupiah(t.Price);
  c.log.Infof("Parking price: %s", priceText);
  if (!task.Live("QRIS exit payment screen")) return;
  // Shown before the gate-out so it can never arrive after the goodbye screen.
  if (c.ui) {
    // The last amount is the total to pay: a price of 5000 with a fine of 2000 shows 7000, next to
    // the two single amounts.
    c.ui->Payment("Tap Kartu atau Scan QRIS Untuk Melakukan Pembayaran", t.LicensePlate, t.InDate, t.OutDate,
                  getDuration(t.InDate, t.OutDate), priceText, formatRupiah(t.Fine), "qris", kQrisScanMessage,
                  formatRupiah(t.Price + t.Fine));
  }
  if (!task.Live("QRIS payment poller")) return;
  StartXenditChecker(c, t.TransactionId);
  // The claim keeps two tasks from sending the same gate-out. Stale means the vehicle's cycle is
  // over and nothing is left to do; Taken means another task is closing this exit or already has.
  const config::Claim claim = task.Claim(config::Guard::GateOut, "gate-out claim");
  if (claim == config::Claim::Stale) return;
  if (claim == config::Claim::Taken) {
    c.log.Info("gate out has taken by another process");
    return;
  }
  api::GateOutResult r = c.apiClient->GateOut(c.gate().GateID, t.TransactionId, "", t.CardType, t.CardNumber,
                                                t.LicensePlate, "");
  if (r.err) {
    // Ready again, so that a later attempt can claim the gate-out; nothing has been counted or
    // marked as a success yet.
    task.SetState(config::Guard::GateOut, State::Ready, "gate-out guard");
    return;
  }
  if (!StoreTransactionId(c, task, r.transactionId, nullptr)) return;
  transactionSuccess(c);
  CountVehicle(VehicleOutcome::kExitedQris);
  // Set last: until here the guard reads Processing, and Done goes on refusing claims for the rest
  // of the cycle.
  task.SetState(config::Guard::GateOut, State::Done, "gate-out guard");
}

}  // namespace

// With a hook set, this returns if the hook does, so callers must cope with coming back.
void ExitProcess(Lane& c, int status) {
  if (c.flowHooks.exitProcess) {
    c.flowHooks.exitProcess(status);
    return;
  }
  logger::FlushAndExit(status);
}

// Returns false only when the help request failed and the run goes on. True means the loss is
// already being handled, or that the exit hook returned. The calling thread sleeps through the
// whole pause before the exit.
bool EndForDeviceLoss(Lane& c, const std::string& type, const std::function<Error()>& askHelp,
                      const std::function<void()>& afterHelp) {
  // One loss per run: a device that keeps failing reports each failure (the card reader
  // once a second), and the first one ends the run.
  if (c.deviceLostThisRun.exchange(true)) return true;
  std::optional<DeviceFault> episode;
  // A record that can't be read counts as no earlier episode.
  if (auto f = ReadDeviceFault(c.deviceFaultFile); f.ok()) episode = *f;
  // The length of this run is measured on the steady clock, so setting the wall clock doesn't
  // distort it.
  const DeviceLossPlan plan =
      PlanDeviceLoss(episode, type, Clock::now(), std::chrono::steady_clock::now() - c.startedAt);
  if (plan.askHelp) {
    // A true Error is a failure. The loss mark is then taken back and no fault is recorded, so the
    // device's next failure report tries the help request again.
    if (askHelp()) {
      c.log.Errorf("Help sent. ask type: %s", type);
      c.deviceLostThisRun = false;
      return false;
    }
    c.log.Infof("Help sent. ask type: %s success", type);
  } else {
    c.log.Infof("Help not sent again. ask type: %s: the operator was called at %s for this fault", type,
                FormatLocal(plan.next.helpSentAt, "%Y-%m-%d %H:%M:%S"));
  }
  // Written before the pause and the exit, because the next run reads it to go on with the same
  // episode. A failed write is only logged; the lane still ends.
  if (Error err = WriteDeviceFault(plan.next, c.deviceFaultFile)) c.log.Error("device fault record: " + err.text());
  if (afterHelp) afterHelp();
  // With the default unit of 1000 ms, a plan of 30 units waits 30 s. The line below gives whole
  // seconds, cut off: 30 units of 1 ms read as 0 s.
  const auto pause = c.flowTiming.deviceExitUnit * plan.exitDelayUnits;
  const std::string line = logger::Sprintf(
      "%s: device lost at start %d of this fault; the lane ends in %d s for the service manager to start it again",
      type, plan.next.exits, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
  c.log.Warn(line);
  {
    // Held just for the store: keeping it through the sleep would block whoever reads the line
    // meanwhile.
    std::lock_guard<std::mutex> lk(c.endingMu);
    c.ending = line;
  }
  std::this_thread::sleep_for(pause);
  ExitProcess(c, 1);
  return true;
}

// Gives nullopt for a code without a row, which lprErrorHandler answers with no screen and
// checkLPR with the help alert. A lane type other than "in" gets the exit texts. A new code needs
// a row here and nowhere else to count as known.
std::optional<LprOutcomeAction> LprOutcomeFor(const std::string& code, const std::string& laneType) {
  const bool in = laneType == "in";
  // Keeps the address of the icon, not a copy: pass only strings that outlive the action, such as
  // the icons constants.
  auto alert = [&code](std::string message, bool plate, const std::string& icon) {
    return OutcomeAlert{std::move(message), plate, &icon, code};
  };
  LprOutcomeAction a;
  if (code == "111" || code == "411") {
    a.alert = in ? alert(kTapOrTicketIn, true, icons::TempelKartuAtauTombolTiket)
                 : alert(kTapOrScanOut, true, icons::TempelKartuAtauScanTiket);
    a.voice = in ? audio::kPromptTapOrTicket : audio::kPromptTapOrScan;
  } else if (code == "112") {
    // The guard is stored before the voice and the screen, so it already has its new state while
    // the driver reads them; lprErrorHandler stores it once more at the end.
    a.guardFirst = true;
    if (in) {
      a.voiceFirst = true;
      a.voice = audio::kPromptTapOrTicket;
      a.alert = alert("Silakan tempelkan kartu atau tekan tombol tiket\n", true, icons::TempelKartuAtauTombolTiket);
    } else {
      a.alert = alert("Membership overtime, mohon melakukan pembayaran biaya parkir", false,
                      icons::MembershipBerakhir);
    }
  } else if (code == "113") {
    a.alert = alert(
        "Kendaraan Anda yang lain telah memasuki lokasi parkir\nSilahkan tempelkan kartu atau tekan tombol tiket\n",
        true, icons::KendaraanLainTelahMasuk);
    a.voice = audio::kPromptTapOrTicket;
  } else if (code == "114") {
    a.alert = alert("Status kendaraan tidak ditemukan, tekan tombol bantuan untuk memanggil petugas", false,
                    icons::KendaraanTidakDitemukan);
    a.guard = State::Ready;
  } else if (code == "115") {
    a.alert = alert("Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi", false,
                    icons::KendaraanTerkunci);
  } else if (code == "214") {
    a.guardFirst = true;
    a.alert = alert(kWrongGate, false, icons::KendaraanTidakSesuai);
    a.guard = State::Ready;
  } else if (code == "311") {
    // An unread plate can be tried again: the checked mark is cleared and the guard goes back to
    // Ready.
    a.alert = alert(kPlateNotRead, false, icons::LPRTidakTerdeteksi);
    a.voice = in ? audio::kPromptPlateNotRead : audio::kPromptPlateNotReadOut;
    a.alertTwice = true;
    a.clearLprChecked = true;
    a.guard = State::Ready;
  } else if (code == "312") {
    a.alert = alert(kVehicleDiffers, false, icons::LPRTidakTerdeteksi);
  } else if (code == "313") {
    a.alert = alert(kPlateMismatch, false, icons::LPRTidakTerdeteksi);
  } else if (code == "412") {
    a.alert = in ? alert("Status kendaraan masih di dalam, tekan tombol bantuan untuk memanggil petugas", false,
                         icons::KendaraanMasihDidalam)
                 : alert("Kendaraan Anda sudah keluar dari area parkir\nSilakan tekan tombol bantuan untuk "
                         "memanggil petugas.",
                         false, icons::KendaraanSudahKeluar);
    a.guard = State::Ready;
  } else {
    return std::nullopt;
  }
  return a;
}

// Sorts the codes three ways: those with a screen, those that continue in
// checkParkingRateErrorHandler (result true, no screen here), and unknown ones, which get neither.
RateRefusalAction RateRefusalFor(const std::string& code) {
  auto alert = [&code](std::string message, bool plate, const std::string& icon) {
    return OutcomeAlert{std::move(message), plate, &icon, code};
  };
  RateRefusalAction a;
  if (code == "400" || code == "411") {
    // std::stoi can't throw here, as the code has just matched one of the literals.
    a.storedCode = std::stoi(code);
    a.alert = alert(kNotFound, true, icons::TransaksiTidakDitemukan);
  } else if (code == "412" || code == "415") {
    a.storedCode = std::stoi(code);
    a.alert = alert(kNotFound, true, icons::TiketKartuSudahDigunakan);
  } else if (code == "311") {
    a.storedCode = 311;
    a.alert = alert(kPlateNotRead, false, icons::LPRTidakTerdeteksi);
  } else if (code == "312") {
    a.storedCode = 312;
    a.alert = alert(kVehicleDiffers, false, icons::LPRTidakTerdeteksi);
  } else if (code == "313") {
    a.storedCode = 313;
    a.alert = alert(kPlateMismatch, false, icons::LPRTidakTerdeteksi);
  } else if (code == "114") {
    // Shows its screen but sets no storedCode, so the flag's error code stays as it was.
    a.alert = alert("Plat nomor kendaraan Anda tidak sesuai dengan QR Code\nSilakan tekan tombol bantuan untuk "
                    "memanggil petugas",
                    false, icons::LPRTidakTerdeteksi);
  } else if (code == "611" || code == "612" || code == "615") {
    // The same three codes as in checkParkingRateErrorHandler; keep the two lists in step, or a
    // code accepted here would have no follow-up.
    a.storedCode = std::stoi(code);
    a.result = true;
  }
  return a;
}

// Gives an alert for any input: a text that isn't a listed code, such as a connection error, falls
// to the general failure screen.
GateInRefusalAction GateInRefusalFor(const std::string& code) {
  auto alert = [&code](std::string message, bool plate, const std::string& icon) {
    return OutcomeAlert{std::move(message), plate, &icon, code};
  };
  GateInRefusalAction a;
  if (code == "112") {
    a.alert = alert("Membership Anda berakhir.\nMohon tempelkan kartu atau tekan tombol tiket\n", true,
                    icons::MembershipBerakhir);
  } else if (code == "214") {
    a.alert = alert(kWrongGate, false, icons::KendaraanTidakSesuai);
  } else if (code == "414") {
    a.alert = alert("Kartu prepaid sudah digunakan\nGunakan kartu prepaid lain atau tekan tombol tiket", false,
                    icons::TiketKartuSudahDigunakan);
  } else if (code == "418") {
    a.voice = audio::kPromptQuotaFull;
    a.alert = alert(
        "Kuota kendaraan masuk area Anda telah terpenuhi.\nSilakan tekan tombol tiket atau tap kartu pembayaran "
        "Anda!",
        false, icons::KuotaKendaraanPenuh);
  } else {
    a.alert = OutcomeAlert{"Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas", false,
                           &icons::TransaksiGagal, ""};
  }
  return a;
}

// For "311" the steps run: count, screen, voice, screen again, checked mark cleared, guard Ready.
// For "112" at an entry: guard, voice, screen, guard again.
void lprErrorHandler(Lane& c, const Error& err) {
  const std::string plate = PlateOfTransaction(c);
  // Counted ahead of the cycle checks, so an unread plate is counted even if the vehicle has left
  // by now.
  if (err.text() == "311") CountVehicle(VehicleOutcome::kPlateNotRead);
  // Longer texts are no outcome codes; checkLPR shows the help alert for them.
  if (err.text().size() != 3) return;
  std::optional<LprOutcomeAction> a = LprOutcomeFor(err.text(), c.gate().Type);
  if (!a) return;
  // Each step is made only while the vehicle's cycle lasts: once the lane was reset
  // (the vehicle left while a screen was on its way), the rest is dropped.
  const CycleTask task = CycleTask::Current(c);
  const config::Guard guard = config::Guard::CheckLpr;
  if (a->guardFirst && !task.SetState(guard, a->guard, "LPR guard")) return;
  if (a->voiceFirst && a->voice != nullptr) {
    if (!task.Live("LPR outcome voice")) return;
    PlayPrompt(c, a->voice);
  }
  if (!task.Live("LPR outcome screen")) return;
  ShowAlert(c, a->alert, plate);
  if (!a->voiceFirst && a->voice != nullptr) {
    if (!task.Live("LPR outcome voice")) return;
    PlayPrompt(c, a->voice);
  }
  if (a->alertTwice) {
    if (!task.Live("LPR outcome screen")) return;
    ShowAlert(c, a->alert, plate);
  }
  // Cleared before the last guard store. With the guard Ready first, a new check could claim it
  // and set the mark, and this step would then wipe that mark.
  if (a->clearLprChecked && !task.SetLPRChecked(false, "LPR checked status")) return;
  task.SetState(guard, a->guard, "LPR guard");
}

// True tells the caller that the code has a payment follow-up. It is false for a text that isn't
// three characters long and also when the cycle ended before the code could be stored, so no
// payment starts for a vehicle that has gone.
bool checkParkingRateErrorIdentification(Lane& c, const Error& err, const std::string& licensePlate,
                                         const std::string& /*ticketId*/) {
  c.log.Infof("plate number gate in: %s", licensePlate);
  if (err.text().size() != 3) return false;
  RateRefusalAction a = RateRefusalFor(err.text());
  const CycleTask task = CycleTask::Current(c);
  if (a.storedCode && !task.SetCheckParkingRateErrorCode(*a.storedCode, "parking-rate error code")) return false;
  if (a.alert && task.Live("parking-rate refusal screen")) ShowAlert(c, *a.alert, licensePlate);
  return a.result;
}

// Codes other than these three are ignored. The follow-ups run on the caller's task, and for 611
// that includes the gate-out call to the cloud.
void checkParkingRateErrorHandler(Lane& c, const Error& err) {
  const std::string& code = err.text();
  if (code == "611") {
    QrisExitFollowUp(c);
  } else if (code == "612") {
    LowBalanceFollowUp(c, false);
  } else if (code == "615") {
    LowBalanceFollowUp(c, true);
  }
}

// Shows the refusal only; the gate-in guard is left for the caller to settle.
void gateInErrorHandler(Lane& c, const Error& err) {
  const std::string plate = PlateOfTransaction(c);
  GateInRefusalAction a = GateInRefusalFor(err.text());
  // One check covers both the voice and the screen.
  if (!CycleTask::Current(c).Live("gate-in refusal screen")) return;
  PlayPrompt(c, a.voice);
  ShowAlert(c, a.alert, plate);
}

bool paymentSerialErrorHandler(Lane& c, const Error& err) {
  // Runs on each report, as do the log line and the device state; only the help request and the
  // exit are limited to once per run by EndForDeviceLoss.
  if (c.ui) c.ui->Indicator(true, true, true, true, true, false, true, true, true, true);
  c.log.Errorf("Payment read serial error: %v", err.text());
  SetDeviceUp(Device::kReader, false);
  const std::string type = "emergency_emoneyscannerdisconnected";
  // The lambdas hold type and c by reference, which works because EndForDeviceLoss calls them
  // before it returns. The alert goes up only once help was sent or had been sent earlier for this
  // fault.
  return EndForDeviceLoss(
      c, type, [&] { return AskDeviceHelp(c, type); },
      [&] {
        if (c.ui) c.ui->Alert("Emoney scanner tidak terhubung", "717", icons::ScannerTidakTerhubung);
      });
}

void checkLPR(Lane& c) {
  // The check belongs to the vehicle cycle in which it claimed the guard.
  uint64_t cycle = 0;
  // Refused while another check runs, and also after one that left the guard in any state but
  // Ready. The claim and the cycle number come from one locked step, so a reset can't slip in
  // between them.
  if (!c.flag.ClaimNow(config::Guard::CheckLpr, &cycle)) {
    c.log.Error("LPR has taken by another process");
    return;
  }
  const CycleTask task(c, cycle);
  CycleScope scope(task);
  const std::string now = api::GetTimeStr();
  std::string plate;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    // Skipped for an ended cycle, so the arrival time doesn't land in the next vehicle's record.
    if (task.IsLive()) c.transaction.InDateLocal = now;
    plate = c.transaction.LicensePlate;
  }
  c.log.Infof("in date local: %s", now);

  // While the cloud has not answered, the driver is asked to call an operator.
  ResponseWatcher watch(c);

  // Set before the cloud call, so that a loop 1 event during the call already finds the plate
  // check made.
  task.SetLPRChecked(true, "LPR checked status");
  if (c.ui && task.Live("LPR wait screen")) c.ui->Wait("Sedang membaca plat nomor kendaraan, mohon tunggu.", "");

  const api::Gate gate = c.gate();
  const auto lprStart = std::chrono::steady_clock::now();
  api::CheckLPRResult r = c.apiClient->CheckLPR(gate.GateID, gate.Type, gate.VehicleType, plate, now);
  // Measured for failed calls too, and whether or not the vehicle is still there.
  ObserveLpr(std::chrono::steady_clock::now() - lprStart);

  // Stopped before an outcome screen goes up, since the cloud has answered by now.
  watch.Stop();

  // Decided after the call, as the vehicle may have backed off while the cloud was working; the
  // reply is then thrown away, an error included.
  if (c.loop1Occupied()) {
    bool live = false;
    {
      std::lock_guard<config::Transaction> lk(c.transaction);
      // A reply for an ended cycle (the lane was reset meanwhile; the vehicle on loop 1
      // may be the next one) never reaches the next vehicle's record.
      live = task.IsLive();
      if (live) {
        // Stored even when r.err is set, and before lprErrorHandler runs: that handler reads the
        // plate for its screen from this record.
        c.transaction.LprDetected = r.lprDetected;
        c.transaction.LprData = r.lprData;
        c.transaction.TransactionId = r.trxId;
        c.transaction.IsMember = r.isMember;
        c.transaction.IsMembership = r.isMembership;
        c.transaction.LicensePlate = r.plateNumber;
        c.transaction.MemberName = r.nameMember;
        c.transaction.LicensePlateImage = r.lpImage;
        c.transaction.VehicleImage = r.vehicleImage;
        c.transaction.FaceImage = r.faceImage;
      }
    }
    if (!live) {
      task.Dropped("LPR check result");
      return;
    }
    // Step 1 is reported only for a plate that was read; a refusal is reported along with its
    // code.
    if (r.lprDetected && task.Live("tracking step")) {
      c.tracking.ReportStep(TRACKING_STEP_1, r.err ? r.err.text() : std::string());
    }
    // For example, "412" gets its own screen here and no help alert below; a connection failure
    // gets nothing here and the help alert below, unless the watcher has already shown it.
    if (r.err) lprErrorHandler(c, r.err);
    // A failure without a known outcome code (no connection, an unreadable reply, a
    // success code without data) leaves the driver as a cloud time-out does: asked to
    // press the help button, once.
    if (r.err && !IsKnownLprOutcome(r.err.text(), c.gate().Type) && !watch.Shown() && task.Live("help alert")) {
      ShowPressHelp(c);
    }
    return;
  }
  c.log.Error("check LPR not valid because no vehicle detected");
  // Undoes the early mark so that the next arrival is checked. It comes before the guard is freed,
  // or it could wipe the mark of a check that has just claimed the guard.
  if (!task.SetLPRChecked(false, "LPR checked status")) return;
  if (!task.SetState(config::Guard::CheckLpr, State::Ready, "LPR guard")) return;
  if (c.ui && task.Live("standby screen")) c.ui->Standby();
}

}  // namespace zivarar::control
