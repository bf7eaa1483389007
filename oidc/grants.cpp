#include "oidc/grants.h"

#include <nlohmann/json.hpp>

namespace sso::oidc {
namespace {

using platform::Fail;
using json = nlohmann::json;

// Purposes, bound into each seal: a code is never read as a token.
constexpr std::string_view kPendingPurpose = "pending-login";
constexpr std::string_view kCodePurpose = "code";
constexpr std::string_view kAccessPurpose = "access";

// The provider checks what it seals for valid UTF-8 before (a state, a
// user name); replacing rather than throwing keeps a slip from ending the
// request.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Reads fields out of a parsed object; the first missing or mistyped
// field makes the whole read fail.
class Fields {
 public:
  explicit Fields(const json& object) : object_(object) {}
  void String(const char* key, std::string& out) {
    auto it = object_.find(key);
    if (it == object_.end() || !it->is_string()) {
      ok_ = false;
      return;
    }
    out = it->get_ref<const std::string&>();
  }
  void Strings(const char* key, std::vector<std::string>& out) {
    auto it = object_.find(key);
    if (it == object_.end() || !it->is_array()) {
      ok_ = false;
      return;
    }
    for (const json& item : *it) {
      if (!item.is_string()) {
        ok_ = false;
        return;
      }
      out.push_back(item.get_ref<const std::string&>());
    }
  }
  void Time(const char* key, int64_t& out) {
    auto it = object_.find(key);
    if (it == object_.end() || !it->is_number_integer()) {
      ok_ = false;
      return;
    }
    out = it->get<int64_t>();
  }
  bool ok() const { return ok_; }

 private:
  const json& object_;
  bool ok_ = true;
};

// Opens `sealed` and hands its JSON object to `read`, which fills the
// record; then checks the expiry.
template <typename Record, typename Read>
Result<Record> ReadSealed(const Sealer& sealer, std::string_view purpose, std::string_view sealed, int64_t now,
                          Read read) {
  auto text = sealer.Open(purpose, sealed);
  if (!text) return Fail(text.error());
  // Only this provider's own JSON ever opens, but it is parsed as if it
  // were hostile all the same: without exceptions, and typed field by field.
  json object = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return Fail(ErrNotSealed);
  Record record;
  Fields fields(object);
  read(fields, record);
  if (!fields.ok()) return Fail(ErrNotSealed);
  if (record.expires <= now) return Fail(ErrGrantExpired);
  return record;
}

}  // namespace

SSO_DEFINE_ERROR(ErrGrantExpired, "expired");

std::string SealPendingLogin(const Sealer& sealer, const PendingLogin& p) {
  json j = {{"c", p.client_id}, {"r", p.redirect_uri},      {"s", p.scope},
            {"st", p.state},    {"n", p.nonce}, {"cc", p.code_challenge}, {"e", p.expires}};
  return sealer.Seal(kPendingPurpose, Dump(j));
}

std::string SealCode(const Sealer& sealer, const Code& c) {
  json j = {{"i", c.id},    {"c", c.client_id}, {"r", c.redirect_uri}, {"s", c.scope},         {"n", c.nonce},
            {"cc", c.code_challenge}, {"u", c.user},      {"g", c.groups},       {"at", c.auth_time}, {"e", c.expires}};
  return sealer.Seal(kCodePurpose, Dump(j));
}

std::string SealAccessToken(const Sealer& sealer, const AccessToken& t) {
  json j = {{"c", t.client_id}, {"s", t.scope}, {"u", t.user}, {"g", t.groups}, {"e", t.expires}};
  return sealer.Seal(kAccessPurpose, Dump(j));
}

Result<PendingLogin> ReadPendingLogin(const Sealer& sealer, std::string_view sealed, int64_t now) {
  return ReadSealed<PendingLogin>(sealer, kPendingPurpose, sealed, now, [](Fields& f, PendingLogin& p) {
    f.String("c", p.client_id);
    f.String("r", p.redirect_uri);
    f.String("s", p.scope);
    f.String("st", p.state);
    f.String("n", p.nonce);
    f.String("cc", p.code_challenge);
    f.Time("e", p.expires);
  });
}

Result<Code> ReadCode(const Sealer& sealer, std::string_view sealed, int64_t now) {
  return ReadSealed<Code>(sealer, kCodePurpose, sealed, now, [](Fields& f, Code& c) {
    f.String("i", c.id);
    f.String("c", c.client_id);
    f.String("r", c.redirect_uri);
    f.String("s", c.scope);
    f.String("n", c.nonce);
    f.String("cc", c.code_challenge);
    f.String("u", c.user);
    f.Strings("g", c.groups);
    f.Time("at", c.auth_time);
    f.Time("e", c.expires);
  });
}

Result<AccessToken> ReadAccessToken(const Sealer& sealer, std::string_view sealed, int64_t now) {
  return ReadSealed<AccessToken>(sealer, kAccessPurpose, sealed, now, [](Fields& f, AccessToken& t) {
    f.String("c", t.client_id);
    f.String("s", t.scope);
    f.String("u", t.user);
    f.Strings("g", t.groups);
    f.Time("e", t.expires);
  });
}

}  // namespace sso::oidc
