// Tickets: the signed grant the login server hands to a relying service.
//
// A ticket names a user, the service it is for, the login domain, a nonce
// chosen by the service, the user's groups and an expiry time. It travels as
// URL-safe unpadded Base64 of an Ed25519 signature followed by the ticket's
// text form. Services verify tickets with the public key alone:
//
//   auto validator = sso::NewValidator(public_key, "example.com");
//   auto ticket = (*validator)->Validate(encoded, nonce, "app.example.com/", std::nullopt);
//
// Signers and validators are immutable and may be shared between threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace sso {

using platform::Error;
using platform::Result;

struct Ticket {
  std::string User;
  std::string Service;
  std::string Domain;
  std::string Nonce;
  std::vector<std::string> Groups;
  // Seconds, not the clock's native nanoseconds, so that every signed 64-bit
  // expiry the text form can carry is representable.
  std::chrono::sys_seconds Expires;
};

// Shared errors, compared by identity.
extern const Error ErrMissingRequiredField;      // "missing required field"
extern const Error ErrDeserialization;           // "deserialization error"
extern const Error ErrUnsupportedTicketVersion;  // "unsupported ticket version"
extern const Error ErrMessageTooShort;           // "encoded message too short"
extern const Error ErrBadSignature;              // "bad signature"
extern const Error ErrBadService;                // "service mismatch"
extern const Error ErrBadDomain;                 // "auth domain mismatch"
extern const Error ErrBadNonce;                  // "nonce mismatch"
extern const Error ErrExpired;                   // "ticket expired"
extern const Error ErrUnauthorized;              // "unauthorized"
extern const Error ErrBadKeySize;                // "bad key size"

// Sizes of the Ed25519 keys NewSigner and NewValidator take.
inline constexpr size_t kPrivateKeySize = 64;
inline constexpr size_t kPublicKeySize = 32;

// A ticket expiring `validity` after `clock`'s now, cut to the whole second.
Ticket NewTicket(std::string user, std::string service, std::string domain, std::string nonce,
                 std::vector<std::string> groups, std::chrono::seconds validity,
                 const platform::Clock& clock = platform::SystemClock());

class Signer {
 public:
  virtual ~Signer() = default;
  // The encoded signed form; ErrMissingRequiredField without user, service or domain.
  [[nodiscard]] virtual Result<std::string> Sign(const Ticket& ticket) const = 0;
};

class Validator {
 public:
  virtual ~Validator() = default;
  // Verifies an encoded ticket for `service`. An empty `nonce` skips the
  // nonce check; absent `allowed_groups` skips the group check, while an
  // empty list rejects every ticket.
  [[nodiscard]] virtual Result<Ticket> Validate(
      std::string_view encoded, std::string_view nonce, std::string_view service,
      const std::optional<std::vector<std::string>>& allowed_groups) const = 0;
};

// `private_key` is the 64-byte Ed25519 key: 32-byte seed, then public key.
[[nodiscard]] Result<std::unique_ptr<Signer>> NewSigner(std::string_view private_key);
// `public_key` is the 32-byte Ed25519 public key; `domain` must not be empty.
// Expiry is judged on `clock`, which must outlive the validator.
[[nodiscard]] Result<std::unique_ptr<Validator>> NewValidator(std::string_view public_key, std::string domain,
                                                              const platform::Clock& clock = platform::SystemClock());

}  // namespace sso
