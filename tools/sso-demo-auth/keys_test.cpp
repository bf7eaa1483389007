/*
 * Exercises the key store, the public key helpers, the authenticator's key step and the YAML
 * readers and writers of registered keys, using software keys in place of a browser and its
 * authenticator. An Answer holds the fields of a sign response; a test takes a challenge from a
 * store, may break a field, and Encode signs and packs the result for Verify. The store tests
 * share a fixture with one user, two keys and a clock moved by hand. The later tests carry the
 * same answers through a password login and through a keys file, where an accepted answer's
 * counter must reach the disk.
 */
#include "tools/sso-demo-auth/keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "platform/testing/temp_dir.h"
#include "tools/sso-demo-auth/demo_auth.h"
#include "tools/sso-demo-auth/keys_testing.h"

namespace sso::demoauth {
namespace {

using platform::Base64;
using platform::Base64Decode;
using platform::Base64Encode;
using testing::SoftKey;

// The origin and the application id are the same text here, but they are checked differently: the
// origin is compared in the client data, while the application id only enters the signature as a
// hash.
constexpr std::string_view kOrigin = "https://login.example.com";
constexpr std::string_view kAppID = "https://login.example.com";
// A bare host name, so its SHA-256 differs from that of kAppID; one of the refusal rows relies on
// that difference.
constexpr std::string_view kRPID = "login.example.com";

std::string B64(std::string_view raw) { return Base64Encode(raw, Base64::kRawURL); }

// What a browser sends back, field by field, so that a test can break any.
struct Answer {
  std::string handle;  // raw
  // The JSON member name that carries the type: WebAuthn client data uses "type", the U2F API uses
  // "typ". Any other name makes client data with no type at all.
  std::string type_member = "type";
  std::string type = "webauthn.get";
  std::string challenge;
  std::string origin = std::string(kOrigin);
  bool cross_origin = false;
  // Bit 0x01 is user presence. A value such as 0x04 sets another bit and leaves presence
  // unasserted.
  uint8_t flags = 0x01;
  uint32_t counter = 1;
  // Never sent in the response: Encode only hashes it into the signed bytes, so a wrong value can
  // show up only as a bad signature.
  std::string signed_scope;  // the application or relying party id the key signs for
  // Not owned, and Encode dereferences it without a check, so it must be set and the key must
  // outlive the answer.
  const SoftKey* signer = nullptr;
  std::string client_json;  // when set, sent instead of the built client data

  // Fills in what differs between keys and leaves type, origin and flags at values that pass. The
  // challenge may be set later, as long as that happens before Encode.
  static Answer For(std::string handle, std::string scope, const SoftKey* signer, uint32_t counter,
                    std::string challenge = "") {
    Answer a;
    a.handle = std::move(handle);
    a.signed_scope = std::move(scope);
    a.signer = signer;
    a.counter = counter;
    a.challenge = std::move(challenge);
    return a;
  }

  // Signs the fields as they stand at the call, so a field broken beforehand is still covered by a
  // valid signature. That way a refusal comes from the check of that field and not from the
  // signature check.
  auth::u2f::SignResponse Encode() const {
    nlohmann::json cd = {{type_member, type}, {"challenge", challenge}, {"origin", origin}};
    if (cross_origin) cd["crossOrigin"] = true;
    // The same text is hashed for the signature and sent as client data, so the member order that
    // dump() picks does not matter.
    std::string json = client_json.empty() ? cd.dump() : client_json;
    std::string head(1, static_cast<char>(flags));
    // Appends the counter high byte first: 6 becomes 00 00 00 06, and 258 becomes 00 00 01 02.
    // With the flags byte the head is 5 bytes long.
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>((counter >> shift) & 0xff));
    // The signed message is 32 + 5 + 32 = 69 bytes. The head appears both here and in front of the
    // signature in SignatureData, and the two must be identical for the signature to verify.
    std::string sig = signer->Sign(Sha256(signed_scope) + head + Sha256(json));
    return {.KeyHandle = B64(handle), .SignatureData = B64(head + sig), .ClientData = B64(json)};
  }
};

// Gives each test a store in which "alice" has a U2F key at index 0 and a WebAuthn key at index 1.
// Tests index Keys("alice") by that order, so a key added for her in the constructor belongs after
// these two.
class KeyStoreTest : public ::testing::Test {
 protected:
  KeyStoreTest() {
    // Starting at 5 leaves room on both sides: 4 and 5 must be refused, and 6 is the smallest
    // counter that passes.
    EXPECT_TRUE(store_.Add("alice", {.form = KeyForm::kU2F,
                                     .handle = "u2f-handle",
                                     .public_key = u2f_key_.Point(),
                                     .scope = std::string(kAppID),
                                     .counter = 5}));
    // Starts at 0, the state in which an answer with counter 0 is still accepted.
    EXPECT_TRUE(store_.Add("alice", {.form = KeyForm::kWebAuthn,
                                     .handle = "webauthn-handle",
                                     .public_key = webauthn_key_.Point(),
                                     .scope = std::string(kRPID),
                                     .counter = 0}));
  }

  // A good answer of the U2F-registered key to a fresh challenge.
  Answer U2FAnswer(uint32_t counter = 6) {
    // Issues a new challenge on every call, which also counts towards kMaxChallenges for "alice".
    return Answer::For("u2f-handle", std::string(kAppID), &u2f_key_, counter,
                       store_.NewSignRequest("alice", std::string(kAppID)).Challenge);
  }
  Answer WebAuthnAnswer(uint32_t counter = 0) {
    return Answer::For("webauthn-handle", std::string(kRPID), &webauthn_key_, counter,
                       store_.NewSignRequest("alice", std::string(kAppID)).Challenge);
  }

  // Declared before store_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse, so the clock outlives the store.
  platform::FakeClock clock_;
  KeyStore store_{std::string(kOrigin), clock_};
  // other_key_ is registered nowhere; it signs the answers that must fail the signature check.
  SoftKey u2f_key_, webauthn_key_, other_key_;
};

TEST_F(KeyStoreTest, SignRequestNamesEveryKeyInItsForm) {
  // The port makes this id differ from the scope of the U2F key, which shows that the request's
  // own AppID is passed through while each registered key keeps the id it was registered with.
  auto req = store_.NewSignRequest("alice", "https://login.example.com:8440");
  EXPECT_EQ(req.AppID, "https://login.example.com:8440");
  auto raw = Base64Decode(req.Challenge, Base64::kRawURL);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_NE(store_.NewSignRequest("alice", "").Challenge, req.Challenge);
  // The keys come in the order they were added, and the WebAuthn entry carries the bare host name
  // in its AppID member.
  EXPECT_EQ(req.RegisteredKeys,
            (std::vector<auth::u2f::RegisteredKey>{{"U2F_V2", B64("u2f-handle"), std::string(kAppID)},
                                                   {"WebAuthn", B64("webauthn-handle"), std::string(kRPID)}}));
  // A user without keys gets a request with an empty key list, not a failure.
  EXPECT_TRUE(store_.NewSignRequest("bob", "").RegisteredKeys.empty());
}

// One broken answer a row, and the one error it must give; every row gets
// a challenge of its own.
TEST_F(KeyStoreTest, VerifyRefusesEachBrokenField) {
  // A default Error in `want` means that the answer must be accepted.
  struct Case {
    std::string name;
    bool webauthn_key;
    std::function<void(Answer&)> change;
    platform::Error want;
  };
  const std::vector<Case> cases = {
      {"good U2F key answer through WebAuthn's appid", false, [](Answer&) {}, {}},
      {"good U2F key answer through the U2F API",
       false,
       [](Answer& a) {
         // A U2F key may answer through either API, so both this type and the default
         // "webauthn.get" of the row above pass.
         a.type_member = "typ";
         a.type = "navigator.id.getAssertion";
       },
       {}},
      {"good WebAuthn key answer", true, [](Answer&) {}, {}},
      {"unknown key handle", false, [](Answer& a) { a.handle = "someone-else"; }, ErrUnknownKey},
      {"client data of a registration", false, [](Answer& a) { a.type = "webauthn.create"; }, ErrClientDataType},
      {"client data without a type", false, [](Answer& a) { a.type_member = "kind"; }, ErrClientDataType},
      {"U2F API answer for a WebAuthn key", true,
       [](Answer& a) {
         // The same client data that passes for the U2F key is refused here, because the accepted
         // type depends on the form the key was registered in.
         a.type_member = "typ";
         a.type = "navigator.id.getAssertion";
       },
       ErrClientDataType},
      {"another origin", false, [](Answer& a) { a.origin = "https://login.example.com.evil.test"; }, ErrOrigin},
      {"origin with another port", true, [](Answer& a) { a.origin = "https://login.example.com:8443"; }, ErrOrigin},
      {"from a cross-origin frame", true, [](Answer& a) { a.cross_origin = true; }, ErrOrigin},
      {"challenge never issued", false, [](Answer& a) { a.challenge = B64(std::string(32, 'c')); }, ErrChallenge},
      {"challenge changed after signing", false, [](Answer& a) { a.challenge[0] ^= 1; }, ErrChallenge},
      {"client data not JSON", false, [](Answer& a) { a.client_json = "{\"type\":"; }, ErrMalformed},
      {"client data not an object", false, [](Answer& a) { a.client_json = "[]"; }, ErrMalformed},
      {"challenge not a string", false,
       [](Answer& a) { a.client_json = R"({"type":"webauthn.get","challenge":1,"origin":"x"})"; }, ErrMalformed},
      {"no user presence", false, [](Answer& a) { a.flags = 0x04; }, ErrNoUserPresence},
      {"signed by another key", false, [this](Answer& a) { a.signer = &other_key_; }, ErrBadSignature},
      {"signed for another application id", false, [](Answer& a) { a.signed_scope = "https://evil.test"; },
       ErrBadSignature},
      {"U2F key signing for the relying party id", false, [](Answer& a) { a.signed_scope = std::string(kRPID); },
       ErrBadSignature},
      {"counter equal to the last one", false, [](Answer& a) { a.counter = 5; }, ErrCounter},
      {"counter below the last one", false, [](Answer& a) { a.counter = 4; }, ErrCounter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each row keeps rows independent. In a shared one the first good row would
    // raise the counter from 5 to 6, and the second, also sending 6, would fail with ErrCounter.
    KeyStore fresh(std::string(kOrigin), clock_);
    ASSERT_TRUE(fresh.Add("alice", store_.Keys("alice")[0]));
    ASSERT_TRUE(fresh.Add("alice", store_.Keys("alice")[1]));
    // Counters 1 and 6 are one above the stored 0 and 5, so an unchanged answer passes the counter
    // check.
    Answer a = c.webauthn_key ? Answer::For("webauthn-handle", std::string(kRPID), &webauthn_key_, 1)
                              : Answer::For("u2f-handle", std::string(kAppID), &u2f_key_, 6);
    // Set before the change runs, so that a row can alter or replace a challenge that was really
    // issued.
    a.challenge = fresh.NewSignRequest("alice", "").Challenge;
    c.change(a);
    platform::Error got = fresh.Verify("alice", a.Encode());
    EXPECT_EQ(got, c.want) << got.message();
  }
}

// A single challenge serves the whole test: refusals do not use it up, so the untouched answer
// must still pass at the end.
TEST_F(KeyStoreTest, MalformedSignatureData) {
  auth::u2f::SignResponse good = U2FAnswer().Encode();
  auto raw = Base64Decode(good.SignatureData, Base64::kRawURL);
  ASSERT_TRUE(raw.has_value());
  for (const std::string& bad :
       {std::string(), B64(raw->substr(0, 5)), B64(*raw + std::string(100, 'x')), std::string("not base64!")}) {
    // The bad values are an empty string, the 5-byte head without a signature, a signature with
    // 100 bytes trailing it, and text that is not base64.
    SCOPED_TRACE(bad);
    auth::u2f::SignResponse r = good;
    r.SignatureData = bad;
    EXPECT_EQ(store_.Verify("alice", r), ErrMalformed);
  }
  // Any byte of the signature changed breaks it.
  for (size_t i = 5; i < raw->size(); ++i) {
    // The loop starts at 5, past the flags byte and the four counter bytes, so only signature
    // bytes are changed.
    std::string changed = *raw;
    changed[i] ^= 0x01;
    auth::u2f::SignResponse r = good;
    r.SignatureData = B64(changed);
    // Only the refusal is required, not which error: a flipped byte may hit the DER framing or the
    // numbers inside it.
    ASSERT_NE(store_.Verify("alice", r), platform::Error()) << "byte " << i;
  }
  // The refusals left the challenge open.
  EXPECT_EQ(store_.Verify("alice", good), platform::Error());
}

TEST_F(KeyStoreTest, ChallengeGoodOnceAndForAFewMinutes) {
  // Used once: the same answer again is refused, before its counter is.
  Answer a = U2FAnswer();
  // Moves the stored counter from 5 to 6 and uses up the challenge.
  EXPECT_EQ(store_.Verify("alice", a.Encode()), platform::Error());
  EXPECT_EQ(store_.Verify("alice", a.Encode()), ErrChallenge);
  // A counter of 7 would pass, being above the stored 6, so the refusal can only be due to the
  // spent challenge.
  a.counter = 7;
  EXPECT_EQ(store_.Verify("alice", a.Encode()), ErrChallenge);

  // A refused answer leaves the challenge open for the right one.
  Answer retry = U2FAnswer(8);
  // Shares the challenge of `retry`, so the second Verify shows that the failed one neither
  // consumed it nor moved the counter.
  Answer wrong = retry;
  wrong.signer = &other_key_;
  EXPECT_EQ(store_.Verify("alice", wrong.Encode()), ErrBadSignature);
  EXPECT_EQ(store_.Verify("alice", retry.Encode()), platform::Error());

  // Expired.
  Answer late = U2FAnswer(9);
  // Advancing by exactly the 300 seconds already expires the challenge; 299 seconds, below, does
  // not.
  clock_.Advance(KeyStore::kChallengeLifetime);
  EXPECT_EQ(store_.Verify("alice", late.Encode()), ErrChallenge);
  // Counter 9 can be used again because the expired answer was refused and the stored counter is
  // still 8.
  Answer in_time = U2FAnswer(9);
  clock_.Advance(KeyStore::kChallengeLifetime - std::chrono::seconds(1));
  EXPECT_EQ(store_.Verify("alice", in_time.Encode()), platform::Error());

  // Another user's challenge.
  ASSERT_TRUE(store_.Add("bob", {.form = KeyForm::kU2F,
                                 .handle = "u2f-handle",
                                 .public_key = u2f_key_.Point(),
                                 .scope = std::string(kAppID),
                                 .counter = 0}));
  Answer bobs = U2FAnswer(10);
  // Bob holds the same handle, public key and application id as alice, so the challenge's owner is
  // the only thing wrong with this answer.
  bobs.challenge = store_.NewSignRequest("bob", "").Challenge;
  EXPECT_EQ(store_.Verify("alice", bobs.Encode()), ErrChallenge);

  // Only the newest few challenges of a user stay open.
  Answer oldest = U2FAnswer(11);
  // With these eight newer requests the limit of eight is filled without `oldest`, which is
  // dropped. The clock stands still, so expiry cannot be the cause.
  for (size_t i = 0; i < KeyStore::kMaxChallenges; ++i) (void)store_.NewSignRequest("alice", "");
  EXPECT_EQ(store_.Verify("alice", oldest.Encode()), ErrChallenge);
}

// Each answer brings its own fresh challenge, so the refusals here come from the counter alone.
TEST_F(KeyStoreTest, CounterMustGrowUnlessTheKeyKeepsNone) {
  // A jump from 5 to 100 is fine: the counter has to grow, not to grow by one.
  EXPECT_EQ(store_.Verify("alice", U2FAnswer(100).Encode()), platform::Error());
  EXPECT_EQ(store_.Verify("alice", U2FAnswer(100).Encode()), ErrCounter);
  EXPECT_EQ(store_.Verify("alice", U2FAnswer(99).Encode()), ErrCounter);
  EXPECT_EQ(store_.Verify("alice", U2FAnswer(0).Encode()), ErrCounter);
  EXPECT_EQ(store_.Verify("alice", U2FAnswer(101).Encode()), platform::Error());
  EXPECT_EQ(store_.Keys("alice")[0].counter, 101u);

  // A passkey without a counter answers 0 every time; once it counted,
  // 0 is a step back.
  EXPECT_EQ(store_.Verify("alice", WebAuthnAnswer(0).Encode()), platform::Error());
  EXPECT_EQ(store_.Verify("alice", WebAuthnAnswer(0).Encode()), platform::Error());
  EXPECT_EQ(store_.Verify("alice", WebAuthnAnswer(1).Encode()), platform::Error());
  // The accepted 1 is now stored, which ends the allowance for an answer of 0.
  EXPECT_EQ(store_.Verify("alice", WebAuthnAnswer(0).Encode()), ErrCounter);
}

TEST(PublicKeyTest, PointsAndSubjectPublicKeyInfo) {
  SoftKey key;
  EXPECT_TRUE(CheckPublicKey(key.Point()).has_value());
  auto point = PublicKeyFromSPKI(key.SPKI());
  ASSERT_TRUE(point.has_value()) << point.error().message();
  EXPECT_EQ(*point, key.Point());

  std::string off_curve = key.Point();
  // Index 64 is the last byte of y, after the 0x04 prefix, 32 bytes of x and 31 of y. Length and
  // prefix stay right, so only the curve equation can reject the point.
  off_curve[64] ^= 1;
  for (const std::string& bad :
       {std::string(), off_curve, key.Point().substr(0, 64), "\x02" + key.Point().substr(1, 32)}) {
    // Besides the empty and the off-curve point, this covers one that is a byte short and the
    // 33-byte compressed form, which is refused even though it can name a valid point.
    EXPECT_FALSE(CheckPublicKey(bad).has_value());
  }
  // One byte after a complete DER structure is enough for a refusal; trailing data is not ignored.
  EXPECT_FALSE(PublicKeyFromSPKI(key.SPKI() + "x").has_value());
  EXPECT_FALSE(PublicKeyFromSPKI("not DER").has_value());
  // An Ed25519 key is no P-256 key.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  // Must start as null: i2d_PUBKEY then allocates the buffer itself and leaves it to the caller to
  // release with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(ed, &der);
  EXPECT_FALSE(PublicKeyFromSPKI(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))).has_value());
  OPENSSL_free(der);
  EVP_PKEY_free(ed);
}

// The whole exchange through the Authenticator: the password step asks for
// a key with a fresh challenge, the answer logs the user in.
TEST(AuthenticatorKeysTest, PasswordThenKey) {
  auto hash = HashPassword("pw");
  ASSERT_TRUE(hash.has_value());
  SoftKey key;
  platform::FakeClock clock;
  KeyStore store(std::string(kOrigin), clock);
  User user;
  user.name = "carol";
  user.password_hash = *hash;
  // The user has a one-time code secret as well as a key, so the test can show that the key takes
  // precedence.
  user.totp_secret = "12345678901234567890";
  user.groups = {"users"};
  user.keys.push_back({.form = KeyForm::kWebAuthn,
                       .handle = "h",
                       .public_key = key.Point(),
                       .scope = "login.example.com",
                       .counter = 0});
  // Nothing here calls store.Add, yet the sign request below must list one key: the authenticator
  // is expected to register the user's keys with the store it is given.
  Authenticator auth({user}, std::chrono::system_clock::now, &store);
  std::vector<std::string> log;
  // `log` is declared first because the callback refers to it until `capture` is destroyed.
  platform::ScopedLogCapture capture([&](std::string_view line) { log.emplace_back(line); });

  auth::Request req;
  req.Username = "carol";
  req.Password = "pw";
  req.U2FAppID = std::string(kAppID);
  auth::Response first = auth.Authenticate(req);
  ASSERT_EQ(first.Status, auth::Status::StatusInsufficientCredentials);
  EXPECT_EQ(first.TFAMethod, "u2f");
  ASSERT_TRUE(first.U2FSignRequest.has_value());
  EXPECT_EQ(first.U2FSignRequest->AppID, kAppID);
  ASSERT_EQ(first.U2FSignRequest->RegisteredKeys.size(), 1u);

  Answer a = Answer::For("h", "login.example.com", &key, 1, first.U2FSignRequest->Challenge);
  req.U2FResponse = a.Encode();
  // The key answer is good but the password is not. The same answer succeeds further down, so a
  // failed password must not use up the challenge.
  req.Password = "wrong";
  EXPECT_EQ(auth.Authenticate(req).Status, auth::Status::StatusError);
  req.Password = "pw";
  // A one-time code does not stand in for the key.
  auth::Request with_otp = req;
  with_otp.U2FResponse.reset();
  with_otp.OTP = HOTP("12345678901234567890", 0);
  EXPECT_EQ(auth.Authenticate(with_otp).Status, auth::Status::StatusInsufficientCredentials);
  auth::Response ok = auth.Authenticate(req);
  EXPECT_EQ(ok.Status, auth::Status::StatusOK);
  ASSERT_TRUE(ok.UserInfo.has_value());
  EXPECT_EQ(ok.UserInfo->Groups, std::vector<std::string>{"users"});
  // The first success spent the challenge, so sending the identical request again fails even with
  // the right password.
  auth::Response replay = auth.Authenticate(req);
  EXPECT_EQ(replay.Status, auth::Status::StatusError);

  // One line per Authenticate call, in order: password alone, wrong password, one-time code,
  // success, replay. Indexes 0, 3 and 4 are checked below, so an added call above would shift
  // them.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_TRUE(log[0].ends_with("insufficient_credentials (u2f)")) << log[0];
  EXPECT_TRUE(log[3].ends_with("ok (key)")) << log[3];
  EXPECT_TRUE(log[4].ends_with("error (key: unknown, used or expired challenge)")) << log[4];
}

// A key of the keys file keeps its counter across a restart; a refused
// answer writes nothing.
TEST(KeysFileTest, CountersOutliveARestart) {
  SoftKey key;
  testsupport::TempDir dir;
  std::string path = dir.Path("keys.yml");
  Key k{.form = KeyForm::kU2F, .handle = "h", .public_key = key.Point(), .scope = std::string(kAppID), .counter = 3};
  ASSERT_TRUE(SaveKeys(path, {{"alice", k}}).has_value());
  auto loaded = LoadKeys(path);
  ASSERT_TRUE(loaded.has_value());
  KeysFile file(path, *loaded);
  // The handle must be unique across the whole file, not just per user: bob is refused because
  // alice has it.
  EXPECT_FALSE(file.Add({"bob", k}).has_value()) << "a handle the file holds already";

  platform::FakeClock clock;
  int told = 0;
  // Runs inside Verify after an answer is accepted and writes the new counter to the file. `file`
  // and `told` are captured by reference and are declared before the store, so they outlive it.
  KeyStore store(std::string(kOrigin), clock, [&](const std::string& user, const Key& used) {
    ++told;
    EXPECT_TRUE(file.SetCounter(user, used).has_value());
  });
  ASSERT_TRUE(store.Add("alice", (*loaded)[0].key));
  // Counter 2 is below the 3 that was saved, so the refusal also shows that the loaded counter
  // reached the store.
  Answer wrong = Answer::For("h", std::string(kAppID), &key, 2, store.NewSignRequest("alice", "").Challenge);
  EXPECT_EQ(store.Verify("alice", wrong.Encode()), ErrCounter);
  EXPECT_EQ(told, 0);
  Answer good = Answer::For("h", std::string(kAppID), &key, 9, store.NewSignRequest("alice", "").Challenge);
  EXPECT_EQ(store.Verify("alice", good.Encode()), platform::Error());
  EXPECT_EQ(told, 1);

  auto after = LoadKeys(path);
  ASSERT_TRUE(after.has_value());
  // Still one entry, so the refused key of bob was not written.
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].key.counter, 9u);
  // An answer that finished late does not take the counter back.
  Key stale = k;
  // SetCounter reports success for 5 but keeps the higher 9, so writes arriving out of order
  // cannot lower the counter on disk.
  stale.counter = 5;
  EXPECT_TRUE(file.SetCounter("alice", stale).has_value());
  EXPECT_EQ(LoadKeys(path).value_or(std::vector<UserKey>{})[0].key.counter, 9u);
}

TEST(KeysFileTest, RoundTripAndRefusals) {
  SoftKey key;
  std::string point = B64(key.Point());
  auto keys = ParseKeys(
      "keys:\n"
      "  - user: alice\n    version: U2F_V2\n    key_handle: aGFuZGxl\n    public_key: " +
      point +
      "\n    app_id: https://login.example.com\n    counter: 7\n"
      "  - user: bob\n    version: WebAuthn\n    key_handle: aDI\n    public_key: " +
      point + "\n    rp_id: login.example.com\n");
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].user, "alice");
  EXPECT_EQ((*keys)[0].key.form, KeyForm::kU2F);
  // The file holds the handle in web-safe base64 and the parsed key holds the raw bytes, so
  // "aGFuZGxl" reads back as "handle".
  EXPECT_EQ((*keys)[0].key.handle, "handle");
  EXPECT_EQ((*keys)[0].key.public_key, key.Point());
  EXPECT_EQ((*keys)[0].key.scope, "https://login.example.com");
  EXPECT_EQ((*keys)[0].key.counter, 7u);
  EXPECT_EQ((*keys)[1].key.form, KeyForm::kWebAuthn);
  EXPECT_EQ((*keys)[1].key.scope, "login.example.com");

  testsupport::TempDir dir;
  std::string path = dir.Path("keys.yml");
  ASSERT_TRUE(SaveKeys(path, *keys).has_value());
  auto again = LoadKeys(path);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_EQ(again->size(), 2u);
  // Compares the keys after a save and a load with the parsed ones, so the writer must produce
  // what the reader accepts.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*again)[i].user, (*keys)[i].user);
    EXPECT_EQ((*again)[i].key.handle, (*keys)[i].key.handle);
    EXPECT_EQ((*again)[i].key.public_key, (*keys)[i].key.public_key);
    EXPECT_EQ((*again)[i].key.scope, (*keys)[i].key.scope);
    EXPECT_EQ((*again)[i].key.counter, (*keys)[i].key.counter);
  }
  // A file that does not exist loads as an empty list, not as an error.
  auto missing = LoadKeys(path + ".missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  const std::string entry = "  - user: a\n    key_handle: aGFuZGxl\n    public_key: " + point + "\n";
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"keys: 1", "keys file: yaml: line 1: cannot decode !!int into []UserKey for key keys"},
      {"other: 1", "keys file: yaml: line 1: unknown key other"},
      {"keys:\n  - version: U2F_V2\n", "keys file: yaml: line 2: missing key keys[0].user"},
      {"keys:\n" + entry + "    version: U2F_V3\n",
       "keys file: yaml: line 5: invalid value for key keys[0].version: neither U2F_V2 nor WebAuthn"},
      {"keys:\n" + entry + "    version: U2F_V2\n    app_id: http://x\n",
       "keys file: yaml: line 2: invalid value for key keys[0]: a U2F_V2 key needs an https:// app_id and no rp_id"},
      {"keys:\n" + entry + "    version: WebAuthn\n    rp_id: https://x\n",
       "keys file: yaml: line 2: invalid value for key keys[0]: a WebAuthn key needs an rp_id (a host name) and no "
       "app_id"},
      {"keys:\n  - user: a\n    version: WebAuthn\n    rp_id: x\n    key_handle: aGFuZGxl\n    public_key: AAAA\n",
       "keys file: yaml: line 6: invalid value for key keys[0].public_key: not a web-safe base64 P-256 point"},
      {"keys:\n  - user: a\n    version: WebAuthn\n    rp_id: x\n    key_handle: '+'\n    public_key: " + point + "\n",
       "keys file: yaml: line 5: invalid value for key keys[0].key_handle: not web-safe base64"},
      {"keys:\n" + entry + "    version: WebAuthn\n    rp_id: x\n    counter: -1\n",
       "keys file: yaml: line 7: value out of range for key keys[0].counter: a 32-bit count"},
      {"keys:\n" + entry + "    version: WebAuthn\n    rp_id: x\n    counter: 4294967296\n",
       "keys file: yaml: line 7: value out of range for key keys[0].counter: a 32-bit count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseKeys(c.text);
    ASSERT_FALSE(got.has_value());
    // The whole message is compared, including line and key path, so any rewording in the parser
    // has to be matched here.
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The users file takes the same entries under a user.
  auto users = ParseUsers(
      "users:\n  - name: a\n    password_hash: \"$6$x$y\"\n    keys:\n"
      "      - version: U2F_V2\n        key_handle: aGFuZGxl\n        public_key: " +
      point + "\n        app_id: https://login.example.com\n");
  ASSERT_TRUE(users.has_value()) << users.error().message();
  ASSERT_EQ((*users)[0].keys.size(), 1u);
  EXPECT_EQ((*users)[0].keys[0].handle, "handle");
  auto bad_user = ParseUsers("users:\n  - name: a\n    password_hash: \"$6$x$y\"\n    keys: x\n");
  ASSERT_FALSE(bad_user.has_value());
  EXPECT_EQ(bad_user.error().message(),
            "users file: yaml: line 4: cannot decode !!str into []Key for key users[0].keys");
  // Only the keys file names a key's user.
  auto named = ParseUsers(
      "users:\n  - name: a\n    password_hash: \"$6$x$y\"\n    keys:\n"
      "      - user: b\n        version: U2F_V2\n");
  // The entry also lacks its handle and public key, but the error must be about the user member.
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().message(),
            "users file: yaml: line 5: invalid value for key users[0].keys[0].user: a user's own key names no user");
}

}  // namespace
}  // namespace sso::demoauth
