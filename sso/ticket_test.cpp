/*
 * Tests the ticket library at two levels: the text form through the internal functions, against
 * strings written out by hand, and the signed form through Signer and Validator. The fixture signs
 * with a fixed key pair and validates on a shared fake clock, so a ticket from Sample() stays
 * valid until a test edits it or asks for something else. Text that Signer cannot produce is
 * signed with SignRaw and then Base64-encoded, which carries it past the signature check to the
 * parser. The tests are largely tables of cases, and rows that are wrong in two ways at once pin
 * the order in which the checks run.
 */
#include "sso/ticket.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <limits>
#include <random>

#include "platform/core/base64.h"
#include "sso/ticket_internal.h"

namespace sso::platform {
// Readable failures: errors print as their message.
inline void PrintTo(const Error& e, std::ostream* os) { *os << '"' << e.message() << '"'; }
}  // namespace sso::platform

namespace sso {
namespace {

using namespace std::chrono_literals;
using internal::anyGroupAllowed;
using internal::deserializeTicket;
using internal::escapeField;
using internal::serialize;
using internal::unescapeField;
using platform::Base64;
using platform::Base64Decode;
using platform::Base64Encode;
using Groups = std::optional<std::vector<std::string>>;

// The domain the fixture's validator accepts. SignedFormIsSignatureThenText looks for "|lab||" and
// the random-input test builds text from "lab", so those literals must change along with it.
constexpr std::string_view kDomain = "lab";
constexpr std::string_view kService = "app.example.com/";

// Both members hold raw key bytes, not text, so they may contain zero bytes and must be handled
// with their length. The secret is 64 bytes and the public key 32, the sizes NewSigner and
// NewValidator take.
struct KeyPair {
  std::string secret;  // seed + public key, as the key file holds it
  std::string pub;
};

// Derives the pair from a seed of equal bytes, so a given seed_byte yields the same keys on each
// run and different values yield unrelated pairs. The fixture uses 1, the constructor checks use
// 2, and 9 stands for a foreign signer.
KeyPair MakeKeys(unsigned char seed_byte) {
  // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure,
  // so repeated calls pass.
  EXPECT_GE(sodium_init(), 0);
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::fill(std::begin(seed), std::end(seed), seed_byte);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  // The explicit lengths matter: building a string from the bare pointer would stop at the first
  // zero byte of the key.
  return {std::string(reinterpret_cast<char*>(sk), sizeof sk), std::string(reinterpret_cast<char*>(pk), sizeof pk)};
}

// The signed form of arbitrary text, bypassing the ticket layer.
std::string SignRaw(const KeyPair& keys, std::string_view text) {
  // The result is the 64 signature bytes followed by the text, still raw. Callers must
  // Base64-encode it before handing it to Validate.
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       reinterpret_cast<const unsigned char*>(keys.secret.data()));
  return std::string(reinterpret_cast<char*>(sig), sizeof sig) + std::string(text);
}

// Tickets are made and checked on this clock; it moves only when a test
// moves it.
platform::FakeClock& TestClock() {
  // Built on first use and alive until exit, which meets NewValidator's rule that the clock must
  // outlive the validator. Returning a reference makes the validator and the tests read the same
  // time.
  static platform::FakeClock clock;
  return clock;
}

// Cut down to the whole second because Ticket::Expires cannot hold a fraction.
std::chrono::sys_seconds Now() { return std::chrono::floor<std::chrono::seconds>(TestClock().Now()); }

// Passes validation with nonce "n0nce" and kService, and with a group list that is absent or names
// "admins" or "dev". The expiry lies an hour ahead of the test clock, not of real time.
Ticket Sample() {
  return Ticket{.User = "alice",
                .Service = std::string(kService),
                .Domain = std::string(kDomain),
                .Nonce = "n0nce",
                .Groups = {"admins", "dev"},
                .Expires = Now() + 3600s};
}

// GoogleTest builds a new fixture for each test, so the signer and validator are not shared
// between tests, but TestClock is. A test that needs to move time should bring its own clock, as
// ExpiryIsInclusiveToTheSecond does.
class TicketTest : public ::testing::Test {
 protected:
  // Must stay the first member: members initialize in declaration order, and the signer and
  // validator are both built from these keys.
  KeyPair keys_ = MakeKeys(1);
  std::unique_ptr<Signer> signer_ = std::move(NewSigner(keys_.secret).value());
  std::unique_ptr<Validator> validator_ = std::move(NewValidator(keys_.pub, std::string(kDomain), TestClock()).value());

  // Uses EXPECT because the ASSERT macros return without a value, which does not compile in a
  // function returning a string. After a failure it yields "", which Validate answers with
  // ErrMessageTooShort, so the test goes on and reports normally.
  std::string MustSign(const Ticket& t) {
    auto signed_form = signer_->Sign(t);
    EXPECT_TRUE(signed_form) << signed_form.error().message();
    return signed_form.value_or("");
  }
};

// Each row is checked in both directions, so `escaped` has to be the exact output of escapeField,
// not merely something that unescapes to `value`.
TEST(TicketText, EscapeRoundTrips) {
  // The last row states its length of 9 because a string built from the bare literal would end at
  // the embedded zero byte.
  struct Case {
    std::string value, escaped;
  } cases[] = {
      {"", ""},
      {"plain value", "plain value"},
      {"a|b", "a%7Cb"},
      {"x,y", "x%2Cy"},
      {"100%", "100%25"},
      {"%7C", "%257C"},  // literal escape text is escaped again
      {"%|,", "%25%7C%2C"},
      {"%2C|%25", "%252C%7C%2525"},
      {std::string("nul\0byte\xff", 9), std::string("nul\0byte\xff", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(escapeField(c.value), c.escaped);
    EXPECT_EQ(unescapeField(c.escaped), c.value);
  }
}

// Checked in one direction, as escapeField does not write forms such as "%41%"; escaping that
// value would give "%2541%25". In "%2%2C" the leading "%2" matches nothing and stays, while "%2C"
// turns into a comma, giving "%2,".
TEST(TicketText, UnescapeLeavesOtherSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%7c%2c", "%7c%2c"},                    // case-sensitive
      {"%41%", "%41%"},     {"%252C", "%2C"},  // "%25" is undone last, so this does not become ","
      {"%257C", "%7C"},     {"%2%2C", "%2,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescapeField(c.in), c.out);
  }
}

TEST(TicketText, WorkedExample) {
  Ticket t{.User = "alice",
           .Service = "localhost:8080/app/",
           .Domain = "lab",
           .Nonce = "n0nce",
           .Groups = {"admins", "dev|ops"},
           .Expires = std::chrono::sys_seconds(86400s)};
  // Written out in full so that a change to the version, field order or separators fails here even
  // if writer and parser change together. 86400 is the expiry in seconds since the Unix epoch, and
  // the "|" inside the second group becomes "%7C" so that it does not start a new field.
  const std::string text = "4|alice|localhost:8080/app/|lab|n0nce|86400|admins,dev%7Cops";
  EXPECT_EQ(serialize(t), text);
  auto back = deserializeTicket(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->User, t.User);
  EXPECT_EQ(back->Service, t.Service);
  EXPECT_EQ(back->Domain, t.Domain);
  EXPECT_EQ(back->Nonce, t.Nonce);
  EXPECT_EQ(back->Groups, t.Groups);
  EXPECT_EQ(back->Expires, t.Expires);
}

TEST(TicketText, RoundTrips) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The lowest value has no positive counterpart in 64 bits, so a parser that read the digits
  // first and negated them afterwards would overflow on it.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The comma between groups stays bare while one inside a group is escaped: {"x,y", "%7C"}
  // becomes "x%2Cy,%257C". Two empty groups become "," and a single empty group becomes an empty
  // field.
  struct Case {
    const char* name;
    Ticket ticket;
    std::string text;
  } cases[] = {
      {"separators in values",
       {"a|b", "s,", "d%", "", {"x,y", "%7C"}, std::chrono::sys_seconds(0s)},
       "4|a%7Cb|s%2C|d%25||0|x%2Cy,%257C"},
      {"negative expiry", {"u", "s", "d", "n", {"g"}, std::chrono::sys_seconds(-5s)}, "4|u|s|d|n|-5|g"},
      {"extreme expiries",
       {"u", "s", "d", "n", {"", ""}, std::chrono::sys_seconds(std::chrono::seconds(kMax))},
       "4|u|s|d|n|9223372036854775807|,"},
      {"lowest expiry",
       {"u", "s", "d", "n", {""}, std::chrono::sys_seconds(std::chrono::seconds(kMin))},
       "4|u|s|d|n|-9223372036854775808|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize(c.ticket), c.text);
    // Parses the expected text, not the output of serialize, so that each direction is judged on
    // its own.
    auto back = deserializeTicket(c.text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->User, c.ticket.User);
    EXPECT_EQ(back->Service, c.ticket.Service);
    EXPECT_EQ(back->Domain, c.ticket.Domain);
    EXPECT_EQ(back->Nonce, c.ticket.Nonce);
    EXPECT_EQ(back->Groups, c.ticket.Groups);
    EXPECT_EQ(back->Expires, c.ticket.Expires);
    EXPECT_EQ(serialize(*back), c.text);
  }
}

// An empty list and a list with one empty name have the same text, so the difference cannot
// survive a round trip. The parser settles on the second, and whoever reads the ticket back finds
// one empty name where the signer gave none.
TEST(TicketText, NoGroupsParsesAsOneEmptyGroup) {
  Ticket t{"u", "s", "d", "", {}, std::chrono::sys_seconds(7s)};
  const std::string text = serialize(t);
  EXPECT_EQ(text, "4|u|s|d||7|");
  auto back = deserializeTicket(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Groups, std::vector<std::string>{""});
  EXPECT_EQ(serialize(*back), text);
}

// Different texts can therefore parse to the same ticket, such as "007" and "7". The row "-00012"
// giving -12 shows that leading zeros do not switch to octal, which would give -10.
TEST(TicketText, LenientExpiryForms) {
  struct Case {
    const char* field;
    int64_t seconds;
  } cases[] = {{"+5", 5}, {"007", 7}, {"-0", 0}, {"-00012", -12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto t = deserializeTicket(std::string("4|u|s|d|n|") + c.field + "|g");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Expires.time_since_epoch().count(), c.seconds);
  }
}

// Rows with two faults fix the order: field count, then version, then expiry. "3|u|s|d|n|1" has
// six fields and a wrong version and reports ErrDeserialization, while "3|u|s|d|n|bad|g" has the
// right seven fields and reports the version, not the expiry.
TEST(TicketText, DeserializeErrors) {
  // The version must match "4" exactly, so "04" and "4 " are refused. The expiries ending in 808
  // and 809 lie one step outside the signed 64-bit range, next to the limits that RoundTrips
  // accepts.
  struct Case {
    std::string text;
    Error want;
  } cases[] = {
      {"", ErrDeserialization},
      {"4", ErrDeserialization},
      {"4|u|s|d|n|1", ErrDeserialization},      // six fields
      {"4|u|s|d|n|1|g|x", ErrDeserialization},  // eight fields
      {"3|u|s|d|n|1", ErrDeserialization},      // wrong field count wins over version
      {"04|u|s|d|n|1|g|x", ErrDeserialization},
      {"||||||||||||||||", ErrDeserialization},
      {"3|u|s|d|n|1|g", ErrUnsupportedTicketVersion},
      {"04|u|s|d|n|1|g", ErrUnsupportedTicketVersion},
      {"|u|s|d|n|1|g", ErrUnsupportedTicketVersion},
      {"4 |u|s|d|n|1|g", ErrUnsupportedTicketVersion},
      {"3|u|s|d|n|bad|g", ErrUnsupportedTicketVersion},  // version before expiry
      {"4|u|s|d|n|1.5|g", ErrDeserialization},
      {"4|u|s|d|n| 1|g", ErrDeserialization},
      {"4|u|s|d|n|1 |g", ErrDeserialization},
      {"4|u|s|d|n|1e3|g", ErrDeserialization},
      {"4|u|s|d|n|abc|g", ErrDeserialization},
      {"4|u|s|d|n|0x10|g", ErrDeserialization},
      {"4|u|s|d|n||g", ErrDeserialization},
      {"4|u|s|d|n|+|g", ErrDeserialization},
      {"4|u|s|d|n|-|g", ErrDeserialization},
      {"4|u|s|d|n|+-1|g", ErrDeserialization},
      {"4|u|s|d|n|9223372036854775808|g", ErrDeserialization},
      {"4|u|s|d|n|-9223372036854775809|g", ErrDeserialization},
      {"4|u|s|d|n|99999999999999999999999|g", ErrDeserialization},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = deserializeTicket(c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), c.want) << t.error().message();
  }
}

// An empty list on either side matches nothing. Names are compared with case, and the empty name
// counts as an ordinary name that matches itself.
TEST(TicketText, AnyGroupAllowed) {
  using V = std::vector<std::string>;
  struct Case {
    V allowed, groups;
    bool want;
  } cases[] = {
      {{"admins"}, {"dev", "admins"}, true},
      {{"admins"}, {"dev"}, false},
      {{"a", "b"}, {"c", "b"}, true},
      {{}, {"dev"}, false},
      {{"dev"}, {}, false},
      {{}, {}, false},
      {{"Admins"}, {"admins"}, false},
      {{""}, {""}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The rows carry no name, so the index tells which one failed.
    SCOPED_TRACE(i);
    EXPECT_EQ(anyGroupAllowed(cases[i].allowed, cases[i].groups), cases[i].want);
  }
}

TEST(TicketErrors, SharedObjectsCarryTheirMessages) {
  struct Case {
    // A reference, so that the row checks the shared object itself and not a copy of it.
    const Error& err;
    std::string_view message;
  } cases[] = {
      {ErrMissingRequiredField, "missing required field"},
      {ErrDeserialization, "deserialization error"},
      {ErrUnsupportedTicketVersion, "unsupported ticket version"},
      {ErrMessageTooShort, "encoded message too short"},
      {ErrBadSignature, "bad signature"},
      {ErrBadService, "service mismatch"},
      {ErrBadDomain, "auth domain mismatch"},
      {ErrBadNonce, "nonce mismatch"},
      {ErrExpired, "ticket expired"},
      {ErrUnauthorized, "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // An Error that is set converts to true. ValidateChecksInOrder relies on this to tell a shared
    // error from the empty Error().
    EXPECT_TRUE(c.err);
    EXPECT_EQ(c.err.message(), c.message);
  }
}

TEST(TicketKeys, ConstructorErrors) {
  const KeyPair keys = MakeKeys(2);
  struct Case {
    const char* name;
    Result<void> got;
    std::string_view want;
  };
  // The two factories return different result types. These wrappers drop the built object and keep
  // the error, so that both fit in one table.
  auto signer = [](std::string_view key) -> Result<void> {
    auto s = NewSigner(key);
    if (!s) return platform::Fail(s.error());
    return {};
  };
  auto validator = [](std::string_view key, std::string domain) -> Result<void> {
    auto v = NewValidator(key, std::move(domain));
    if (!v) return platform::Fail(v.error());
    return {};
  };
  // The row "key size before domain" passes a 31-byte key together with an empty domain and
  // expects the key error, so the size has to be checked first.
  Case cases[] = {
      {"signer with public key", signer(keys.pub), "bad key size"},
      {"signer with 65 bytes", signer(keys.secret + "x"), "bad key size"},
      {"signer with nothing", signer(""), "bad key size"},
      {"validator with secret key", validator(keys.secret, "lab"), "bad key size"},
      {"key size before domain", validator(keys.pub.substr(1), ""), "bad key size"},
      {"empty domain", validator(keys.pub, ""), "empty domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    // Compared by message because "empty domain" has no shared error object to compare with.
    EXPECT_EQ(c.got.error().message(), c.want);
  }
}

TEST(TicketNew, ExpiresAfterValidityInWholeSeconds) {
  // The clock reads 1,700,000,000.750 s. Adding 90 s gives 1,700,000,090.750, and the expected
  // 1,700,000,090 shows that the fraction is dropped; rounding would give 091.
  platform::FakeClock clock(std::chrono::system_clock::time_point(1'700'000'000'750ms));
  Ticket t = NewTicket("u", "s", "d", "n", {"g"}, 90s, clock);
  EXPECT_EQ(t.Expires.time_since_epoch(), 1'700'000'090s);
  EXPECT_EQ(t.User, "u");
  EXPECT_EQ(t.Groups, std::vector<std::string>{"g"});
  // A validity beyond the representable range saturates instead of wrapping.
  EXPECT_EQ(NewTicket("u", "s", "d", "", {}, std::chrono::seconds::max()).Expires.time_since_epoch(),
            std::chrono::seconds::max());
}

TEST_F(TicketTest, SignedFormIsSignatureThenText) {
  Ticket t = Sample();
  t.Nonce = "";
  const std::string encoded = MustSign(t);
  EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
  auto raw = Base64Decode(encoded, Base64::kRawURL);
  ASSERT_TRUE(raw);
  // An Ed25519 signature takes 64 bytes. This check keeps substr(64) in range and proves that some
  // text follows the signature.
  ASSERT_GT(raw->size(), 64u);
  const std::string text = raw->substr(64);
  EXPECT_EQ(text, serialize(t));
  EXPECT_NE(text.find("|lab||"), std::string::npos);  // empty nonce field
  // Verified with libsodium directly, so that a mistake shared by Signer and Validator cannot hide
  // itself.
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw->data()),
                                        reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                        reinterpret_cast<const unsigned char*>(keys_.pub.data())),
            0);
}

TEST_F(TicketTest, SignRequiresUserServiceDomain) {
  struct Case {
    const char* name;
    // A plain function pointer, which a lambda converts to when it captures nothing.
    void (*clear)(Ticket&);
  } cases[] = {
      {"user", [](Ticket& t) { t.User.clear(); }},
      {"service", [](Ticket& t) { t.Service.clear(); }},
      {"domain", [](Ticket& t) { t.Domain.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ticket t = Sample();
    c.clear(t);
    auto signed_form = signer_->Sign(t);
    ASSERT_FALSE(signed_form);
    EXPECT_EQ(signed_form.error(), ErrMissingRequiredField);
  }
}

// The ticket holds "dev" and "admins" while the caller allows just "admins": one shared group is
// enough, and the returned ticket keeps its full list in the signed order.
TEST_F(TicketTest, ValidateAcceptsAndReturnsTheTicket) {
  Ticket t = Sample();
  t.Groups = {"dev", "admins"};
  t.Expires = Now() + 10s;
  auto got = validator_->Validate(MustSign(t), "n0nce", kService, Groups{{"admins"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->User, "alice");
  EXPECT_EQ(got->Service, kService);
  EXPECT_EQ(got->Domain, kDomain);
  EXPECT_EQ(got->Nonce, "n0nce");
  EXPECT_EQ(got->Groups, t.Groups);
  EXPECT_EQ(got->Expires, t.Expires);
}

// Valid up to and including the second it expires, not a moment later.
TEST_F(TicketTest, ExpiryIsInclusiveToTheSecond) {
  // A private clock, because moving TestClock would carry over into other tests. Sample() still
  // takes its expiry from TestClock, which is why Expires is overwritten below.
  platform::FakeClock clock(std::chrono::system_clock::time_point(1'700'000'000s));
  auto validator = std::move(NewValidator(keys_.pub, std::string(kDomain), clock).value());
  Ticket t = Sample();
  t.Expires = std::chrono::sys_seconds(1'700'000'010s);
  const std::string encoded = MustSign(t);
  struct Case {
    std::chrono::nanoseconds after_start;
    bool valid;
  };
  // The expiry is ten seconds after the start, so 10s passes and 10s + 1ns fails; cutting the
  // clock to whole seconds before comparing would let the latter through. That row needs a
  // system_clock that ticks in nanoseconds.
  for (const Case& c : {Case{0s, true}, Case{10s, true}, Case{10s + 1ns, false}, Case{11s, false}}) {
    SCOPED_TRACE(c.after_start.count());
    clock.Set(std::chrono::system_clock::time_point(1'700'000'000s) +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(c.after_start));
    auto got = validator->Validate(encoded, "", kService, std::nullopt);
    if (c.valid) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ErrExpired);
    }
  }
}

// The rows walk through the checks: empty service, Base64, length, signature, text form, domain,
// service, expiry, nonce, groups. Rows named "before" fail two checks and expect the earlier one,
// so "domain before service" has both wrong and wants ErrBadDomain.
TEST_F(TicketTest, ValidateChecksInOrder) {
  const KeyPair other = MakeKeys(9);
  const std::string garbage = "!!not base64!!";
  // Edits the sample before signing it, so the signature is good and the failure comes from the
  // edited field.
  auto signed_with = [&](void (*edit)(Ticket&)) {
    Ticket t = Sample();
    edit(t);
    return MustSign(t);
  };
  struct Case {
    const char* name;
    std::string encoded;
    std::string nonce, service;
    Groups groups;
    Error want;  // a shared error, or empty when want_message names a fresh one
    std::string want_message;
  } cases[] = {
      {"empty service before decoding", garbage, "n0nce", "", {}, Error(), "empty service"},
      {"empty service on a good ticket", MustSign(Sample()), "", "", {}, Error(), "empty service"},
      {"not base64", garbage, "", std::string(kService), {}, Error(), "illegal base64 data at input byte 0"},
      {"empty", "", "", std::string(kService), {}, ErrMessageTooShort, ""},
      {"63 bytes",
       Base64Encode(std::string(63, 'x'), Base64::kRawURL),
       "",
       std::string(kService),
       {},
       ErrMessageTooShort,
       ""},
      {"64 bytes",
       Base64Encode(std::string(64, 'x'), Base64::kRawURL),
       "",
       std::string(kService),
       {},
       ErrBadSignature,
       ""},
      {"other key",
       Base64Encode(SignRaw(other, serialize(Sample())), Base64::kRawURL),
       "n0nce",
       std::string(kService),
       {},
       ErrBadSignature,
       ""},
      {"signed bad version",
       Base64Encode(SignRaw(keys_, "3|u|s|d|n|1|g"), Base64::kRawURL),
       "",
       std::string(kService),
       {},
       ErrUnsupportedTicketVersion,
       ""},
      {"signed bad text",
       Base64Encode(SignRaw(keys_, "4|u|s"), Base64::kRawURL),
       "",
       std::string(kService),
       {},
       ErrDeserialization,
       ""},
      {"domain before service",
       signed_with([](Ticket& t) { t.Domain = "other"; }),
       "n0nce",
       "elsewhere/",
       {},
       ErrBadDomain,
       ""},
      {"service", MustSign(Sample()), "n0nce", "elsewhere/", {}, ErrBadService, ""},
      {"service is case-sensitive", MustSign(Sample()), "n0nce", "App.example.com/", {}, ErrBadService, ""},
      {"expiry before nonce",
       signed_with([](Ticket& t) { t.Expires = Now() - 1s; }),
       "wrong",
       std::string(kService),
       {},
       ErrExpired,
       ""},
      {"long expired",
       signed_with([](Ticket& t) { t.Expires = std::chrono::sys_seconds::min(); }),
       "",
       std::string(kService),
       {},
       ErrExpired,
       ""},
      {"nonce", MustSign(Sample()), "wrong", std::string(kService), {}, ErrBadNonce, ""},
      {"nonce before groups", MustSign(Sample()), "wrong", std::string(kService), Groups(std::vector<std::string>{}),
       ErrBadNonce, ""},
      {"group not held", MustSign(Sample()), "n0nce", std::string(kService), Groups{{"ops"}}, ErrUnauthorized, ""},
      {"empty group list", MustSign(Sample()), "n0nce", std::string(kService), Groups(std::vector<std::string>{}),
       ErrUnauthorized, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validator_->Validate(c.encoded, c.nonce, c.service, c.groups);
    ASSERT_FALSE(got);
    // Shared errors are compared by identity. An empty `want` marks an error created on the spot,
    // which can be recognized by its text alone.
    if (c.want) {
      EXPECT_EQ(got.error(), c.want) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want_message);
    }
  }
}

// The counterpart of ValidateChecksInOrder: optional checks that are skipped and limits that still
// pass. In "one group allowed" the ticket lacks "ops" but holds "dev", which suffices.
TEST_F(TicketTest, ValidateAccepts) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string nonce;
    Groups groups;
  } cases[] = {
      {"empty nonce skips the check", MustSign(Sample()), "", {}},
      {"no group list, no groups",
       MustSign([] {
         Ticket t = Sample();
         t.Groups.clear();
         return t;
       }()),
       "n0nce",
       {}},
      {"one group allowed", MustSign(Sample()), "n0nce", Groups{{"ops", "dev"}}},
      {"far future",
       MustSign([] {
         Ticket t = Sample();
         // The largest expiry does not fit in 64-bit nanoseconds, so a comparison that converted
         // it to the clock's unit would overflow. The "long expired" row above covers the lowest
         // value in the same way.
         t.Expires = std::chrono::sys_seconds::max();
         return t;
       }()),
       "n0nce",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validator_->Validate(c.encoded, c.nonce, kService, c.groups);
    EXPECT_TRUE(got) << got.error().message();
  }
}

// Takes a good ticket and adds padding or puts in a character of the standard alphabet, at the
// start and in the middle. The error text ends in a position that varies between inputs, so just
// its beginning is compared.
TEST_F(TicketTest, ValidateRejectsStandardAlphabetAndPadding) {
  const std::string encoded = MustSign(Sample());
  std::vector<std::string> inputs = {encoded + "=", encoded + "==", "+" + encoded.substr(1), "/" + encoded.substr(1),
                                     encoded.substr(0, 10) + "+" + encoded.substr(11)};
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    auto got = validator_->Validate(in, "", kService, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("illegal base64 data at input byte ")) << got.error().message();
  }
}

// Works on the decoded bytes and encodes them again, so each input is still valid Base64 and long
// enough to reach the signature check. Turning the version "4" into "5" also reports
// ErrBadSignature, which shows that the text is not parsed before it is verified.
TEST_F(TicketTest, AnyChangedByteBreaksTheSignature) {
  const std::string raw = Base64Decode(MustSign(Sample()), Base64::kRawURL).value();
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string flipped = raw;
    flipped[i] ^= 0x01;
    auto got = validator_->Validate(Base64Encode(flipped, Base64::kRawURL), "", kService, std::nullopt);
    ASSERT_FALSE(got) << "byte " << i;
    EXPECT_EQ(got.error(), ErrBadSignature) << "byte " << i;
  }
}

// Whatever arrives, decoding ends in an error or a ticket, never a crash
// (the sanitizer build turns out-of-bounds reads into failures).
TEST_F(TicketTest, RandomInputNeverCrashes) {
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(42);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Mixes both Base64 alphabets with padding, line breaks and the ticket's own separators, so that
  // inputs go wrong in different places.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_+/=\r\n|%,";
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 199 and so fall on both sides of the 64 signature bytes.
    const size_t n = rng() % 200;
    std::string text(n, '\0');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    EXPECT_FALSE(validator_->Validate(text, "", kService, std::nullopt));
    EXPECT_FALSE(validator_->Validate(Base64Encode(bytes(n), Base64::kRawURL), "", kService, std::nullopt));
  }
  // Correctly signed junk reaches the text parser.
  const std::string pieces[] = {"4", "|", ",", "%", "%7C", "%2C", "%25", "-", "+", "9", "lab", "x"};
  // The pieces include the accepted version and domain, so some strings can get further than
  // random bytes would. The result is dropped because returning at all is what is tested, and the
  // void cast is needed as Validate is [[nodiscard]].
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (size_t n = rng() % 24; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    (void)validator_->Validate(Base64Encode(SignRaw(keys_, text), Base64::kRawURL), "", kService, Groups{{"x"}});
  }
}

}  // namespace
}  // namespace sso
