// Counters, gauges and histograms for a Prometheus scrape, and their text exposition
// (format 0.0.4).
//
// Counting is lock-free and never allocates: every metric and every label value is
// created up front, when the metric is registered; an event only adds to an atomic
// (relaxed order: a scrape needs no ordering against the lane's own memory). Rendering
// allocates, on the scraping thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zivarar::metrics {

// Adds to an atomic double (compare-exchange: fetch_add of floating atomics is not
// everywhere lock-free).
void AtomicAdd(std::atomic<double>& a, double v);

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A counter of an amount that is not whole (seconds).
class AmountCounter {
 public:
  void Add(double v) {
    if (v > 0) AtomicAdd(v_, v);
  }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double v) { AtomicAdd(v_, v); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Observations counted into buckets with fixed upper bounds (ascending; +Inf is
// implied). Each bucket counts only its own observations; a scrape adds them up.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  void ObserveDuration(std::chrono::steady_clock::duration d) {
    Observe(std::chrono::duration<double>(d).count());
  }

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Bucket bounds in seconds for request latencies (10 ms to 30 s).
std::vector<double> LatencyBuckets();

// Label value escaping of the text format: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view v);
// HELP text escaping: backslash and line feed.
std::string EscapeHelp(std::string_view v);
// A sample value: integers without a fraction, others in their shortest exact form,
// and +Inf, -Inf, NaN.
std::string FormatValue(double v);

struct Label {
  std::string_view name;
  std::string_view value;
};

// Writes the text exposition into a string.
class Exposition {
 public:
  explicit Exposition(std::string& out) : out_(out) {}
  // The HELP and TYPE lines of a metric family.
  void Header(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double v);
  void Sample(std::string_view name, const std::vector<Label>& labels, double v);
  void SampleInt(std::string_view name, const std::vector<Label>& labels, uint64_t v);
  // The _bucket, _sum and _count lines of one histogram.
  void HistogramSamples(std::string_view name, const std::vector<Label>& labels, const Histogram& h);

 private:
  void Name(std::string_view name, const std::vector<Label>& labels, const Label* extra = nullptr);
  std::string& out_;
};

// One metric of each label-value combination, all made up front: the product of the
// value lists, the first label varying slowest. Children are reached by index.
template <typename T>
class Family {
 public:
  template <typename... Args>
  Family(std::vector<std::string> labelNames, std::vector<std::vector<std::string>> labelValues, Args&&... args)
      : names_(std::move(labelNames)), values_(std::move(labelValues)) {
    size_t n = 1;
    for (const auto& v : values_) n *= v.size();
    for (size_t i = 0; i < n; ++i) children_.emplace_back(args...);
  }
  T& At(size_t i) { return children_[i]; }
  T& At(size_t i, size_t j) { return children_[i * values_[1].size() + j]; }
  const T& At(size_t i) const { return children_[i]; }
  const T& At(size_t i, size_t j) const { return children_[i * values_[1].size() + j]; }
  size_t size() const { return children_.size(); }
  // The labels of child i.
  std::vector<Label> LabelsOf(size_t i) const {
    std::vector<Label> out(names_.size());
    for (size_t k = names_.size(); k-- > 0;) {
      const size_t n = values_[k].size();
      out[k] = Label{names_[k], values_[k][i % n]};
      i /= n;
    }
    return out;
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<std::string>> values_;
  std::deque<T> children_;
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// Writes a whole family, HELP and TYPE lines first (for families kept outside a
// registry and rendered by a collector).
void RenderFamily(Exposition& e, std::string_view name, std::string_view help, const CounterFamily& f);
void RenderFamily(Exposition& e, std::string_view name, std::string_view help, const GaugeFamily& f);
void RenderFamily(Exposition& e, std::string_view name, std::string_view help, const HistogramFamily& f);

// The metrics of a process, rendered in the order they were registered. Registration
// happens at set-up (it takes a lock and allocates); the metrics returned stay valid for
// the registry's life.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(std::string name, std::string help);
  AmountCounter& AddAmountCounter(std::string name, std::string help);
  Gauge& AddGauge(std::string name, std::string help);
  Histogram& AddHistogram(std::string name, std::string help, std::vector<double> bounds);
  CounterFamily& AddCounterFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                                  std::vector<std::vector<std::string>> labelValues);
  GaugeFamily& AddGaugeFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                              std::vector<std::vector<std::string>> labelValues);
  HistogramFamily& AddHistogramFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                                      std::vector<std::vector<std::string>> labelValues, std::vector<double> bounds);
  // Metrics read when scraped (files, /proc, the lane's state): fn writes whole
  // families, headers included.
  void AddCollector(std::function<void(Exposition&)> fn);

  // The whole exposition.
  std::string Render() const;

 private:
  mutable std::mutex mu_;  // the lists below (a scrape beside a late registration)
  std::deque<Counter> counters_;
  std::deque<AmountCounter> amounts_;
  std::deque<Gauge> gauges_;
  std::deque<Histogram> histograms_;
  std::deque<CounterFamily> counterFamilies_;
  std::deque<GaugeFamily> gaugeFamilies_;
  std::deque<HistogramFamily> histogramFamilies_;
  std::vector<std::function<void(Exposition&)>> renderers_;
};

// The content type of the exposition.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace zivarar::metrics
