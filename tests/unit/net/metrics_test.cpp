// The Prometheus text exposition: families with their HELP and TYPE lines, label
// values and help texts escaped, histogram buckets cumulative with an inclusive upper
// bound, sample values; the cloud reply classes; the /proc/<pid>/stat reading.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "net/cloud_metrics.h"
#include "base/metrics.h"
#include "net/lane_metrics.h"

namespace zivarar {
namespace {

using metrics::Registry;

TEST(MetricsExposition, CounterFamiliesEscapingAndLabelOrder) {
  Registry r;
  // The first list names the labels and the second gives the values of each label in turn. At()
  // takes one index per label in the same order.
  metrics::CounterFamily& f = r.AddCounterFamily("t_requests_total", "Requests \\ by path\nand result.",
                                                 {"path", "result"},
                                                 {{"/a", "quote\"back\\slash\nnew"}, {"ok", "refused"}});
  // Registered while f is still in use below, so the references the registry hands out must stay
  // valid as it grows.
  metrics::Counter& plain = r.AddCounter("t_plain_total", "Plain.");
  // Second path, first result: the path with the quote in it and "ok", which is the line ending in
  // 3.
  f.At(1, 0).Inc(3);
  f.At(0, 1).Inc();
  plain.Inc(7);

  // Each label pair is printed even when it was never counted, with the last label changing
  // fastest. Help text escapes backslash and newline; label values escape the double quote as
  // well.
  EXPECT_EQ(r.Render(),
            "# HELP t_requests_total Requests \\\\ by path\\nand result.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{path=\"/a\",result=\"ok\"} 0\n"
            "t_requests_total{path=\"/a\",result=\"refused\"} 1\n"
            "t_requests_total{path=\"quote\\\"back\\\\slash\\nnew\",result=\"ok\"} 3\n"
            "t_requests_total{path=\"quote\\\"back\\\\slash\\nnew\",result=\"refused\"} 0\n"
            "# HELP t_plain_total Plain.\n"
            "# TYPE t_plain_total counter\n"
            "t_plain_total 7\n");
}

// Each bucket counts all observations up to and including its bound. For 0.1, 1 and 5 the buckets
// read 1, 2, 3, and +Inf stays at 3 because nothing lies above 5.
TEST(MetricsExposition, HistogramBucketsAreCumulativeWithInclusiveBounds) {
  struct Case {
    const char* name;
    std::vector<double> observed;
    std::vector<uint64_t> cumulative;  // le 0.1, 1, 5, +Inf
    double sum;
  } cases[] = {
      {"none", {}, {0, 0, 0, 0}, 0},
      {"on a bound counts in that bucket", {0.1, 1, 5}, {1, 2, 3, 3}, 6.1},
      {"just above a bound counts in the next", {0.1000001}, {0, 1, 1, 1}, 0.1000001},
      {"beyond the largest bound only in +Inf", {7, 100}, {0, 0, 0, 2}, 107},
      {"negative and zero in the first", {-1, 0}, {2, 2, 2, 2}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A registry per case, so counts do not carry over from the case before.
    Registry r;
    metrics::Histogram& h = r.AddHistogram("t_seconds", "Latency.", {5, 0.1, 1});  // sorted on creation
    for (double v : c.observed) h.Observe(v);
    h.Observe(NAN);  // never counted
    std::string want = "# HELP t_seconds Latency.\n# TYPE t_seconds histogram\n";
    const char* les[] = {"0.1", "1", "5", "+Inf"};
    for (size_t i = 0; i < 4; ++i) {
      want += std::string("t_seconds_bucket{le=\"") + les[i] + "\"} " + std::to_string(c.cumulative[i]) + "\n";
    }
    // The expected sum goes through the same formatter as the output, so this test does not check
    // number formatting; SampleValues does that with literal texts.
    want += "t_seconds_sum " + metrics::FormatValue(c.sum) + "\n";
    // The total equals the +Inf bucket, which takes in every counted observation.
    want += "t_seconds_count " + std::to_string(c.cumulative[3]) + "\n";
    EXPECT_EQ(r.Render(), want);
  }
}

TEST(MetricsExposition, LabelledHistogramPutsLeLast) {
  Registry r;
  // One label with two values. Operation "a" is never observed and still gets its full set of zero
  // lines.
  metrics::HistogramFamily& f = r.AddHistogramFamily("t_op_seconds", "Per op.", {"operation"}, {{"a", "b"}}, {1});
  f.At(1).Observe(0.5);
  // Above the only bound, so it shows in +Inf and in the sum: 0.5 + 2 = 2.5 with a count of 2,
  // while the bucket for 1 holds just one.
  f.At(1).Observe(2);
  EXPECT_EQ(r.Render(),
            "# HELP t_op_seconds Per op.\n# TYPE t_op_seconds histogram\n"
            "t_op_seconds_bucket{operation=\"a\",le=\"1\"} 0\n"
            "t_op_seconds_bucket{operation=\"a\",le=\"+Inf\"} 0\n"
            "t_op_seconds_sum{operation=\"a\"} 0\n"
            "t_op_seconds_count{operation=\"a\"} 0\n"
            "t_op_seconds_bucket{operation=\"b\",le=\"1\"} 1\n"
            "t_op_seconds_bucket{operation=\"b\",le=\"+Inf\"} 2\n"
            "t_op_seconds_sum{operation=\"b\"} 2.5\n"
            "t_op_seconds_count{operation=\"b\"} 2\n");
}

// Four threads of 20000 rounds give 80000 counts. Threads 1 and 3 observe 0.5 and the other two
// observe 2, so 40000 fall in the first bucket. An update lost between threads would make one of
// the exact comparisons fail.
TEST(MetricsExposition, CountsFromManyThreadsAreExact) {
  Registry r;
  metrics::Counter& c = r.AddCounter("t_total", "T.");
  metrics::Histogram& h = r.AddHistogram("t_seconds", "T.", {1});
  metrics::AmountCounter& a = r.AddAmountCounter("t_amount_total", "T.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the metrics are
    // shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        c.Inc();
        h.Observe(t % 2 ? 0.5 : 2);  // exact in binary: the sum has no rounding
        a.Add(0.25);
      }
    });
  }
  // The values are read only after all threads have ended, so the test checks final totals and not
  // readings taken during updates.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 80000u);
  const metrics::Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{40000, 80000}));
  EXPECT_EQ(s.count, 80000u);
  EXPECT_EQ(s.sum, 40000 * 0.5 + 40000 * 2.0);
  // 80000 additions of 0.25 come to 20000.
  EXPECT_EQ(a.Value(), 20000.0);
}

TEST(MetricsExposition, SampleValues) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},         {1, "1"},          {-3, "-3"},        {2.5, "2.5"},
      {0.001, "0.001"}, {1e15, "1000000000000000"}, {1.5e300, "1.5e+300"},
      {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"},
  };
  // Comparing texts lets NaN have a row too, since NaN is not equal to itself as a number.
  for (const Case& c : cases) EXPECT_EQ(metrics::FormatValue(c.v), c.text) << c.v;
}

TEST(MetricsExposition, GaugesAndCollectorsInRegistrationOrder) {
  Registry r;
  r.AddGauge("t_first", "First.").Set(1.25);
  // The collector writes its own header and samples when the registry renders. Its block stands
  // where it was registered, between the gauge and the counter, and its label value is escaped
  // like the others.
  r.AddCollector([](metrics::Exposition& e) {
    e.Header("t_read", "Read when scraped.", "gauge");
    e.Sample("t_read", {{"device", "a\\b"}}, 0);
  });
  r.AddAmountCounter("t_seconds_total", "Seconds.").Add(0.5);
  EXPECT_EQ(r.Render(),
            "# HELP t_first First.\n# TYPE t_first gauge\nt_first 1.25\n"
            "# HELP t_read Read when scraped.\n# TYPE t_read gauge\nt_read{device=\"a\\\\b\"} 0\n"
            "# HELP t_seconds_total Seconds.\n# TYPE t_seconds_total counter\nt_seconds_total 0.5\n");
}

// The operation is found from the path: host, leading prefix, query and trailing slash do not
// matter. The whole tail must match, so /gate/in/check-lpr is not taken for /gate/in, and
// /gate/in/nope is kOther.
TEST(CloudMetrics, OperationOfUrl) {
  struct Case {
    const char* url;
    api::CloudOp op;
  } cases[] = {
      {"http://127.0.0.1:1/api/v1/login", api::CloudOp::kLogin},
      {"https://h/api/v2/gate/list?location_id=7", api::CloudOp::kGateList},
      {"http://h/api/v2/gate/in/check-lpr", api::CloudOp::kCheckLprIn},
      {"http://h/api/v2/gate/out/check-lpr", api::CloudOp::kCheckLprOut},
      {"http://h/api/v2/gate/in", api::CloudOp::kGateIn},
      {"http://h/api/v2/gate/out", api::CloudOp::kGateOut},
      {"http://h/api/v2/gate/out/response", api::CloudOp::kGateResponse},
      {"http://h/prefix/api/v2/check-parking-rates/", api::CloudOp::kCheckParkingRates},
      {"http://h/api/v2/gate/check-xendit-status", api::CloudOp::kCheckXenditStatus},
      {"http://h/api/v2/gate/in/nope", api::CloudOp::kOther},
      {"", api::CloudOp::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(api::CloudOpOf(c.url), c.op) << c.url;
}

// A code in the body decides before the HTTP status: 400 with code 311 reports 311, and the status
// stands in only when the body has no code, as with 503. Accepted replies and failures without a
// reply report 0. The member name matches in either case, as "Code" shows.
TEST(CloudMetrics, ReplyClasses) {
  // Builds a reply that did arrive. The last two rows hold an Error instead, and their text is
  // what separates a time-out from other transport failures.
  auto reply = [](long status, std::string body) { return Result<api::HttpResponse>(api::HttpResponse{status, body}); };
  struct Case {
    const char* name;
    Result<api::HttpResponse> r;
    api::CloudResult result;
    int code;
  } cases[] = {
      {"accepted", reply(200, R"({"code":200,"data":{}})"), api::CloudResult::kOk, 0},
      {"no code member", reply(200, R"({"status":1})"), api::CloudResult::kOk, 0},
      {"refused with its code", reply(200, R"({"Code":611,"message":"pay"})"), api::CloudResult::kRefused, 611},
      {"code of a nested object is not the reply's",
       reply(200, R"({"data":{"code":500},"code":201})"), api::CloudResult::kOk, 0},
      {"HTTP refusal without a code", reply(503, "busy"), api::CloudResult::kRefused, 503},
      {"HTTP refusal with a code", reply(400, R"({"code":311})"), api::CloudResult::kRefused, 311},
      {"time-out", Result<api::HttpResponse>(Error(
                       R"(Post "http://127.0.0.1:9/x": Operation timed out after 3000 milliseconds)")),
       api::CloudResult::kTimeout, 0},
      {"no connection", Result<api::HttpResponse>(Error(R"(Post "http://127.0.0.1:9/x": Couldn't connect)")),
       api::CloudResult::kTransportError, 0},
  };
  for (const Case& c : cases) {
    api::CloudOutcome o = api::ClassifyCloudReply(c.r);
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.code, c.code) << c.name;
  }
}

TEST(LaneMetrics, ProcStatFields) {
  // A command name with spaces and a parenthesis; fields 14/15 (utime, stime), 20
  // (threads), 22 (start time in ticks), 23 (virtual bytes), 24 (resident pages).
  const std::string stat =
      "4242 (zi var) ar) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 7 0 1000 123456789 300 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
  // With 100 ticks a second, 250 + 50 ticks of CPU time make 3 seconds, and a start at tick 1000
  // is 10 seconds after the boot time of 1700000000. The command name holds a parenthesis of its
  // own, so the fields have to be counted from the last one.
  auto s = control::ParseProcStat(stat, "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n", 100, 4096);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_DOUBLE_EQ(s->cpuSeconds, 3.0);
  EXPECT_DOUBLE_EQ(s->threads, 7);
  EXPECT_DOUBLE_EQ(s->startTimeSeconds, 1700000010.0);
  EXPECT_DOUBLE_EQ(s->virtualBytes, 123456789);
  // Resident memory is given in pages, so 300 is multiplied by the page size of 4096; the virtual
  // size is already in bytes.
  EXPECT_DOUBLE_EQ(s->residentBytes, 300.0 * 4096);
  // Refused because the line ends before the fields that are needed.
  EXPECT_FALSE(control::ParseProcStat("4242 (x) S 1 2", "btime 1\n", 100, 4096).ok());
  // Without a btime line the start time cannot be worked out, so the whole reading fails instead
  // of returning a partial result.
  EXPECT_FALSE(control::ParseProcStat(stat, "cpu 1\n", 100, 4096).ok());

  // This process, as the scrape reads it (qemu's emulated stat line may hold zeros, so
  // only the descriptors are looked at).
  auto self = control::ReadProcessStats();
  ASSERT_TRUE(self.ok()) << self.error().text();
  EXPECT_GE(self->openFds, 3);  // at least the standard streams
}

}  // namespace
}  // namespace zivarar
