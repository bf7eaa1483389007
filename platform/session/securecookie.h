// The secure cookie codec: turns a payload into a cookie value that only
// holders of the keys can read (when an encryption key is set) and nobody
// without them can forge, and back.
//
// Layout of the raw value before base64url (no padding; only the canonical
// text of a value is read, so a value has exactly one cookie form):
//   mode (1 byte: 1 signed only, 2 encrypted) | timestamp (8 bytes, big
//   endian Unix seconds) | body | HMAC-SHA256 (32 bytes)
// where body is the payload, or IV (16 bytes) | AES-CTR(payload) when
// encrypted. The MAC covers the length-prefixed cookie name, the mode, the
// timestamp and the body (encrypt-then-MAC), so a value cannot be replayed
// under another cookie name, and a signed-only value is never taken by a
// key pair that expects encryption.
//
// A SecureCookie is immutable after construction (SetMaxAge excepted, which
// must happen before sharing) and safe to use from many threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace sso::platform::session {

// One key pair: an HMAC-SHA256 key, and an AES key of 16, 24 or 32 bytes
// (AES-128/192/256) or empty to sign only.
struct KeyPair {
  std::string auth_key{};
  std::string encryption_key{};
};

// Key pairs from secrets in configuration order: secrets[0] authenticates,
// secrets[1] encrypts, secrets[2] authenticates, ...; a last secret without
// a partner signs only.
std::vector<KeyPair> KeyPairsFromSecrets(const std::vector<std::string>& secrets);

// The pairs with every missing encryption key derived from the pair's
// authentication key (HKDF-SHA256 with a fixed label, 32 bytes: AES-256),
// for stores whose values must never travel in clear text (the login
// session holds a password). Pairs that have an encryption key, and pairs
// without an authentication key, are kept as they are.
std::vector<KeyPair> WithDerivedEncryptionKeys(std::vector<KeyPair> keys);

// Refuses key lists the codec cannot write with: no pair, an empty
// authentication key in the first pair, or an encryption key of a length
// other than 16, 24 or 32 in any pair. Meant for start-up checks; the codec
// itself fails the same way at Encode.
[[nodiscard]] Result<void> CheckKeyPairs(const std::vector<KeyPair>& keys);

// Encoded (and decoded) cookie values are at most this long.
inline constexpr size_t kMaxCookieValueLength = 4096;
// Default for the oldest value Decode accepts.
inline constexpr std::chrono::seconds kDefaultMaxAge = std::chrono::hours(24 * 30);

// Errors; shared sentinels, compared by identity. None carries key or
// payload bytes.
extern const Error ErrValueTooLong;      // "cookie value too long"
extern const Error ErrBadEncoding;       // "cookie value is not valid base64url"
extern const Error ErrTruncated;         // "cookie value truncated"
extern const Error ErrNotAuthentic;      // "cookie value is not authentic"
extern const Error ErrExpired;           // "cookie value expired"
extern const Error ErrFromTheFuture;     // "cookie value has a timestamp in the future"
extern const Error ErrNoAuthKey;         // "no cookie authentication key"
extern const Error ErrBadEncryptionKey;  // "cookie encryption key must be 16, 24 or 32 bytes"
extern const Error ErrCrypto;            // "cookie encryption failed"

class SecureCookie {
 public:
  // The first pair writes; every pair is tried, in order, when reading.
  // `clock` must outlive the codec.
  explicit SecureCookie(std::vector<KeyPair> keys, const Clock& clock = SystemClock());
  ~SecureCookie();
  SecureCookie(SecureCookie&&) noexcept;
  SecureCookie& operator=(SecureCookie&&) noexcept;

  // Values older than `max_age` are refused by Decode; zero switches the
  // age check off (values from the future are still refused). Call before
  // the codec is shared.
  void SetMaxAge(std::chrono::seconds max_age);
  std::chrono::seconds MaxAge() const;

  // The cookie value for `payload` under cookie `name`, with the current
  // time as its timestamp. Fails with ErrNoAuthKey, ErrBadEncryptionKey,
  // ErrValueTooLong (the result would exceed kMaxCookieValueLength) or
  // ErrCrypto.
  [[nodiscard]] Result<std::string> Encode(std::string_view name, std::string_view payload) const;

  // The payload of `value` read as cookie `name`. Fails with
  // ErrValueTooLong, ErrBadEncoding, ErrTruncated, ErrNotAuthentic (no key
  // pair verifies it), ErrExpired, ErrFromTheFuture or ErrCrypto.
  [[nodiscard]] Result<std::string> Decode(std::string_view name, std::string_view value) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sso::platform::session
