// Pieces of the JWS code that tests reach directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace sso::oidc::internal {

// ECDSA P-256 signatures between OpenSSL's DER (SEQUENCE of two INTEGERs,
// minimal and sign-padded, so 8 to 72 bytes) and JWS's R||S, each
// integer left-padded to 32 bytes. nullopt for input that is not one
// signature of that form (trailing bytes, an integer over 32 bytes, a
// raw form other than 64 bytes).
std::optional<std::string> EcdsaDerToRaw(std::string_view der);
std::optional<std::string> EcdsaRawToDer(std::string_view raw);

// Base64url without padding, canonical only: the one encoding of the
// decoded bytes (no line breaks, no stray bits in the last character), so
// a token has exactly one spelling. Fails with ErrJwtMalformed.
[[nodiscard]] platform::Result<std::string> DecodeStrict(std::string_view text, std::string_view part);

}  // namespace sso::oidc::internal
