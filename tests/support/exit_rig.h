// An exit lane for the card and ticket handlers: the flow rig with a recording card
// reader session, a vehicle on loop 1, the payment records in a temporary folder, the
// companion program on a socket there, and helpers to script the rate answer and read
// what the driver saw.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/flow_rig.h"
#include "fake_companion.h"
#include "support/temp_dir.h"

namespace zivarar::testing {

// "kind code message" of a screen.
inline std::string Show(const sim::DisplayScreen& s) {
  std::string out = s.kind;
  if (!s.Text("custom_code").empty()) out += " " + s.Text("custom_code");
  if (!s.Text("message").empty()) out += " " + s.Text("message");
  return out;
}

class ExitRig {
 public:
  explicit ExitRig(const std::string& laneType = "out") : r(laneType) {
    control::Controller& ctl = c();
    ctl.sti.store(&reader);
    r.SetLoop1(true);
    ctl.logCSVService = std::make_unique<control::LogCSVService>(dir.File("log_failed_transaction.csv"));
    ctl.settlementFolder = dir.File("log_deduct/");
    ctl.service2 = std::make_unique<control::ZivararService2>(
        companion.path(), control::Service2Timing{std::chrono::milliseconds(200), std::chrono::milliseconds(20),
                                                  std::chrono::milliseconds(3000)});
  }
  ~ExitRig() { c().sti.store(nullptr); }

  control::Controller& c() { return r.c(); }

  // The plate was read at loop 1.
  void PlateRead(const std::string& plate = "B1234XY") {
    std::lock_guard<config::Transaction> lk(c().transaction);
    c().transaction.LprDetected = true;
    c().transaction.LicensePlate = plate;
    c().transaction.LprData = "LPR-1";
    c().transaction.TransactionId = "TRX-LPR";
    c().transaction.InDateLocal = "2026-12-15 08:00:00";
  }
  // Every later rate request answers code with outcome's data.
  void RateAnswers(const sim::RateOutcome& o, int code = 200, int delay_ms = 0) {
    sim::Reply reply = sim::CloudReply(code, o.Data());
    reply.delay_ms = delay_ms;
    r.rig.cloud.Route("POST", sim::kParkingRatePath, [reply](const sim::RecordedRequest&) { return reply; });
  }
  // The exit as the reader takes it just before a charge (the amount provider's copy).
  void PricedForCard(int64_t price, int64_t fine, const std::string& qris = "QRIS-X") {
    std::lock_guard<config::Transaction> lk(c().tempTransaction);
    c().tempTransaction.TransactionId = "TRX-0001";
    c().tempTransaction.TicketId = "TKT-0001";
    c().tempTransaction.LicensePlate = "B1234XY";
    c().tempTransaction.InDate = "2026-12-15 08:00:00";
    c().tempTransaction.OutDate = "2026-12-15 10:30:15.5";
    c().tempTransaction.Price = price;
    c().tempTransaction.Fine = fine;
    c().tempTransaction.QRIS = qris;
  }
  std::vector<std::string> Shown() const {
    std::vector<std::string> out;
    for (const auto& s : r.display.Screens()) out.push_back(Show(s));
    return out;
  }
  std::vector<sim::RecordedRequest> Requests(const char* path) const { return r.rig.cloud.RequestsTo(path); }

  TempDir dir;
  sim::FakeCompanion companion{dir.File("uds/uds.sock")};
  RecordingReader reader;
  FlowRig r;
};

}  // namespace zivarar::testing
