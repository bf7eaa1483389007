// What the provider seals and reads back (oidc/seal.h): the login in
// progress, carried through the login server inside the destination URL;
// the authorization code; the access token. Each carries everything the
// next step needs, so no replica keeps a store.
//
// The readers take outside input (a code or a token from any client, a
// destination from the browser): they open the seal, then read its
// compact plaintext strictly (every field in its place, every length
// within the input, nothing left over) and refuse what has expired at
// `now`. A successful read is a record this provider sealed. Times are
// seconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oidc/seal.h"

namespace sso::oidc {

// A sealed record read after its expiry.
extern const Error ErrGrantExpired;  // "expired"

// An /authorize request that was accepted and waits for the user's login.
struct PendingLogin {
  std::string client_id;
  std::string redirect_uri;
  std::string scope;           // the granted scopes, space-separated
  std::string state;           // the client's, returned as given
  std::string nonce;           // the client's, put into the ID token
  std::string code_challenge;  // S256, or empty
  int64_t expires = 0;
};

struct Code {
  std::string id;  // random: the key under which a used code is remembered
  std::string client_id;
  std::string redirect_uri;
  std::string scope;
  std::string nonce;
  std::string code_challenge;
  std::string user;
  std::vector<std::string> groups;
  int64_t auth_time = 0;  // when the login server vouched for the user
  int64_t expires = 0;
};

struct AccessToken {
  std::string client_id;
  std::string scope;
  std::string user;
  std::vector<std::string> groups;
  int64_t expires = 0;
};

std::string SealPendingLogin(const Sealer& sealer, const PendingLogin& login);
std::string SealCode(const Sealer& sealer, const Code& code);
std::string SealAccessToken(const Sealer& sealer, const AccessToken& token);

// The plaintexts the seals hold, for tests that seal what a slip of ours
// could have written.
std::string EncodePendingLogin(const PendingLogin& login);
std::string EncodeCode(const Code& code);
std::string EncodeAccessToken(const AccessToken& token);

// ErrNotSealed for what does not open or does not parse, ErrGrantExpired
// for a record whose `expires` is not after `now`.
[[nodiscard]] Result<PendingLogin> ReadPendingLogin(const Sealer& sealer, std::string_view sealed, int64_t now);
[[nodiscard]] Result<Code> ReadCode(const Sealer& sealer, std::string_view sealed, int64_t now);
[[nodiscard]] Result<AccessToken> ReadAccessToken(const Sealer& sealer, std::string_view sealed, int64_t now);

}  // namespace sso::oidc
