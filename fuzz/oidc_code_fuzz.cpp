// Authorization codes, as a client presents them at /token.
#include "fuzz/oidc_grant_fuzz.h"

namespace {

struct CodeTraits {
  // FuzzSealedRecord seals the raw input under this purpose, so it has to be the one ReadCode
  // opens; with another, the input would not reach the JSON reader.
  static constexpr std::string_view kPurpose = "code";
  static auto Read(const sso::oidc::Sealer& s, std::string_view text, int64_t now) {
    return sso::oidc::ReadCode(s, text, now);
  }
  static std::string Seal(const sso::oidc::Sealer& s, const sso::oidc::Code& c) { return sso::oidc::SealCode(s, c); }
  // Compares field by field: a field added to Code but not here could be lost in the round trip
  // unnoticed.
  static bool Same(const sso::oidc::Code& a, const sso::oidc::Code& b) {
    return a.id == b.id && a.client_id == b.client_id && a.redirect_uri == b.redirect_uri && a.scope == b.scope &&
           a.nonce == b.nonce && a.code_challenge == b.code_challenge && a.user == b.user && a.groups == b.groups &&
           a.auth_time == b.auth_time && a.expires == b.expires;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sso::fuzz::FuzzSealedRecord<CodeTraits>(data, size);
}
