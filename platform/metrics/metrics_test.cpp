/*
 * Tests metrics from registration to scrape text. The exposition tests register metrics, update
 * them through the returned handles and then look at the text that TextExposition() builds.
 * Registration returns a result that must be checked before it is dereferenced, so ASSERT_TRUE
 * ends a test early when one failed. Tests with a local Registry start with no names taken, while
 * the promtool test works on the process-wide one and gives its metrics a prefix of their own.
 */
#include "platform/metrics/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/metrics/promtool_testing.h"

namespace sso::platform::metrics {
namespace {

TEST(ExpositionTest, SmallRegistryExactText) {
  Registry reg;
  // handler is a constant label fixed at registration; code and method get their values for each
  // series. The output merges both kinds in name order, which is why handler stands between code
  // and method.
  auto requests =
      reg.NewCounterVec({"http_requests_total", "Total number of requests.", {{"handler", "all"}}}, {"code", "method"});
  ASSERT_TRUE(requests);
  // Raised twice and lowered once below, so the expected value is 1.
  auto inflight = reg.NewGauge({"http_requests_inflight", "Number of in-flight requests.", {}});
  ASSERT_TRUE(inflight);
  // The constant labels are given as zone, app and expected as app, zone, which shows that the
  // order of registration does not matter.
  auto errors = reg.NewCounter({"app_errors_total", "Errors.", {{"zone", "b"}, {"app", "x"}}});
  ASSERT_TRUE(errors);
  auto unused = reg.NewCounterVec({"unused_total", "Never touched.", {}}, {"a"});
  ASSERT_TRUE(unused);

  (*requests)->WithLabelValues({"404", "get"}).Inc();
  (*requests)->WithLabelValues({"200", "post"}).Add(2);
  (*requests)->WithLabelValues({"200", "get"}).Inc();
  (*requests)->WithLabelValues({"404", "get"}).Inc();
  (*inflight)->Inc();
  (*inflight)->Inc();
  (*inflight)->Dec();
  (*errors)->Add(0.5);

  // Families by name; labels by name; series by label values; a vector
  // without series is left out.
  EXPECT_EQ(reg.TextExposition(),
            "# HELP app_errors_total Errors.\n"
            "# TYPE app_errors_total counter\n"
            "app_errors_total{app=\"x\",zone=\"b\"} 0.5\n"
            "# HELP http_requests_inflight Number of in-flight requests.\n"
            "# TYPE http_requests_inflight gauge\n"
            "http_requests_inflight 1\n"
            "# HELP http_requests_total Total number of requests.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{code=\"200\",handler=\"all\",method=\"get\"} 1\n"
            "http_requests_total{code=\"200\",handler=\"all\",method=\"post\"} 2\n"
            "http_requests_total{code=\"404\",handler=\"all\",method=\"get\"} 2\n");
}

TEST(ExpositionTest, Escaping) {
  Registry reg;
  // In memory the help text holds one backslash, two quotes and a real line feed. In the output
  // the backslash is doubled and the line feed becomes a backslash and an n, since a raw one would
  // end the HELP line early.
  auto vec = reg.NewCounterVec({"esc_total", "Back\\slash \"quoted\"\nsecond line", {}}, {"v"});
  ASSERT_TRUE(vec);
  (*vec)->WithLabelValues({"a\\b\"c\nd"}).Inc();
  // HELP escapes backslash and line feed only; label values also quotes.
  EXPECT_EQ(reg.TextExposition(),
            "# HELP esc_total Back\\\\slash \"quoted\"\\nsecond line\n"
            "# TYPE esc_total counter\n"
            "esc_total{v=\"a\\\\b\\\"c\\nd\"} 1\n");
}

TEST(ExpositionTest, FormatValue) {
  // The rows pin where the notation changes: 123456 stays plain but 1234567 takes an exponent, and
  // 0.0001 stays plain but 0.00001 does not. The sum 0.1 + 0.2 needs 17 digits, because fewer
  // would read back as a different double.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.7e9, "1.7e+09"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatValue(c.v), c.want);
  }
}

TEST(RegistryTest, RegistrationErrors) {
  Registry reg;
  // Takes the name for the first two rows below. Dropping the handle does not free it, and neither
  // a gauge nor a vector may reuse a counter's name.
  ASSERT_TRUE(reg.NewCounter({"taken_total", "x", {}}));
  // The registrations run while this table is initialised, from top to bottom, so the loop only
  // compares texts already collected. In the "label twice" row a constant label clashes with a
  // variable one: both kinds share one set of names.
  struct Case {
    const char* name;
    std::string error, want;
  } cases[] = {
      {"duplicate name", ErrorOf(reg.NewGauge({"taken_total", "y", {}})).String(),
       "metrics: duplicate metric name \"taken_total\""},
      {"duplicate vec name", ErrorOf(reg.NewCounterVec({"taken_total", "y", {}}, {"a"})).String(),
       "metrics: duplicate metric name \"taken_total\""},
      {"empty name", ErrorOf(reg.NewCounter({"", "y", {}})).String(), "metrics: invalid metric name \"\""},
      {"bad character", ErrorOf(reg.NewCounter({"a-b", "y", {}})).String(), "metrics: invalid metric name \"a-b\""},
      {"leading digit", ErrorOf(reg.NewGauge({"1a", "y", {}})).String(), "metrics: invalid metric name \"1a\""},
      {"bad label", ErrorOf(reg.NewCounterVec({"a_total", "y", {}}, {"x-y"})).String(),
       "metrics: invalid label name \"x-y\" on a_total"},
      {"reserved label", ErrorOf(reg.NewCounter({"b_total", "y", {{"__name", "v"}}})).String(),
       "metrics: invalid label name \"__name\" on b_total"},
      {"label twice", ErrorOf(reg.NewCounterVec({"c_total", "y", {{"code", "1"}}}, {"code"})).String(),
       "metrics: duplicate label name \"code\" on c_total"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, c.want);
  }
  // Failed registrations reserved no name.
  EXPECT_TRUE(reg.NewCounter({"a_total", "y", {}}));
  // c_total was refused for its labels, not its name, so a registration may claim the name only
  // after the labels have passed.
  EXPECT_TRUE(reg.NewCounter({"c_total", "y", {}}));
}

TEST(CounterVecTest, LabelValueCountAndIdentity) {
  Registry reg;
  auto vec = reg.NewCounterVec({"v_total", "v", {}}, {"a", "b"});
  ASSERT_TRUE(vec);
  // The vector has two labels, so one value or three must give a failed result and no series.
  EXPECT_FALSE((*vec)->GetMetricWithLabelValues({"1"}));
  EXPECT_FALSE((*vec)->GetMetricWithLabelValues({"1", "2", "3"}));
  auto first = (*vec)->GetMetricWithLabelValues({"1", "2"});
  ASSERT_TRUE(first);
  // Compares addresses, not counts: asking again with the same values must lead to the same
  // counter.
  EXPECT_EQ(*first, &(*vec)->WithLabelValues({"1", "2"}));
  // Values are matched to labels by position, so a=2, b=1 is another series than a=1, b=2.
  EXPECT_NE(*first, &(*vec)->WithLabelValues({"2", "1"}));
}

// Buckets count every observation at or below their bound, cumulatively,
// up to "+Inf", which is the count; the sum is the observations' sum.
TEST(HistogramVecTest, CumulativeBucketsSumAndCount) {
  Registry reg;
  auto h = reg.NewHistogramVec({"req_seconds", "Request time.", {{"job", "x"}}}, {"route"}, {0.1, 1});
  ASSERT_TRUE(h);
  auto& home = (*h)->WithLabelValues({"home"});
  // 0.05 and 0.1 fill the first bucket (2), 0.5 raises the second to 3, and 3.0 is counted only
  // under "+Inf" (4). The NaN must be dropped whole: adding it would turn the sum 3.65 into NaN
  // for good.
  for (double v : {0.05, 0.1, 0.5, 3.0, std::nan("")}) home.Observe(v);
  EXPECT_EQ(&(*h)->WithLabelValues({"home"}), &home);
  // le is sorted among the other labels, between job and route, but the bucket lines follow their
  // bounds, with "+Inf" last.
  EXPECT_EQ(reg.TextExposition(),
            "# HELP req_seconds Request time.\n"
            "# TYPE req_seconds histogram\n"
            "req_seconds_bucket{job=\"x\",le=\"0.1\",route=\"home\"} 2\n"
            "req_seconds_bucket{job=\"x\",le=\"1\",route=\"home\"} 3\n"
            "req_seconds_bucket{job=\"x\",le=\"+Inf\",route=\"home\"} 4\n"
            "req_seconds_sum{job=\"x\",route=\"home\"} 3.65\n"
            "req_seconds_count{job=\"x\",route=\"home\"} 4\n");

  // The exposition adds le to the bucket lines itself, so a vector may not have a label of that
  // name. The next two calls show that bounds must rise and that there must be at least one.
  EXPECT_FALSE(reg.NewHistogramVec({"bad_le", "x", {}}, {"le"}, {1}));
  EXPECT_FALSE(reg.NewHistogramVec({"bad_bounds", "x", {}}, {}, {1, 0.5}));
  EXPECT_FALSE(reg.NewHistogramVec({"no_bounds", "x", {}}, {}, {}));
}

TEST(CounterTest, OnlyGoesUp) {
  Counter c;
  c.Inc();
  c.Add(2.25);
  c.Add(3);
  // A negative or NaN amount leaves the counter as it was: 1 + 2.25 + 3 stays 6.25.
  c.Add(-5);
  c.Add(std::nan(""));
  EXPECT_DOUBLE_EQ(c.Value(), 6.25);
}

TEST(CounterTest, ConcurrentUpdatesAreNotLost) {
  Registry reg;
  auto vec = reg.NewCounterVec({"c_total", "c", {}}, {"t"});
  auto gauge = reg.NewGauge({"g", "g", {}});
  ASSERT_TRUE(vec && gauge);
  // The thread count must be even, so that "odd" and "even" each get half the threads: 4 * 20000 =
  // 80000.
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // The series are looked up anew in each round, so the threads also race to create and find
      // them, not just to add.
      for (int i = 0; i < kRounds; ++i) {
        (*vec)->WithLabelValues({t % 2 ? "odd" : "even"}).Inc();
        (*vec)->WithLabelValues({"all"}).Add(0.5);
        (*gauge)->Add(1);
        (*gauge)->Sub(0.5);
      }
    });
  }
  // The totals are final only once every thread has ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ((*vec)->WithLabelValues({"odd"}).Value(), kThreads / 2 * kRounds);
  EXPECT_EQ((*vec)->WithLabelValues({"even"}).Value(), kThreads / 2 * kRounds);
  // 160000 additions of 0.5 make 80000. Multiples of 0.5 of this size are exact in a double, so
  // the order of the additions cannot change the sum and an exact comparison holds.
  EXPECT_EQ((*vec)->WithLabelValues({"all"}).Value(), kThreads * kRounds * 0.5);
  EXPECT_EQ((*gauge)->Value(), kThreads * kRounds * 0.5);
}

// The exposition of the process-wide registry, process metrics included,
// must satisfy Prometheus's own parser and linter.
TEST(ExpositionTest, PromtoolAcceptsDefaultRegistry) {
  auto& reg = Registry::Default();
  // Help text and label values carry backslashes, quotes and line feeds, so promtool's parser
  // checks the escaping too.
  auto vec = reg.NewCounterVec(
      {"promtool_test_requests_total", "Requests \\ by \"code\".\nMore.", {{"handler", "all"}}}, {"code", "method"});
  ASSERT_TRUE(vec);
  (*vec)->WithLabelValues({"200", "get"}).Inc();
  (*vec)->WithLabelValues({"a\"b\\c\nd", "post"}).Add(1e7);
  auto gauge = reg.NewGauge({"promtool_test_inflight", "In flight.", {}});
  ASSERT_TRUE(gauge);
  (*gauge)->Set(-0.25);
  auto histogram =
      reg.NewHistogramVec({"promtool_test_duration_seconds", "Durations.", {}}, {"route"}, DurationBuckets());
  ASSERT_TRUE(histogram);
  (*histogram)->WithLabelValues({"home"}).Observe(0.003);

  std::string text = reg.TextExposition();
  // Process figures that cannot be read are left out silently, so their presence is checked by
  // name. The blank after the name keeps a longer name from matching.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
  }

  // exit_code stays -1 when promtool cannot be run, so a machine without it fails this test.
  PromtoolResult checked = CheckWithPromtool(text);
  EXPECT_EQ(checked.exit_code, 0) << checked.output << "\n" << text;
}

}  // namespace
}  // namespace sso::platform::metrics
