// The payment journal on disk: what a restart reads back (a line cut short by a power
// cut is none), what the rewrite at open keeps, and a journal that cannot be written.
#include "devices/payment_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace zivarar::payment {
namespace {

namespace fs = std::filesystem;
using zivarar::testing::TempDir;

// A record as the reader's answer carries it (status left out): MANDIRI card, MID, TID,
// 14 Dec 2025 13:05:09, card number, amount 5000, remaining 15000, counter 1.
std::string RecordRaw(const std::string& card, uint32_t amount, uint32_t remain) {
  char tail[64];
  std::snprintf(tail, sizeof tail, "%08x%08x%08x", amount, remain, 1);
  return "02" "0011223344556677" "a1b2c3d4" "14122025130509" + card + tail;
}

paymentreader::Transaction Rec(const std::string& raw) {
  auto bytes = paymentreader::FromHex("000000" + raw);
  auto rec = paymentreader::ParseRecord(*bytes);
  EXPECT_TRUE(rec.ok()) << rec.error().text();
  return *rec;
}

ChargeIntent Intent(const std::string& card, uint32_t amount) {
  return {0, card, 2, 20000, amount, Clock::now(), {{"trx", "TRX-1"}, {"price", std::to_string(amount)}}};
}

TEST(PaymentJournalFile, ARestartReadsBackWhatWasSyncedAndKeepsOnlyWhatIsStillNeeded) {
  TempDir dir;
  const std::string path = dir.File("log_deduct/payment_journal.jsonl");
  uint64_t open = 0, unfinished = 0, done = 0, refused = 0;
  const auto charged = Rec(RecordRaw("6032981234567890", 5000, 15000));
  {
    auto j = PaymentJournal::Open(path);
    done = *j->Intent(Intent("6032981234567890", 5000));
    ASSERT_FALSE(j->Charged(done, Rec(RecordRaw("6032981234567890", 4000, 16000))));
    ASSERT_FALSE(j->Settled(done));
    ASSERT_FALSE(j->Closed(done));
    ASSERT_FALSE(j->Released(done));
    refused = *j->Intent(Intent("6032981234567890", 5000));
    ASSERT_FALSE(j->NotCharged(refused, "011004"));
    unfinished = *j->Intent(Intent("6032981234567890", 5000));
    ASSERT_FALSE(j->Charged(unfinished, charged));
    ASSERT_FALSE(j->Settled(unfinished));
    open = *j->Intent(Intent("6032985555000011", 7000));
    EXPECT_TRUE(j->IsLatestIntent(open));
  }
  // A power cut in the middle of the next line.
  {
    std::ofstream out(path, std::ios::app);
    out << R"({"id":4,"op":"charged","rec)";
  }
  auto j = PaymentJournal::Open(path);
  ASSERT_EQ(j->OpenEntries().size(), 1u);
  EXPECT_EQ(j->OpenEntries()[0].intent.id, open);
  EXPECT_EQ(j->OpenEntries()[0].intent.amount, 7000u);
  EXPECT_EQ(j->OpenEntries()[0].intent.what.at("trx"), "TRX-1");
  ASSERT_EQ(j->UnfinishedEntries().size(), 1u);
  EXPECT_EQ(j->UnfinishedEntries()[0].intent.id, unfinished);
  EXPECT_TRUE(j->UnfinishedEntries()[0].settled);
  EXPECT_FALSE(j->UnfinishedEntries()[0].closed);
  EXPECT_EQ(j->LastAccepted(), charged);
  ASSERT_EQ(j->UnreleasedEntries().size(), 1u) << "its vehicle has not gone: a restart lets it out";
  EXPECT_EQ(j->UnreleasedEntries()[0].intent.id, unfinished);
  EXPECT_FALSE(j->Entry(done).has_value()) << "a finished charge is dropped by the rewrite";
  EXPECT_FALSE(j->Entry(refused).has_value());

  // Ids stay unique and "latest" stays true across the rewrite (a later charge that
  // finished must not make an older open one look like the last asked).
  EXPECT_TRUE(j->IsLatestIntent(open));
  const uint64_t next = *j->Intent(Intent("6032985555000011", 1000));
  EXPECT_GT(next, open);
  EXPECT_FALSE(j->IsLatestIntent(open));
  j.reset();
  EXPECT_FALSE(PaymentJournal::Open(path)->IsLatestIntent(open));
}

TEST(PaymentJournalFile, AJournalThatCannotBeWrittenRefusesEveryIntent) {
  TempDir dir;
  dir.Write("log_deduct", "a file where the folder should be");
  Error err;
  auto j = PaymentJournal::Open(dir.File("log_deduct/payment_journal.jsonl"), &err);
  EXPECT_TRUE(err);
  auto id = j->Intent(Intent("6032981234567890", 5000));
  EXPECT_FALSE(id.ok());
  EXPECT_NE(id.error().text().find("payment journal"), std::string::npos) << id.error().text();
  EXPECT_TRUE(j->OpenEntries().empty());
}

}  // namespace
}  // namespace zivarar::payment
