#include "devices/printer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/global.h"
#include "base/logger.h"
#include "hal/usb.h"

namespace zivarar::printer {

namespace {

// Fixed settings of the kiosk printer.
constexpr int kConfig = 1;
constexpr int kInterface = 0;
constexpr int kAltSetting = 0;
constexpr double kLeftMarginInch = 0.23622;  // 6 mm
// Both widths are in inches, from millimetres divided by 25.4: 6 / 25.4 = 0.23622 and 70 / 25.4 =
// 2.75591.
constexpr double kAreaWidthInch = 2.75591;   // 70 mm
constexpr uint8_t kCharCode = 0;
constexpr uint8_t kQrSize = 8;

std::atomic<uint16_t> g_vid{0};
std::atomic<uint16_t> g_pid{0};
// One job or presence check at a time: the printer's turn, waited for on a condition
// variable, so that a job's wait ends the moment it is cancelled (and every wait is one
// that ThreadSanitizer sees: libstdc++'s timed lock waits in a call it does not).
std::mutex g_turnMu;
std::condition_variable_any g_turnCv;
bool g_busy = false;  // guarded by g_turnMu

// Takes the turn for a job: waits behind a job that is printing (every job is bounded),
// unless the job is cancelled first.
bool TakeTurn(const std::stop_token& cancel) {
  std::unique_lock<std::mutex> lk(g_turnMu);
  if (!g_turnCv.wait(lk, cancel, [] { return !g_busy; })) return false;
  g_busy = true;
  return true;
}

// Takes the turn if it comes within d.
bool TakeTurnWithin(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(g_turnMu);
  if (!g_turnCv.wait_for(lk, d, [] { return !g_busy; })) return false;
  g_busy = true;
  return true;
}

// Gives the turn back when it goes out of scope.
struct Turn {
  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    {
      std::lock_guard<std::mutex> lk(g_turnMu);
      g_busy = false;
    }
    g_turnCv.notify_all();
  }
};

}  // namespace

// Reads the ids anew for each job, so a change through SetVID or SetPID counts from the next one.
escpos::Writer StartJob() {
  auto w = escpos::Writer::NewWriter(g_vid.load(), g_pid.load(), kConfig, kInterface, kAltSetting);
  w.SetUpsideDown(false);
  w.SetLeftMargin(kLeftMarginInch);
  w.SetAreaWidth(kAreaWidthInch);
  w.SetCharCode(kCharCode);
  return w;
}

namespace {

// Sends the job and logs the outcome under "PRINTER" (a fresh logger per job, writing to
// the gate's log file).
Error Send(const escpos::Writer& w, std::stop_token cancel) {
  // Expects the printer lock to be held by the caller. A failure is both logged and returned, so
  // the caller can react without logging it again.
  Error err = w.WriteRaw(w.Done(), std::move(cancel));
  logger::LoggerSync log("PRINTER", false);
  log.SetDefaultStyle();
  log.SetWriteFilesEnable(config::GlobalLogPath, config::GlobalGateID);
  if (err) {
    log.Errorf("Print error: %v", err);
    log.Error("printer device " + usb::IdText(g_vid.load(), g_pid.load()) + ": " + err.text());
  } else {
    log.Info("Write success");
  }
  return err;
}

}  // namespace

void SetVID(uint16_t id) { g_vid.store(id); }
void SetPID(uint16_t id) { g_pid.store(id); }
uint16_t VID() { return g_vid.load(); }
uint16_t PID() { return g_pid.load(); }

bool CheckConnection() {
  if (!TakeTurnWithin(kPresenceWait)) return true;  // a job found it plugged in and still runs
  Turn turn;
  return usb::Present(g_vid.load(), g_pid.load());
}

// Text errors are ignored on purpose: a line that cannot be printed in code page 437 is
// left out and the rest of the ticket still prints.
void LayoutIn(escpos::Writer& w, const std::string& id, const std::string& pintu, const std::string& waktu,
              const std::string& plat, const std::string& kantor, const std::string& qr) {
  // Alignment and bold stay in force until changed, so each layout sets both at its start and does
  // not depend on what an earlier job left behind.
  w.SetAlign("center");
  w.SetBold(true);
  (void)w.Textln("TIKET MASUK");
  (void)w.Text("\n");
  w.SetAlign("left");
  (void)w.Textln(kantor);
  // Bold ends here, after the kantor line, so the details below print in normal weight.
  w.SetBold(false);
  (void)w.Textf("ID           : %s\n", id);
  (void)w.Textf("Pintu        : %s\n", pintu);
  (void)w.Textf("Waktu Masuk  : %s\n", waktu);
  (void)w.Textf("Plat Nomor   : %s\n", plat);
  (void)w.Text("\n");
  w.SetAlign("center");
  (void)w.Qr(qr, kQrSize);
  (void)w.Text("\n");
  (void)w.Textln("JANGAN TINGGALKAN STRUK DAN");
  (void)w.Textln("BARANG BERHARGA DI DALAM KENDARAAN ANDA");
  w.Print(5);
  // The cut ends the layout; anything appended to w afterwards would land behind it.
  w.Cut();
}

// All fourteen values are strings, so swapped arguments compile and show up only on paper; keep
// the order the same here, in WriteOut and at the callers.
void LayoutOut(escpos::Writer& w, const std::string& paymentMethod, const std::string& trxId,
               const std::string& gateName, const std::string& inDate, const std::string& outDate,
               const std::string& duration, const std::string& price, const std::string& vehicleType,
               const std::string& licensePlate, const std::string& balance, const std::string& cardNumber,
               const std::string& cardType, const std::string& terminalId, const std::string& MerchantId) {
  w.SetAlign("center");
  w.SetBold(true);  // bold for the whole receipt
  (void)w.Textln("BUKTI PEMBAYARAN PARKIR");
  for (int i = 0; i < 3; ++i) (void)w.Text("\n");
  w.SetAlign("left");
  (void)w.Textf("Kode Transaksi : %s\n", trxId);
  (void)w.Textf("Pintu          : %s\n", gateName);
  (void)w.Textf("Masuk          : %s\n", inDate);
  (void)w.Textf("Keluar         : %s\n", outDate);
  (void)w.Textf("Durasi         : %s\n", duration);
  (void)w.Textf("Biaya Parkir   : %s\n", price);
  (void)w.Textf("Kendaraan      : %s\n", vehicleType);
  (void)w.Textf("Plat Nomor     : %s\n", licensePlate);
  (void)w.Textf("Pembayaran     : %s\n", paymentMethod);
  // The match is exact, including case. For any other method the balance, card, terminal and
  // merchant values are ignored.
  if (paymentMethod == "Prepaid Card") {
    (void)w.Textf("Sisa Saldo     : %s\n", balance);
    (void)w.Textf("No Kartu       : %s\n", cardNumber);
    (void)w.Textf("jenis Kartu    : %s\n", cardType);
    (void)w.Textf("Terminal ID    : %s\n", terminalId);
    (void)w.Textf("Merchant ID    : %s\n", MerchantId);
  } else {
    // Three blank lines stand in for the five card lines; with the one below, four separate the
    // payment line from the closing text.
    for (int i = 0; i < 3; ++i) (void)w.Text("\n");
  }
  (void)w.Text("\n");
  w.SetAlign("center");
  (void)w.Textln("TERIMA KASIH");
  w.Print(4);
  w.Cut();
}

Error WriteIn(const std::string& id, const std::string& pintu, const std::string& waktu,
              const std::string& plat, const std::string& kantor, const std::string& qr,
              std::stop_token cancel) {
  if (!TakeTurn(cancel)) return Error("usb: transfer cancelled");
  Turn turn;
  escpos::Writer w = StartJob();
  LayoutIn(w, id, pintu, waktu, plat, kantor, qr);
  return Send(w, std::move(cancel));
}

Error WriteOut(const std::string& paymentMethod, const std::string& trxId, const std::string& gateName,
               const std::string& inDate, const std::string& outDate, const std::string& duration,
               const std::string& price, const std::string& vehicleType, const std::string& licensePlate,
               const std::string& balance, const std::string& cardNumber, const std::string& cardType,
               const std::string& terminalId, const std::string& MerchantId, std::stop_token cancel) {
  if (!TakeTurn(cancel)) return Error("usb: transfer cancelled");
  Turn turn;
  escpos::Writer w = StartJob();
  LayoutOut(w, paymentMethod, trxId, gateName, inDate, outDate, duration, price, vehicleType, licensePlate,
            balance, cardNumber, cardType, terminalId, MerchantId);
  return Send(w, std::move(cancel));
}

}  // namespace zivarar::printer
