// How a charge left without an outcome is resolved from what the reader tells: the card
// on the reader, the reader's last transaction, whether a later charge was asked since,
// and the record accepted before.
#include <gtest/gtest.h>

#include "devices/payment_journal.h"

namespace zivarar::payment {
namespace {

using paymentreader::Transaction;
using namespace std::chrono_literals;

constexpr const char* kCard = "6032981234567890";
constexpr const char* kOther = "6032985555000011";

// Fills a reader record for the table. CardType is 2 in every record, so the rows can differ only
// in card, amount, remaining balance, time and raw text.
Transaction Record(const char* card, uint32_t amount, uint32_t remain, TimePoint at, const char* raw) {
  Transaction t;
  t.CardType = 2;
  t.CardNumber = card;
  t.DeductAmount = amount;
  t.RemainBalance = remain;
  t.DateTime = at;
  t.Raw = raw;
  return t;
}

TEST(ChargeResolution, Table) {
  const TimePoint sent = Clock::from_time_t(1798000000);
  // The intent expects 20000 - 5000 = 15000 to be left on the card. thisCharge leaves just that,
  // at the moment of sending, so it counts as the outcome.
  const ChargeIntent entry{7, kCard, 2, 20000, 5000, sent, {}};
  const Transaction thisCharge = Record(kCard, 5000, 15000, sent, "aa");
  const Transaction before = Record(kCard, 5000, 20000, sent - 1h, "bb");  // accepted before
  const Transaction otherCard = Record(kOther, 5000, 1000, sent + 2s, "cc");
  const Transaction otherAmount = Record(kCard, 4000, 16000, sent, "dd");
  // Right card, amount and time, but 9000 left instead of 15000: the balance alone rules this
  // record out.
  const Transaction otherBalance = Record(kCard, 5000, 9000, sent, "ee");
  // Differs from thisCharge only in its raw text and in being made 10 s before the command, so the
  // time decides the row that uses it.
  const Transaction earlier = Record(kCard, 5000, 15000, sent - 10s, "ff");

  struct Case {
    const char* name;
    std::optional<std::string> onReader;
    std::optional<Transaction> last;
    // With otherCard as the last transaction and the card still on the reader, true gives
    // kNotCharged and false gives kStillOpen: once later charges were asked, another card's record
    // no longer proves that this one failed.
    bool latest;
    Resolution want;
  } cases[] = {
      {"card on the reader, its charge is the last transaction", kCard, thisCharge, true, Resolution::kCharged},
      {"card gone, but the last transaction is its charge", std::nullopt, thisCharge, true, Resolution::kCharged},
      {"charged, even with later charges asked since", kCard, thisCharge, false, Resolution::kCharged},
      {"card on the reader, last is the record accepted before", kCard, before, true, Resolution::kNotCharged},
      {"card on the reader, last is another card's", kCard, otherCard, true, Resolution::kNotCharged},
      {"card on the reader, last is another amount", kCard, otherAmount, true, Resolution::kNotCharged},
      {"card on the reader, last leaves another balance", kCard, otherBalance, true, Resolution::kNotCharged},
      {"card on the reader, last made before the command", kCard, earlier, true, Resolution::kNotCharged},
      {"card on the reader, no last transaction", kCard, std::nullopt, true, Resolution::kStillOpen},
      {"card on the reader, later charges since", kCard, otherCard, false, Resolution::kStillOpen},
      {"card gone, last is another", std::nullopt, before, true, Resolution::kStillOpen},
      {"card gone, no answer", std::nullopt, std::nullopt, true, Resolution::kStillOpen},
      {"another card on the reader", std::string(kOther), otherCard, true, Resolution::kStillOpen},
  };
  for (const auto& c : cases) {
    const ResolveDecision d = ResolveCharge(entry, c.onReader, c.last, c.latest, before);
    EXPECT_EQ(d.what, c.want) << c.name << ": " << d.why;
    // A reason is required for every outcome, the charged one included.
    EXPECT_FALSE(d.why.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zivarar::payment
