// The exit-side cloud operations against the fake cloud.
#include "support/cloud_fixture.h"
#include "base/texts.h"

namespace zivarar::testing {
namespace {

using nlohmann::json;
using sim::CloudReply;

// Checks the exit side in the same way, from parking rate through QRIS and payment status to gate
// out, and ends with the helper that turns JSON values into whole rupiah. The operations report
// failures differently. CheckParkingRates returns "911" when no answer arrives and "912" when the
// answer cannot be read, while GateOut returns the underlying text and puts those numbers in the
// log. GenerateQRIS and CheckXenditStatus also pass on the transport text.
class ExitOpsTest : public CloudFixture {};

TEST_F(ExitOpsTest, ParkingRateRequestAndMembers) {
  // The amounts are given as decimal texts, so the numbers compared below have been through
  // conversion.
  sim::RateOutcome o;
  o.parking_rate = "5000.75";
  o.amount_fine = "2000";
  o.ewallet_balance = "15000";
  o.ewallet_name = "GoPay";
  o.member_name = "Budi";
  cloud_.Queue("POST", sim::kParkingRatePath, CloudReply(200, o.Data()));
  auto r = client_->CheckParkingRates("G02", "6032984", 15000, "B1234XYZ", "LPR-1");
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  auto req = Only(sim::kParkingRatePath);
  EXPECT_EQ(Keys(req), (std::vector<std::string>{"card_balance", "gate_id", "lpr_data", "plate_number", "source",
                                                 "ticket_id", "tracking_code"}));
  // The balance is passed as an integer and sent as plain decimal text.
  EXPECT_EQ(req.Field("card_balance"), "15000");
  EXPECT_EQ(req.Field("ticket_id"), "6032984");
  EXPECT_EQ(req.Field("tracking_code"), "TRACK-7");
  EXPECT_EQ(r.lp, "B1234XYZ");
  EXPECT_EQ(api::RateTimeText(r.ti), "2026-12-15 08:00:00");
  // The half second is printed as .5, and a time without a fraction, like the one above, gets no
  // decimal point.
  EXPECT_EQ(api::RateTimeText(r.to), "2026-12-15 10:30:15.5");
  // The reply says "5000.75"; the fraction is dropped, not rounded up to 5001.
  EXPECT_EQ(r.pr, 5000);
  EXPECT_EQ(r.fine, 2000);
  EXPECT_EQ(r.eWalletBalance, 15000);
  EXPECT_EQ(r.qris, "00020101021226QRIS-SIM");
  EXPECT_EQ(r.trxId, "TRX-0001");
  EXPECT_EQ(r.faceImage, "http://127.0.0.1/img/face.jpg");
  EXPECT_EQ(r.eWalletType, "GoPay");
  EXPECT_EQ(r.nameMember, "Budi");
  EXPECT_TRUE(LoggedLine("Check parking rate success 00020101021226QRIS-SIM"));
  EXPECT_TRUE(LoggedLine("check parking rate latency: "));

  // A zero balance is sent as an empty value.
  cloud_.Queue("POST", sim::kParkingRatePath, CloudReply(200, o.Data()));
  client_->CheckParkingRates("G02", "QR-TEXT", 0, "", "");
  // Requests are not cleared after the first call, so the second one is at index 1.
  auto reqs = cloud_.RequestsTo(sim::kParkingRatePath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Field("card_balance"), "");
  // The raw body proves that the key is there with nothing after the equals sign, not left out.
  EXPECT_NE(reqs[1].body.find("card_balance=&"), std::string::npos);
}

TEST_F(ExitOpsTest, ParkingRateValueReading) {
  // A bad date or rate does not fail the call but falls back to a default. Dates must start with
  // the year: day-first text, month 13, a number and an empty text all give the zero time
  // 0001-01-01. Trailing zeros of a fraction are dropped, so .120 prints as .12. For rates, "abc"
  // and the overflowing "1e400" give 0, and "-250.9" is cut towards zero to -250.
  struct Case {
    json in_date;
    json rate;
    std::string want_time;
    int64_t want_rate;
  } cases[] = {
      {"2025-01-02 03:04:05", "5000.75", "2025-01-02 03:04:05", 5000},
      {"2025-01-02 03:04:05.120", "abc", "2025-01-02 03:04:05.12", 0},
      {"02-01-2025 03:04:05", nullptr, "0001-01-01 00:00:00", 0},
      {12345, 7000, "0001-01-01 00:00:00", 7000},
      {"2025-13-02 03:04:05", "1e400", "0001-01-01 00:00:00", 0},
      {"", "-250.9", "0001-01-01 00:00:00", -250},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in_date.dump() + " " + c.rate.dump());
    json data = sim::RateOutcome{}.Data();
    data["in_date"] = c.in_date;
    // A null in the table stands for a reply without the key, so the key is erased and not set to
    // null.
    if (c.rate.is_null()) {
      data.erase("parking_rate");
    } else {
      data["parking_rate"] = c.rate;
    }
    data["plate_number"] = 99;  // not a text: empty
    cloud_.Queue("POST", sim::kParkingRatePath, CloudReply(200, data));
    auto r = client_->CheckParkingRates("G02", "T", 0, "", "");
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(api::RateTimeText(r.ti), c.want_time);
    EXPECT_EQ(r.pr, c.want_rate);
    EXPECT_EQ(r.lp, "");
  }
}

TEST_F(ExitOpsTest, ParkingRateOutcomes) {
  // The HTTP status does not count here, so HTTP 500 with code 200 succeeds, the opposite of
  // GateOut. Code 200 without data is a success too, with an empty id and a rate of 0, so a caller
  // that needs a rate must look beyond the error.
  struct Case {
    const char* name;
    sim::Reply reply;
    std::string err;
    bool members;
  } cases[] = {
      {"http 500 with code 200 is success", CloudReply(200, sim::RateOutcome{}.Data(), 500), "", true},
      {"refusal returns members", CloudReply(612, sim::RateOutcome{}.Data()), "612", true},
      {"no data", CloudReply(200), "", false},
      {"unreadable reply", sim::GarbageReply(), "912", false},
      {"broken-off body", sim::TruncatedReply(), "912", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.Queue("POST", sim::kParkingRatePath, c.reply);
    auto r = client_->CheckParkingRates("G02", "T", 0, "", "");
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(r.trxId, c.members ? "TRX-0001" : "");
    EXPECT_EQ(r.pr, c.members ? 5000 : 0);
  }
  EXPECT_TRUE(LoggedLine("Check parking rate failed 2: "));

  // A broken image object: unreadable when accepted, the refusal code otherwise.
  json data = sim::RateOutcome{}.Data();
  // The same damaged image is sent twice. With code 200 it makes the reply unreadable and gives
  // "912"; with code 611 the refusal code is kept.
  data["image"].erase("vehicle");
  cloud_.Queue("POST", sim::kParkingRatePath, CloudReply(200, data));
  EXPECT_EQ(client_->CheckParkingRates("G02", "T", 0, "", "").err.text(), "912");
  cloud_.Queue("POST", sim::kParkingRatePath, CloudReply(611, data));
  EXPECT_EQ(client_->CheckParkingRates("G02", "T", 0, "", "").err.text(), "611");
}

TEST_F(ExitOpsTest, UnreachableBackend) {
  client_->SetBaseUrl(DeadUrl());
  EXPECT_EQ(client_->CheckParkingRates("G02", "T", 0, "", "").err.text(), "911");

  auto out = client_->GateOut("G02", "TRX", "", "", "", "", "");
  // The caller gets the transport text, and the 911 appears in the log line checked next.
  EXPECT_EQ(out.err.text().rfind("Post \"http://127.0.0.1:1/api/v2/gate/out\"", 0), 0u) << out.err.text();
  EXPECT_TRUE(LoggedLine("Gate out failed: 911"));

  auto q = client_->GenerateQRIS("TRX", "G02", "d");
  EXPECT_EQ(q.err.text().rfind("Post \"", 0), 0u) << q.err.text();
  EXPECT_TRUE(LoggedLine("Generate QRIS failed 2, "));

  auto x = client_->CheckXenditStatus("TRX");
  // Zero means that no code was received, so it cannot be confused with a payment status from the
  // backend.
  EXPECT_EQ(x.code, 0);
  EXPECT_EQ(x.err.text().rfind("Post \"", 0), 0u) << x.err.text();
  EXPECT_TRUE(LoggedLine("Check xendit status failed: "));
}

TEST_F(ExitOpsTest, HungUpConnectionIs911) {
  // Here the connection is accepted and then dropped, unlike the dead address above, and the
  // result is the same "911".
  sim::HangUpServer hangup;
  client_->SetBaseUrl(hangup.url());
  EXPECT_EQ(client_->CheckParkingRates("G02", "T", 0, "", "").err.text(), "911");
  EXPECT_TRUE(LoggedLine("Check parking rate failed 1: "));
}

TEST_F(ExitOpsTest, SlowBackendBeyondTheTimeLimitIs911) {
  // A separate client carries the short limit, so the fixture's client keeps its own settings.
  api::ApiClient quick(api::ApiClientConfig{cloud_.url(), 1, "gate", "secret", 0});
  // The delayed reply is a valid success, so the "911" can come only from the time running out.
  cloud_.Queue("POST", sim::kParkingRatePath, sim::Slow(CloudReply(200, sim::RateOutcome{}.Data()), 1600));
  EXPECT_EQ(quick.CheckParkingRates("G02", "T", 0, "", "").err.text(), "911");
}

TEST_F(ExitOpsTest, GateOutFieldsDependOnThePayment) {
  // The card type decides whether the three card fields are sent. With it, transaction_data goes
  // out even when the settlement is empty; without it, neither the settlement "abc" nor the card
  // number is sent. A QR text adds qrcash by itself, and the free case sends just the common
  // fields.
  struct Case {
    const char* name;
    std::string card_type, settlement, qr;
    std::vector<std::string> keys;
  } cases[] = {
      {"card", "MANDIRI", "", "",
       {"gate_id", "paymentcard_number", "paymentcard_type", "plate_number", "source", "tracking_code",
        "transaction_data", "transaction_id"}},
      {"cash qr", "", "abc", "QR-CASH-1",
       {"gate_id", "plate_number", "qrcash", "source", "tracking_code", "transaction_id"}},
      {"free", "", "", "", {"gate_id", "plate_number", "source", "tracking_code", "transaction_id"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.ClearRequests();
    cloud_.Queue("POST", sim::kGateOutPath, CloudReply(200, sim::GateOutData("TRX-77")));
    auto r = client_->GateOut("G02", "TRX-77", c.settlement, c.card_type, "6032984", "B1", c.qr);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.transactionId, "TRX-77");
    auto req = Only(sim::kGateOutPath);
    EXPECT_EQ(Keys(req), c.keys);
    // The card fields are absent from the other two requests, so they are read only when a card
    // type was given.
    if (!c.card_type.empty()) {
      EXPECT_EQ(req.Field("paymentcard_type"), "MANDIRI");
      EXPECT_EQ(req.Field("paymentcard_number"), "6032984");
      EXPECT_EQ(req.Field("transaction_data"), "");
    }
    if (!c.qr.empty()) {
      EXPECT_EQ(req.Field("qrcash"), "QR-CASH-1");
    }
  }
  EXPECT_TRUE(LoggedLine("Gate Outresponse: "));
  EXPECT_TRUE(LoggedLine("Gate out success"));
}

TEST_F(ExitOpsTest, GateOutOutcomes) {
  // A refusal still returns the transaction id, but HTTP 500 drops it and reports the body code
  // "200". An id that is missing or not a text leaves the result empty without an error.
  struct Case {
    const char* name;
    sim::Reply reply;
    std::string err, id;
  } cases[] = {
      {"refused with id", CloudReply(611, sim::GateOutData("TRX-1")), "611", "TRX-1"},
      {"http 500 with code 200", CloudReply(200, sim::GateOutData("TRX-1"), 500), "200", ""},
      {"no id", CloudReply(200, json::object()), "", ""},
      {"id of another type", CloudReply(200, json{{"transaction_id", 5}}), "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.Queue("POST", sim::kGateOutPath, c.reply);
    auto r = client_->GateOut("G02", "TRX-1", "", "", "", "", "");
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(r.transactionId, c.id);
  }
  cloud_.Queue("POST", sim::kGateOutPath, sim::GarbageReply());
  auto r = client_->GateOut("G02", "TRX-1", "", "", "", "", "");
  EXPECT_FALSE(r.err.ok());
  // Unlike CheckParkingRates, the caller does not see "912" here; the number goes to the log
  // alone.
  EXPECT_NE(r.err.text(), "912");
  EXPECT_TRUE(LoggedLine("Gate out failed: 912"));
}

TEST_F(ExitOpsTest, GenerateQris) {
  // A refused request returns no QRIS even when the data holds one. A missing value and a null
  // value count as the same error, while code 200 without any data reports "200".
  struct Case {
    const char* name;
    sim::Reply reply;
    std::string err, qris;
  } cases[] = {
      {"qris", CloudReply(200, sim::QrisData("QRIS-1")), "", "QRIS-1"},
      {"refused", CloudReply(500, sim::QrisData("QRIS-1")), "500", ""},
      {"no data", CloudReply(200), "200", ""},
      {"no qris value", CloudReply(200, json{{"other", 1}}), "qris value is nill", ""},
      {"null qris value", CloudReply(200, json{{"qris_value", nullptr}}), "qris value is nill", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.ClearRequests();
    cloud_.Queue("POST", sim::kGenerateQrisPath, c.reply);
    auto r = client_->GenerateQRIS("TRX-1", "G02", "2026-12-15 10:00:00");
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(r.qris, c.qris);
    auto req = Only(sim::kGenerateQrisPath);
    EXPECT_EQ(Keys(req), (std::vector<std::string>{"date", "gate_id", "source", "transaction_id"}));
  }
  // The log says "null" where the returned error says "nill", so the two texts must be matched
  // separately.
  EXPECT_TRUE(LoggedLine("qris value is null"));
  EXPECT_TRUE(LoggedLine("Generate QRIS success"));
  EXPECT_TRUE(LoggedLine("generate QRIS latency: "));

  // A value of the wrong type is not treated as missing: the error names the field instead.
  cloud_.Queue("POST", sim::kGenerateQrisPath, CloudReply(200, json{{"qris_value", 12}}));
  auto r = client_->GenerateQRIS("TRX-1", "G02", "d");
  EXPECT_NE(r.err.text().find("qris_value"), std::string::npos) << r.err.text();
}

TEST_F(ExitOpsTest, XenditStatus) {
  // Both 200 and 404 count as paid, and the code is returned beside the error so that a caller can
  // tell them apart. A code such as 402 comes back both as the number and as the error text. Data
  // and token of unexpected types do no harm, but a code sent as the text "200" is an error and
  // leaves the number at 0. The "?" marks a case where the error's wording is left open.
  struct Case {
    const char* name;
    sim::Reply reply;
    int64_t code;
    std::string err;
  } cases[] = {
      {"paid", CloudReply(200, json::object(), 200, "paid"), 200, ""},
      {"paid by notification", CloudReply(404), 404, ""},
      {"not yet", CloudReply(402, nullptr, 200, "waiting"), 402, "402"},
      {"data is not read", sim::Reply{200, R"({"code":200,"message":"ok","data":"x","token":5})"}, 200, ""},
      {"code of another type", sim::Reply{200, R"({"code":"200"})"}, 0, "?"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.ClearRequests();
    cloud_.Queue("POST", sim::kXenditStatusPath, c.reply);
    auto r = client_->CheckXenditStatus("TRX-1");
    EXPECT_EQ(r.code, c.code);
    if (c.err == "?") {
      EXPECT_FALSE(r.err.ok());
    } else {
      EXPECT_EQ(r.err.text(), c.err);
    }
    auto req = Only(sim::kXenditStatusPath);
    EXPECT_EQ(Keys(req), (std::vector<std::string>{"source", "transaction_id"}));
  }
  EXPECT_TRUE(LoggedLine("Check xendit status: paid"));
  EXPECT_TRUE(LoggedLine("Check xendit status: waiting"));
  EXPECT_TRUE(LoggedLine("check xendit status latency: "));
}

// The whole text must be a decimal number: a leading space, hexadecimal, "inf" and "nan" all give
// 0, while the exponent form "1e3" gives 1000. Fractions are cut towards zero, so "-1.9" becomes
// -1 and 12.9 becomes 12. A value beyond the 64-bit range, such as "1e30", also gives 0, as do
// null, booleans and arrays.
TEST(RupiahOfTest, DecimalTextsAndNumbers) {
  struct Case {
    json v;
    int64_t want;
  } cases[] = {
      {"5000", 5000},   {"5000.75", 5000}, {"abc", 0},     {"", 0},          {" 5", 0},
      {"1e3", 1000},    {"-1.9", -1},      {"inf", 0},     {"nan", 0},       {"1e30", 0},
      {"0x10", 0},      {12.9, 12},        {nullptr, 0},   {true, 0},        {json::array(), 0},
  };
  for (auto& c : cases) EXPECT_EQ(api::RupiahOf(c.v), c.want) << c.v.dump();
}

}  // namespace
}  // namespace zivarar::testing
