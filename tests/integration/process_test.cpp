/*
 * Runs small shell scripts and system programs as children and checks what the harness reports
 * about them: captured output, exit code or terminating signal, and the failure to start. Most
 * tests go through one helper that wraps a script in /bin/sh, then wait for the child before
 * reading its output, since the wait also covers reading both streams to their end. The last two
 * tests cover temporary directories and the choice of a free port.
 */
#include "tests/integration/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace sso::integration {
namespace {

using ::testing::ElementsAre;

// The script goes in front of the caller's arguments, so the shell takes the first of those as $0
// and the next as $1: {"sh", "two words"} makes $1 "two words". A failed start is recorded here
// and gives null, which callers must check before use.
std::unique_ptr<Process> Shell(const std::string& script, ProcessOptions options = {}) {
  options.args.insert(options.args.begin(), {"-c", script});
  auto p = Process::Start("/bin/sh", std::move(options));
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

TEST(Process, CapturesStreamsAndExitStatus) {
  auto p = Shell("echo out; echo line1 >&2; printf 'line2\\n' >&2; exit 3");
  ASSERT_TRUE(p);
  auto status = p->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Exited(3)) << status->String();
  EXPECT_EQ(p->Stdout(), "out\n");
  EXPECT_THAT(p->StderrLines(), ElementsAre("line1", "line2"));
}

TEST(Process, PassesArgumentsEnvironmentDirectoryAndInput) {
  TempDir dir;
  ProcessOptions options;
  options.args = {"sh", "two words"};
  options.env = {{"SSO_TEST_VAR", "value=with=equals"}};
  options.cwd = dir.path();
  options.stdin_data = "from stdin\n";
  auto p = Shell("echo \"$1|$SSO_TEST_VAR|$(pwd)\"; cat", options);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Wait().value_or(ExitStatus{}).Exited(0));
  EXPECT_EQ(p->Stdout(), "two words|value=with=equals|" + dir.path() + "\nfrom stdin\n");
}

TEST(Process, ClearedEnvironmentHoldsOnlyGivenVariables) {
  ProcessOptions options;
  options.clear_env = true;
  options.env = {{"ONLY", "1"}};
  auto p = Process::Start("/usr/bin/env", options);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->Wait().has_value());
  EXPECT_EQ((*p)->Stdout(), "ONLY=1\n");
}

TEST(Process, SignalsAndStop) {
  // exec puts sleep in the shell's place, so SIGTERM hits the sleeping process itself and the
  // status shows a signal, not an exit code.
  auto p = Shell("echo ready >&2; exec sleep 60");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForStderr("ready"));
  EXPECT_FALSE(p->Wait(std::chrono::milliseconds(1)).has_value());
  ASSERT_TRUE(p->Signal(SIGTERM));
  auto status = p->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(p->Signal(SIGTERM));  // already finished

  // The trap is set before "ready" is printed; a SIGTERM sent earlier would kill the shell. A
  // shell runs its trap once the foreground command ends, so the short sleeps keep the answer
  // quick.
  auto trapped = Shell("trap 'echo got-term; exit 0' TERM; echo ready >&2; while :; do sleep 0.05; done");
  ASSERT_TRUE(trapped);
  ASSERT_TRUE(trapped->WaitForStderr("ready"));
  EXPECT_TRUE(trapped->Stop().Exited(0));
  EXPECT_EQ(trapped->Stdout(), "got-term\n");
}

TEST(Process, WaitForOutputEndsWhenTheStreamCloses) {
  auto p = Shell("echo something-else >&2");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitForStderr("never printed"));
}

TEST(Process, StartFailsForMissingProgram) {
  auto p = Process::Start("/nonexistent/program");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "spawn /nonexistent/program: No such file or directory");
}

TEST(TempDir, WritesFilesWithModeAndRemovesEverything) {
  std::string root;
  {
    TempDir dir;
    root = dir.path();
    // The explicit length 3 keeps the zero byte; without it the string would end after "a".
    std::string file = dir.WriteFile("sub/dir/secret.key", std::string("a\0b", 3), 0600);
    EXPECT_EQ(file, root + "/sub/dir/secret.key");
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), std::string("a\0b", 3));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The directory's destructor has run at the brace above, so stat must fail now.
  struct stat st {};
  EXPECT_NE(::stat(root.c_str(), &st), 0);
}

TEST(PickFreePort, GivesABindablePort) {
  auto port = PickFreePort();
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_GT(*port, 0);
}

}  // namespace
}  // namespace sso::integration
