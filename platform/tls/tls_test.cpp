/*
 * Checks the PEM loaders against real files made by the openssl tool, covering the successful
 * loads and the exact text of each expected error. One certificate set serves the whole suite,
 * while tests that write files use their own temporary directory.
 */
#include "platform/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "platform/testing/temp_dir.h"
#include "platform/tls/testcerts.h"

namespace sso::platform::tls {
namespace {

class TLSFiles : public ::testing::Test {
 protected:
  // Key generation is slow, so it runs once. release() hands the set to a raw static pointer,
  // which stays valid until TearDownTestSuite deletes it.
  static void SetUpTestSuite() { certs_ = testing::MakeTestCerts("backend.test").release(); }
  static void TearDownTestSuite() { delete certs_; }
  // A fatal failure in SetUp skips the test body, so no test works with empty paths.
  void SetUp() override { ASSERT_TRUE(certs_->ok()) << "openssl tool failed"; }
  static testing::TestCerts* certs_;
};
testing::TestCerts* TLSFiles::certs_ = nullptr;

TEST_F(TLSFiles, LoadCAKeepsEveryCertificate) {
  testsupport::TempDir dir;
  std::string both = dir.Path("both.pem");
  ASSERT_EQ(std::system(("cat '" + certs_->ca + "' '" + certs_->other_ca + "' > '" + both + "'").c_str()), 0);
  auto pool = LoadCA(both);
  ASSERT_TRUE(pool) << pool.error().message();
  // Two objects prove that loading goes on past the first certificate in the file.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(pool->get())), 2);
}

TEST_F(TLSFiles, LoadCAFailures) {
  testsupport::TempDir dir;
  // Writing an empty file yields the full path; cp then fills it with the key.
  std::string key_only = dir.WriteFile("key.pem", "");
  ASSERT_EQ(std::system(("cp '" + certs_->client_key + "' '" + key_only + "'").c_str()), 0);
  // The garbage entry has proper PEM markers around bytes that are no certificate, so it exercises
  // the parser's skipping of damaged blocks. The missing and directory entries fail while reading,
  // before any parsing.
  struct Case {
    std::string name, path, error;
  } cases[] = {
      {"missing", dir.Path("nope.pem"), "open " + dir.Path("nope.pem") + ": No such file or directory"},
      {"empty", dir.WriteFile("empty.pem", ""), "no certificates could be parsed in " + dir.Path("empty.pem")},
      {"garbage", dir.WriteFile("junk.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "no certificates could be parsed in " + dir.Path("junk.pem")},
      {"a key, no certificate", key_only, "no certificates could be parsed in " + key_only},
      {"directory", dir.path(), "read " + dir.path() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = LoadCA(c.path);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(), c.error);
  }
}

TEST_F(TLSFiles, KeyPair) {
  auto pair = LoadX509KeyPair(certs_->client_cert, certs_->client_key);
  ASSERT_TRUE(pair) << pair.error().message();
  // client.pem holds a single certificate, which becomes the leaf and leaves nothing for the
  // chain.
  EXPECT_TRUE(pair->chain.empty());

  // The "no certificate" and "no key" entries pass a valid PEM file of the wrong kind, so the
  // parser has to pass over the foreign block and then find nothing. The mismatch entry has two
  // valid files and fails only at the final key comparison.
  struct Case {
    std::string name, cert, key, error;
  } cases[] = {
      {"key of another certificate", certs_->client_cert, certs_->server_key,
       "tls: private key does not match public key"},
      {"no certificate", certs_->client_key, certs_->client_key,
       "tls: failed to find any PEM data in certificate input"},
      {"no key", certs_->client_cert, certs_->client_cert, "tls: failed to find any PEM data in key input"},
      {"missing key file", certs_->client_cert, "/nonexistent/k.pem",
       "open /nonexistent/k.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadX509KeyPair(c.cert, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace sso::platform::tls
