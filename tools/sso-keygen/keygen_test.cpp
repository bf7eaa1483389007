// Runs the built sso-keygen and checks the files it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "oidc/client_secret.h"
#include "oidc/signing_keys.h"
#include "platform/testing/temp_dir.h"
#include "sso/ticket.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so callers that care check the size or
// the existence separately.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// GoogleTest builds a new fixture for each test, so each starts with its own directory. Every run
// truncates the same "out" file, which means that Output() shows the latest run only.
class KeygenTest : public ::testing::Test {
 protected:
  // The tool's exit status; its output goes to a file in the test directory.
  int Run(const std::string& args) {
    // The shell splits the command, so args may hold several flags and redirections, but a path
    // with spaces would break apart. 2>&1 follows the file redirection so that both streams land
    // in "out".
    const std::string cmd = std::string(SSO_KEYGEN) + " " + args + " >" + (dir_ / "out").string() + " 2>&1";
    const int status = std::system(cmd.c_str());
    // -1 lies outside the 0 to 255 of real exit statuses, so an abnormal end matches no expected
    // status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The same with `input` on standard input.
  int RunWithInput(const std::string& args, const std::string& input) {
    // The temporary stream is closed at the end of this statement, so the input is complete on
    // disk before the tool opens it.
    std::ofstream(dir_ / "in", std::ios::binary) << input;
    return Run(args + " <" + (dir_ / "in").string());
  }
  std::string Output() { return ReadFile(dir_ / "out"); }
  std::string Keys() { return "-secret-key " + (dir_ / "sk").string() + " -public-key " + (dir_ / "pk").string(); }

  // Must stay declared before dir_, whose initializer reads it: members are initialized in
  // declaration order.
  sso::testsupport::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(KeygenTest, WritesAKeyPairThatSignsAndVerifies) {
  ASSERT_EQ(Run(Keys()), 0) << Output();
  const std::string secret = ReadFile(dir_ / "sk");
  const std::string pub = ReadFile(dir_ / "pk");
  ASSERT_EQ(secret.size(), 64u);
  ASSERT_EQ(pub.size(), 32u);
  EXPECT_EQ(secret.substr(32), pub);  // seed, then public key
  struct stat st;
  ASSERT_EQ(stat((dir_ / "sk").c_str(), &st), 0);
  // The mask removes the file type bits but keeps setuid, setgid and sticky, so those must be
  // clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The three entries are sk, pk and the captured out.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3) << "temporary files left";

  auto signer = sso::NewSigner(secret);
  auto validator = sso::NewValidator(pub, "lab");
  ASSERT_TRUE(signer && validator);
  // The nonce, service and domain here are the ones the validator is given, so only a key mismatch
  // or a broken encoding should make validation fail.
  auto encoded = (*signer)->Sign(sso::NewTicket("alice", "app/", "lab", "n", {"g"}, 60s));
  ASSERT_TRUE(encoded);
  auto ticket = (*validator)->Validate(*encoded, "n", "app/", std::nullopt);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(ticket) << ticket.error().message();
}

TEST_F(KeygenTest, RefusesToOverwriteUnlessForced) {
  ASSERT_EQ(Run(Keys()), 0) << Output();
  const std::string secret = ReadFile(dir_ / "sk");

  // An existing public key alone must not leave a new secret key behind.
  fs::remove(dir_ / "sk");
  // Only pk exists now. The tool commits the secret key first, is then refused on the public one
  // and has to revoke the file it just placed.
  EXPECT_EQ(Run(Keys()), 1);
  EXPECT_NE(Output().find("pk: file exists (use -force to replace it)"), std::string::npos) << Output();
  EXPECT_FALSE(fs::exists(dir_ / "sk"));

  // Puts the old secret back so that both files exist; the refusal now comes at the first commit
  // and names sk.
  std::ofstream(dir_ / "sk") << secret;
  EXPECT_EQ(Run(Keys()), 1);
  EXPECT_NE(Output().find("sk: file exists"), std::string::npos) << Output();
  EXPECT_EQ(ReadFile(dir_ / "sk"), secret);

  ASSERT_EQ(Run("-force " + Keys()), 0) << Output();
  // A changed secret whose second half equals pk shows that both files were replaced, and as a
  // pair.
  EXPECT_NE(ReadFile(dir_ / "sk"), secret);
  EXPECT_EQ(ReadFile(dir_ / "sk").substr(32), ReadFile(dir_ / "pk"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3) << "temporary files left";
}

// Status 2 means the flags were rejected before any work; status 1 means the work itself failed,
// as with the missing directory in the last case. A lone -public-key already counts as the key
// pair kind, so adding -signing-key gives two kinds and the "one kind" message, not the one about
// the absent -secret-key.
TEST_F(KeygenTest, Failures) {
  struct Case {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"", 2, "say what to make: -secret-key and -public-key, -signing-key, or -hash-client-secret"},
      {"-secret-key " + (dir_ / "sk").string(), 2, "both -secret-key and -public-key are required"},
      {"-secret-key x -public-key x", 2, "must name different files"},
      {Keys() + " extra", 2, "unexpected argument: extra"},
      {"-bogus", 2, "flag provided but not defined: -bogus"},
      {Keys() + " -hash-client-secret", 2, "make one kind per run"},
      {"-signing-key " + (dir_ / "sig").string() + " -hash-client-secret", 2, "make one kind per run"},
      {"-public-key " + (dir_ / "pk").string() + " -signing-key " + (dir_ / "sig").string(), 2,
       "make one kind per run"},
      {"-signing-key " + (dir_ / "sig").string() + " -alg RS256", 2, "-alg must be ES256 or EdDSA, not RS256"},
      {"-signing-key " + (dir_ / "sig").string() + " -alg none", 2, "-alg must be ES256 or EdDSA, not none"},
      {"-hash-client-secret secret", 2, "unexpected argument: secret"},
      {"-secret-key " + (dir_ / "missing/sk").string() + " -public-key " + (dir_ / "pk").string(), 1,
       "missing/sk: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_NE(Output().find(c.message), std::string::npos) << Output();
  }
  // The last case names a usable pk path, but writing the secret fails first, so no public key may
  // appear.
  EXPECT_FALSE(fs::exists(dir_ / "pk"));
  EXPECT_FALSE(fs::exists(dir_ / "sig"));
}

// A signing key file the provider loads: mode 0600, the kid printed is the
// loaded key's, the algorithm the one asked for; never overwritten unforced.
TEST_F(KeygenTest, WritesSigningKeysTheProviderLoads) {
  struct Case {
    std::string args;
    sso::oidc::JwsAlgorithm alg;
  };
  // The empty args leave -alg out, which checks that ES256 is the default.
  const Case cases[] = {{"", sso::oidc::JwsAlgorithm::kES256}, {" -alg EdDSA", sso::oidc::JwsAlgorithm::kEdDSA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Each algorithm gets its own file name; with a shared one the second round would be refused
    // as an overwrite.
    const fs::path path = dir_ / ("signing" + std::to_string(static_cast<int>(c.alg)) + ".pem");
    ASSERT_EQ(Run("-signing-key " + path.string() + c.args), 0) << Output();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto keys = sso::oidc::SigningKeys::Load({path.string()});
    ASSERT_TRUE(keys.has_value()) << keys.error().message();
    EXPECT_EQ(keys->signing_key().algorithm(), c.alg);
    const std::string kid = keys->signing_key().kid();
    // Compares the whole output, so a stray warning on either stream fails the test too.
    EXPECT_EQ(Output(),
              "wrote " + std::string(AlgorithmName(c.alg)) + " signing key " + kid + " to " + path.string() + "\n");

    const std::string pem = ReadFile(path);
    EXPECT_EQ(Run("-signing-key " + path.string() + c.args), 1);
    EXPECT_NE(Output().find("file exists (use -force to replace it)"), std::string::npos) << Output();
    EXPECT_EQ(ReadFile(path), pem);
    ASSERT_EQ(Run("-force -signing-key " + path.string() + c.args), 0) << Output();
    EXPECT_NE(ReadFile(path), pem);
  }
}

// The secret comes in on standard input, as one line with or without its
// line end; the printed hash verifies that secret and no other.
TEST_F(KeygenTest, HashesTheClientSecretFromStandardInput) {
  // The three inputs differ only in their line end, and each must give a hash of the same bare
  // secret.
  for (std::string input : {"s3cret-for-the-wiki\n", "s3cret-for-the-wiki", "s3cret-for-the-wiki\r\n"}) {
    SCOPED_TRACE(input);
    ASSERT_EQ(RunWithInput("-hash-client-secret", input), 0) << Output();
    std::string hash = Output();
    ASSERT_TRUE(hash.ends_with("\n"));
    hash.pop_back();
    EXPECT_TRUE(sso::oidc::CheckClientSecretHash(hash).has_value()) << hash;
    EXPECT_TRUE(sso::oidc::VerifyClientSecret(hash, "s3cret-for-the-wiki"));
    // Shows that the line end was removed before hashing and does not count as part of the secret.
    EXPECT_FALSE(sso::oidc::VerifyClientSecret(hash, "s3cret-for-the-wiki\n"));
    EXPECT_EQ(hash.find("s3cret"), std::string::npos);
  }
  struct Case {
    std::string input;
    std::string message;
  };
  // In "first\n\n" the second newline is already input after the line, so it is refused although
  // that line is empty. 1025 bytes is one more than the limit: the first 1024 are stored and the
  // next one is rejected.
  const Case refused[] = {
      {"", "empty client secret on standard input"},
      {"\n", "empty client secret on standard input"},
      {"first\nsecond\n", "the client secret must be one line"},
      {"first\n\n", "the client secret must be one line"},
      {std::string(1025, 's'), "the client secret is longer than 1024 bytes"},
  };
  for (const auto& c : refused) {
    // Keeps the 1025-byte case from flooding a failure message.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(RunWithInput("-hash-client-secret", c.input), 1);
    // An exact match also proves that no hash was printed beside the error.
    EXPECT_EQ(Output(), "sso-keygen: " + c.message + "\n");
  }
}

}  // namespace
