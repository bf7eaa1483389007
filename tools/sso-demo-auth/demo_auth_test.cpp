/*
 * Checks the parts of the authenticator without a socket: Base32 and one-time codes against known
 * values, password hashing, the users file with its exact error texts, and finally whole login
 * attempts. The login tests share a fixture whose clock is the field now_, moved by SetTime, and
 * whose log lines land in log_. An Authenticator remembers which codes it has accepted, so within
 * one test the order of attempts matters, while each test starts with a fresh one.
 */
#include "tools/sso-demo-auth/demo_auth.h"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/log.h"

namespace sso::demoauth {
namespace {

// The RFC 6238 SHA-1 test key, "12345678901234567890".
constexpr std::string_view kRFCKey = "12345678901234567890";
// The 20 key bytes are 160 bits, which makes exactly 32 characters of five bits each, so no
// padding is needed.
constexpr std::string_view kRFCKeyBase32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Base32Test, Decodes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Padding is optional, and lower case and spaces are accepted, as people type secrets that way.
  // Two characters carry 10 bits, so MY yields one byte and two spare bits; the eight of MZXW6YTB
  // carry 40 bits, the five bytes of fooba.
  const std::vector<Case> cases = {
      {"", ""},
      {"MY======", "f"},
      {"MZXW6YTB", "fooba"},
      {"MZXW6YTBOI======", "foobar"},
      {"mzxw 6ytb oi", "foobar"},
      {std::string(kRFCKeyBase32), std::string(kRFCKey)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Base32Decode(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.out);
  }
  // The digits 1 and 8 are not in the Base32 alphabet, a letter may not follow padding, and other
  // punctuation is refused rather than skipped.
  for (std::string bad : {"MZ1W", "MZ8W", "MY=A", "MZ!W"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base32Decode(bad).has_value());
  }
}

TEST(HOTPTest, MatchesRFC6238Vectors) {
  // The last six digits of the RFC's eight-digit SHA-1 codes.
  struct Case {
    int64_t unix_time;
    std::string code;
  };
  // The second and third times are two seconds apart but on both sides of a step boundary:
  // 1111111109 / 30 is 37037036 and 1111111111 / 30 is 37037037, so their codes differ. Codes keep
  // their leading zeros, and the last time does not fit in 32 bits.
  const std::vector<Case> cases = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_time);
    EXPECT_EQ(HOTP(kRFCKey, static_cast<uint64_t>(c.unix_time / 30)), c.code);
  }
}

TEST(PasswordTest, HashAndVerify) {
  auto hash = HashPassword("correct horse %20");
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  // Either yescrypt or SHA-512 crypt is acceptable for a new hash.
  EXPECT_TRUE(hash->starts_with("$y$") || hash->starts_with("$6$")) << *hash;
  EXPECT_TRUE(VerifyPassword("correct horse %20", *hash));
  EXPECT_FALSE(VerifyPassword("correct horse %2", *hash));
  EXPECT_FALSE(VerifyPassword("", *hash));
  // The text has 17 characters, followed by a NUL and an x. Code that treats it as a C string
  // would stop at the NUL and accept it, so the full length has to count.
  EXPECT_FALSE(VerifyPassword(std::string("correct horse %20\0x", 19), *hash));
  // Salts are random: a second hash differs but verifies the same.
  auto again = HashPassword("correct horse %20");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *hash);
  EXPECT_TRUE(VerifyPassword("correct horse %20", *again));

  // sha512-crypt hashes from other tools verify too.
  EXPECT_TRUE(VerifyPassword("password",
                             "$6$saltsalt$qFmFH.bQmmtXzyBY0s9v7Oicd2z4XSIecDzlB5KiA2/"
                             "jctKu9YterLp8wwnSq.qc.eoxqOmSuNp2xS0ktL3nh/"));
  // A stored value that is no hash, or is empty, has to give a plain refusal.
  EXPECT_FALSE(VerifyPassword("password", "not a hash"));
  EXPECT_FALSE(VerifyPassword("password", ""));
}

TEST(UsersTest, ParsesTheFile) {
  auto users = ParseUsers(R"(
users:
  - name: alice
    password_hash: "$6$saltsalt$hash"
    totp_secret: GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ
    email: alice@example.com
    shard: 3
    groups: [users, admins]
  - name: bob
    password_hash: "$y$j9T$salt$hash"
)");
  ASSERT_TRUE(users.has_value()) << users.error().message();
  ASSERT_EQ(users->size(), 2u);
  const User& alice = (*users)[0];
  EXPECT_EQ(alice.name, "alice");
  EXPECT_EQ(alice.password_hash, "$6$saltsalt$hash");
  // The secret is held decoded, as the raw key bytes that HOTP takes, not as the Base32 text of
  // the file.
  EXPECT_EQ(alice.totp_secret, kRFCKey);
  EXPECT_EQ(alice.email, "alice@example.com");
  // The file has an unquoted number here, which must arrive as text.
  EXPECT_EQ(alice.shard, "3");
  EXPECT_EQ(alice.groups, (std::vector<std::string>{"users", "admins"}));
  const User& bob = (*users)[1];
  EXPECT_EQ(bob.name, "bob");
  // Optional keys that are left out give empty fields; an empty totp_secret is what a user without
  // a second factor has.
  EXPECT_TRUE(bob.totp_secret.empty());
  EXPECT_TRUE(bob.groups.empty());
}

TEST(UsersTest, RefusesBadFiles) {
  struct Case {
    std::string text, want;
  };
  const std::string hash = "    password_hash: \"$6$x$y\"\n";
  const std::vector<Case> cases = {
      {"", "users file: yaml: missing key users"},
      {"users: 3", "users file: yaml: line 1: cannot decode !!int into []User for key users"},
      {"users: [", "users file: yaml: line 1, column 1: end of sequence flow not found"},
      {"user:\n  - name: a\n", "users file: yaml: line 1: unknown key user (did you mean users?)"},
      {"users:\n  - password_hash: \"$6$x$y\"\n", "users file: yaml: line 2: missing key users[0].name"},
      {"users:\n  - name: a\n", "users file: yaml: line 2: missing key users[0].password_hash"},
      // Never the value: a plaintext password may stand there by mistake.
      {"users:\n  - name: a\n    password_hash: plaintext\n",
       "users file: yaml: line 3: invalid value for key users[0].password_hash: not a crypt(3) hash"},
      {"users:\n  - name: a\n    password: \"$6$x$y\"\n", "users file: yaml: line 3: unknown key users[0].password"},
      {"users:\n  - name: a\n" + hash + "    totp_secret: \"not base32!\"\n",
       "users file: yaml: line 4: invalid value for key users[0].totp_secret: not base32"},
      {"users:\n  - name: a\n" + hash + "    groups: staff\n",
       "users file: yaml: line 4: cannot decode !!str into []string for key users[0].groups"},
      {"users:\n  - name: a\n" + hash + "  - name: a\n" + hash,
       "users file: yaml: line 4: invalid value for key users[1].name: another user has the same name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto users = ParseUsers(c.text);
    ASSERT_FALSE(users.has_value());
    EXPECT_EQ(users.error().message(), c.want);
  }
  // A file that cannot be opened is reported with its path and the system's reason, without the
  // prefix that parse errors carry.
  auto missing = LoadUsers("/nonexistent/users.yml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open /nonexistent/users.yml: No such file or directory");
}

class AuthenticatorTest : public ::testing::Test {
 protected:
  // Password hashing is slow by design, so one hash is computed for the suite and shared by all
  // its users.
  static void SetUpTestSuite() {
    auto hash = HashPassword("pw");
    ASSERT_TRUE(hash.has_value());
    hash_ = new std::string(*hash);
  }
  static void TearDownTestSuite() { delete hash_; }

  // The clock callback reads now_ at each call, so SetTime also affects an authenticator that
  // already exists. The capture is the last member and is destroyed before the log_ it fills.
  AuthenticatorTest()
      : auth_(
            {
                User{"plain", *hash_, "", {"users"}, "p@example.com", "1", {}},
                User{"otp", *hash_, std::string(kRFCKey), {"a", "b"}, "", "", {}},
            },
            [this] { return now_; }),
        capture_([this](std::string_view line) { log_.emplace_back(line); }) {}

  auth::Request Req(std::string user, std::string password, std::string otp = "") {
    auth::Request req;
    req.Service = "login";
    req.Username = std::move(user);
    req.Password = std::move(password);
    req.OTP = std::move(otp);
    req.DeviceInfo.emplace();
    req.DeviceInfo->ID = "dev";
    req.DeviceInfo->RemoteAddr = "192.0.2.10";
    return req;
  }
  void SetTime(int64_t unix_seconds) {
    now_ = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
  }

  static std::string* hash_;
  std::chrono::system_clock::time_point now_;
  Authenticator auth_;
  std::vector<std::string> log_;
  platform::ScopedLogCapture capture_;
};

std::string* AuthenticatorTest::hash_ = nullptr;

// The dummy hash is made from printable characters, so hashing never
// refuses it (a NUL in raw random bytes was refused now and then) and
// unknown users always cost one hash computation.
TEST(DummyHashTest, AlwaysThere) {
  // The many rounds are there because the password is random: a character that turns up only now
  // and then would slip through a single draw.
  for (int i = 0; i < 10000; ++i) {
    std::string password = DummyPassword();
    ASSERT_EQ(password.size(), 24u);
    for (char c : password) {
      // The cast matters because isalnum is undefined for negative char values.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << password;
    }
  }
  EXPECT_NE(DummyPassword(), DummyPassword());
  for (int i = 0; i < 20; ++i) {
    // Even with no users at all there must be a hash to check a password against.
    Authenticator auth({});
    EXPECT_TRUE(auth.dummy_hash().starts_with("$y$") || auth.dummy_hash().starts_with("$6$")) << auth.dummy_hash();
  }
}

TEST_F(AuthenticatorTest, Outcomes) {
  SetTime(1111111111);  // step 37037037, code 050471
  struct Case {
    std::string name;
    auth::Request req;
    auth::Status status;
    std::string tfa;
    std::optional<auth::UserInfo> user;
  };
  // The cases run in this order against one authenticator. The right code sent with a wrong
  // password comes before the good login and must not use the code up, whereas the good login
  // does, which makes the last case a replay. A wrong password never earns the hint that a code is
  // wanted, and 50471 fails although only the leading zero is missing.
  const std::vector<Case> cases = {
      {"password only", Req("plain", "pw"), auth::Status::StatusOK, "",
       auth::UserInfo{.Email = "p@example.com", .Shard = "1", .Groups = {"users"}}},
      {"wrong password", Req("plain", "PW"), auth::Status::StatusError, "", std::nullopt},
      {"unknown user", Req("nobody", "pw"), auth::Status::StatusError, "", std::nullopt},
      {"otp wanted", Req("otp", "pw"), auth::Status::StatusInsufficientCredentials, "otp", std::nullopt},
      {"wrong password with otp user", Req("otp", "x"), auth::Status::StatusError, "", std::nullopt},
      {"good code, wrong password", Req("otp", "x", "050471"), auth::Status::StatusError, "", std::nullopt},
      {"wrong code", Req("otp", "pw", "050472"), auth::Status::StatusError, "", std::nullopt},
      {"not six digits", Req("otp", "pw", "50471"), auth::Status::StatusError, "", std::nullopt},
      {"good code", Req("otp", "pw", "050471"), auth::Status::StatusOK, "", auth::UserInfo{"", "", {"a", "b"}}},
      {"replayed code", Req("otp", "pw", "050471"), auth::Status::StatusError, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth::Response resp = auth_.Authenticate(c.req);
    EXPECT_EQ(resp.Status, c.status);
    EXPECT_EQ(resp.TFAMethod, c.tfa);
    EXPECT_EQ(resp.UserInfo, c.user);
  }
  // One line per attempt, naming user, service and client address, never
  // the password or the code.
  ASSERT_EQ(log_.size(), cases.size());
  for (const auto& line : log_) {
    SCOPED_TRACE(line);
    EXPECT_NE(line.find("service=\"login\""), std::string::npos);
    EXPECT_NE(line.find("192.0.2.10"), std::string::npos);
    EXPECT_EQ(line.find("050471"), std::string::npos);
    // No user or service name here contains these two letters, so a match could only come from the
    // password.
    EXPECT_EQ(line.find("pw"), std::string::npos);
  }
  EXPECT_NE(log_[0].find("user=\"plain\""), std::string::npos);
  EXPECT_TRUE(log_[0].ends_with("ok"));
  EXPECT_NE(log_[9].find("error"), std::string::npos);
}

TEST_F(AuthenticatorTest, CodesOfNeighbouringStepsOnceEach) {
  const int64_t t = 1111111111;
  // This is 37037037. The attempts below use the steps 36, 37, 36, 39, 38 and 40, counted by their
  // last two digits, and the third and fourth must fail.
  const uint64_t step = static_cast<uint64_t>(t / 30);
  SetTime(t);
  // The previous step's code is still accepted, then the current one.
  EXPECT_EQ(auth_.Authenticate(Req("otp", "pw", HOTP(kRFCKey, step - 1))).Status, auth::Status::StatusOK);
  EXPECT_EQ(auth_.Authenticate(Req("otp", "pw", HOTP(kRFCKey, step))).Status, auth::Status::StatusOK);
  // Going back to an older step is a replay.
  EXPECT_EQ(auth_.Authenticate(Req("otp", "pw", HOTP(kRFCKey, step - 1))).Status, auth::Status::StatusError);
  // Two steps ahead is outside the window, the next one inside.
  EXPECT_EQ(auth_.Authenticate(Req("otp", "pw", HOTP(kRFCKey, step + 2))).Status, auth::Status::StatusError);
  // The refused code two steps ahead must leave no trace; had it been remembered as used, this
  // earlier step would count as a replay.
  EXPECT_EQ(auth_.Authenticate(Req("otp", "pw", HOTP(kRFCKey, step + 1))).Status, auth::Status::StatusOK);
  // Later, a fresh step's code is good again.
  SetTime(t + 90);
  // At t + 90 the current step is 37037040, which is step + 3.
  EXPECT_EQ(auth_.Authenticate(Req("otp", "pw", HOTP(kRFCKey, step + 3))).Status, auth::Status::StatusOK);
}

}  // namespace
}  // namespace sso::demoauth
