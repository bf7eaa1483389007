// Client secrets of confidential clients, kept in the configuration only as
// libsodium password hashes (Argon2id, the "$argon2id$v=19$m=...,t=...,p=1$
// salt$hash" strings of crypto_pwhash_str), never in the clear.
//
// Verifying a secret against its hash costs milliseconds of CPU and the
// hash's memory (19 MiB for the hashes made here): run it on the bounded
// blocking pool, never on an event loop. ClientSecretCache then makes the
// same client's later token requests cheap.
#pragma once

#include <array>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sodium.h>

#include "platform/core/error.h"

namespace sso::oidc {

using platform::Error;
using platform::Result;

// The hash of `secret` for a client's configuration: Argon2id with 2
// passes over 19 MiB, the cost commonly recommended for an interactive
// login (a client secret is checked about as often). Fails for an empty
// secret.
[[nodiscard]] Result<std::string> HashClientSecret(std::string_view secret);

// Checks that `hash` is a hash VerifyClientSecret can check at a bounded
// cost: an Argon2id string of the form above with at most 64 MiB and 4
// passes, so that a mistyped configuration cannot make every token
// request take seconds or gigabytes. For the configuration checks at
// start; the message never repeats the hash.
[[nodiscard]] Result<void> CheckClientSecretHash(std::string_view hash);

// Whether `secret` matches `hash` (crypto_pwhash_str_verify; its result
// does not depend on where the two differ). False for a hash that
// CheckClientSecretHash refuses. Slow: blocking pool only.
bool VerifyClientSecret(std::string_view hash, std::string_view secret);

// Remembers which secret was verified against each hash, so that a
// client's later requests cost a keyed BLAKE2b of the presented secret
// (about a microsecond) instead of a password hash. The secret itself is
// not kept: an entry is the MAC of hash and secret under a random key of
// this object, compared in constant time. Only successes are remembered,
// so a wrong secret always costs a full verify. One entry per hash passed
// in (that is, per configured client). Thread-safe.
class ClientSecretCache {
 public:
  ClientSecretCache();
  ~ClientSecretCache();
  ClientSecretCache(const ClientSecretCache&) = delete;
  ClientSecretCache& operator=(const ClientSecretCache&) = delete;

  // True when `secret` was verified against `hash` before. Cheap: fine on
  // an event loop. False means "not known", not "wrong": call Verify.
  bool Known(std::string_view hash, std::string_view secret) const;
  // VerifyClientSecret, remembering a success. Slow: blocking pool only.
  bool Verify(std::string_view hash, std::string_view secret);

 private:
  using Mac = std::array<unsigned char, crypto_generichash_BYTES>;
  Mac MacOf(std::string_view hash, std::string_view secret) const;

  std::array<unsigned char, crypto_generichash_KEYBYTES> key_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Mac> verified_;  // GUARDED_BY(mu_), by hash
};

}  // namespace sso::oidc
