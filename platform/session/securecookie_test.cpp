/*
 * Tests the cookie codec through its public calls: encoding a payload under a cookie name,
 * decoding it again, and checking or building the key pairs that drive both. Time comes from a
 * FakeClock that the tests move by hand, so ages and future timestamps are exact and nothing
 * sleeps. A typical test encodes with MustEncode, uses Raw to reach the bytes below the base64url
 * text, alters them, puts them back with Text and checks which error Decode gives. The expected
 * errors also pin the order of the checks: length, encoding, minimum size, MAC, and only then the
 * timestamp.
 */
#include "platform/session/securecookie.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/base64.h"

namespace sso::platform::session {
namespace {

using namespace std::chrono_literals;

// Two auth keys of 64 bytes that differ throughout, so a value signed with one does not verify
// under the other.
const std::string kAuth(64, 'a');
const std::string kAuth2(64, 'b');

// Dereferences the result without a check, so the argument must be canonical unpadded base64url,
// as Encode produces it.
std::string Raw(std::string_view encoded) { return *Base64Decode(encoded, Base64::kRawURL); }
std::string Text(std::string_view raw) { return Base64Encode(raw, Base64::kRawURL); }

// Records a failed Encode without stopping the test. The caller then goes on with an empty string,
// which Decode refuses as ErrTruncated.
std::string MustEncode(const SecureCookie& c, std::string_view name, std::string_view payload) {
  auto got = c.Encode(name, payload);
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : "";
}

struct KeyCase {
  const char* name;
  std::string encryption_key;
};
// An empty encryption key selects signed clear text; 16, 24 or 32 bytes select the AES variant.
// Looping over this table covers both layouts of a value, with and without an IV.
const KeyCase kKeyCases[] = {
    {"signed only", ""},
    {"AES-128", std::string(16, 'k')},
    {"AES-192", std::string(24, 'k')},
    {"AES-256", std::string(32, 'k')},
};

TEST(SecureCookieTest, RoundTripsEveryKeySize) {
  FakeClock clock;
  // The length is spelled out because the literal starts with a NUL, which would otherwise end the
  // string at once. The eight bytes include characters that have a meaning in a cookie header,
  // such as the semicolon and the equals sign.
  const std::string binary("\0\xff\x01 ;\"=\n", 8);
  for (const auto& k : kKeyCases) {
    SCOPED_TRACE(k.name);
    SecureCookie codec({{kAuth, k.encryption_key}}, clock);
    // The empty payload is valid: it must come back as an empty string, not as an error.
    for (const std::string& payload : {std::string(), std::string("{\"user\":\"alice\"}"), binary}) {
      std::string value = MustEncode(codec, "_auth", payload);
      auto back = codec.Decode("_auth", value);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, payload);
      // Cookie-safe: base64url only.
      EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
    }
  }
}

// Checked against OpenSSL's one-shot functions: mode byte, big-endian
// seconds, [IV, AES-CTR(payload)] or payload, then HMAC-SHA256 over the
// length-prefixed name and all that precedes the MAC.
TEST(SecureCookieTest, ValuesAreStandardHMACAndCTR) {
  FakeClock clock;
  // This payload has 16 bytes, so a signed value is 1 + 8 + 16 + 32 = 57 raw bytes. An encrypted
  // one carries a 16-byte IV as well and comes to 73.
  const std::string payload = "{\"user\":\"alice\"}";
  for (const auto& k : kKeyCases) {
    SCOPED_TRACE(k.name);
    SecureCookie codec({{kAuth, k.encryption_key}}, clock);
    for (int round = 0; round < 2; ++round) {  // fresh and re-used working contexts
      const std::string raw = Raw(MustEncode(codec, "_auth", payload));
      const std::string name = "_auth";
      // The prefix is the length of "_auth", 5, as four big-endian bytes; the explicit 4 keeps its
      // leading NULs. The length fixes where the name ends, so bytes cannot move between name and
      // value under the same MAC.
      const std::string mac_input = std::string("\0\0\0\5", 4) + name + raw.substr(0, raw.size() - 32);
      unsigned char mac[32];
      unsigned int mac_len = 0;
      HMAC(EVP_sha256(), kAuth.data(), static_cast<int>(kAuth.size()),
           reinterpret_cast<const unsigned char*>(mac_input.data()), mac_input.size(), mac, &mac_len);
      ASSERT_EQ(mac_len, 32u);
      EXPECT_EQ(raw.substr(raw.size() - 32), std::string(reinterpret_cast<char*>(mac), 32));
      // Skips the mode byte and the 8 timestamp bytes in front and the 32 MAC bytes behind. What
      // is left is the payload itself, or the IV followed by the ciphertext.
      const std::string body = raw.substr(9, raw.size() - 9 - 32);
      if (k.encryption_key.empty()) {
        EXPECT_EQ(raw[0], 1);
        EXPECT_EQ(body, payload);
        continue;
      }
      EXPECT_EQ(raw[0], 2);
      const EVP_CIPHER* cipher = k.encryption_key.size() == 16   ? EVP_aes_128_ctr()
                                 : k.encryption_key.size() == 24 ? EVP_aes_192_ctr()
                                                                 : EVP_aes_256_ctr();
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      // CTR keeps the length of its input, so the clear text is the body less its 16-byte IV.
      // There is no padding to strip, which is why no final decrypt call follows the update.
      std::string clear(body.size() - 16, '\0');
      int n = 0;
      ASSERT_EQ(
          EVP_DecryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(k.encryption_key.data()),
                             reinterpret_cast<const unsigned char*>(body.data())),
          1);
      ASSERT_EQ(
          EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(clear.data()), &n,
                            reinterpret_cast<const unsigned char*>(body.data()) + 16, static_cast<int>(clear.size())),
          1);
      EVP_CIPHER_CTX_free(ctx);
      EXPECT_EQ(clear, payload);
    }
  }
}

// Codecs never borrow each other's keys, however many are in use at once
// and however often one is destroyed and another built in its place.
TEST(SecureCookieTest, ManyCodecsKeepTheirOwnKeys) {
  FakeClock clock;
  // Gives index i its own auth key, "AAA..." for 0 and "BBB..." for 1. Odd indexes also get an
  // AES-128 key, so signed and encrypting codecs alternate.
  auto pair = [](int i) {
    return KeyPair{std::string(32, static_cast<char>('A' + i)),
                   i % 2 ? std::string(16, static_cast<char>('a' + i)) : ""};
  };
  std::vector<std::unique_ptr<SecureCookie>> codecs;
  // The codecs stay alive together, because the test is about keys mixing between live objects.
  for (int i = 0; i < 20; ++i) codecs.push_back(std::make_unique<SecureCookie>(std::vector<KeyPair>{pair(i)}, clock));
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> values;
    for (int i = 0; i < 20; ++i) values.push_back(MustEncode(*codecs[i], "_auth", "v" + std::to_string(i)));
    for (int i = 0; i < 20; ++i) {
      // Tries 400 combinations of writer and reader per round, of which exactly the 20 with i == j
      // may succeed. The second round repeats this once the codecs have been used for both
      // encoding and decoding.
      for (int j = 0; j < 20; ++j) {
        auto got = codecs[j]->Decode("_auth", values[i]);
        EXPECT_EQ(got.has_value(), i == j) << i << " read by " << j;
        if (i == j && got) {
          EXPECT_EQ(*got, "v" + std::to_string(i));
        }
      }
    }
  }

  std::string previous;
  // The codec dies at the end of an iteration, before the next one is built, so its address may be
  // handed out again. Any key state left behind under that address would show up as the previous
  // value still being accepted.
  for (int i = 0; i < 20; ++i) {
    // Encrypting pairs all, so only the keys tell the values apart.
    auto codec = std::make_unique<SecureCookie>(std::vector<KeyPair>{pair(2 * i + 1)}, clock);
    if (!previous.empty()) {
      auto got = codec->Decode("_auth", previous);
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error(), ErrNotAuthentic);
    }
    previous = MustEncode(*codec, "_auth", "x");
    // The codec must still read its own value; otherwise the refusal above could come from a codec
    // that refuses everything.
    ASSERT_TRUE(codec->Decode("_auth", previous));
  }
}

TEST(SecureCookieTest, EncryptionHidesThePayloadAndUsesFreshIVs) {
  FakeClock clock;
  const std::string secret = "hunter2-hunter2-hunter2";
  SecureCookie signed_only({{kAuth, ""}}, clock);
  // The control case: a signed value does show the payload in its raw bytes, which proves that the
  // search used below for the encrypted value can find it.
  EXPECT_NE(Raw(MustEncode(signed_only, "_login", secret)).find(secret), std::string::npos);

  SecureCookie encrypted({{kAuth, std::string(32, 'k')}}, clock);
  std::string a = MustEncode(encrypted, "_login", secret);
  std::string b = MustEncode(encrypted, "_login", secret);
  EXPECT_EQ(Raw(a).find(secret), std::string::npos);
  EXPECT_NE(a, b);  // same payload, same second: only the IV differs
}

TEST(SecureCookieTest, AnyChangedByteMakesTheValueInauthentic) {
  FakeClock clock;
  for (const auto& k : kKeyCases) {
    SCOPED_TRACE(k.name);
    SecureCookie codec({{kAuth, k.encryption_key}}, clock);
    const std::string raw = Raw(MustEncode(codec, "_auth", "{\"a\":1}"));
    for (size_t i = 0; i < raw.size(); ++i) {
      // Flips the lowest and the highest bit of the byte in turn.
      for (unsigned char flip : {0x01, 0x80}) {
        std::string forged = raw;
        forged[i] = static_cast<char>(forged[i] ^ flip);
        auto got = codec.Decode("_auth", Text(forged));
        ASSERT_FALSE(got) << "byte " << i;
        // The error must be ErrNotAuthentic for the timestamp bytes too. A flipped high bit there
        // moves the time far away, so ErrExpired or ErrFromTheFuture would mean that the time was
        // judged before the MAC.
        EXPECT_EQ(got.error(), ErrNotAuthentic) << "byte " << i << ": " << got.error().message();
      }
    }
  }
}

TEST(SecureCookieTest, AnyChangedCharacterIsRefused) {
  FakeClock clock;
  SecureCookie codec({{kAuth, std::string(32, 'k')}}, clock);
  const std::string value = MustEncode(codec, "_auth", "{\"a\":1}");
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < value.size(); ++i) {
    for (char c : {'A', 'z', '-', '_', '+', '=', ' '}) {
      // Putting the same character back would leave a valid value, which Decode rightly accepts.
      if (c == value[i]) continue;
      std::string forged = value;
      forged[i] = c;
      auto got = codec.Decode("_auth", forged);
      ASSERT_FALSE(got) << i << " " << c;
      const bool in_alphabet = kAlphabet.find(c) != std::string_view::npos;
      // The last character also carries padding bits, which must be zero.
      if (!in_alphabet) {
        EXPECT_EQ(got.error(), ErrBadEncoding) << i << " " << c;
      } else if (i + 1 < value.size()) {
        // For the last character either error is right. This value has 64 raw bytes, one more than
        // a multiple of three, so that character holds 2 data bits and 4 padding bits: a change
        // may touch the data, the padding or both.
        EXPECT_EQ(got.error(), ErrNotAuthentic) << i << " " << c;
      }
    }
  }
}

TEST(SecureCookieTest, OnlyCanonicalBase64IsRead) {
  FakeClock clock;
  SecureCookie codec({{kAuth, ""}}, clock);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 41 bytes of framing: payloads of 2 and 3 bytes leave 4 and 2 spare
  // bits in the last character.
  for (const char* payload : {"xy", "xyz"}) {
    SCOPED_TRACE(payload);
    const std::string value = MustEncode(codec, "_auth", payload);
    ASSERT_NE(Raw(value).size() % 3, 0u);
    std::string odd = value;
    // The spare bits are zero in canonical text, so setting the lowest one always picks another
    // character. With 4 spare bits, index 16 ('Q') becomes 17 ('R'), and a lenient decoder would
    // read the same bytes from both.
    odd.back() = kAlphabet[kAlphabet.find(odd.back()) | 1];  // same bytes, other text
    auto got = codec.Decode("_auth", odd);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrBadEncoding);
  }
}

TEST(SecureCookieTest, ConcurrentUse) {
  FakeClock clock;
  // One const codec is shared by the threads. Its second pair only reads, so decoding old_value
  // exercises the fallback past the first pair while other threads use the first.
  const SecureCookie codec({{kAuth, std::string(32, 'k')}, {kAuth2, ""}}, clock);
  const std::string old_value = MustEncode(SecureCookie({{kAuth2, ""}}, clock), "_auth", "old");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Unique to the thread and round, since i stays below 1000. A result that leaked from
        // another thread would therefore compare unequal.
        const std::string payload = std::to_string(t * 1000 + i);
        auto value = codec.Encode("_auth", payload);
        auto back = value ? codec.Decode("_auth", *value) : Result<std::string>(Fail(value.error()));
        auto old = codec.Decode("_auth", old_value);
        // Threads only count failures; the one assertion runs after the joins.
        if (!back || *back != payload || !old || *old != "old") ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(SecureCookieTest, TruncatedValuesAreRefused) {
  FakeClock clock;
  SecureCookie codec({{kAuth, std::string(16, 'k')}}, clock);
  const std::string raw = Raw(MustEncode(codec, "_auth", "{\"a\":1}"));
  // mode + timestamp + MAC is the least a value can hold.
  constexpr size_t kMinimum = 1 + 8 + 32;
  // Starts with the empty value. The full value has 64 bytes, and lengths 41 to 63 pass the size
  // check and fail as inauthentic, including 41 to 56, which have no room for both IV and MAC.
  for (size_t n = 0; n < raw.size(); ++n) {
    auto got = codec.Decode("_auth", Text(raw.substr(0, n)));
    ASSERT_FALSE(got) << n;
    EXPECT_EQ(got.error(), n < kMinimum ? ErrTruncated : ErrNotAuthentic) << n << ": " << got.error().message();
  }
}

TEST(SecureCookieTest, DecodeFailures) {
  FakeClock clock;
  SecureCookie codec({{kAuth, std::string(32, 'k')}}, clock);
  const std::string good = MustEncode(codec, "_auth", "x");
  // Two rows depend on details. The raw form of `good` has 58 bytes, so "==" is the padding
  // standard base64 would add, and it is still refused. The 4097 '!' are not base64url either, so
  // ErrValueTooLong shows that the length is checked before decoding.
  struct Case {
    const char* name;
    std::string cookie_name;
    std::string value;
    Error want;
  } cases[] = {
      {"other cookie name", "_login", good, ErrNotAuthentic},
      {"name is case-sensitive", "_Auth", good, ErrNotAuthentic},
      {"not base64url", "_auth", "a+b/c=", ErrBadEncoding},
      {"standard padding", "_auth", good + "==", ErrBadEncoding},
      {"over 4096 bytes before anything else", "_auth", std::string(4097, '!'), ErrValueTooLong},
      {"unknown mode", "_auth", Text(std::string(1, '\x03') + Raw(good).substr(1)), ErrNotAuthentic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = codec.Decode(c.cookie_name, c.value);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error().message();
  }
}

TEST(SecureCookieTest, KeyRotation) {
  FakeClock clock;
  const KeyPair old_pair{kAuth, std::string(32, 'o')};
  const KeyPair new_pair{kAuth2, std::string(16, 'n')};
  SecureCookie before({old_pair}, clock);
  // Order matters: the first pair writes, and the old pair is listed after it only so that
  // existing cookies stay readable.
  SecureCookie after({new_pair, old_pair}, clock);

  const std::string old_value = MustEncode(before, "_auth", "old");
  auto read = after.Decode("_auth", old_value);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "old");

  // The new pair writes: the old codec cannot read it, a codec with only
  // the new pair can.
  const std::string new_value = MustEncode(after, "_auth", "new");
  auto by_old = before.Decode("_auth", new_value);
  ASSERT_FALSE(by_old);
  EXPECT_EQ(by_old.error(), ErrNotAuthentic);
  auto by_new = SecureCookie({new_pair}, clock).Decode("_auth", new_value);
  ASSERT_TRUE(by_new) << by_new.error().message();
  EXPECT_EQ(*by_new, "new");

  // Dropping the old pair retires its values.
  auto retired = SecureCookie({new_pair}, clock).Decode("_auth", old_value);
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error(), ErrNotAuthentic);
}

TEST(SecureCookieTest, EncryptingPairsRefuseClearTextValuesOfTheSameAuthKey) {
  FakeClock clock;
  SecureCookie signed_only({{kAuth, ""}}, clock);
  SecureCookie encrypting({{kAuth, std::string(32, 'k')}}, clock);
  // Both codecs share the auth key, so the MAC alone would not tell them apart. The refusal has to
  // come from the mode not matching the pair; otherwise a clear-text value would pass where
  // encryption is required.
  auto got = encrypting.Decode("_login", MustEncode(signed_only, "_login", "{}"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrNotAuthentic);
  // ... and the other way round.
  auto back = signed_only.Decode("_login", MustEncode(encrypting, "_login", "{}"));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), ErrNotAuthentic);
}

TEST(SecureCookieTest, AgeLimit) {
  FakeClock clock;
  SecureCookie codec({{kAuth, ""}}, clock);
  const std::string value = MustEncode(codec, "_dev", "id");

  // The limit is inclusive: a value aged exactly kDefaultMaxAge is still read, and one second more
  // expires it.
  clock.Advance(kDefaultMaxAge);
  EXPECT_TRUE(codec.Decode("_dev", value)) << "exactly 30 days old";
  clock.Advance(1s);
  auto got = codec.Decode("_dev", value);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrExpired);

  codec.SetMaxAge(0s);
  EXPECT_TRUE(codec.Decode("_dev", value)) << "zero switches the age check off";
  codec.SetMaxAge(60s);
  // A new FakeClock starts at the instant `clock` started at, which is when the value was written.
  // This sets the age to 61 seconds against a limit of 60.
  clock.Set(FakeClock().Now() + 61s);
  got = codec.Decode("_dev", value);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrExpired);
}

TEST(SecureCookieTest, TimestampsFromTheFutureAreRefused) {
  FakeClock writer_clock;
  // Both clocks start at the same instant, so the value is dated 2 seconds ahead of the reader
  // until the reader's clock catches up below.
  writer_clock.Advance(2s);
  FakeClock reader_clock;
  SecureCookie writer({{kAuth, ""}}, writer_clock);
  SecureCookie reader({{kAuth, ""}}, reader_clock);
  const std::string value = MustEncode(writer, "_auth", "x");
  reader.SetMaxAge(0s);  // the future is refused even without an age limit
  auto got = reader.Decode("_auth", value);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrFromTheFuture);
  reader_clock.Advance(2s);
  EXPECT_TRUE(reader.Decode("_auth", value));
}

TEST(SecureCookieTest, ValuesOver4096BytesAreRefused) {
  FakeClock clock;
  SecureCookie codec({{kAuth, ""}}, clock);
  // 41 bytes of framing: 3072 raw bytes are exactly 4096 base64url characters.
  const std::string fits(3072 - 41, 'x');
  const std::string value = MustEncode(codec, "_auth", fits);
  EXPECT_EQ(value.size(), kMaxCookieValueLength);
  EXPECT_TRUE(codec.Decode("_auth", value));

  // One more byte makes 3073, which takes 4098 characters, as base64url without padding has no
  // 4097-character form. The read below reaches 4097 by appending a character to the text instead.
  auto too_long = codec.Encode("_auth", fits + "x");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), ErrValueTooLong);
  auto read = codec.Decode("_auth", value + "A");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ErrValueTooLong);
}

TEST(SecureCookieTest, UnusableKeys) {
  FakeClock clock;
  struct Case {
    const char* name;
    std::vector<KeyPair> keys;
    Error want;
  } cases[] = {
      {"no pair", {}, ErrNoAuthKey},
      {"empty auth key", {{"", std::string(32, 'k')}}, ErrNoAuthKey},
      {"20-byte encryption key", {{kAuth, std::string(20, 'k')}}, ErrBadEncryptionKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = CheckKeyPairs(c.keys);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), c.want);
    // Building a codec from unusable keys does not fail by itself; Encode reports the same error
    // that CheckKeyPairs gives.
    auto encoded = SecureCookie(c.keys, clock).Encode("_auth", "x");
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error(), c.want);
  }
  // The whole list is checked, not only the pair that writes: 31 bytes in second place is an
  // error, while 24 is a valid AES-192 key.
  EXPECT_FALSE(CheckKeyPairs({{kAuth, ""}, {kAuth2, std::string(31, 'k')}})) << "a bad reading pair";
  EXPECT_TRUE(CheckKeyPairs({{kAuth, ""}, {kAuth2, std::string(24, 'k')}}));
  // A reading pair with an empty auth key verifies nothing, even an empty MAC key's value.
  SecureCookie empty_key_writer({{std::string(), ""}}, clock);
  // The bytes have the minimum length of 41 and start with mode 1, so they look like a signed
  // value with an empty payload, and neither the size nor the mode is a reason to refuse them.
  EXPECT_FALSE(empty_key_writer.Decode("_auth", Text(std::string(41, '\x01'))));
}

TEST(SecureCookieTest, KeyPairsFromSecrets) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Turns the pairs into plain string pairs, which gtest can compare and print.
  auto flat = [](const std::vector<KeyPair>& keys) {
    Pairs out;
    for (const auto& k : keys) out.emplace_back(k.auth_key, k.encryption_key);
    return out;
  };
  EXPECT_EQ(flat(KeyPairsFromSecrets({})), Pairs{});
  EXPECT_EQ(flat(KeyPairsFromSecrets({"a"})), (Pairs{{"a", ""}}));
  EXPECT_EQ(flat(KeyPairsFromSecrets({"a", "b"})), (Pairs{{"a", "b"}}));
  // Secrets are taken two at a time, auth key then encryption key. With an odd count the last one
  // becomes an auth key without encryption.
  EXPECT_EQ(flat(KeyPairsFromSecrets({"a", "b", "c"})), (Pairs{{"a", "b"}, {"c", ""}}));
}

TEST(SecureCookieTest, DerivedEncryptionKeys) {
  // The four pairs cover one key to derive, one already configured, one with no auth key to derive
  // from, and a second auth key whose result must differ from the first.
  const std::vector<KeyPair> derived =
      WithDerivedEncryptionKeys({{kAuth, ""}, {kAuth2, std::string(16, 'e')}, {"", ""}, {kAuth2, ""}});
  ASSERT_EQ(derived.size(), 4u);
  EXPECT_EQ(derived[0].auth_key, kAuth);
  EXPECT_EQ(derived[0].encryption_key.size(), 32u);
  EXPECT_EQ(derived[1].encryption_key, std::string(16, 'e')) << "a configured key is kept";
  EXPECT_EQ(derived[2].encryption_key, "") << "nothing to derive from";
  EXPECT_NE(derived[3].encryption_key, derived[0].encryption_key) << "each auth key gives its own";
  // Derived again from a list holding only this pair, so the key may depend on the auth key but
  // not on position or neighbours. Otherwise cookies would become unreadable when the configured
  // list changes.
  EXPECT_EQ(WithDerivedEncryptionKeys({{kAuth, ""}})[0].encryption_key, derived[0].encryption_key)
      << "stable across restarts";

  // The single-secret login store encrypts.
  FakeClock clock;
  // A single secret gives a pair without an encryption key, and the derivation fills it in.
  // Without that step this codec would only sign, and the password would be found in the raw
  // bytes.
  SecureCookie login(WithDerivedEncryptionKeys(KeyPairsFromSecrets({kAuth})), clock);
  const std::string password = "correct horse battery staple";
  const std::string value = MustEncode(login, "_login", password);
  EXPECT_EQ(Raw(value).find(password), std::string::npos);
  EXPECT_EQ(*login.Decode("_login", value), password);
}

}  // namespace
}  // namespace sso::platform::session
