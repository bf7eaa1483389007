// A Prometheus metrics registry: counters, labelled counter vectors,
// gauges and labelled histograms, and the text exposition format (version
// 0.0.4).
//
// Metric updates are lock-free atomic operations and safe from any thread.
// Registration and scraping take the registry's lock. Metrics are owned by
// their registry; the process-wide registry is never destroyed, so the
// pointers it hands out stay valid for the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace sso::platform::metrics {

// The Content-Type of the text exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Label name and value pairs.
using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type { kCounter, kGauge, kHistogram };

// One series of a family: its labels (sorted by name) and its value. A
// histogram's series add a suffix to the family's name ("_bucket", "_sum",
// "_count").
struct Sample {
  Labels labels;
  double value = 0;
  std::string suffix{};
};

// All series of one metric name, as a scrape sees them.
struct Family {
  std::string name;
  std::string help;
  Type type = Type::kCounter;
  std::vector<Sample> samples;
};

// Something that contributes families to a scrape. Names() must list every
// family Collect() can produce; the registry refuses duplicates among them.
// Collect() is called on the scraping thread and must be thread-safe.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<std::string> Names() const = 0;
  virtual void Collect(std::vector<Family>& out) const = 0;
};

// A value that only goes up. Whole increments go to an integer, others to a
// double, so the common Inc() is a single atomic add.
class Counter {
 public:
  void Inc() { whole_.fetch_add(1, std::memory_order_relaxed); }
  // Negative or NaN amounts would break the counter's contract and are
  // ignored.
  void Add(double amount);
  double Value() const;

 private:
  std::atomic<uint64_t> whole_{0};
  std::atomic<double> fraction_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  void Sub(double amount) { Add(-amount); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Counters that share a name and differ by the values of variable labels.
// A series appears in the exposition once it has been looked up.
class CounterVec {
 public:
  CounterVec(std::vector<std::string> label_names, Labels const_labels);
  CounterVec(const CounterVec&) = delete;
  CounterVec& operator=(const CounterVec&) = delete;

  // The counter for one value per variable label, in the order the labels
  // were declared; an error when the count is wrong. The counter lives as
  // long as the vector.
  [[nodiscard]] Result<Counter*> GetMetricWithLabelValues(const std::vector<std::string_view>& values);
  // As above; a wrong number of values is a programming error and aborts.
  Counter& WithLabelValues(const std::vector<std::string_view>& values);

  // The series, with constant and variable labels merged and sorted by
  // label name, ordered by their label values.
  std::vector<Sample> Samples() const;

 private:
  const std::vector<std::string> label_names_;
  const Labels const_labels_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Counter>, std::less<>> children_;  // GUARDED_BY(mu_)
};

// Distributions (durations, sizes) that share a name and differ by the
// values of variable labels: per series, the number of observations at or
// below each upper bound, their sum and their count. Observe is lock-free
// once a series exists.
class HistogramVec {
 public:
  // `bounds` ascending; "+Inf" is added.
  HistogramVec(std::vector<std::string> label_names, Labels const_labels, std::vector<double> bounds);
  HistogramVec(const HistogramVec&) = delete;
  HistogramVec& operator=(const HistogramVec&) = delete;

  class Series {
   public:
    explicit Series(size_t bounds) : buckets_(bounds + 1) {}
    void Observe(double v);

   private:
    friend class HistogramVec;
    const std::vector<double>* bounds_ = nullptr;
    std::vector<std::atomic<uint64_t>> buckets_;  // not cumulative; the last is above every bound
    std::atomic<double> sum_{0};
  };

  // The series for one value per variable label, in declaration order; a
  // wrong number of values is a programming error and aborts.
  Series& WithLabelValues(const std::vector<std::string_view>& values);

  // _bucket (cumulative, with "le"), _sum and _count of every series.
  std::vector<Sample> Samples() const;

 private:
  const std::vector<std::string> label_names_;
  const Labels const_labels_;
  const std::vector<double> bounds_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Series>, std::less<>> children_;  // GUARDED_BY(mu_)
};

// Upper bounds for request and backend durations in seconds, 1 ms to 10 s.
std::vector<double> DurationBuckets();

struct Opts {
  std::string name;
  std::string help;
  // Labels with a fixed value on every series of the metric.
  Labels const_labels;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process-wide registry. It also carries the process metrics (CPU
  // time, memory, file descriptors, start time), read at scrape time.
  static Registry& Default();

  // Each creates and registers a metric. An invalid or already registered
  // name, or invalid or duplicate label names, are errors.
  [[nodiscard]] Result<Counter*> NewCounter(Opts opts);
  [[nodiscard]] Result<Gauge*> NewGauge(Opts opts);
  [[nodiscard]] Result<CounterVec*> NewCounterVec(Opts opts, std::vector<std::string> label_names);
  // "le" is the buckets' own label and no variable label may be called so.
  [[nodiscard]] Result<HistogramVec*> NewHistogramVec(Opts opts, std::vector<std::string> label_names,
                                                      std::vector<double> bounds);

  // Registers a collector of its own families; the same name rules apply.
  [[nodiscard]] Result<void> Register(std::unique_ptr<Collector> collector);

  // Every family with at least one series, sorted by name.
  std::vector<Family> Gather() const;

  // The text exposition of Gather().
  std::string TextExposition() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Collector>> collectors_;  // GUARDED_BY(mu_)
  std::set<std::string, std::less<>> names_;            // GUARDED_BY(mu_)
};

// Logs `err` and aborts: for MustRegister.
[[noreturn]] void RegistrationFailed(const Error& err);

// The metric of a registration at start-up under a fixed name, which can
// fail only by a programming error (a name taken twice): then the error is
// logged and the process aborts.
template <typename T>
T& MustRegister(Result<T*> registered) {
  if (!registered) RegistrationFailed(registered.error());
  return **registered;
}

// The text exposition of `families`, in the order given.
std::string WriteText(const std::vector<Family>& families);

// A sample value as the exposition writes it: the shortest text that reads
// back exactly, in exponent form from 1e+06 up and below 1e-04; "NaN",
// "+Inf", "-Inf".
std::string FormatValue(double v);

}  // namespace sso::platform::metrics
