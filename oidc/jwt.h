// JSON Web Signatures in the compact form (header.payload.signature, each
// part base64url without padding) with the two algorithms ID tokens are
// signed with: ES256 (ECDSA over P-256 with SHA-256, through OpenSSL; the
// signature is the fixed-width 64-byte R||S that JWS requires, not DER) and
// EdDSA (Ed25519, through libsodium).
//
//   auto key = oidc::JwsKey::FromPem(pem);
//   auto token = oidc::SignJwt(*key, {{"iss", issuer}, {"sub", user}});
//   auto claims = oidc::VerifyJwt(*token, std::span(&*key, 1));
//
// Verification reads outside input: a token is bounded in size, each part
// is decoded strictly (canonical base64url only, the header and claims a
// JSON object), the header must name the verifying key's own algorithm
// ("none" and every other algorithm are refused whatever the key), and no
// exception leaves these functions.
//
// A JwsKey is immutable and cheap to copy (its material is shared); any
// number of threads may sign and verify with it at once.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/error.h"

namespace sso::oidc {

using platform::Error;
using platform::Result;

enum class JwsAlgorithm { kES256, kEdDSA };

// "ES256", "EdDSA": the "alg" values.
std::string_view AlgorithmName(JwsAlgorithm alg);
// The algorithm with the "alg" value `name`, exactly; nullopt for any other.
std::optional<JwsAlgorithm> AlgorithmNamed(std::string_view name);

// Verification errors, compared by identity (Is() looks through the detail
// wrapped around ErrJwtMalformed).
extern const Error ErrJwtMalformed;     // "malformed JWT"
extern const Error ErrJwtAlgorithm;     // "JWT algorithm not accepted"
extern const Error ErrJwtUnknownKey;    // "JWT signed by an unknown key"
extern const Error ErrJwtBadSignature;  // "bad JWT signature"

// Longer tokens are refused before any decoding. An ID token with a few
// dozen groups stays well under it.
inline constexpr size_t kMaxJwtSize = 16 << 10;

// One key pair of one algorithm, or its public half alone.
class JwsKey {
 public:
  // A new random key.
  static Result<JwsKey> Generate(JwsAlgorithm alg);
  // A private key in PEM: PKCS#8 ("PRIVATE KEY", as PrivatePem and
  // `openssl genpkey` write it) or SEC 1 ("EC PRIVATE KEY") for P-256, or
  // PKCS#8 for Ed25519. Encrypted keys and other curves are refused.
  static Result<JwsKey> FromPem(std::string_view pem);
  // A key from its JWK (RFC 7517/8037): "kty" "EC" with "crv" "P-256",
  // "x" and "y", or "kty" "OKP" with "crv" "Ed25519" and "x"; with "d" the
  // key signs too (and "d" must belong to the public members).
  static Result<JwsKey> FromJwk(const nlohmann::json& jwk);

  JwsAlgorithm algorithm() const;
  // The RFC 7638 thumbprint of the public key: the "kid" of its tokens.
  const std::string& kid() const;
  // The public JWK as the JWKS document lists it: "kty", "crv", "x", ("y"),
  // "kid", "use" "sig", "alg".
  const nlohmann::ordered_json& public_jwk() const;
  bool can_sign() const;
  // The protected header of its JWTs, {"alg":...,"kid":...,"typ":"JWT"},
  // in base64url: the same for every token, so made once.
  const std::string& jwt_header() const;

  // The private key as PKCS#8 PEM, for a key file. Secret: write it to a
  // file of mode 0600 and nowhere else.
  [[nodiscard]] Result<std::string> PrivatePem() const;

  // The signature of `input`: 64 bytes for either algorithm (R||S for
  // ES256). Fails for a key without its private half.
  [[nodiscard]] Result<std::string> Sign(std::string_view input) const;
  // Whether `signature` is a valid signature of `input` by this key.
  bool Verify(std::string_view input, std::string_view signature) const;

  struct Impl;

 private:
  explicit JwsKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The RFC 7638 thumbprint of a public JWK: SHA-256 of its required members
// (EC: crv, kty, x, y; OKP: crv, kty, x; RSA: e, kty, n) in canonical JSON,
// as base64url.
[[nodiscard]] Result<std::string> JwkThumbprint(const nlohmann::json& jwk);

// The compact JWS of `payload` under the protected header `header` (a JSON
// object), whose "alg" is set to the key's.
[[nodiscard]] Result<std::string> SignJws(const JwsKey& key, nlohmann::ordered_json header, std::string_view payload);

// A JWT: the claims object `claims` signed with the header
// {"alg": ..., "kid": key.kid(), "typ": "JWT"}.
[[nodiscard]] Result<std::string> SignJwt(const JwsKey& key, const nlohmann::ordered_json& claims);
namespace internal {
[[nodiscard]] Result<std::string> SignJwtClaims(const JwsKey& key, const nlohmann::json& claims);
}  // namespace internal
// The same for claims held in nlohmann::json, without a copy into
// ordered_json (a template only so that a braced list picks the above).
template <typename Json>
requires std::same_as<Json, nlohmann::json>
[[nodiscard]] Result<std::string> SignJwt(const JwsKey& key, const Json& claims) {
  return internal::SignJwtClaims(key, claims);
}

struct VerifiedJws {
  nlohmann::json header;
  std::string payload;  // the decoded payload bytes
  const JwsKey* key;    // the element of the key set that verified it
};

// Verifies the compact JWS `token` against `keys`. The header's "kid"
// chooses the key (ErrJwtUnknownKey when no key has it; a header without
// "kid" is tried only against a set of exactly one key), whose algorithm
// the header's "alg" must name (ErrJwtAlgorithm). A header with "crit"
// is refused: no extension is understood here. Errors: the four above.
[[nodiscard]] Result<VerifiedJws> VerifyJws(std::string_view token, std::span<const JwsKey> keys);

// VerifyJws, then the payload as a JSON object: the claims, unchecked.
// Which claims must hold what (issuer, audience, times) is the caller's.
[[nodiscard]] Result<nlohmann::json> VerifyJwt(std::string_view token, std::span<const JwsKey> keys);

}  // namespace sso::oidc
