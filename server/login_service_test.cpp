#include "server/login_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/core/file.h"
#include "platform/testing/temp_dir.h"

namespace sso::server {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::ElementsAre;

// Holds raw key bytes, not text. The bytes may include zeros, so the strings are built with
// explicit lengths and must not pass through a C string.
struct KeyPair {
  std::string secret, pub;
};

KeyPair NewKeyPair() {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  return {std::string(reinterpret_cast<char*>(sk), sizeof sk), std::string(reinterpret_cast<char*>(pk), sizeof pk)};
}

std::shared_ptr<Config> CompiledConfig(const std::string& secret_path, const std::string& public_path,
                                       const std::string& rules) {
  auto decoded = DecodeConfig("secret_key_file: " + secret_path + "\npublic_key_file: " + public_path +
                              "\ndomain: example.com\nauth_service: sso\nsession_secrets: [s]\n" + rules);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
  auto config = std::make_shared<MainConfig>(decoded.value_or(MainConfig{}));
  EXPECT_EQ(platform::ErrorOf(config->Compile()).String(), "");
  return config;
}

// The last service pattern admits a name without a final slash on purpose: the config allows it,
// yet the service's own format check must still refuse it. Exchanges are matched as a pair, so
// short to long is allowed while short to short is not, because the target pattern names only long
// and brief. A service that matches no lifetime pattern, such as other.example.com/, gets the
// default.
constexpr std::string_view kRules = R"(
allowed_services:
  - '^localhost:8443/app/$'
  - '^[a-z]+\.example\.com/$'
  - '^localhost:8443/app$'
service_ttls:
  - {regexp: '^short\.', ttl: 120}
  - {regexp: '^brief\.', ttl: 60}
  - {regexp: '^long\.', ttl: 600}
allowed_exchanges:
  - {src_regexp: '^(short|long|app)\.', dst_regexp: '^(long|brief)\.'}
)";

class LoginServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, as happens from the second
    // fixture test in a process onwards, so only a negative result is a failure. It must run
    // before keys are made. A fatal failure anywhere in SetUp keeps the test body from running
    // with null members.
    ASSERT_GE(sodium_init(), 0);
    keys_ = NewKeyPair();
    secret_path_ = dir_.WriteFile("secret.key", keys_.secret, 0600);
    public_path_ = dir_.WriteFile("public.key", keys_.pub);
    config_ = CompiledConfig(secret_path_, public_path_, std::string(kRules));
    auto service = NewLoginService(config_, clock_);
    ASSERT_TRUE(service.has_value()) << service.error().message();
    service_ = std::move(*service);
    // This validator and the signer below are built directly from the keys, independently of the
    // service, so a fault in how the service loads its keys cannot hide itself.
    auto validator = NewValidator(keys_.pub, "example.com", clock_);
    ASSERT_TRUE(validator.has_value());
    validator_ = std::move(*validator);
    auto signer = NewSigner(keys_.secret);
    ASSERT_TRUE(signer.has_value());
    signer_ = std::move(*signer);
  }

  // A ticket signed with the server's key, as if issued earlier.
  std::string Issue(const std::string& service, const std::string& nonce, seconds validity) {
    // No service rule is applied here, so the lifetime may exceed the configured one (3600 s for
    // long, where the rules give 600) or be negative to make a ticket that has already expired.
    // The domain must equal the validator's.
    Ticket t = NewTicket("alice", service, "example.com", nonce, {"g1", "g2"}, validity, clock_);
    auto signed_ticket = signer_->Sign(t);
    EXPECT_TRUE(signed_ticket.has_value());
    return signed_ticket.value_or("");
  }

  Ticket Read(const std::string& encoded, const std::string& service) {
    // The empty nonce turns off the nonce comparison, so tickets issued with different nonces can
    // all be read here. Tests that care about the nonce call the validator themselves.
    auto t = validator_->Validate(encoded, "", service, std::nullopt);
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return t.value_or(Ticket{});
  }

  // Mid-second, so that cutting to whole seconds shows.
  platform::FakeClock clock_{system_clock::time_point(std::chrono::milliseconds(1'700'000'000'400))};
  // Ticket expiries are whole seconds, so expectations start from the clock cut down:
  // 1,700,000,000.4 becomes 1,700,000,000, and a 120 s ticket ends at 1,700,000,120.
  std::chrono::sys_seconds Now() const { return std::chrono::floor<seconds>(clock_.Now()); }
  testsupport::TempDir dir_;
  KeyPair keys_;
  std::string secret_path_, public_path_;
  std::shared_ptr<Config> config_;
  std::unique_ptr<LoginService> service_;
  std::unique_ptr<Validator> validator_;
  std::unique_ptr<Signer> signer_;
};

// Exchange can return either family of errors: the ticket library's ErrBadService when the
// presented ticket belongs to another service, and the server's when a name is malformed. The
// inequality checks keep callers able to tell them apart.
TEST(LoginServiceErrors, MessagesAndIdentity) {
  EXPECT_EQ(ErrBadService.message(), "bad service");
  EXPECT_EQ(ErrBadDestinationScheme.message(), "bad destination scheme");
  EXPECT_EQ(ErrUnauthorizedService.message(), "unauthorized service");
  EXPECT_EQ(ErrUnauthorizedDestination.message(), "unauthorized destination");
  EXPECT_EQ(ErrUnauthorized.message(), "unauthorized");
  EXPECT_NE(ErrUnauthorized, sso::ErrUnauthorized);
  EXPECT_NE(ErrBadService, sso::ErrBadService);
}

TEST_F(LoginServiceTest, KeyFileErrors) {
  struct Case {
    std::string secret_path, public_path, want;
  };
  const std::string missing = dir_.Path("missing.key");
  // A FIFO without a writer, and a 1 GiB (sparse) file: neither may hang
  // start-up or be read into memory.
  const std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir_.WriteFile("huge", "");
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 30), 0);
  // The key that named the file, and its line, come first.
  const std::string secret = "line 1: secret_key_file: ", pub = "line 2: public_key_file: ";
  const std::string secret65 = dir_.WriteFile("secret65", keys_.secret + "\n");
  const std::string secret63 = dir_.WriteFile("secret63", keys_.secret.substr(0, 63));
  const std::string public33 = dir_.WriteFile("public33", keys_.pub + "\n");
  const std::vector<Case> cases = {
      {missing, public_path_, secret + "open " + missing + ": No such file or directory"},
      {secret_path_, missing, pub + "open " + missing + ": No such file or directory"},
      {secret65, public_path_, secret + "bad key size: " + secret65 + " holds more than 64 bytes"},
      {secret63, public_path_, secret + "bad key size: " + secret63 + " holds 63 bytes, want 64"},
      {secret_path_, public33, pub + "bad key size: " + public33 + " holds more than 32 bytes"},
      {dir_.path(), public_path_, secret + "read " + dir_.path() + ": not a regular file"},
      {"/dev/zero", public_path_, secret + "read /dev/zero: not a regular file"},
      {secret_path_, "/dev/urandom", pub + "read /dev/urandom: not a regular file"},
      {secret_path_, fifo, pub + "read " + fifo + ": not a regular file"},
      {huge, public_path_, secret + "bad key size: " + huge + " holds more than 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto service = NewLoginService(CompiledConfig(c.secret_path, c.public_path, std::string(kRules)));
    ASSERT_FALSE(service.has_value());
    EXPECT_EQ(service.error().message(), c.want);
  }

  auto no_domain = std::make_shared<Config>(*config_);
  no_domain->Domain.clear();
  auto service = NewLoginService(no_domain);
  ASSERT_FALSE(service.has_value());
  EXPECT_EQ(service.error().message(), "empty domain");
}

TEST_F(LoginServiceTest, AuthorizeChecksServiceThenDestination) {
  struct Case {
    std::string service, destination;
    Error want;  // empty: success
  };
  const std::vector<Case> cases = {
      {"localhost:8443/app/", "https://localhost:8443/app/page", Error()},
      {"localhost:8443/app/", "https://localhost:8443/app/", Error()},
      {"localhost:8443/app/", "HTTPS://localhost:8443/app/page", Error()},
      {"localhost:8443/app/", "https://user:pw@localhost:8443/app/x?q=/other/#f", Error()},
      {"localhost:8443/app/", "https://localhost:8443/app%2Fpage", Error()},  // decoded path
      {"localhost:8443/app/", "https://local%68ost:8443/app/", Error()},      // decoded host
      {"localhost:8443/app/", "https://localhost:8443/%61pp/", Error()},
      {"localhost:8443/app/", "https://localhost:8443/ap%70", ErrUnauthorizedDestination},
      // Dot segments are resolved as the browser will, before the prefix test.
      {"localhost:8443/app/", "https://localhost:8443/app/../other", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost:8443/app/%2e%2e/other", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost:8443/app/.%2E", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost:8443/app/..", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost:8443/app/x/../page", Error()},
      {"localhost:8443/app/", "https://localhost:8443/app/./page/.", Error()},
      {"localhost:8443/app/", "https://localhost:8443/other/../app/", Error()},
      {"localhost:8443/app/", "https://localhost:8443/../../app/", Error()},
      {"localhost:8443/app/", "https://localhost:8443/app/...", Error()},  // not a dot segment
      // What browsers send: the query and fragment as they come, and path
      // characters a strict parser refuses, which the browser escapes.
      {"localhost:8443/app/", "https://localhost:8443/app/a%7Cb?q={x}^`|y", Error()},
      {"localhost:8443/app/", "https://localhost:8443/app/a b\"<>`{}|^[]?q= \"<>\\%#f#g", Error()},
      {"localhost:8443/app/", "https://localhost:8443/app/100%?q=%", Error()},
      {"localhost:8443/app/", "https://localhost:8443/app/\xc3\xa9t\xc3\xa9", Error()},
      {"localhost:8443/app/", "  https://localhost:8443/app/x\t\n ", Error()},
      {"localhost:8443/app/", "https://localhost:8443\\app\\x", Error()},
      {"app.example.com/", "https://app.example.com", Error()},  // the browser asks for "/"
      {"app.example.com/", "https://app.example.com?q#f", Error()},
      // ... read as the browser reads them.
      {"localhost:8443/app/", "https://localhost:8443/app\\..\\other/", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost:8443/app/.\t./other/", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost:8443/app/.. ", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost:8443/app/%2E%2e/other/", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost:8443/other%2F..%2Fapp/", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost:8443/app/x%2F..%2F..%2Fother", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://evil.example\\@localhost:8443/app/", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost%3A8443%2Fapp%2F/", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://evil.example@localhost:8443/app/", Error()},
      {"localhost:8443/app/", "https://localhost:8443@evil.example/app/", ErrUnauthorizedDestination},
      // Forms a browser also takes for https://host/, refused here.
      {"localhost:8443/app/", "https:localhost:8443/app/x", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https:/localhost:8443/app/x", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https:\\\\localhost:8443/app/x", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https:///localhost:8443/app/x", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://\\localhost:8443/app/x", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost:8443/other/", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost:8443/app", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost/app/page", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "https://localhost:8443/other?/app/", ErrUnauthorizedDestination},
      {"localhost:8443/app/", "http://localhost:8443/app/page", ErrBadDestinationScheme},
      {"localhost:8443/app/", "/app/page", ErrBadDestinationScheme},
      {"localhost:8443/app/", "//localhost:8443/app/page", ErrBadDestinationScheme},
      {"localhost:8443/app/", "javascript:alert(1)//localhost:8443/app/", ErrBadDestinationScheme},
      {"app.example.com/", "https://app.example.com.evil.org/", ErrUnauthorizedDestination},
      {"app.example.com/", "https://evil.org/app.example.com/", ErrUnauthorizedDestination},
      {"app.example.com/", "https://APP.example.com/", ErrUnauthorizedDestination},
      // The service is checked before the destination is even parsed.
      {"localhost:8443/app", "https://localhost:8443/app/", ErrBadService},  // allowed, no slash
      {"Localhost:8443/app/", "https://localhost:8443/app/", ErrBadService},
      {"10.0.0.1/", "https://10.0.0.1/", ErrBadService},
      {"user@app.example.com/", "https://app.example.com/", ErrBadService},
      {"app.example.org/", "https://app.example.org/", ErrUnauthorizedService},
      {"app.example.org/", "https://exa%zzmple/", ErrUnauthorizedService},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.destination);
    auto ticket = service_->Authorize("alice", c.service, c.destination, "n", {});
    if (!c.want) {
      ASSERT_TRUE(ticket.has_value()) << ticket.error().message();
      EXPECT_EQ(Read(*ticket, c.service).Service, c.service);
    } else {
      ASSERT_FALSE(ticket.has_value());
      EXPECT_EQ(ticket.error(), c.want) << ticket.error().message();
    }
  }
}

TEST_F(LoginServiceTest, AuthorizeReturnsTheUrlParserError) {
  struct Case {
    std::string destination, want;
  };
  const std::vector<Case> cases = {
      {"https://local%zzhost:8443/app/", "invalid"},
      {"https://local host:8443/app/", "leftover"},
      {"https://[::1/app/", "need more"},
      {"https://localhost:84a3/app/", "leftover"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    auto ticket = service_->Authorize("alice", "localhost:8443/app/", c.destination, "n", {});
    ASSERT_FALSE(ticket.has_value());
    EXPECT_EQ(ticket.error().message(), c.want);
    for (const Error& sentinel : {ErrBadService, ErrBadDestinationScheme, ErrUnauthorizedService,
                                  ErrUnauthorizedDestination, ErrUnauthorized}) {
      EXPECT_FALSE(Is(ticket.error(), sentinel));
    }
  }
}

TEST_F(LoginServiceTest, AuthorizeIssuesTheTicket) {
  auto encoded =
      service_->Authorize("alice", "short.example.com/", "https://short.example.com/x", "nonce-1", {"b", "a"});
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  auto ticket = validator_->Validate(*encoded, "nonce-1", "short.example.com/", std::nullopt);
  ASSERT_TRUE(ticket.has_value()) << ticket.error().message();
  EXPECT_EQ(ticket->User, "alice");
  EXPECT_EQ(ticket->Domain, "example.com");
  EXPECT_EQ(ticket->Nonce, "nonce-1");
  EXPECT_THAT(ticket->Groups, ElementsAre("b", "a"));
  EXPECT_EQ(ticket->Expires, Now() + seconds(120));

  auto default_ttl = service_->Authorize("alice", "other.example.com/", "https://other.example.com/", "", {});
  ASSERT_TRUE(default_ttl.has_value());
  EXPECT_EQ(Read(*default_ttl, "other.example.com/").Expires, Now() + seconds(300));

  auto anonymous = service_->Authorize("", "short.example.com/", "https://short.example.com/", "n", {});
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error(), sso::ErrMissingRequiredField);
}

TEST_F(LoginServiceTest, ExchangeNeverOutlivesThePresentedTicket) {
  std::string presented = Issue("short.example.com/", "n1", seconds(120));
  Ticket original = Read(presented, "short.example.com/");

  auto exchanged = service_->Exchange(presented, "short.example.com/", "n1", "long.example.com/", "n2");
  ASSERT_TRUE(exchanged.has_value()) << exchanged.error().message();
  auto ticket = validator_->Validate(*exchanged, "n2", "long.example.com/", std::nullopt);
  ASSERT_TRUE(ticket.has_value()) << ticket.error().message();
  EXPECT_EQ(ticket->Expires, original.Expires);  // 600 s configured, 120 s left
  EXPECT_EQ(ticket->User, "alice");
  EXPECT_THAT(ticket->Groups, ElementsAre("g1", "g2"));
  EXPECT_EQ(ticket->Domain, "example.com");

  // A shorter configured lifetime wins.
  std::string long_lived = Issue("long.example.com/", "n1", seconds(3600));
  auto brief = service_->Exchange(long_lived, "long.example.com/", "n1", "brief.example.com/", "n3");
  ASSERT_TRUE(brief.has_value()) << brief.error().message();
  Ticket brief_ticket = Read(*brief, "brief.example.com/");
  EXPECT_EQ(brief_ticket.Expires, Now() + seconds(60));
  EXPECT_EQ(brief_ticket.Nonce, "n3");
}

// Time left on the presented ticket is measured on the service's clock.
TEST_F(LoginServiceTest, ExchangeAsThePresentedTicketAges) {
  std::string presented = Issue("long.example.com/", "n1", seconds(3600));
  const auto expires = Read(presented, "long.example.com/").Expires;

  clock_.Advance(seconds(3540));  // 60 s left: the brief 60 s lifetime still fits
  auto fits = service_->Exchange(presented, "long.example.com/", "n1", "brief.example.com/", "n2");
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(Read(*fits, "brief.example.com/").Expires, expires);

  clock_.Advance(seconds(50));  // 10 s left
  auto cut = service_->Exchange(presented, "long.example.com/", "n1", "brief.example.com/", "n2");
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(Read(*cut, "brief.example.com/").Expires, expires);

  clock_.Advance(seconds(11));
  auto late = service_->Exchange(presented, "long.example.com/", "n1", "brief.example.com/", "n2");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), sso::ErrExpired);
}

TEST_F(LoginServiceTest, ExchangeErrorsInOrder) {
  const std::string valid = Issue("short.example.com/", "n1", seconds(120));
  const std::string expired = Issue("short.example.com/", "n1", seconds(-10));
  const std::string without_nonce = Issue("short.example.com/", "", seconds(120));
  struct Case {
    std::string token, cur_service, cur_nonce, new_service;
    std::string want;  // message; "" for success
    Error want_identity;
  };
  const std::vector<Case> cases = {
      {valid, "short.example.com/", "n1", "long.example.com/", "", Error()},
      // An empty nonce is the nonce of tickets issued without one, not any.
      {valid, "short.example.com/", "", "long.example.com/", "", sso::ErrBadNonce},
      {without_nonce, "short.example.com/", "", "long.example.com/", "", Error()},
      {without_nonce, "short.example.com/", "n1", "long.example.com/", "", sso::ErrBadNonce},
      {valid, "short.example.com/", "other", "long.example.com/", "", sso::ErrBadNonce},
      {valid, "long.example.com/", "n1", "brief.example.com/", "", sso::ErrBadService},
      {valid, "", "n1", "long.example.com/", "empty service", Error()},
      {valid + "x", "short.example.com/", "n1", "long.example.com/", "", sso::ErrBadSignature},
      {expired, "short.example.com/", "n1", "long.example.com/", "", sso::ErrExpired},
      // The presented ticket is verified before the rules are looked at.
      {expired, "short.example.com/", "n1", "short.example.com/", "", sso::ErrExpired},
      {valid, "short.example.com/", "n1", "long.example.com", "", ErrBadService},
      {valid, "short.example.com/", "n1", "long.example.org/", "", ErrUnauthorizedService},
      {valid, "short.example.com/", "n1", "short.example.com/", "", ErrUnauthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cur_service + " -> " + c.new_service);
    auto result = service_->Exchange(c.token, c.cur_service, c.cur_nonce, c.new_service, "new");
    if (c.want.empty() && !c.want_identity) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    if (c.want_identity) {
      EXPECT_EQ(result.error(), c.want_identity) << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), c.want);
    }
  }
  EXPECT_EQ(service_->Exchange(valid, "short.example.com/", "n1", "short.example.com/", "new").error().message(),
            "unauthorized");
}

TEST_F(LoginServiceTest, ExchangeWithAMismatchedPublicKeyFailsSignature) {
  auto other = NewKeyPair();
  auto config = CompiledConfig(secret_path_, dir_.WriteFile("other.pub", other.pub), std::string(kRules));
  auto service = NewLoginService(config);
  ASSERT_TRUE(service.has_value());
  auto result = (*service)->Exchange(Issue("short.example.com/", "n", seconds(60)), "short.example.com/", "n",
                                     "long.example.com/", "n2");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), sso::ErrBadSignature);
}

TEST(IntersectGroups, KeepsOrderAndRepetitionsOfTheFirstList) {
  using V = std::vector<std::string>;
  struct Case {
    V a, b, want;
  };
  // In the first row each element of `a` is looked up in turn: both b's and the a are found and
  // kept in place, and c is dropped. The order of `b` has no effect. An empty second list gives no
  // groups at all, and names are compared with case, so Admin does not match admin.
  for (const Case& c : std::vector<Case>{
           {{"b", "a", "b", "c"}, {"a", "b"}, {"b", "a", "b"}},
           {{"a"}, {}, {}},
           {{}, {"a"}, {}},
           {{"Admin", "admin"}, {"admin"}, {"admin"}},
           {{"x", "y"}, {"z"}, {}},
       }) {
    EXPECT_EQ(intersectGroups(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace sso::server
