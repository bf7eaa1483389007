/*
 * Keeps metric values in atomics that callers update directly, and turns them into exposition text
 * on a scrape. Each factory of the registry checks the labels, wraps the metric in a collector,
 * takes a pointer to the metric inside it and hands the collector to Register, which owns it from
 * then on. A scrape runs the other way: Gather asks the collectors for families under the
 * registry's lock, sorts them, and WriteText formats the result after the lock is released.
 * Labelled vectors have a lock of their own, taken to find or create a series and to list them,
 * but not to update one.
 */
#include "platform/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/core/log.h"
#include "platform/metrics/process.h"

namespace sso::platform::metrics {
namespace {

// A digit is accepted from the second character on: "http2_total" passes and "2xx_total" fails.
// The colon is legal here but not in label names.
bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Names starting with "__" are reserved for Prometheus itself.
bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Result<void> CheckLabels(std::string_view metric, const Labels& const_labels,
                         const std::vector<std::string>& label_names) {
  // Constant and variable labels go through one set because they end up side by side on the same
  // series. The views stay valid since both containers outlive this call.
  std::set<std::string_view> seen;
  auto check = [&](std::string_view label) -> Result<void> {
    if (!ValidLabelName(label)) {
      return Fail(Error::Format("metrics: invalid label name \"{}\" on {}", label, metric));
    }
    if (!seen.insert(label).second) {
      return Fail(Error::Format("metrics: duplicate label name \"{}\" on {}", label, metric));
    }
    return Ok();
  };
  for (const auto& [name, value] : const_labels) {
    if (auto r = check(name); !r) return r;
  }
  for (const auto& name : label_names) {
    if (auto r = check(name); !r) return r;
  }
  return Ok();
}

Labels SortedLabels(Labels labels) {
  std::sort(labels.begin(), labels.end());
  return labels;
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new type is not handled.
  return "untyped";
}

// Base for metrics with exactly one series. Collect reads the current number through Value(), and
// emits a sample even at zero, so such a metric shows up from its registration on. The constant
// labels never change, so they are sorted once here and not per scrape.
class SingleCollector : public Collector {
 public:
  SingleCollector(Opts opts, Type type) : opts_(std::move(opts)), type_(type) {
    opts_.const_labels = SortedLabels(std::move(opts_.const_labels));
  }
  std::vector<std::string> Names() const override { return {opts_.name}; }
  void Collect(std::vector<Family>& out) const override {
    out.push_back(Family{opts_.name, opts_.help, type_, {Sample{opts_.const_labels, Value()}}});
  }

 protected:
  virtual double Value() const = 0;

 private:
  Opts opts_;
  Type type_;
};

class CounterCollector final : public SingleCollector {
 public:
  explicit CounterCollector(Opts opts) : SingleCollector(std::move(opts), Type::kCounter) {}
  Counter counter;

 private:
  double Value() const override { return counter.Value(); }
};

class GaugeCollector final : public SingleCollector {
 public:
  explicit GaugeCollector(Opts opts) : SingleCollector(std::move(opts), Type::kGauge) {}
  Gauge gauge;

 private:
  double Value() const override { return gauge.Value(); }
};

// Owns a labelled counter family. The registry's callers keep a pointer to `vec`, so the collector
// must stay at one address for as long as they use it.
class CounterVecCollector final : public Collector {
 public:
  CounterVecCollector(Opts opts, std::vector<std::string> label_names)
      : name_(std::move(opts.name)),
        help_(std::move(opts.help)),
        vec(std::move(label_names), std::move(opts.const_labels)) {}
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override {
    auto samples = vec.Samples();
    // Without a series the family is left out altogether, so no HELP or TYPE lines appear without
    // samples.
    if (samples.empty()) return;
    out.push_back(Family{name_, help_, Type::kCounter, std::move(samples)});
  }

 private:
  std::string name_;
  std::string help_;

 public:
  CounterVec vec;
};

void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        // Help text is not enclosed in quotes, so there a quote is copied as it is; label values
        // are enclosed and need the backslash.
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

}  // namespace

void Counter::Add(double amount) {
  // Written as a negated >= because a NaN fails every comparison and is thereby rejected too;
  // `amount < 0` would let it through.
  if (!(amount >= 0)) return;
  double whole;
  // Below 9e15, which is under 2^53, a double holds whole numbers exactly and the cast cannot
  // overflow. Add(3) goes to the integer; Add(2.5) goes entirely to the double, not split into 2
  // and 0.5. Infinity has no fractional part either, but fails the limit and so avoids the cast.
  if (std::modf(amount, &whole) == 0 && whole < 9e15) {
    whole_.fetch_add(static_cast<uint64_t>(whole), std::memory_order_relaxed);
  } else {
    fraction_.fetch_add(amount, std::memory_order_relaxed);
  }
}

double Counter::Value() const {
  // The two loads are separate, so an update between them may or may not be included.
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) + fraction_.load(std::memory_order_relaxed);
}

CounterVec::CounterVec(std::vector<std::string> label_names, Labels const_labels)
    : label_names_(std::move(label_names)), const_labels_(std::move(const_labels)) {}

// Finds the series under a shared lock, the usual case, and takes the exclusive lock only to
// create one. The map holds pointers, so a returned counter keeps its address when other series
// are added.
Result<Counter*> CounterVec::GetMetricWithLabelValues(const std::vector<std::string_view>& values) {
  if (values.size() != label_names_.size()) {
    return Fail(Error::Format("metrics: {} label values given for {} labels", values.size(), label_names_.size()));
  }
  std::vector<std::string> key(values.begin(), values.end());
  {
    // The block releases the shared lock before the exclusive one is requested; a shared_mutex
    // cannot be upgraded, and holding both would deadlock.
    std::shared_lock lock(mu_);
    if (auto it = children_.find(key); it != children_.end()) return it->second.get();
  }
  std::unique_lock lock(mu_);
  auto& child = children_[std::move(key)];
  // Another thread may have created the series between the two locks. Its counter must be kept,
  // since callers may already hold the pointer.
  if (!child) child = std::make_unique<Counter>();
  return child.get();
}

void RegistrationFailed(const Error& err) {
  Log(err.message());
  std::abort();
}

Counter& CounterVec::WithLabelValues(const std::vector<std::string_view>& values) {
  auto r = GetMetricWithLabelValues(values);
  if (!r) {
    Log(r.error().message());
    std::abort();
  }
  // The first star opens the Result, the second follows the pointer in it.
  return **r;
}

std::vector<Sample> CounterVec::Samples() const {
  std::vector<std::pair<Labels, double>> rows;
  {
    std::shared_lock lock(mu_);
    for (const auto& [values, counter] : children_) {
      Labels labels = const_labels_;
      for (size_t i = 0; i < values.size(); ++i) labels.emplace_back(label_names_[i], values[i]);
      rows.emplace_back(SortedLabels(std::move(labels)), counter->Value());
    }
  }
  // Order by the label values as they appear in the output.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // The rows share the same label names, so comparing values is enough. They are compared in
    // name order, not declaration order: with labels declared as method, code, the series POST/200
    // comes before GET/500, because "code" sorts first.
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                        [](const auto& x, const auto& y) { return x.second < y.second; });
  });
  std::vector<Sample> out;
  out.reserve(rows.size());
  for (auto& [labels, value] : rows) out.push_back(Sample{std::move(labels), value});
  return out;
}

HistogramVec::HistogramVec(std::vector<std::string> label_names, Labels const_labels, std::vector<double> bounds)
    : label_names_(std::move(label_names)), const_labels_(std::move(const_labels)), bounds_(std::move(bounds)) {}

void HistogramVec::Series::Observe(double v) {
  // A NaN would turn the sum into NaN for good, and lower_bound would file it in the first bucket.
  if (std::isnan(v)) return;
  // Picks the first bound not less than v, so a value equal to a bound counts within it. With
  // bounds 0.1 and 0.5, 0.1 goes to slot 0, 0.3 to slot 1, and 0.7 to slot 2, the extra one above
  // all bounds.
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_->begin(), bounds_->end(), v) - bounds_->begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

HistogramVec::Series& HistogramVec::WithLabelValues(const std::vector<std::string_view>& values) {
  if (values.size() != label_names_.size()) {
    platform::Logf("metrics: {} label values for {} labels", values.size(), label_names_.size());
    std::abort();
  }
  // Callers look a series up once and keep it, so the copy is no cost.
  std::vector<std::string> key(values.begin(), values.end());
  {
    std::shared_lock lock(mu_);
    if (auto it = children_.find(key); it != children_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  auto& child = children_[std::move(key)];
  if (!child) {
    child = std::make_unique<Series>(bounds_.size());
    // Observe reads the bounds through this pointer, so it is set under the exclusive lock before
    // any caller can get the series. The vector cannot be copied or moved, which keeps the target
    // in place.
    child->bounds_ = &bounds_;
  }
  return *child;
}

std::vector<Sample> HistogramVec::Samples() const {
  std::vector<Sample> out;
  std::shared_lock lock(mu_);
  for (const auto& [values, series] : children_) {
    Labels labels = const_labels_;
    for (size_t i = 0; i < values.size(); ++i) labels.emplace_back(label_names_[i], values[i]);
    uint64_t cumulative = 0;
    for (size_t b = 0; b < series->buckets_.size(); ++b) {
      // Each slot counts only its own range, so a running total makes the "le" series: slots 2, 3,
      // 1 are written as 2, 5, 6.
      cumulative += series->buckets_[b].load(std::memory_order_relaxed);
      Labels with_le = labels;
      with_le.emplace_back("le", b < bounds_.size() ? FormatValue(bounds_[b]) : "+Inf");
      out.push_back(Sample{SortedLabels(std::move(with_le)), static_cast<double>(cumulative), "_bucket"});
    }
    Labels sorted = SortedLabels(labels);
    out.push_back(Sample{sorted, series->sum_.load(std::memory_order_relaxed), "_sum"});
    // Uses the running total instead of a counter of its own, so _count equals the "+Inf" bucket
    // even while observations arrive. The sum is loaded separately and may be slightly ahead or
    // behind.
    out.push_back(Sample{std::move(sorted), static_cast<double>(cumulative), "_count"});
  }
  return out;
}

std::vector<double> DurationBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// The static's initialiser runs once, even when several threads make the first call. The process
// collector is registered before anyone can see the registry, so its names are taken first.
Registry& Registry::Default() {
  // Never destroyed: metrics are updated until the very end of the process.
  static Registry* registry = [] {
    auto* r = new Registry();
    if (auto ok = r->Register(NewProcessCollector()); !ok) {
      Log(ok.error().message());
      std::abort();
    }
    return r;
  }();
  return *registry;
}

// Takes ownership of the collector in either case: a refused one is destroyed on return. The names
// are checked completely before the first is stored, so a refusal leaves the registry unchanged.
Result<void> Registry::Register(std::unique_ptr<Collector> collector) {
  auto names = collector->Names();
  for (const auto& name : names) {
    if (!ValidMetricName(name)) return Fail(Error::Format("metrics: invalid metric name \"{}\"", name));
  }
  std::lock_guard lock(mu_);
  std::set<std::string_view> own;
  for (const auto& name : names) {
    // `own` catches a name listed twice by this collector, which `names_` cannot show because
    // nothing is inserted yet.
    if (names_.contains(name) || !own.insert(name).second) {
      return Fail(Error::Format("metrics: duplicate metric name \"{}\"", name));
    }
  }
  names_.insert(names.begin(), names.end());
  collectors_.push_back(std::move(collector));
  return Ok();
}

Result<Counter*> Registry::NewCounter(Opts opts) {
  if (auto r = CheckLabels(opts.name, opts.const_labels, {}); !r) return Fail(r.error());
  auto c = std::make_unique<CounterCollector>(std::move(opts));
  // Moving the unique_ptr into Register moves ownership and not the object, so this address stays
  // valid. If Register fails, the collector is gone and the pointer is dropped in favour of the
  // error.
  Counter* counter = &c->counter;
  if (auto r = Register(std::move(c)); !r) return Fail(r.error());
  return counter;
}

Result<Gauge*> Registry::NewGauge(Opts opts) {
  if (auto r = CheckLabels(opts.name, opts.const_labels, {}); !r) return Fail(r.error());
  auto c = std::make_unique<GaugeCollector>(std::move(opts));
  Gauge* gauge = &c->gauge;
  if (auto r = Register(std::move(c)); !r) return Fail(r.error());
  return gauge;
}

Result<CounterVec*> Registry::NewCounterVec(Opts opts, std::vector<std::string> label_names) {
  if (auto r = CheckLabels(opts.name, opts.const_labels, label_names); !r) return Fail(r.error());
  auto c = std::make_unique<CounterVecCollector>(std::move(opts), std::move(label_names));
  CounterVec* vec = &c->vec;
  if (auto r = Register(std::move(c)); !r) return Fail(r.error());
  return vec;
}

namespace {

class HistogramVecCollector final : public Collector {
 public:
  HistogramVecCollector(Opts opts, std::vector<std::string> label_names, std::vector<double> bounds)
      : name_(std::move(opts.name)),
        help_(std::move(opts.help)),
        vec(std::move(label_names), std::move(opts.const_labels), std::move(bounds)) {}
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override {
    auto samples = vec.Samples();
    if (samples.empty()) return;
    out.push_back(Family{name_, help_, Type::kHistogram, std::move(samples)});
  }

 private:
  std::string name_;
  std::string help_;

 public:
  HistogramVec vec;
};

}  // namespace

Result<HistogramVec*> Registry::NewHistogramVec(Opts opts, std::vector<std::string> label_names,
                                                std::vector<double> bounds) {
  if (auto r = CheckLabels(opts.name, opts.const_labels, label_names); !r) return Fail(r.error());
  for (const std::string& name : label_names) {
    if (name == "le") return Fail(Error::Format("metrics: \"le\" is a histogram's own label, on {}", opts.name));
  }
  // Sorted alone would admit equal neighbours such as 1, 1, which would give two buckets with the
  // same "le"; adjacent_find rules those out.
  if (bounds.empty() || !std::is_sorted(bounds.begin(), bounds.end()) ||
      std::adjacent_find(bounds.begin(), bounds.end()) != bounds.end()) {
    return Fail(Error::Format("metrics: bucket bounds of {} must be ascending", opts.name));
  }
  auto c = std::make_unique<HistogramVecCollector>(std::move(opts), std::move(label_names), std::move(bounds));
  HistogramVec* vec = &c->vec;
  if (auto r = Register(std::move(c)); !r) return Fail(r.error());
  return vec;
}

std::vector<Family> Registry::Gather() const {
  std::vector<Family> families;
  {
    std::lock_guard lock(mu_);
    // Collectors run with the registry's lock held, so a Collect that called back into this
    // registry would deadlock. Registrations wait until the scrape has gathered its values.
    for (const auto& c : collectors_) c->Collect(families);
  }
  std::sort(families.begin(), families.end(), [](const Family& a, const Family& b) { return a.name < b.name; });
  return families;
}

std::string Registry::TextExposition() const { return WriteText(Gather()); }

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Also writes negative zero as "0".
  if (v == 0) return "0";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  int exponent = 0;
  auto e = text.find('e');
  // from_chars accepts a minus sign but no plus, so a plus is skipped: "2.5e+05" is parsed from
  // "05", "1e-05" from "-05".
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  // The exponent decides the form: 250000 has 5 and is written out, 1000000 has 6 and stays
  // "1e+06"; 0.0001 has -4 and is written out, 0.00001 stays "1e-05".
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

std::string WriteText(const std::vector<Family>& families) {
  std::string out;
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const auto& s : f.samples) {
      out += f.name;
      // Only the sample lines carry the suffix; HELP and TYPE name the family. A histogram "x"
      // thus has the type line for x and samples x_bucket, x_sum and x_count.
      out += s.suffix;
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i) out += ',';
          out += s.labels[i].first;
          out += "=\"";
          AppendEscaped(out, s.labels[i].second, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += FormatValue(s.value);
      out += '\n';
    }
  }
  return out;
}

}  // namespace sso::platform::metrics
