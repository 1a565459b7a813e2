// Card exits against what ends a lane in the middle of a charge, and against a full
// disk:
//  - the controller killed (SIGKILL, as a crash, the OOM killer or the watchdog would) at
//    chosen moments of the charge and started again at once, the vehicle then staying or
//    leaving; at the end the reader's charges are held against the settlement rows, the
//    unresolved charges and the cloud's gate-outs. ZIVARAR_KILLS sets the number of
//    vehicles (one kill each; 12 by default);
//  - the lane's record and log folders on a small file system that fills (as root).
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "base/csv.h"
#include "command_client.h"
#include "entry_lane.h"
#include "lane/settlement_data.h"

namespace zivarar::sim {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Data rows of a CSV file; a file that does not parse fails the test.
std::vector<std::vector<std::string>> RowsOf(const fs::path& p) {
  if (!fs::exists(p)) return {};
  auto rows = control::ParseCsv(ReadText(p));
  EXPECT_TRUE(rows.ok()) << p << ": " << rows.error().text();
  std::vector<std::vector<std::string>> out;
  if (!rows.ok()) return out;
  for (size_t i = 1; i < rows->size(); ++i) out.push_back((*rows)[i].fields);
  return out;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = 1ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// An exit lane with a short LPR delay and a three-second cloud time-out.
LaneOptions ExitLaneOptions() {
  LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  o.exit_lane = true;
  o.timeout_s = 3;
  o.properties.emplace("check_lpr_delay", "100");
  o.properties.emplace("zivarar_delay_check_xendit", "1");
  return o;
}

enum class KillAt { kAfterTheCharge, kAfterTheGateOut, kAnyMoment };

TEST(PaymentCrash, KilledAroundEachChargeNoChargeIsLostOrTakenTwice) {
  int vehicles = 12;
  if (const char* n = std::getenv("ZIVARAR_KILLS")) vehicles = std::max(3, std::atoi(n));
  VirtualLane lane(ExitLaneOptions());
  // The reader takes 30 ms for each answer: a kill right after its charge lands before
  // the lane heard of it.
  lane.reader().SetAnswerDelay(30ms);
  auto start = [&] {
    ASSERT_TRUE(lane.StartController());
    ASSERT_TRUE(lane.WaitInputsWatched(30s)) << lane.Output();
  };
  start();

  std::mt19937 rng(20270103);
  std::vector<std::string> cards;
  int stayed = 0, kills = 0;
  for (int i = 0; i < vehicles; ++i) {
    char number[17];
    std::snprintf(number, sizeof number, "60329812%08d", i);
    const std::string card = number;
    cards.push_back(card);
    const auto at = static_cast<KillAt>(i % 3);
    const size_t gateOuts = lane.cloud.CountTo(kGateOutPath);
    lane.field().VehicleArrive();
    lane.reader().PutCard({2, card, 20000});
    bool killed = false;
    switch (at) {
      case KillAt::kAfterTheCharge:
        killed = WaitUntil([&] { return lane.reader().Charges(card) > 0; }, 30s);
        break;
      case KillAt::kAfterTheGateOut:
        killed = WaitUntil([&] { return lane.cloud.CountTo(kGateOutPath) > gateOuts; }, 30s);
        break;
      case KillAt::kAnyMoment:
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(rng)));
        killed = true;
        break;
    }
    ASSERT_TRUE(killed) << "vehicle " << i << ": the moment never came\n" << lane.Output();
    ASSERT_EQ(::kill(lane.pid(), SIGKILL), 0);
    ASSERT_TRUE(lane.WaitExit(10s).has_value());
    ++kills;

    const size_t opens = lane.CountOutput("Open gate.");
    const bool stays = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    if (!stays) {
      lane.reader().RemoveCard();
      lane.field().VehicleBackAway();
    }
    start();
    if (stays) {
      ++stayed;
      // Charged before the kill or not, the vehicle leaves paid, by one charge.
      // (The barrier may be up still from before the kill: the new run opens it all the same.)
      ASSERT_TRUE(WaitUntil([&] { return lane.CountOutput("Open gate.") > opens && lane.field().BarrierUp(); }, 40s,
                            10ms))
          << "vehicle " << i << " (kill " << static_cast<int>(at) << ") was never let out\n"
          << lane.Output();
      const size_t downs = lane.field().CountEvents("[sim barrier] down");
      lane.field().VehicleDriveThrough();
      ASSERT_TRUE(WaitUntil([&] { return lane.field().CountEvents("[sim barrier] down") > downs; }, 15s, 10ms));
      lane.reader().RemoveCard();
    }
    ASSERT_TRUE(lane.display.WaitForScreen("standby", 15s)) << lane.Output();
  }
  // The last start finished what it found: give its recovery the time to be sent.
  std::this_thread::sleep_for(1s);

  // The ledger.
  const fs::path dir = lane.workdir();
  std::map<std::string, int> settled, queued, unresolved, gatedOut;
  for (const auto& e : fs::directory_iterator(dir / "log_deduct")) {
    if (e.path().extension() != ".csv") continue;
    for (const auto& row : RowsOf(e.path())) {
      ASSERT_GE(row.size(), 5u);
      ++settled[row[4]];
    }
  }
  for (const auto& row : RowsOf(dir / control::kFailedTransactionFile)) ++queued[row.at(4)];
  for (const auto& row : RowsOf(dir / control::kUnresolvedChargesFile)) ++unresolved[row.at(7)];
  for (const auto& r : lane.cloud.RequestsTo(kGateOutPath)) ++gatedOut[r.Field("paymentcard_number")];
  int charged = 0, open = 0, twice = 0;
  for (const auto& card : cards) {
    const int charges = lane.reader().Charges(card);
    charged += charges;
    EXPECT_LE(charges, 1) << card << " charged twice";
    EXPECT_LE(settled[card], charges) << card << ": a settlement row without a charge";
    EXPECT_LE(queued[card], charges) << card << ": a failed-transaction row without a charge";
    if (charges == 1 && settled[card] == 0) {
      EXPECT_EQ(unresolved[card], 1) << card << ": charged, recorded nowhere";
      ++open;
    }
    if (charges == 1 && settled[card] == 1) {
      EXPECT_EQ(unresolved[card], 0) << card << ": recorded and reported unresolved";
      EXPECT_GE(gatedOut[card] + queued[card], 1) << card << ": charged, the cloud never told";
    }
    // The cloud took every gate-out: no row may stay to be delivered again.
    if (gatedOut[card] > 0) {
      EXPECT_EQ(queued[card], 0) << card << ": a row left of an accepted gate-out";
    }
    if (gatedOut[card] > 1) ++twice;
  }
  // A turn on the companion's file that a killed run held is given back at the next start.
  EXPECT_FALSE(lane.companion()->ControllerHoldsTurn());
  EXPECT_EQ(lane.CountOutput("Waiting CSV R/W state to be idle..."), 0u);
  // (A kill after the cloud took a gate-out and before the lane heard its answer makes
  // the next start send it again: the cloud sees the same transaction twice.)
  std::printf("[ ledger ] %d vehicles, %d kills, %d stayed: %d charges, %d unresolved and reported, %d gate-outs "
              "sent again after a kill\n",
              vehicles, kills, stayed, charged, open, twice);
  // Every line of the journal parses (a line cut by the kill is only ever the last).
  std::istringstream journal(ReadText(dir / control::kPaymentJournalFile));
  std::string line;
  while (std::getline(journal, line)) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

// A tmpfs of `bytes` at dir for the life of the object.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, size_t bytes) : dir_(dir) {
    fs::create_directories(dir);
    const std::string opts = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes a file until the disk is full.
  void Fill(const std::string& name) {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    const std::string chunk(4096, 'f');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(PaymentDiskFull, NoChargeWithoutARecordAndTheRowsComeOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  VirtualLane lane(ExitLaneOptions());
  const fs::path dir = lane.workdir();
  // The records and the logs on one small disk, as on a board's card.
  SmallDisk disk((dir / "disk").string(), 1 << 20);
  ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs";
  for (const char* f : {"log_deduct", "log_files", "log_STI"}) {
    fs::create_directories(dir / "disk" / f);
    fs::create_symlink(fs::path("disk") / f, dir / f);  // relative: the lane may see /tmp elsewhere
  }
  ASSERT_TRUE(lane.StartController());
  ASSERT_TRUE(lane.WaitInputsWatched(30s)) << lane.Output();

  // Runs one card exit; true when the card was charged, false when the lane refused.
  int n = 0;
  auto exitByCard = [&](bool* refused) {
    char number[17];
    std::snprintf(number, sizeof number, "60329877%08d", n++);
    const size_t screens = lane.display.Screens().size();
    lane.field().VehicleArrive();
    lane.reader().PutCard({2, number, 20000});
    auto refusal = [&] {
      auto all = lane.display.Screens();
      for (size_t i = screens; i < all.size(); ++i) {
        if (all[i].kind == "alert" && all[i].Text("custom_code") == "915") return true;
      }
      return false;
    };
    EXPECT_TRUE(WaitUntil([&] { return lane.field().BarrierUp() || refusal(); }, 30s, 10ms)) << lane.Output();
    *refused = refusal();
    lane.reader().RemoveCard();
    if (*refused) {
      EXPECT_EQ(lane.reader().Charges(number), 0) << "refused, yet charged";
      lane.field().VehicleBackAway();
    } else {
      EXPECT_EQ(lane.reader().Charges(number), 1);
      lane.field().VehicleDriveThrough();
      EXPECT_TRUE(WaitUntil([&] { return lane.field().BarrierDown(); }, 15s, 10ms));
    }
    EXPECT_TRUE(lane.display.WaitForScreen("standby", 15s));
    return std::string(number);
  };

  std::vector<std::string> charged;
  bool refused = false;
  charged.push_back(exitByCard(&refused));
  ASSERT_FALSE(refused) << lane.Output();

  disk.Fill("filler");
  // Exits go on while the journal still has room in its last page; then the lane
  // refuses to charge what it cannot record.
  for (int i = 0; i < 12 && !refused; ++i) {
    std::string card = exitByCard(&refused);
    if (!refused) charged.push_back(card);
  }
  ASSERT_TRUE(refused) << "the lane charged on a full disk";
  exitByCard(&refused);  // a second refusal in the same episode
  EXPECT_TRUE(refused);
  EXPECT_TRUE(lane.WaitForOutput("Log files paused", 1s));
  size_t helps = 0;
  for (const auto& r : lane.cloud.RequestsTo(kAskHelpPath)) helps += r.Field("type") == "emergency_paymentrecord";
  EXPECT_EQ(helps, 1u) << "one help request per episode";
  const std::string scrape = SendCommand(lane.endpoints().webserver_addr, "GET", "/metrics").body;
  EXPECT_NE(scrape.find("zivarar_card_charges_refused_total 2\n"), std::string::npos) << scrape;

  // Room again: every charge has its settlement row, written from the journal.
  fs::remove(dir / "disk" / "filler");
  auto settledCards = [&] {
    std::set<std::string> cards;
    for (const auto& e : fs::directory_iterator(dir / "log_deduct")) {
      if (e.path().extension() != ".csv") continue;
      for (const auto& row : RowsOf(e.path())) cards.insert(row.at(4));
    }
    return cards;
  };
  EXPECT_TRUE(WaitUntil([&] { return settledCards().size() == charged.size(); }, 30s, 100ms))
      << settledCards().size() << " rows for " << charged.size() << " charges\n" << lane.Output();
  for (const auto& card : charged) EXPECT_EQ(settledCards().count(card), 1u) << card;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return SendCommand(lane.endpoints().webserver_addr, "GET", "/metrics")
                   .body.find("zivarar_payment_records_pending 0\n") != std::string::npos;
      },
      15s, 200ms));
  lane.Kill();
}

}  // namespace
}  // namespace zivarar::sim
