// Access tokens, as a client presents them at /userinfo, and the login in
// progress, as the browser brings it back inside `d`.
#include "fuzz/oidc_grant_fuzz.h"

namespace {

struct TokenTraits {
  // Has to match the purpose ReadAccessToken opens, or the input sealed under it would be refused
  // before its JSON is read.
  static constexpr std::string_view kPurpose = "access";
  static auto Read(const sso::oidc::Sealer& s, std::string_view text, int64_t now) {
    return sso::oidc::ReadAccessToken(s, text, now);
  }
  static std::string Seal(const sso::oidc::Sealer& s, const sso::oidc::AccessToken& t) {
    return sso::oidc::SealAccessToken(s, t);
  }
  // The round-trip check sees only the fields named here, so a new field of AccessToken needs a
  // term too.
  static bool Same(const sso::oidc::AccessToken& a, const sso::oidc::AccessToken& b) {
    return a.client_id == b.client_id && a.scope == b.scope && a.user == b.user && a.groups == b.groups &&
           a.expires == b.expires;
  }
};

struct PendingTraits {
  static constexpr std::string_view kPurpose = "pending-login";
  static auto Read(const sso::oidc::Sealer& s, std::string_view text, int64_t now) {
    return sso::oidc::ReadPendingLogin(s, text, now);
  }
  static std::string Seal(const sso::oidc::Sealer& s, const sso::oidc::PendingLogin& p) {
    return sso::oidc::SealPendingLogin(s, p);
  }
  // Includes `state`, which has to come back unchanged from sealing and reopening like the rest.
  static bool Same(const sso::oidc::PendingLogin& a, const sso::oidc::PendingLogin& b) {
    return a.client_id == b.client_id && a.redirect_uri == b.redirect_uri && a.scope == b.scope && a.state == b.state &&
           a.nonce == b.nonce && a.code_challenge == b.code_challenge && a.expires == b.expires;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both records get the same whole input, each sealed under its own purpose. The result dropped
  // here is always 0, since a failure shows through FUZZ_CHECK.
  sso::fuzz::FuzzSealedRecord<TokenTraits>(data, size);
  return sso::fuzz::FuzzSealedRecord<PendingTraits>(data, size);
}
