/*
 * Checks how a vehicle's pass through a gate is tracked: steps 1 to 5 go out under one generated
 * code, and step 5 carries the duration and an anomaly flag. The fixture gives the tracker a gate,
 * a location and a sender that only records its calls. Sends arrive from background threads, so a
 * case waits for the expected number before it reads them, sorted by step. The last case uses the
 * real sender against a fake cloud instead.
 */
#include "peers/tracking.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <thread>

#include "peers/client.h"
#include "fake_cloud.h"
#include "support/log_capture.h"

namespace zivarar::control {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::string id, gate, code, desc;
  int order;
};

// Collects what the tracking sender was given (it runs on background threads).
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sent> sent;
  // The sender keeps the recorder alive for as long as a background send runs.
  static LifeCycleTracking::Sender SenderOf(std::shared_ptr<Recorder> self) {
    return [self](const std::string& id, const std::string& gate, const std::string& code, int order,
                  const std::string& desc) {
      std::lock_guard<std::mutex> lk(self->mu);
      // The braces follow the field order of Sent, where desc comes before order, not the
      // parameter order of the lambda.
      self->sent.push_back({id, gate, code, desc, order});
      self->cv.notify_all();
      return Error();
    };
  }
  // Returns true at once if n sends are already in, because the predicate is tested before the
  // first wait, and false after 5 seconds. More than n also passes.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 5s, [&] { return sent.size() >= n; });
  }
  // Sends can arrive in any order, so a copy taken under the lock is sorted by step. Equal steps
  // from two cycles have no fixed order between them.
  std::vector<Sent> Sorted() {
    std::lock_guard<std::mutex> lk(mu);
    auto v = sent;
    std::sort(v.begin(), v.end(), [](const Sent& a, const Sent& b) { return a.order < b.order; });
    return v;
  }
};

class TrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.GateId = "G01";
    t.LocationId = "12";
    t.senderHandler = Recorder::SenderOf(rec);
    // The first case reads sunk straight after StartCycle without a lock or a wait, so the sink
    // has to run inside that call.
    t.codeSink = [this](const std::string& c) { sunk = c; };
  }
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  LifeCycleTracking t;
  std::string sunk;
};

TEST_F(TrackingTest, FullCycleReportsNoAnomalyAndResets) {
  t.StartCycle();
  // Copied now because step 5 clears TrackingCode.
  const std::string code = t.TrackingCode;
  EXPECT_TRUE(std::regex_match(code, std::regex("12G01[a-zA-Z0-9]{20}"))) << code;
  EXPECT_EQ(sunk, code);
  t.ReportStep(TRACKING_STEP_1, "");
  t.ReportStep(TRACKING_STEP_2);
  t.ReportStep(TRACKING_STEP_3);
  t.ReportStep(TRACKING_STEP_4);
  t.ReportStep(TRACKING_STEP_5);
  ASSERT_TRUE(rec->WaitFor(5));
  auto sent = rec->Sorted();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sent[i].order, i + 1);
    EXPECT_EQ(sent[i].code, code);
    EXPECT_EQ(sent[i].gate, "G01");
    EXPECT_EQ(sent[i].id, "");
  }
  EXPECT_EQ(sent[4].desc, "duration: 0 menit, anomaly: false");
  // Step 5 closes the cycle: the order and the code are cleared, but the gate stays set for the
  // next vehicle.
  EXPECT_EQ(t.Order, 0);
  EXPECT_EQ(t.TrackingCode, "");
  EXPECT_EQ(t.GateId, "G01");
}

TEST_F(TrackingTest, MissingStepIsAnAnomalyAndStepsOpenACycle) {
  // Steps 3 to 5 open a cycle when none is open; steps 1 and 2 do not.
  t.ReportStep(TRACKING_STEP_2);
  EXPECT_EQ(t.TrackingCode, "");
  t.Reset();
  t.ReportStep(TRACKING_STEP_4);
  EXPECT_FALSE(t.TrackingCode.empty());
  t.ReportStep(TRACKING_STEP_1, "lpr error 404");
  t.ReportStep(TRACKING_STEP_5);
  // Steps 2, 4, 1 and 5 make four sends: step 2 is sent even though no cycle was open.
  ASSERT_TRUE(rec->WaitFor(4));
  auto sent = rec->Sorted();
  EXPECT_EQ(sent[0].order, 1);
  EXPECT_EQ(sent[0].desc, "lpr error 404");
  EXPECT_EQ(sent.back().order, 5);
  EXPECT_EQ(sent.back().desc, "duration: 0 menit, anomaly: true");
}

TEST_F(TrackingTest, WallClockStepsDoNotChangeTheDuration) {
  // A board syncs its clock while a vehicle is at the gate: stepped back 20 minutes, and
  // (another cycle) forward two years. The cycle took well under a minute either way.
  for (auto step : {-std::chrono::minutes(20), std::chrono::minutes(2 * 365 * 24 * 60)}) {
    t.StartCycle();
    t.ReportStep(TRACKING_STEP_1);
    {
      // Shifts the wall clock only until the end of this block. TimeIn and TimeOut are
      // steady_clock points, which such a shift does not move.
      ScopedWallClock stepped(Clock::now() + step);
      t.ReportStep(TRACKING_STEP_5);
    }
  }
  ASSERT_TRUE(rec->WaitFor(4));
  for (const auto& s : rec->Sorted()) {
    if (s.order == TRACKING_STEP_5) {
      EXPECT_EQ(s.desc, "duration: 0 menit, anomaly: true");
    }
  }
}

TEST_F(TrackingTest, DurationTexts) {
  struct Case {
    std::chrono::seconds d;
    const char* want;
  };
  const Case cases[] = {
      {59s, "0 menit"},
      {1h + 5min + 59s, "1 jam 5 menit"},
      {48h + 3h + 4min, "2 hari 3 jam 4 menit"},
      {24h, "1 hari 0 jam 0 menit"},
      {59min + 59s, "59 menit"},
  };
  // Units above the largest non-zero one are left out, those below it are kept even at 0: 24h
  // gives "1 hari 0 jam 0 menit".
  for (const auto& c : cases) {
    t.TimeIn = std::chrono::steady_clock::time_point(1700000000s) + 300ms;
    t.TimeOut = t.TimeIn + c.d;
    EXPECT_EQ(t.GetDuration(), c.want);
  }
  // Fractions of a second are dropped before subtracting.
  t.TimeIn = std::chrono::steady_clock::time_point(1700000000s) + 900ms;
  // Whole seconds give 60 - 0 = 60, one minute; the exact difference of 59.2 seconds would give 0.
  t.TimeOut = std::chrono::steady_clock::time_point(1700000060s) + 100ms;
  EXPECT_EQ(t.GetDuration(), "1 menit");
}

TEST(Tracking, WithoutSenderLogsAndSendsNothing) {
  testing::LogCapture logs;
  LifeCycleTracking t;
  t.ReportStep(TRACKING_STEP_3);
  EXPECT_TRUE(logs.Has("Tracking Handler is Nil"));
  EXPECT_EQ(generateRandomStr("p", 0), "p");
  EXPECT_EQ(generateRandomStr("", 20).size(), 20u);
}

TEST(Tracking, SenderPostsTheStepToTheCloud) {
  sim::FakeCloud cloud;
  cloud.Start();
  cloud.Route("POST", "/api/v2/gate/log/tracking",
              [](const sim::RecordedRequest&) { return sim::Reply{200, R"({"code":200,"status":1})"}; });
  api::ApiClient client(api::ApiClientConfig{cloud.url(), 5, "u", "p", 0});
  testing::LogCapture logs;
  LifeCycleTracking t;
  t.GateId = "G01";
  t.LocationId = "7";
  t.senderHandler = TrackingSender(&client);
  t.StartCycle();
  t.ReportStep(TRACKING_STEP_3);
  ASSERT_TRUE(cloud.WaitForCount("/api/v2/gate/log/tracking", 1, 5s));
  auto r = cloud.RequestsTo("/api/v2/gate/log/tracking")[0];
  EXPECT_EQ(r.Field("order"), "3");
  EXPECT_EQ(r.Field("gate_id"), "G01");
  EXPECT_EQ(r.Field("tracking_code").substr(0, 4), "7G01");
  EXPECT_EQ(r.Field("description"), "");
  EXPECT_TRUE(logs.Has("sending life cycle tracking, order: 3"));
  // The background send ends before the client goes away.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The request count shows only that the post arrived; the success line shows that its reply was
  // handled too.
  while (!logs.Has("Life Cycle Tracking success") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(logs.Has("Life Cycle Tracking success"));
}

}  // namespace
}  // namespace zivarar::control
