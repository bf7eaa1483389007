#include "platform/core/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace sso::platform {
namespace {

TEST(ReadFileTest, ReadsRegularFilesUpToTheBound) {
  testsupport::TempDir dir;
  const std::string content(1000, 'k');
  std::string path = dir.WriteFile("f", content);
  auto exact = ReadFile(path, content.size());
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(*exact, content);
  // A bound of 0 still accepts an empty file. The fallback "x" keeps an error from passing as
  // empty content.
  EXPECT_EQ(ReadFile(dir.WriteFile("empty", ""), 0).value_or("x"), "");

  // One byte short: 1000 bytes against a bound of 999, the number the message has to show.
  auto over = ReadFile(path, content.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), ErrFileTooLarge));
  EXPECT_EQ(over.error().message(), "read " + path + ": over 999 bytes: file too large");
}

// Files of /proc say they are empty: they are read to their end, within
// the bound all the same.
TEST(ReadFileTest, FilesWithoutASizeAreReadToTheBound) {
  auto stat = ReadFile("/proc/self/stat", 1 << 16);
  ASSERT_TRUE(stat.has_value()) << stat.error().message();
  // The content starts with the process id and the command name in parentheses, so this prefix
  // proves that real data came back.
  EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " ("));
  auto capped = ReadFile("/proc/self/stat", 8);
  ASSERT_FALSE(capped.has_value());
  EXPECT_TRUE(Is(capped.error(), ErrFileTooLarge));
}

// None of these may hang (a FIFO without a writer) or read without end
// (/dev/zero).
TEST(ReadFileTest, RefusesWhatIsNotARegularFile) {
  testsupport::TempDir dir;
  std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      {fifo, "read " + fifo + ": not a regular file"},
      {dir.path(), "read " + dir.path() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The bound is 16 MiB, so an endless device cannot pass for a file that is merely too large:
    // the sentinel must be the one for the type.
    auto got = ReadFile(c.path, 1 << 24);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrNotRegularFile));
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto missing = ReadFile(dir.Path("missing"), 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("missing") + ": No such file or directory");
}

// A secret's file may grant its owner anything and the rest nothing; the
// refusal names the mode it found. Otherwise it reads as ReadFile.
TEST(ReadPrivateFileTest, RefusesFilesOpenToOthers) {
  testsupport::TempDir dir;
  struct Case {
    uint32_t mode;
    bool ok;
  };
  const std::vector<Case> cases = {
      {0600, true},  {0400, true},  {0700, true},  {0640, false},
      {0604, false}, {0660, false}, {0602, false}, {0644, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:04o}", c.mode));
    std::string path = dir.WriteFile(fmt::format("key{:o}", c.mode), "secret", c.mode);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);  // past the umask
    auto got = ReadPrivateFile(path, 100);
    if (c.ok) {
      EXPECT_EQ(got.value_or(""), "secret");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrFileNotPrivate));
      EXPECT_EQ(got.error().message(), fmt::format("read {}: mode {:04o}: file open to group or others", path, c.mode));
    }
  }
  auto fifo_like = ReadPrivateFile("/dev/null", 100);
  ASSERT_FALSE(fifo_like.has_value());
  EXPECT_TRUE(Is(fifo_like.error(), ErrNotRegularFile));
}

// The destination holds the old content or the new, never a part; no
// temporary file is left behind on any path.
TEST(PendingFileTest, ReplacesWholeOrRefuses) {
  testsupport::TempDir dir;
  std::string path = dir.WriteFile("f", "old");
  auto entries = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    return n;
  };
  {
    PendingFile abandoned(path, 0644);
    ASSERT_TRUE(abandoned.Write("never committed").has_value());
    EXPECT_EQ(entries(), 2u);
  }
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(ReadFile(path, 100).value_or(""), "old");

  PendingFile keep(path, 0644);
  ASSERT_TRUE(keep.Write("new").has_value());
  auto refused = keep.Commit(/*replace=*/false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrFileExists));
  EXPECT_EQ(refused.error().message(), path + ": file exists");
  EXPECT_EQ(ReadFile(path, 100).value_or(""), "old");
  ASSERT_TRUE(keep.Commit(/*replace=*/true).has_value());
  EXPECT_EQ(ReadFile(path, 100).value_or(""), "new");
  EXPECT_EQ(entries(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace sso::platform
