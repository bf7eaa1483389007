// The provider's ID-token signing keys: read once at start from key files
// (PEM private keys, see JwsKey::FromPem) and immutable afterwards, so any
// number of threads may sign and verify with them at once.
//
// The first key signs (for a client that asks for the other algorithm,
// the first key of that algorithm); every key is published in the JWKS
// document and accepted by Verify. A key roll-over is three restarts:
// list the new key after the current one (clients fetch it with the
// JWKS), move it first once clients have refreshed their cached keys (new
// tokens are signed with it), and drop the old key once the last token it
// signed has expired.
//
// The private keys never leave this object but as signatures: no log
// line, error text or document holds them.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "oidc/jwt.h"
#include "platform/core/error.h"

namespace sso::oidc {

// A key file holds one PEM private key, far below this.
inline constexpr size_t kMaxKeyFileSize = 64 << 10;

class SigningKeys {
 public:
  // Reads the key files in order. Each must be a regular file open to
  // nobody but its owner (mode 0600 or 0400; platform::ReadPrivateFile)
  // holding one P-256 or Ed25519 private key; no two may hold the same
  // key. Errors name the file, never its content.
  [[nodiscard]] static Result<SigningKeys> Load(const std::vector<std::string>& paths);
  // The same from keys at hand; each must be able to sign.
  [[nodiscard]] static Result<SigningKeys> FromKeys(std::vector<JwsKey> keys);

  // The key that signs by default: the first.
  const JwsKey& signing_key() const { return keys_.front(); }
  // The first key of `alg`; nullptr when no key has that algorithm.
  const JwsKey* SigningKeyFor(JwsAlgorithm alg) const;
  std::span<const JwsKey> keys() const { return keys_; }
  // The algorithms of the keys, each once, the default's first: the
  // discovery document's "id_token_signing_alg_values_supported".
  const std::vector<std::string>& algorithms() const { return algorithms_; }
  // The JWKS document served at /jwks.json: {"keys": [public JWKs]}.
  const std::string& jwks_json() const { return jwks_json_; }

  // A JWT of `claims` signed by the signing key, or with `alg` by
  // SigningKeyFor(alg) (an error when there is none).
  [[nodiscard]] Result<std::string> Sign(const nlohmann::ordered_json& claims,
                                         std::optional<JwsAlgorithm> alg = std::nullopt) const {
    return SignWith(alg, [&](const JwsKey& key) { return SignJwt(key, claims); });
  }
  // The same for claims held in nlohmann::json (see SignJwt).
  template <typename Json>
  requires std::same_as<Json, nlohmann::json>
  [[nodiscard]] Result<std::string> Sign(const Json& claims, std::optional<JwsAlgorithm> alg = std::nullopt) const {
    return SignWith(alg, [&](const JwsKey& key) { return SignJwt(key, claims); });
  }
  // VerifyJwt against every key.
  [[nodiscard]] Result<nlohmann::json> Verify(std::string_view token) const { return VerifyJwt(token, keys_); }

 private:
  explicit SigningKeys(std::vector<JwsKey> keys);
  // `sign` with the key Sign picks for `alg`.
  [[nodiscard]] Result<std::string> SignWith(std::optional<JwsAlgorithm> alg,
                                             const std::function<Result<std::string>(const JwsKey&)>& sign) const;

  std::vector<JwsKey> keys_;
  std::vector<std::string> algorithms_;
  std::string jwks_json_;
};

}  // namespace sso::oidc
