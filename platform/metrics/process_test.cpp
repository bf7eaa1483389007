/*
 * Checks the stat parser on fixed lines, where each expected figure can be worked out by hand,
 * then runs the readers against the test process itself, where only bounds and differences can be
 * known.
 */
#include "platform/metrics/process.h"

#include <unistd.h>

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/sync.h"

namespace sso::platform::metrics {
namespace {

TEST(ProcStatTest, ParsesFieldsAfterTheCommandName) {
  // A command name with spaces and a parenthesis must not shift the fields.
  std::string line =
      "1234 (a b) c) S 1 1234 1234 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 7 0 1000 "
      "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  // utime 250 and stime 50 at 100 ticks give 3 seconds; start 1000 gives 10 seconds after boot.
  // The field after rss is too big for a long long but is never converted.
  auto st = ParseProcStat(line, 100, 4096, 1.7e9);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_DOUBLE_EQ(st->cpu_seconds, 3.0);
  EXPECT_EQ(st->threads, 7);
  EXPECT_DOUBLE_EQ(st->start_time_seconds, 1.7e9 + 10);
  EXPECT_DOUBLE_EQ(st->virtual_bytes, 104857600);
  EXPECT_DOUBLE_EQ(st->resident_bytes, 2560.0 * 4096);
}

// The lines have, in turn, no text, no parenthesis, too few fields, and letters in place of utime.
TEST(ProcStatTest, RejectsMalformedLines) {
  for (const char* line :
       {"", "1234 no parens 1 2 3", "1234 (x) S 1 2 3", "1 (x) S 1 1 1 0 -1 0 0 0 0 0 zz 50 0 0 20 0 7 0 1000 1 1"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseProcStat(line, 100, 4096, 0));
  }
}

TEST(ProcStatTest, ReadsThisProcess) {
  // The second thread lives until the stat has been read.
  testsupport::Gate done;
  std::thread t([&] { done.Wait(); });
  auto st = ReadSelfStat();
  // Opened and joined before the assertion, because leaving the test with a joinable thread would
  // terminate the program.
  done.Open();
  t.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GE(st->threads, 2);
  EXPECT_GT(st->resident_bytes, 0);
  EXPECT_GE(st->virtual_bytes, st->resident_bytes);
  double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(st->start_time_seconds, now + 1);
  EXPECT_GT(st->start_time_seconds, now - 24 * 3600);
}

TEST(ProcessCollectorTest, CountsOpenDescriptors) {
  auto open_fds = [] {
    std::vector<Family> fams;
    NewProcessCollector()->Collect(fams);
    for (const auto& f : fams) {
      if (f.name == "process_open_fds") return f.samples.at(0).value;
    }
    return -1.0;
  };
  double before = open_fds();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  double after = open_fds();
  close(fds[0]);
  close(fds[1]);
  // The two ends of the pipe.
  EXPECT_EQ(after, before + 2);
}

}  // namespace
}  // namespace sso::platform::metrics
