// The entry-side cloud operations against the fake cloud: request shape, the outcome
// rules and the texts callers rely on.
#include "support/cloud_fixture.h"

namespace zivarar::testing {
namespace {

using nlohmann::json;
using sim::CloudReply;

// Checks CheckLPR, GateIn and CancelGateIn by queueing a reply on the fake cloud, calling the
// client, then comparing the result, the recorded request and the log. A reply has two statuses,
// the code in its body and the HTTP status, and the error text of a refusal is the body code even
// when HTTP caused it. CheckLPR and GateIn need both to be 200, while CancelGateIn looks at the
// body code alone. Replies must be queued before the call they answer.
class EntryOpsTest : public CloudFixture {};

TEST_F(EntryOpsTest, CheckLprSendsSortedFieldsToThePathOfTheGateType) {
  // The gate type selects the endpoint, while the fields sent are the same for both.
  for (std::string type : {"in", "out"}) {
    SCOPED_TRACE(type);
    cloud_.ClearRequests();
    std::string path = type == "in" ? sim::kCheckLprInPath : sim::kCheckLprOutPath;
    cloud_.Queue("POST", path, CloudReply(200, sim::LprOutcome{}.Data()));
    auto r = client_->CheckLPR("G01", type, "MOBIL", "", "2026-12-15 08:00:00.25");
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    auto req = Only(path);
    // Keys are expected in alphabetical order. The source and tracking_code fields come from the
    // client, not from the arguments, and the empty plate number is still sent as a key.
    EXPECT_EQ(Keys(req), (std::vector<std::string>{"date", "gate_id", "plate_number", "source", "tracking_code",
                                                   "vehicle_type"}));
    EXPECT_EQ(req.Field("gate_id"), "G01");
    EXPECT_EQ(req.Field("vehicle_type"), "MOBIL");
    // The fraction of the second passes through as given, neither padded nor cut.
    EXPECT_EQ(req.Field("date"), "2026-12-15 08:00:00.25");
    EXPECT_EQ(req.Field("tracking_code"), "TRACK-7");
    EXPECT_EQ(req.Field("source"), "ZIVARAR");
    EXPECT_EQ(req.Header("authorization"), "Bearer sim-token-1");
    EXPECT_EQ(req.Header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.trxId, "TRX-0001");
    // The call sent an empty plate, so this value can come only from the reply.
    EXPECT_EQ(r.plateNumber, "B1234XYZ");
    EXPECT_EQ(r.lprData, "LPR-REF-0001");
    EXPECT_TRUE(r.lprDetected);
    EXPECT_FALSE(r.isMember);
    EXPECT_EQ(r.lpImage, "http://127.0.0.1/img/plate.jpg");
    EXPECT_EQ(r.vehicleImage, "http://127.0.0.1/img/vehicle.jpg");
    EXPECT_EQ(r.faceImage, "http://127.0.0.1/img/face.jpg");
  }
  // The logged body is the encoded form: the space in the date turns into a plus sign, each colon
  // into %3A, and the empty plate leaves nothing after its equals sign.
  EXPECT_TRUE(LoggedLine("check lpr body: date=2026-12-15+08%3A00%3A00.25&gate_id=G01&plate_number=&source=ZIVARAR"));
  EXPECT_TRUE(LoggedLine("Check LPR success"));
  EXPECT_TRUE(LoggedLine("LPR check start: "));
  EXPECT_TRUE(LoggedLine("check lpr latency: "));
  EXPECT_TRUE(LoggedLine("transaction non member"));
}

// The match is case-sensitive, so "IN" is not taken for "in". Both paths are counted, which shows
// that the client does not fall back to either endpoint.
TEST_F(EntryOpsTest, CheckLprWithAnUnknownGateTypeFailsWithoutANetworkRequest) {
  auto r = client_->CheckLPR("G01", "IN", "MOBIL", "", "2026-12-15 08:00:00");
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(cloud_.CountTo(sim::kCheckLprInPath) + cloud_.CountTo(sim::kCheckLprOutPath), 0u);
  EXPECT_TRUE(LoggedLine("Check LPR failed1 "));
}

TEST_F(EntryOpsTest, CheckLprOutcomes) {
  // The member reply sets the name and both membership flags; it must succeed just as the
  // non-member reply does.
  sim::LprOutcome member;
  member.member_name = "Budi";
  member.is_member = 1;
  member.is_membership = 1;
  // The cases separate the two ways to fail. A body code of 411 with data still returns the
  // members, whereas a bad HTTP status drops them even though the reply carries full data. With
  // HTTP 500 and body code 200 the error therefore reads "200", so callers must test err.ok() and
  // not the number.
  struct Case {
    const char* name;
    sim::Reply reply;
    std::string err;        // "" : success
    bool members_returned;
  } cases[] = {
      {"refusal with data keeps members", CloudReply(411, sim::LprOutcome{}.Data()), "411", true},
      {"accepted without data", CloudReply(200, nullptr, 200, "no lpr"), "200", false},
      {"http status not 200", CloudReply(404, sim::LprOutcome{}.Data(), 404), "404", false},
      {"http 500 with code 200", CloudReply(200, sim::LprOutcome{}.Data(), 500), "200", false},
      {"member", CloudReply(200, member.Data()), "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.Queue("POST", sim::kCheckLprInPath, c.reply);
    auto r = client_->CheckLPR("G01", "in", "MOBIL", "B1", "2026-12-15 08:00:00");
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(r.err.ok(), c.err.empty());
    // One flag covers the id and the image, as members come back together or not at all.
    EXPECT_EQ(r.trxId, c.members_returned ? "TRX-0001" : "");
    EXPECT_EQ(r.lpImage, c.members_returned ? "http://127.0.0.1/img/plate.jpg" : "");
  }
  EXPECT_TRUE(LoggedLine("Data is nill"));
  EXPECT_TRUE(LoggedLine("no lpr"));
  // Nothing scripted: the fake answers HTTP 404 with code 404.
  auto r = client_->CheckLPR("G01", "in", "MOBIL", "B1", "d");
  EXPECT_EQ(r.err.text(), "404");
}

TEST_F(EntryOpsTest, CheckLprReadsTruthValuesAsNumbers) {
  // A flag is true when its number is above zero, not merely different from zero. So 0.5 is true,
  // which rules out cutting it to an integer first, and -1 is false.
  struct Case {
    json value;
    bool want;
  } cases[] = {{0.5, true}, {0, false}, {1, true}, {-1, false}, {2, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // The three flags get the same value, so a flag read by another rule would fail here.
    json data = sim::LprOutcome{}.Data();
    data["lpr_detected"] = c.value;
    data["is_member"] = c.value;
    data["is_membership"] = c.value;
    cloud_.Queue("POST", sim::kCheckLprInPath, CloudReply(200, data));
    auto r = client_->CheckLPR("G01", "in", "MOBIL", "", "d");
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.lprDetected, c.want);
    EXPECT_EQ(r.isMember, c.want);
    EXPECT_EQ(r.isMembership, c.want);
  }
}

TEST_F(EntryOpsTest, CheckLprBrokenDataIsUnreadableUnlessRefused) {
  // Each edit spoils one part of otherwise valid data, and err_has is the piece of the error that
  // must name that part. In the last case the code 411 wins over the missing flag, so a refusal is
  // not hidden by a reading error.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    int code;
    std::string err_has;
  } cases[] = {
      {"truth value missing", [](json& d) { d.erase("is_member"); }, 200, "is_member"},
      {"truth value as boolean", [](json& d) { d["lpr_detected"] = true; }, 200, "lpr_detected"},
      {"image without face", [](json& d) { d["image"].erase("face"); }, 200, "image.face"},
      {"image not an object", [](json& d) { d["image"] = "x"; }, 200, "image"},
      {"refusal keeps its code", [](json& d) { d.erase("is_member"); }, 411, "411"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json data = sim::LprOutcome{}.Data();
    c.edit(data);
    cloud_.Queue("POST", sim::kCheckLprInPath, CloudReply(c.code, data));
    auto r = client_->CheckLPR("G01", "in", "MOBIL", "", "d");
    EXPECT_FALSE(r.err.ok());
    EXPECT_NE(r.err.text().find(c.err_has), std::string::npos) << r.err.text();
    // The id and plate were intact in the reply, yet they stay empty: one unreadable field
    // discards the whole result instead of returning half of it.
    EXPECT_EQ(r.trxId, "");
    EXPECT_EQ(r.plateNumber, "");
  }
  // A text key of another type reads as empty without failing the check.
  json data = sim::LprOutcome{}.Data();
  data["plate_number"] = 1234;
  cloud_.Queue("POST", sim::kCheckLprInPath, CloudReply(200, data));
  auto r = client_->CheckLPR("G01", "in", "MOBIL", "", "d");
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.plateNumber, "");
  EXPECT_EQ(r.trxId, "TRX-0001");
}

TEST_F(EntryOpsTest, CheckLprTransportAndDecodeFailuresPassTheirTexts) {
  // A reply that arrives but cannot be decoded is logged as failed2, while a request that gets no
  // answer is logged as failed1.
  cloud_.Queue("POST", sim::kCheckLprInPath, sim::GarbageReply());
  auto r = client_->CheckLPR("G01", "in", "MOBIL", "", "d");
  EXPECT_FALSE(r.err.ok());
  EXPECT_TRUE(LoggedLine("Check LPR failed2 "));

  cloud_.Queue("POST", sim::kCheckLprInPath, sim::TruncatedReply());
  r = client_->CheckLPR("G01", "in", "MOBIL", "", "d");
  EXPECT_FALSE(r.err.ok());

  sim::HangUpServer hangup;
  client_->SetBaseUrl(hangup.url());
  r = client_->CheckLPR("G01", "in", "MOBIL", "", "d");
  // Finding the text at position 0 makes this a prefix test; what follows the URL is left open.
  EXPECT_EQ(r.err.text().rfind("Post \"", 0), 0u) << r.err.text();
  // Exactly one connection means that the client does not send the POST again after the server
  // drops it.
  EXPECT_EQ(hangup.connections(), 1);

  // The new base URL replaces the hang-up server for the rest of the test. The expected text also
  // shows that "out" picked the other endpoint.
  client_->SetBaseUrl(DeadUrl());
  r = client_->CheckLPR("G01", "out", "MOBIL", "", "d");
  EXPECT_EQ(r.err.text().rfind("Post \"http://127.0.0.1:1/api/v2/gate/out/check-lpr\"", 0), 0u) << r.err.text();
  EXPECT_TRUE(LoggedLine("Check LPR failed1 "));
}

TEST_F(EntryOpsTest, GateInSendsEveryFieldEvenWhenEmpty) {
  cloud_.Queue("POST", sim::kGateInPath, CloudReply(200, sim::GateInOutcome{}.Data()));
  auto r = client_->GateIn("G01", "ticket", "", "MOBIL", "LPR-1", "TRX-9", "B 1 AB");
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  auto req = Only(sim::kGateInPath);
  // All nine keys are sent although ticket_id is empty, so the backend can tell an empty value
  // from a missing one.
  EXPECT_EQ(Keys(req), (std::vector<std::string>{"credentials_type", "gate_id", "lpr_data", "plate_number",
                                                 "source", "ticket_id", "tracking_code", "transaction_id",
                                                 "vehicle_type"}));
  EXPECT_EQ(req.Field("credentials_type"), "ticket");
  EXPECT_EQ(req.Field("ticket_id"), "");
  EXPECT_EQ(req.Field("lpr_data"), "LPR-1");
  EXPECT_EQ(req.Field("transaction_id"), "TRX-9");
  EXPECT_EQ(req.Field("plate_number"), "B 1 AB");
  // Field gives back the decoded text, so the raw body is searched to see the spaces sent as plus
  // signs.
  EXPECT_NE(req.body.find("plate_number=B+1+AB"), std::string::npos);
  EXPECT_EQ(r.ticketId, "TKT-0001");
  // The plate returned is the one from the reply, not the "B 1 AB" that was sent.
  EXPECT_EQ(r.plateNumber, "B1234XYZ");
  EXPECT_EQ(r.inDate, "2026-12-15 08:00:00");
  EXPECT_EQ(r.vhImage, "http://127.0.0.1/img/vehicle.jpg");
  EXPECT_EQ(r.fcImage, "http://127.0.0.1/img/face.jpg");
  EXPECT_TRUE(r.cardBalStatus);
  for (const char* line : {"gate in body: ", "Gate In Status Code: 200", "Gate In err code 200", "gate in latency: ",
                           "transaction non member", "Gate in success"}) {
    EXPECT_TRUE(LoggedLine(line)) << line;
  }
}

TEST_F(EntryOpsTest, GateInOutcomes) {
  // Builds reply data from a fresh default outcome with one change applied, so the cases cannot
  // affect one another.
  auto with = [](std::function<void(sim::GateInOutcome&)> f) {
    sim::GateInOutcome o;
    f(o);
    return o.Data();
  };
  // The balance status has two different defaults. It is true when the reply was read but lacks
  // the field, and false when the members were not read at all, as with HTTP 404 or no data. A
  // missing image is an error too, yet the ticket, plate and balance are still returned beside it.
  struct Case {
    const char* name;
    sim::Reply reply;
    std::string err;
    std::string ticket, plate, image;
    bool card_bal;
  } cases[] = {
      {"success", CloudReply(200, sim::GateInOutcome{}.Data()), "", "TKT-0001", "B1234XYZ",
       "http://127.0.0.1/img/plate.jpg", true},
      {"no balance status reads true",
       CloudReply(200, with([](auto& o) { o.card_balance_status.reset(); })), "", "TKT-0001", "B1234XYZ",
       "http://127.0.0.1/img/plate.jpg", true},
      {"balance status 0", CloudReply(200, with([](auto& o) { o.card_balance_status = 0; })), "", "TKT-0001",
       "B1234XYZ", "http://127.0.0.1/img/plate.jpg", false},
      {"no image", CloudReply(200, with([](auto& o) { o.image.reset(); })), "there is no lpr data", "TKT-0001",
       "B1234XYZ", "", true},
      {"refused with all members", CloudReply(411, sim::GateInOutcome{}.Data()), "411", "TKT-0001", "B1234XYZ",
       "http://127.0.0.1/img/plate.jpg", true},
      {"http 404", CloudReply(404, sim::GateInOutcome{}.Data(), 404), "404", "", "", "", false},
      {"http 500 with code 200", CloudReply(200, sim::GateInOutcome{}.Data(), 500), "200", "", "", "", false},
      {"no data", CloudReply(200), "200", "", "", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.Queue("POST", sim::kGateInPath, c.reply);
    // The transaction id and plate are empty here, so the ticket and plate compared below must
    // come from the reply.
    auto r = client_->GateIn("G01", "paymentcard", "6032", "MOBIL", "", "", "");
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(r.ticketId, c.ticket);
    EXPECT_EQ(r.plateNumber, c.plate);
    EXPECT_EQ(r.lpImage, c.image);
    EXPECT_EQ(r.cardBalStatus, c.card_bal);
  }
  // No plate: the ticket id and balance status come back beside the error.
  json data = sim::GateInOutcome{}.Data();
  data.erase("plate_number");
  // Set to 0 because a missing status would read as true; a false result proves that the field was
  // read despite the missing plate.
  data["card_balance_status"] = 0;
  cloud_.Queue("POST", sim::kGateInPath, CloudReply(200, data));
  auto r = client_->GateIn("G01", "ticket", "", "MOBIL", "", "", "");
  EXPECT_EQ(r.err.text(), "there is no plate number");
  EXPECT_EQ(r.ticketId, "TKT-0001");
  EXPECT_FALSE(r.cardBalStatus);
  // The reply does carry a date, but it is not handed back when the plate is missing.
  EXPECT_EQ(r.inDate, "");
  EXPECT_TRUE(LoggedLine("Gate in failed : there is no plate number"));
  // The log covers the whole test, so this line belongs to the earlier case without an image and
  // not to the last call.
  EXPECT_TRUE(LoggedLine("Gate in failed : there is no lpr data"));
  EXPECT_TRUE(LoggedLine("Gate in failed : there is no ticket id"));

  // A ticket id that is not a text is unreadable.
  data = sim::GateInOutcome{}.Data();
  // The number is not turned into "77". The error names the field, unlike the plate number in
  // CheckLPR, which quietly reads as empty.
  data["ticket_id"] = 77;
  cloud_.Queue("POST", sim::kGateInPath, CloudReply(200, data));
  r = client_->GateIn("G01", "ticket", "", "MOBIL", "", "", "");
  EXPECT_NE(r.err.text().find("ticket_id"), std::string::npos) << r.err.text();
  EXPECT_EQ(r.ticketId, "");
}

TEST_F(EntryOpsTest, GateInTransportFailureIsTheTransportText) {
  client_->SetBaseUrl(DeadUrl());
  auto r = client_->GateIn("G01", "ticket", "", "MOBIL", "", "", "");
  // The transport error reaches the caller unchanged, starting with the method and the full URL.
  EXPECT_EQ(r.err.text().rfind("Post \"http://127.0.0.1:1/api/v2/gate/in\"", 0), 0u) << r.err.text();
  EXPECT_TRUE(LoggedLine("Gate in failed 1 : "));
}

TEST_F(EntryOpsTest, CancelGateIn) {
  // An empty object is enough for success, because the test is whether data is present and not
  // what it holds. With code 200 and null data the error is "data is nil", and code 404 is a
  // refusal even though HTTP says 200.
  struct Case {
    const char* name;
    sim::Reply reply;
    std::string err;
  } cases[] = {
      {"done", CloudReply(200, json::object()), ""},
      {"no data", CloudReply(200, nullptr), "data is nil"},
      {"refused", CloudReply(404, json::object(), 200), "404"},
      {"http status is not tested", CloudReply(200, json::object(), 500), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so older requests are dropped before the single request of this
    // case is fetched.
    cloud_.ClearRequests();
    cloud_.Queue("POST", sim::kCancelGateInPath, c.reply);
    Error err = client_->CancelGateIn("TRX-5", "G01");
    EXPECT_EQ(err.text(), c.err);
    auto req = Only(sim::kCancelGateInPath);
    EXPECT_EQ(Keys(req), (std::vector<std::string>{"gate_id", "source", "transaction_id"}));
    EXPECT_EQ(req.Field("transaction_id"), "TRX-5");
  }
  // This is the complete body, with its keys in alphabetical order and the source added by the
  // client.
  EXPECT_TRUE(LoggedLine("cancel gate in body: gate_id=G01&source=ZIVARAR&transaction_id=TRX-5"));
  EXPECT_TRUE(LoggedLine("cancel gate in latency: "));
  EXPECT_TRUE(LoggedLine("Data is nil"));
  EXPECT_TRUE(LoggedLine("cancel gate in success"));
}

}  // namespace
}  // namespace zivarar::testing
