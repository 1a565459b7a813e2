/*
 * Turns counts held in atomics into Prometheus text. Registering a metric builds it inside a
 * deque, whose emplace_back leaves earlier elements where they are, and pushes a closure holding
 * its address; Render then runs the closures in order, all appending to one string through an
 * Exposition. Updates touch only the atomics, while registration and rendering share the
 * registry's mutex.
 */
#include "base/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zivarar::metrics {

void AtomicAdd(std::atomic<double>& a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  // A failed exchange reloads cur with the present value, so each retry adds v to the latest sum
  // and no concurrent addition is lost.
  while (!a.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
  }
}

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  // Observe's binary search needs ascending bounds, and a repeated bound would give two buckets
  // the same le label. {1, 0.5, 1} becomes {0.5, 1} with three buckets, the last for values above
  // 1.
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  buckets_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // NaN compares false with every bound, so it would land in the first bucket, and it would turn
  // the sum into NaN for good.
  if (std::isnan(v)) return;
  // The first bound not below v: le means "less than or equal".
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // With bounds {0.1, 0.5}, 0.1 goes to slot 0, 0.3 to slot 1 and 2 to slot 2, the +Inf one.
  // Bucket and sum change in two steps, so a scrape between them sees the new count with the old
  // sum.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  AtomicAdd(sum_, v);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  // A running total makes the buckets cumulative: slots holding 2, 3 and 1 read as 2, 5 and 6.
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  // The count is the +Inf bucket, so the two always agree within one scrape.
  s.count = total;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> LatencyBuckets() { return {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}; }

// One pass over the input, so the backslashes added here are not escaped a second time.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Double quotes stay as they are, since HELP text, unlike a label value, is not enclosed in them.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  // Handled before to_chars, which would write "inf" instead of the spelling the text format uses.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole numbers up to 2^53 are exact in a double: written without exponent or point.
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    // The range check above keeps this cast within int64_t: 30.0 gives "30", while 0.025 goes on
    // to the general form below.
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    return std::string(buf, r.ptr);
  }
  // Without a format or precision, to_chars picks the shortest text that reads back as the same
  // double.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void Exposition::Header(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += EscapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// Writes the name and, if there is a label at all, the braces. The extra label comes last: labels
// a="1" with an extra le of 0.5 give {a="1",le="0.5"}.
void Exposition::Name(std::string_view name, const std::vector<Label>& labels, const Label* extra) {
  out_ += name;
  if (labels.empty() && extra == nullptr) return;
  out_ += '{';
  bool first = true;
  auto put = [&](const Label& l) {
    if (!first) out_ += ',';
    first = false;
    out_ += l.name;
    out_ += "=\"";
    out_ += EscapeLabelValue(l.value);
    out_ += '"';
  };
  for (const Label& l : labels) put(l);
  if (extra != nullptr) put(*extra);
  out_ += '}';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double v) {
  Sample(name, std::vector<Label>(labels), v);
}

void Exposition::Sample(std::string_view name, const std::vector<Label>& labels, double v) {
  Name(name, labels);
  out_ += ' ';
  out_ += FormatValue(v);
  out_ += '\n';
}

// Counts bypass double, so they stay exact above 2^53; the largest uint64_t has 20 digits and fits
// the buffer.
void Exposition::SampleInt(std::string_view name, const std::vector<Label>& labels, uint64_t v) {
  Name(name, labels);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_ += ' ';
  out_.append(buf, r.ptr);
  out_ += '\n';
}

void Exposition::HistogramSamples(std::string_view name, const std::vector<Label>& labels, const Histogram& h) {
  // One snapshot feeds every line below, so _count equals the +Inf bucket even while other threads
  // keep observing.
  const Histogram::Snapshot s = h.Read();
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    const std::string le = i < h.bounds().size() ? FormatValue(h.bounds()[i]) : "+Inf";
    // Label holds only views, so le has to be a named string that outlives the call to Name.
    const Label extra{"le", le};
    Name(bucket, labels, &extra);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, s.cumulative[i]);
    out_ += ' ';
    out_.append(buf, r.ptr);
    out_ += '\n';
  }
  Sample(std::string(name) + "_sum", labels, s.sum);
  SampleInt(std::string(name) + "_count", labels, s.count);
}

void RenderFamily(Exposition& e, std::string_view name, std::string_view help, const CounterFamily& f) {
  e.Header(name, help, "counter");
  // Every child is written, zero or not: value lists of 2 and 3 entries give six samples. An empty
  // value list makes the product 0 and leaves just the header lines.
  for (size_t i = 0; i < f.size(); ++i) e.SampleInt(name, f.LabelsOf(i), f.At(i).Value());
}

void RenderFamily(Exposition& e, std::string_view name, std::string_view help, const GaugeFamily& f) {
  e.Header(name, help, "gauge");
  for (size_t i = 0; i < f.size(); ++i) e.Sample(name, f.LabelsOf(i), f.At(i).Value());
}

void RenderFamily(Exposition& e, std::string_view name, std::string_view help, const HistogramFamily& f) {
  e.Header(name, help, "histogram");
  for (size_t i = 0; i < f.size(); ++i) e.HistogramSamples(name, f.LabelsOf(i), f.At(i));
}

Counter& Registry::AddCounter(std::string name, std::string help) {
  std::lock_guard<std::mutex> lk(mu_);
  // The closure and the caller both keep this address, so the container must not relocate its
  // elements, as a growing vector would.
  Counter* c = &counters_.emplace_back();
  renderers_.push_back([c, name = std::move(name), help = std::move(help)](Exposition& e) {
    e.Header(name, help, "counter");
    e.SampleInt(name, {}, c->Value());
  });
  return *c;
}

AmountCounter& Registry::AddAmountCounter(std::string name, std::string help) {
  std::lock_guard<std::mutex> lk(mu_);
  AmountCounter* c = &amounts_.emplace_back();
  renderers_.push_back([c, name = std::move(name), help = std::move(help)](Exposition& e) {
    e.Header(name, help, "counter");
    e.Sample(name, {}, c->Value());
  });
  return *c;
}

Gauge& Registry::AddGauge(std::string name, std::string help) {
  std::lock_guard<std::mutex> lk(mu_);
  Gauge* g = &gauges_.emplace_back();
  renderers_.push_back([g, name = std::move(name), help = std::move(help)](Exposition& e) {
    e.Header(name, help, "gauge");
    e.Sample(name, {}, g->Value());
  });
  return *g;
}

Histogram& Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds) {
  std::lock_guard<std::mutex> lk(mu_);
  Histogram* h = &histograms_.emplace_back(std::move(bounds));
  renderers_.push_back([h, name = std::move(name), help = std::move(help)](Exposition& e) {
    e.Header(name, help, "histogram");
    e.HistogramSamples(name, {}, *h);
  });
  return *h;
}

CounterFamily& Registry::AddCounterFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                                          std::vector<std::vector<std::string>> labelValues) {
  std::lock_guard<std::mutex> lk(mu_);
  CounterFamily* f = &counterFamilies_.emplace_back(std::move(labelNames), std::move(labelValues));
  renderers_.push_back([f, name = std::move(name), help = std::move(help)](Exposition& e) {
    RenderFamily(e, name, help, *f);
  });
  return *f;
}

GaugeFamily& Registry::AddGaugeFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                                      std::vector<std::vector<std::string>> labelValues) {
  std::lock_guard<std::mutex> lk(mu_);
  GaugeFamily* f = &gaugeFamilies_.emplace_back(std::move(labelNames), std::move(labelValues));
  renderers_.push_back([f, name = std::move(name), help = std::move(help)](Exposition& e) {
    RenderFamily(e, name, help, *f);
  });
  return *f;
}

HistogramFamily& Registry::AddHistogramFamily(std::string name, std::string help,
                                              std::vector<std::string> labelNames,
                                              std::vector<std::vector<std::string>> labelValues,
                                              std::vector<double> bounds) {
  std::lock_guard<std::mutex> lk(mu_);
  // bounds is passed without a move because the family builds every child from the same arguments;
  // each histogram needs its own copy.
  HistogramFamily* f = &histogramFamilies_.emplace_back(std::move(labelNames), std::move(labelValues), bounds);
  renderers_.push_back([f, name = std::move(name), help = std::move(help)](Exposition& e) {
    RenderFamily(e, name, help, *f);
  });
  return *f;
}

void Registry::AddCollector(std::function<void(Exposition&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  renderers_.push_back(std::move(fn));
}

std::string Registry::Render() const {
  std::string out;
  out.reserve(16 * 1024);
  Exposition e(out);
  // Held while all renderers run, so a collector must not register metrics or call Render on this
  // registry: the mutex is not recursive. A registration on another thread waits until the text is
  // complete.
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& r : renderers_) r(e);
  return out;
}

}  // namespace zivarar::metrics
