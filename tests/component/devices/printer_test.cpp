// The printer layouts and presence check against the simulated USB printer, and the USB
// layer's simulated devices.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/usb_printer_fixture.h"

namespace zivarar::testing {
namespace {

using namespace std::chrono_literals;

// Tests here print through the printer:: functions and then inspect the jobs that the simulated
// printer decoded, so a layout is judged by what reached the device and not by the text handed in.
class PrinterTest : public UsbPrinterFixture {
 protected:
  // Joins the content of the log directory in the order the iterator gives, which is unspecified,
  // so callers may search for a line but not rely on order between files. The iterator throws when
  // the directory does not exist.
  std::string PrinterLog() {
    std::string out;
    for (auto& e : std::filesystem::directory_iterator(config::GlobalLogPath)) {
      std::ifstream f(e.path());
      std::stringstream ss;
      ss << f.rdbuf();
      out += ss.str();
    }
    return out;
  }
};

TEST_F(PrinterTest, EntryTicketLayout) {
  // The id goes in as first and as last argument, so the ID line and the QR code are expected to
  // show the same text.
  ASSERT_TRUE(printer::WriteIn("TKT-42", "Pintu Masuk 1", "2026-12-15 08:00:00", "B1234XYZ", "Mall Simulasi",
                               "TKT-42")
                  .ok());
  // An ASSERT because the next line indexes the job list, which must not be empty.
  ASSERT_EQ(printer_->JobCount(), 1u);
  sim::PrintedJob job = printer_->Jobs()[0];
  ASSERT_EQ(job.error, "");
  // Labels are padded to 13 characters so that the colons line up: "ID" takes 11 spaces and "Plat
  // Nomor" takes 3. The indexes used further down count from this list.
  EXPECT_EQ(job.Texts(), (std::vector<std::string>{
                             "TIKET MASUK", "", "Mall Simulasi", "ID           : TKT-42",
                             "Pintu        : Pintu Masuk 1", "Waktu Masuk  : 2026-12-15 08:00:00",
                             "Plat Nomor   : B1234XYZ", "", "", "JANGAN TINGGALKAN STRUK DAN",
                             "BARANG BERHARGA DI DALAM KENDARAAN ANDA"}));
  EXPECT_EQ(job.qr, "TKT-42");
  // Counted from zero, 8 falls in the blank pair between the plate line (6) and the closing notice
  // (9).
  EXPECT_EQ(job.qr_line, 8u);
  EXPECT_EQ(job.qr_size, 8);
  EXPECT_EQ(job.qr_error_level, 0x33);
  // Style is sampled where it changes: 0 is the title, 2 the place name, 3 the first detail line
  // and 9 the start of the closing notice.
  EXPECT_TRUE(job.lines[0].bold);
  EXPECT_EQ(job.lines[0].align, "center");
  EXPECT_TRUE(job.lines[2].bold);
  EXPECT_EQ(job.lines[2].align, "left");
  EXPECT_FALSE(job.lines[3].bold);
  EXPECT_EQ(job.lines[9].align, "center");
  EXPECT_EQ(job.left_margin, 42);
  EXPECT_EQ(job.area_width, 496);
  EXPECT_EQ(job.char_code, 0);
  EXPECT_EQ(job.feed, 5);
  EXPECT_TRUE(job.cut);
  EXPECT_FALSE(job.upside_down);
  EXPECT_NE(PrinterLog().find("[PRINTER]: Write success"), std::string::npos);
}

TEST_F(PrinterTest, EntryTicketLeavesOutALineThatCodePage437CannotPrint) {
  // Code page 437 has é but not Ő, so of the two accented arguments just the plate is unprintable.
  // The job as a whole still succeeds.
  ASSERT_TRUE(printer::WriteIn("T1", "Pintu Café", "w", "B 1 Ő", "Kantor", "T1").ok());
  sim::PrintedJob job = printer_->Jobs()[0];
  bool found = false;
  // The flag tells a missing line apart from one that was found.
  job.LineStartingWith("Plat Nomor", &found);
  EXPECT_FALSE(found);
  // The é must survive the way into the code page and back to the same text.
  EXPECT_EQ(job.LineStartingWith("Pintu  "), "Pintu        : Pintu Café");
  // The full ticket has 11 lines, and leaving out the plate line makes 10.
  EXPECT_EQ(job.lines.size(), 10u);
}

// Both cases pass the same balance, card and terminal values. The cash receipt must print three
// blank lines in their place, which shows that the payment method picks the layout and not the
// presence of the data.
TEST_F(PrinterTest, ExitReceiptLayouts) {
  struct Case {
    std::string method;
    std::vector<std::string> middle;
  } cases[] = {
      {"Prepaid Card",
       {"Sisa Saldo     : Rp 45.000", "No Kartu       : -", "jenis Kartu    : MANDIRI",
        "Terminal ID    : TID1", "Merchant ID    : MID1"}},
      {"Cash", {"", "", ""}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The printer keeps its jobs across the cases, so the count before printing is the index of
    // this case's job: 0 for the first, 1 for the second.
    size_t before = printer_->JobCount();
    ASSERT_TRUE(printer::WriteOut(c.method, "TRX-9", "G2 out", "2026-12-15 08:00:00", "2026-12-15 10:00:00",
                                  "2 jam 0 menit 0.000 detik", "Rp 5.000", "MOBIL", "B1234XYZ", "Rp 45.000", "-",
                                  "MANDIRI", "TID1", "MID1")
                    .ok());
    sim::PrintedJob job = printer_->Jobs()[before];
    ASSERT_EQ(job.error, "");
    std::vector<std::string> want = {"BUKTI PEMBAYARAN PARKIR",
                                     "",
                                     "",
                                     "",
                                     "Kode Transaksi : TRX-9",
                                     "Pintu          : G2 out",
                                     "Masuk          : 2026-12-15 08:00:00",
                                     "Keluar         : 2026-12-15 10:00:00",
                                     "Durasi         : 2 jam 0 menit 0.000 detik",
                                     "Biaya Parkir   : Rp 5.000",
                                     "Kendaraan      : MOBIL",
                                     "Plat Nomor     : B1234XYZ",
                                     "Pembayaran     : " + c.method};
    // With 13 shared lines and 2 closing ones, the prepaid receipt has 13 + 5 + 2 = 20 lines and
    // the cash receipt 13 + 3 + 2 = 18.
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), {"", "TERIMA KASIH"});
    EXPECT_EQ(job.Texts(), want);
    for (auto& l : job.lines) EXPECT_TRUE(l.bold) << l.text;
    EXPECT_EQ(job.lines.back().align, "center");
    EXPECT_EQ(job.qr, "");
    EXPECT_EQ(job.feed, 4);
    EXPECT_TRUE(job.cut);
  }
}

TEST_F(PrinterTest, MissingFailingAndReturningPrinter) {
  EXPECT_TRUE(printer::CheckConnection());
  // The simulator may count a probe a little after the caller has its answer, hence a wait. The
  // probe must not show up as a print job.
  EXPECT_TRUE(printer_->WaitForPresenceChecks(1, 5s));
  EXPECT_EQ(printer_->JobCount(), 0u);

  printer_->Unplug();
  EXPECT_FALSE(printer::CheckConnection());
  Error err = printer::WriteIn("T", "P", "W", "B", "K", "T");
  EXPECT_EQ(err.text(), "device 0416:5011 not found");
  EXPECT_NE(PrinterLog().find("[PRINTER]: Print error: device 0416:5011 not found"), std::string::npos);
  EXPECT_NE(PrinterLog().find("[PRINTER]: printer device 0416:5011: device 0416:5011 not found"), std::string::npos);

  printer_->Plug();
  // Now the device is there but refuses to print. The presence check must still say yes, because
  // it does not ask whether a job would succeed.
  printer_->FailWith("paper out");
  EXPECT_TRUE(printer::CheckConnection());
  EXPECT_EQ(printer::WriteIn("T", "P", "W", "B", "K", "T").text(), "paper out");
  // An empty text clears the failure, and the same call then succeeds, so the refused job leaves
  // nothing behind that blocks the next one.
  printer_->FailWith("");
  EXPECT_TRUE(printer::WriteIn("T", "P", "W", "B", "K", "T").ok());
}

TEST_F(PrinterTest, SimulatedPrinterRefusesMalformedJobs) {
  struct Case {
    const char* name;
    usb::Bytes bytes;
  } cases[] = {
      {"truncated margin", {0x1D, 0x4C, 0x2A}},
      {"unknown escape", {0x1B, 0x21, 0x00}},
      {"stray control byte", {'A', 0x07, 0x0A}},
      {"qr print without data", {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30}},
      {"qr length beyond the job", {0x1D, 0x28, 0x6B, 0x20, 0x00, 0x31, 0x50, 0x30, 'x'}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoder is asked directly first, then the same bytes go through the USB layer, which
    // must hand the refusal back to the writer.
    EXPECT_NE(sim::DecodeEscPos(c.bytes).error, "");
    auto dev = usb::Open(kPrinterVid, kPrinterPid);
    ASSERT_TRUE(dev.ok()) << dev.error().text();
    Error err = (*dev)->WriteOut(1, c.bytes);
    // Searching backwards from position 0 makes this a "starts with" check, which leaves the
    // detail after the prefix free.
    EXPECT_EQ(err.text().rfind("malformed print job: ", 0), 0u) << err.text();
  }
}

// A scanner-like device: sends the reports given, then ends the stream.
class FakeInDevice {
 public:
  // The socket is bound and listening before the thread starts, so a usb::Open right after
  // construction finds it. The thread holds its own copy of the reports but uses the object's
  // descriptor, so the object must stay in place until the thread has been joined.
  FakeInDevice(const std::string& path, std::string reports) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, reports] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor's shutdown makes accept fail, which is how the thread ends.
        if (c < 0) return;
        // Every connection gets the reports and then the end of the stream; the
        // presence check of the opening step has closed already and drops them.
        (void)!::send(c, reports.data(), reports.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The shutdown wakes the thread out of accept, and without it the join would wait forever. The
  // descriptor is closed after the join so that its number cannot be reused while the thread still
  // works with it.
  ~FakeInDevice() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_;
  std::thread thread_;
};

TEST_F(PrinterTest, SimulatedInReadsEndWhenTheDeviceGoesAway) {
  EXPECT_EQ(usb::Open(0x1234, 0xabcd).error().text(), "device 1234:abcd not found");
  EXPECT_FALSE(usb::Present(0x1234, 0xabcd));

  // Two reports of 8 bytes. The length is given because the data starts with a zero byte, at which
  // a plain C string would end.
  std::string reports("\x00\x00\x1e\x00\x00\x00\x00\x00" "\x02\x00\x04\x00\x00\x00\x00\x00", 16);
  FakeInDevice scanner(dir_ + "/0483:5750", reports);
  auto dev = usb::Open(0x0483, 0x5750);
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  ASSERT_TRUE((*dev)->ClaimInterface(0, 0).ok());
  // Endpoint 0x81 here and 1 below must reach the same stream. Both reports are sent in one piece,
  // so reading 8 bytes at a time is what separates them.
  auto first = (*dev)->ReadIn(0x81, 8, 0);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, usb::Bytes({0, 0, 0x1e, 0, 0, 0, 0, 0}));
  auto second = (*dev)->ReadIn(1, 8, 2000);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ((*second)[0], 0x02);
  EXPECT_EQ((*second)[2], 0x04);
  // The 16 bytes are used up and the peer has closed, so the read must return an error.
  auto third = (*dev)->ReadIn(1, 8, 0);
  EXPECT_FALSE(third.ok());
}

TEST_F(PrinterTest, PresenceCheckWaitsBehindAStalledJob) {
  printer_->Stall(true);
  auto job = std::async(std::launch::async, [] { return printer::WriteIn("T", "P", "W", "B", "K", "T"); });
  ASSERT_TRUE(printer_->WaitForJobs(1, 5s));
  // Opening the device for the job probed it once already (the sim may count that probe
  // a moment after it sees the job).
  ASSERT_TRUE(printer_->WaitForPresenceChecks(1, 5s));
  // Taken after the job's own probe was counted, or that late probe would look like one made by
  // the check below.
  size_t probes = printer_->PresenceChecks();
  auto check = std::async(std::launch::async, [] { return printer::CheckConnection(); });
  EXPECT_EQ(check.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(printer_->PresenceChecks(), probes);
  // Released before get(), which would otherwise wait on the stalled job.
  printer_->Stall(false);
  EXPECT_TRUE(job.get().ok());
  EXPECT_TRUE(check.get());
  EXPECT_TRUE(printer_->WaitForPresenceChecks(probes + 1, 5s));
}

// A printer that accepts and never reads: every transfer still ends, at its time limit or
// when it is cancelled, and the abandoned job is not printed; the next job goes through
// on a fresh connection. An endless answer is cut off.
TEST_F(PrinterTest, TransfersEndAtTheirLimitOrWhenCancelled) {
  printer_->Hang(true);
  const usb::Bytes job = printer::StartJob().Done();
  auto dev = usb::Open(kPrinterVid, kPrinterPid);
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  EXPECT_EQ((*dev)->WriteOut(1, job, 300).text(), "usb: transfer timed out");

  std::stop_source stop;
  // The limit of 60 s is far beyond the test, so the stop request is what ends this transfer.
  auto cancelled = std::async(std::launch::async, [&] { return (*dev)->WriteOut(1, job, 60000, stop.get_token()); });
  EXPECT_EQ(cancelled.wait_for(200ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_EQ(cancelled.get().text(), "usb: transfer cancelled");
  // Two abandoned jobs: the one that timed out and the one that was cancelled.
  EXPECT_TRUE(printer_->WaitForCancelledJobs(2, 5s));

  printer_->Hang(false);
  EXPECT_TRUE((*dev)->WriteOut(1, job).ok());
  EXPECT_EQ(printer_->JobCount(), 1u) << "only the job that was not abandoned";

  printer_->FailWith(std::string(10000, 'x'));
  EXPECT_EQ((*dev)->WriteOut(1, job).text(), "usb: device answer longer than 4096 bytes");
}

// A job on a hung printer holds the printer lock; the presence check waits a bounded time
// and then counts the busy printer as present.
TEST_F(PrinterTest, PresenceCheckIsBoundedBehindAHungJob) {
  printer_->Hang(true);
  auto job = std::async(std::launch::async, [] { return printer::WriteIn("T", "P", "W", "B", "K", "T"); });
  // A printer that never reads has no job to wait for, so a pause gives the job time to take the
  // lock.
  std::this_thread::sleep_for(200ms);  // the job has the printer lock
  EXPECT_TRUE(printer::CheckConnection());
  EXPECT_EQ(job.wait_for(0ms), std::future_status::timeout) << "answered while the job still runs";
  EXPECT_EQ(job.get().text(), "usb: transfer timed out");
  printer_->Hang(false);
  EXPECT_EQ(printer_->JobCount(), 0u);
}

}  // namespace
}  // namespace zivarar::testing
