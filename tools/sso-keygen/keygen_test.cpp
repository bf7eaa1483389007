// Runs the built sso-keygen and checks the files it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/temp_dir.h"
#include "sso/ticket.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the key generator as a separate process through the shell and judges it by exit status,
// printed text and the files left behind. Each test gets its own fixture and so its own directory,
// where `sk`, `pk` and the captured output `out` live. Every Run overwrites `out`, so Output must
// be read before the next Run.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class KeygenTest : public ::testing::Test {
 protected:

  // The tool's exit status; its output goes to a file in the test directory.
  int Run(const std::string& args) {
    const std::string cmd = std::string(SSO_KEYGEN) + " " + args + " >" + (dir_ / "out").string() + " 2>&1";
    const int status = std::system(cmd.c_str());
    // system() returns a wait status, not an exit code; -1 stands for a run that did not exit
    // normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() { return ReadFile(dir_ / "out"); }
  std::string Keys() { return "-secret-key " + (dir_ / "sk").string() + " -public-key " + (dir_ / "pk").string(); }

  sso::testsupport::TempDir tmp_;
  // Must stay declared after tmp_: members are initialised in declaration order, and this one
  // reads tmp_.
  fs::path dir_ = tmp_.path();
};

TEST_F(KeygenTest, WritesAKeyPairThatSignsAndVerifies) {
  ASSERT_EQ(Run(Keys()), 0) << Output();
  const std::string secret = ReadFile(dir_ / "sk");
  const std::string pub = ReadFile(dir_ / "pk");
  // Fatal on a wrong size, because substr(32) below throws when the string is shorter than 32
  // bytes.
  ASSERT_EQ(secret.size(), 64u);
  ASSERT_EQ(pub.size(), 32u);
  EXPECT_EQ(secret.substr(32), pub);  // seed, then public key
  struct stat st;
  ASSERT_EQ(stat((dir_ / "sk").c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The three entries are sk, pk and out; a leftover such as sk.XXXXXX would make four.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3) << "temporary files left";

  auto signer = sso::NewSigner(secret);
  auto validator = sso::NewValidator(pub, "lab");
  ASSERT_TRUE(signer && validator);
  // The same "lab", "n" and "app/" go into the ticket and into its check, so the outcome turns on
  // the two keys matching.
  auto encoded = (*signer)->Sign(sso::NewTicket("alice", "app/", "lab", "n", {"g"}, 60s));
  ASSERT_TRUE(encoded);
  auto ticket = (*validator)->Validate(*encoded, "n", "app/", std::nullopt);
  EXPECT_TRUE(ticket) << ticket.error().message();
}

TEST_F(KeygenTest, RefusesToOverwriteUnlessForced) {
  ASSERT_EQ(Run(Keys()), 0) << Output();
  const std::string secret = ReadFile(dir_ / "sk");

  // An existing public key alone must not leave a new secret key behind.
  fs::remove(dir_ / "sk");
  // The secret key is put in place first, then the public key's link() fails on the existing pk
  // and Revoke removes the new sk.
  EXPECT_EQ(Run(Keys()), 1);
  EXPECT_NE(Output().find("pk: file exists (use -force to replace it)"), std::string::npos) << Output();
  EXPECT_FALSE(fs::exists(dir_ / "sk"));

  // The unnamed stream closes at the end of this statement, so the old secret is on disk before
  // the tool runs. With both files present, sk is refused first.
  std::ofstream(dir_ / "sk") << secret;
  EXPECT_EQ(Run(Keys()), 1);
  EXPECT_NE(Output().find("sk: file exists"), std::string::npos) << Output();
  EXPECT_EQ(ReadFile(dir_ / "sk"), secret);

  ASSERT_EQ(Run("-force " + Keys()), 0) << Output();
  EXPECT_NE(ReadFile(dir_ / "sk"), secret);
  // A matching tail shows that both files were replaced, not just one.
  EXPECT_EQ(ReadFile(dir_ / "sk").substr(32), ReadFile(dir_ / "pk"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3) << "temporary files left";
}

TEST_F(KeygenTest, Failures) {
  struct Case {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"", 2, "both -secret-key and -public-key are required"},
      {"-secret-key " + (dir_ / "sk").string(), 2, "both -secret-key and -public-key are required"},
      {"-secret-key x -public-key x", 2, "must name different files"},
      {Keys() + " extra", 2, "unexpected argument: extra"},
      {"-bogus", 2, "flag provided but not defined: -bogus"},
      {"-secret-key " + (dir_ / "missing/sk").string() + " -public-key " + (dir_ / "pk").string(), 1,
       "missing/sk: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_NE(Output().find(c.message), std::string::npos) << Output();
  }
  // The last case fails while writing the secret key, before the public key's turn; the others
  // stop at the command line.
  EXPECT_FALSE(fs::exists(dir_ / "pk"));
}

}  // namespace
