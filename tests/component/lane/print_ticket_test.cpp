// Printing the current transaction's ticket or receipt through the control core: the
// chosen record, the 2 s limit, and the failure handling (cancel, alert, help request).
#include <atomic>
#include <future>
#include <mutex>

#include "cloud_replies.h"
#include "lane/print_ticket.h"
#include "fake_cloud.h"
#include "base/logger.h"
#include "support/usb_printer_fixture.h"

namespace zivarar::testing {
namespace {

using namespace std::chrono_literals;

struct AlertCall {
  std::string message, code, icon;
};

// Joins the USB printer of the base fixture to a fake cloud, a control lane and an alert recorder,
// so that one printTicket call can be checked at each end. Cloud requests, alerts and log text are
// collected during the call and compared after it. Help and cancel requests are answered with 200
// by default; a test that needs another answer routes the same path again.
class PrintTicketTest : public UsbPrinterFixture {
 protected:
  void SetUp() override {
    UsbPrinterFixture::SetUp();
    // Log text is gathered into one string under mu_, so a line may come from another thread while
    // a test is searching.
    logger::SetConsoleSinkForTest([this](std::string_view s) {
      std::lock_guard<std::mutex> lk(mu_);
      log_ += s;
    });
    cloud_.Start();
    cloud_.Route("POST", sim::kAskHelpPath, [](const sim::RecordedRequest&) { return sim::CloudReply(200); });
    cloud_.Route("POST", sim::kCancelGateInPath,
                 [](const sim::RecordedRequest&) { return sim::CloudReply(200, nlohmann::json::object()); });
    c_ = std::make_unique<control::Lane>();
    // The fake cloud is already started and has its routes here, so its url() can go straight into
    // the client.
    c_->apiClient = std::make_unique<api::ApiClient>(api::ApiClientConfig{cloud_.url(), 5, "gate", "secret", 0});
    // The alert callback is set through a free function and captures this fixture, so it stays in
    // place after a test unless TearDown clears it.
    control::SetPrintAlert(
        [this](const std::string& m, const std::string& code, const std::string& icon) {
          std::lock_guard<std::mutex> lk(mu_);
          alerts_.push_back({m, code, icon});
          return Error();
        },
        "http://127.0.0.1/icons/in.svg", "http://127.0.0.1/icons/out.svg");
  }
  // Callback and log sink both hold a pointer to this fixture, so they must be cleared before it
  // is destroyed, or a later alert or log line would write into dead members. The lane goes before
  // the cloud stops, so its client does not outlive the server it talks to.
  void TearDown() override {
    control::SetPrintAlert(nullptr, "", "");
    c_.reset();
    cloud_.Stop();
    logger::SetConsoleSinkForTest(nullptr);
    UsbPrinterFixture::TearDown();
  }

  // Any type other than "in" gets the short name G2. The receipt prints name and type together, as
  // in "G2 out".
  void Lane(const std::string& type) {
    c_->params.Update([&](api::Gate& g, api::Pinout&) {
      g.GateID = "G01";
      g.Name = type == "in" ? "Pintu Masuk 1" : "G2";
      g.Type = type;
      g.VehicleType = "MOBIL";
      g.LocationName = "Mall Simulasi";
    });
  }
  // Fills the running transaction, not the copy in tempTransactionTicket. The record is its own
  // lock, and the guard ends with the helper, so printTicket is called with the record free.
  void Entry() {
    std::lock_guard<config::Transaction> lk(c_->transaction);
    c_->transaction.TicketId = "TKT-42";
    c_->transaction.TransactionId = "TRX-42";
    c_->transaction.InDate = "2026-12-15 08:00:00";
    c_->transaction.LicensePlate = "B1234XYZ";
  }
  std::vector<AlertCall> Alerts() {
    std::lock_guard<std::mutex> lk(mu_);
    return alerts_;
  }
  // Finds the text anywhere in the whole log, so it proves that something was logged but not how
  // often or in what order.
  bool Logged(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu_);
    return log_.find(s) != std::string::npos;
  }

  sim::FakeCloud cloud_;
  std::unique_ptr<control::Lane> c_;
  // Guards alerts_ and log_, which the callbacks fill and the tests read.
  std::mutex mu_;
  std::vector<AlertCall> alerts_;
  std::string log_;
};

TEST_F(PrintTicketTest, EntryTicketCarriesTheTicketIdInItsQrCode) {
  Lane("in");
  Entry();
  {
    std::lock_guard<config::Transaction> lk(c_->tempTransactionTicket);
    c_->tempTransactionTicket.CardType = "MANDIRI";  // only an exit receipt reads the copy
  }
  ASSERT_TRUE(control::printTicket(*c_).ok());
  ASSERT_EQ(printer_->JobCount(), 1u);
  sim::PrintedJob job = printer_->Jobs()[0];
  EXPECT_EQ(job.qr, "TKT-42");
  EXPECT_EQ(job.LineStartingWith("ID "), "ID           : TKT-42");
  EXPECT_EQ(job.LineStartingWith("Pintu "), "Pintu        : Pintu Masuk 1");
  EXPECT_EQ(job.LineStartingWith("Waktu "), "Waktu Masuk  : 2026-12-15 08:00:00");
  EXPECT_EQ(job.LineStartingWith("Plat "), "Plat Nomor   : B1234XYZ");
  EXPECT_EQ(job.lines[2].text, "Mall Simulasi");
  EXPECT_TRUE(c_->flag.GetPrintedStatus());
  std::lock_guard<config::Transaction> lk(c_->tempTransactionTicket);
  // The copy is emptied after an entry print as well, so the card type left in it cannot turn up
  // on a later receipt.
  EXPECT_EQ(c_->tempTransactionTicket.CardType, "");
  EXPECT_TRUE(Logged("print time in: 2026-12-15 08:00:00"));
  EXPECT_TRUE(Logged("print operation success"));
  EXPECT_TRUE(Alerts().empty());
  EXPECT_EQ(cloud_.CountTo(sim::kAskHelpPath), 0u);
}

// Both records are filled with different ticket ids. The receipt has to show 6032984 from the
// copy, and "OTHER" from the running transaction must not appear as its code.
TEST_F(PrintTicketTest, ExitReceiptComesFromTheCardPaidCopy) {
  Lane("out");
  {
    std::lock_guard<config::Transaction> lk(c_->tempTransactionTicket);
    auto& t = c_->tempTransactionTicket;
    t.TicketId = "6032984";
    t.InDate = "2026-12-15 08:00:00";
    t.OutDate = "2026-12-15 10:30:15.5";
    t.LicensePlate = "B1234XYZ";
    t.Price = 5000;
    t.Fine = 2500;
    t.CardType = "MANDIRI";
    t.CardBalance = 45000;
    t.TID = "TID1";
    t.MID = "MID1";
    t.PaymentMethod = "Prepaid Card";
  }
  {
    std::lock_guard<config::Transaction> lk(c_->transaction);
    c_->transaction.TicketId = "OTHER";
  }
  ASSERT_TRUE(control::printTicket(*c_).ok());
  sim::PrintedJob job = printer_->Jobs()[0];
  EXPECT_EQ(job.LineStartingWith("Kode"), "Kode Transaksi : 6032984");
  EXPECT_EQ(job.LineStartingWith("Pintu"), "Pintu          : G2 out");
  // From 08:00:00 to 10:30:15.5 is 2 hours, 30 minutes and 15.5 seconds; the fraction is printed
  // with three decimals.
  EXPECT_EQ(job.LineStartingWith("Durasi"), "Durasi         : 2 jam 30 menit 15.500 detik");
  // Price and fine are added, 5000 + 2500 = 7500, and a dot parts the thousands.
  EXPECT_EQ(job.LineStartingWith("Biaya"), "Biaya Parkir   : Rp 7.500");
  EXPECT_EQ(job.LineStartingWith("Kendaraan"), "Kendaraan      : MOBIL");
  EXPECT_EQ(job.LineStartingWith("Sisa"), "Sisa Saldo     : Rp 45.000");
  // No card number was set, and the line is still printed with a dash instead of being dropped.
  EXPECT_EQ(job.LineStartingWith("No Kartu"), "No Kartu       : -");
  EXPECT_EQ(job.LineStartingWith("jenis"), "jenis Kartu    : MANDIRI");
  EXPECT_EQ(job.LineStartingWith("Terminal"), "Terminal ID    : TID1");
  EXPECT_TRUE(Logged("print time in: 2026-12-15 08:00:00 | time out:2026-12-15 10:30:15.5"));
  std::lock_guard<config::Transaction> lk(c_->tempTransactionTicket);
  EXPECT_EQ(c_->tempTransactionTicket.TicketId, "");
  EXPECT_EQ(c_->tempTransactionTicket.TID, "TID1");  // the reset keeps the terminal ids
}

// The copy stays empty here and only the running transaction is filled. Without a card payment the
// card lines are left out altogether, unlike the dash for a missing number.
TEST_F(PrintTicketTest, ExitReceiptWithoutAPaymentMethodSaysBySystem) {
  Lane("out");
  Entry();
  ASSERT_TRUE(control::printTicket(*c_).ok());
  sim::PrintedJob job = printer_->Jobs()[0];
  EXPECT_EQ(job.LineStartingWith("Pembayaran"), "Pembayaran     : by system");
  // Starts as true, so the check below passes only if the search itself reports that there is no
  // such line.
  bool found = true;
  job.LineStartingWith("No Kartu", &found);
  EXPECT_FALSE(found);
}

TEST_F(PrintTicketTest, MissingPrinterOnTheEntryLaneCancelsAlertsAndCallsForHelp) {
  Lane("in");
  Entry();
  printer_->Unplug();
  Error err = control::printTicket(*c_);
  EXPECT_EQ(err.text(), "device 0416:5011 not found");
  EXPECT_FALSE(c_->flag.GetPrintedStatus());

  auto cancel = cloud_.RequestsTo(sim::kCancelGateInPath);
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0].Field("transaction_id"), "TRX-42");
  EXPECT_EQ(cancel[0].Field("gate_id"), "G01");

  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!");
  EXPECT_EQ(alerts[0].code, "419");
  EXPECT_EQ(alerts[0].icon, "http://127.0.0.1/icons/in.svg");

  auto help = cloud_.RequestsTo(sim::kAskHelpPath);
  ASSERT_EQ(help.size(), 1u);
  // The type field goes out twice in one request, so the whole list is compared instead of a
  // single value.
  EXPECT_EQ(help[0].Fields("type"), (std::vector<std::string>{"emergency_printer", "emergency_printer"}));
  // Title and message join the gate's name and its location name with a blank, both taken from the
  // lane's parameters.
  EXPECT_EQ(help[0].Field("title"), "Terjadi Error Printer di Pintu Masuk 1 Mall Simulasi");
  EXPECT_EQ(help[0].Field("message"), "Segera menuju ke Pintu Masuk 1 Mall Simulasi");
  EXPECT_EQ(help[0].Field("lpr_data"), "B1234XYZ");
  EXPECT_EQ(help[0].Field("ticket_id"), "TKT-42");
  EXPECT_EQ(help[0].Field("transaction_id"), "TRX-42");
  // The time of sending is not known in advance, so only the length is checked: "2026-12-15
  // 08:00:00" has 19 characters, and a fraction may follow.
  EXPECT_GE(help[0].Field("date").size(), 19u);
  EXPECT_TRUE(Logged("print operation error: device 0416:5011 not found"));
  EXPECT_TRUE(Logged("ask help sent. ask type: emergency_printerstatus: success"));
}

TEST_F(PrintTicketTest, StalledPrinterTimesOutAfterTwoSeconds) {
  Lane("out");
  Entry();
  // The call for help fails too. It is still made once and logged as failed, and printTicket goes
  // on returning the print error.
  cloud_.Route("POST", sim::kAskHelpPath, [](const sim::RecordedRequest&) { return sim::CloudReply(500); });
  printer_->Stall(true);
  auto started = std::chrono::steady_clock::now();
  Error err = control::printTicket(*c_);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(err.text(), "print operation timed out");
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(waited, 2s);
  // A stalled printer takes the job in and holds back its answer, so the job is counted although
  // the print timed out.
  EXPECT_TRUE(printer_->WaitForJobs(1, 5s));
  EXPECT_FALSE(c_->flag.GetPrintedStatus());
  EXPECT_EQ(cloud_.CountTo(sim::kCancelGateInPath), 0u);  // exit lane: nothing to cancel
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Struk gagal dicetak\nSedang memanggil petugas");
  EXPECT_EQ(alerts[0].icon, "http://127.0.0.1/icons/out.svg");
  EXPECT_EQ(cloud_.CountTo(sim::kAskHelpPath), 1u);
  EXPECT_TRUE(Logged("print operation timed out"));
  EXPECT_TRUE(Logged("ask help sent. ask type: emergency_printerstatus: failed"));

  // The abandoned job's transfer was cancelled; the late answer goes nowhere.
  printer_->Stall(false);
  // Waiting for the late answer first gives the last check its meaning: had the answer set the
  // printed flag, it would show by then.
  EXPECT_TRUE(printer_->WaitForAnswered(1, 5s));
  EXPECT_TRUE(printer::CheckConnection());
  EXPECT_FALSE(c_->flag.GetPrintedStatus());
}

// A printer that accepts the job and never reads it: the job is abandoned (its transfer
// cancelled) before the entry is cancelled at the cloud, so no ticket comes out for a
// cancelled entry; the printer still counts as present and the next job prints.
TEST_F(PrintTicketTest, HungPrinterJobIsAbandonedBeforeTheEntryIsCancelled) {
  Lane("in");
  Entry();
  // 99 means that no cancel request came at all, while 0 means that it came before the transfer
  // was given up. It is atomic because the cloud's handler writes it and the test reads it.
  std::atomic<size_t> abandonedAtCancel{99};
  // The handler keeps a plain pointer to the printer. TearDown stops the cloud before the base
  // fixture's own TearDown runs, so the printer is still there whenever a request is handled.
  sim::UsbPrinter* printer = printer_.get();
  cloud_.Route("POST", sim::kCancelGateInPath, [&abandonedAtCancel, printer](const sim::RecordedRequest&) {
    // The printer has seen the transfer given up (it looks every 20 ms).
    abandonedAtCancel = printer->WaitForCancelledJobs(1, 1s) ? printer->CancelledJobs() : 0;
    return sim::CloudReply(200, nlohmann::json::object());
  });
  printer_->Hang(true);
  EXPECT_EQ(control::printTicket(*c_).text(), "print operation timed out");
  EXPECT_EQ(abandonedAtCancel.load(), 1u);
  EXPECT_EQ(cloud_.CountTo(sim::kAskHelpPath), 1u);
  EXPECT_TRUE(printer::CheckConnection());
  printer_->Hang(false);
  // With the hang lifted, a job still waiting in the printer would now be read; 300 ms are allowed
  // for it to show up.
  EXPECT_FALSE(printer_->WaitForJobs(1, 300ms)) << "the abandoned ticket never comes out";

  EXPECT_TRUE(control::printTicket(*c_).ok());
  // The count is 1, not 2, because the abandoned job was never counted as printed.
  EXPECT_EQ(printer_->JobCount(), 1u);
}

// The alert is optional: with no callback set, the cancel and the help request must still go out.
// The printer's own error text is returned unchanged, as with a missing device or a time-out.
TEST_F(PrintTicketTest, FailureWithoutADisplayAlertStillCallsForHelp) {
  control::SetPrintAlert(nullptr, "", "");
  Lane("in");
  Entry();
  printer_->FailWith("paper out");
  EXPECT_EQ(control::printTicket(*c_).text(), "paper out");
  EXPECT_EQ(cloud_.CountTo(sim::kCancelGateInPath), 1u);
  EXPECT_EQ(cloud_.CountTo(sim::kAskHelpPath), 1u);
}

}  // namespace
}  // namespace zivarar::testing
