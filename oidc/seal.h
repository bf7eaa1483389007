// Sealing: what the provider hands out and must later get back unchanged
// (the login in progress, authorization codes, access tokens) travels
// sealed with an AEAD (XChaCha20-Poly1305), so the provider keeps no store
// and any replica opens what another sealed. A sealed text is URL-safe
// Base64 without padding of a version byte, a random 24-byte nonce and the
// ciphertext with its tag. The purpose ("code", "access") is bound as
// associated data, so one kind can never be passed off as another.
//
// Keys come from the secrets file (platform/core/secrets_file.h): the
// first secret seals, every secret opens, so a secret is rotated by putting
// the new one first and keeping the old one until what it sealed expired.
// Immutable; safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace sso::oidc {

using platform::Error;
using platform::Result;

// Any sealed text that does not open: malformed, tampered with, sealed
// for another purpose or with a secret no longer configured. One error for
// all, so a prober learns nothing about which.
extern const Error ErrNotSealed;  // "not sealed by this provider"

// The longest sealed text Open reads; longer input is refused unread.
inline constexpr size_t kMaxSealedSize = 4096;

class Sealer {
 public:
  // `secrets` as the secrets file gives them: each at least 32 bytes.
  [[nodiscard]] static Result<Sealer> New(const std::vector<std::string>& secrets);

  std::string Seal(std::string_view purpose, std::string_view plaintext) const;
  [[nodiscard]] Result<std::string> Open(std::string_view purpose, std::string_view sealed) const;

 private:
  using Key = std::array<unsigned char, 32>;
  explicit Sealer(std::vector<Key> keys) : keys_(std::move(keys)) {}
  std::vector<Key> keys_;
};

}  // namespace sso::oidc
