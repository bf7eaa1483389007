/*
 * Keeps each user's public keys and open challenges in memory and checks signed answers against
 * them. NewSignRequest issues a challenge and lists the user's keys; Verify copies the key under
 * mu_, checks client data and signature without the lock, then takes it again to compare the
 * counter, use up the challenge and store the new counter in one step. Registration challenges
 * live in a map of their own, so one kind cannot answer for the other. The free functions do the
 * parsing and the OpenSSL work and touch no shared state.
 */
#include "tools/sso-demo-auth/keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/core/base64.h"
#include "platform/core/random.h"

namespace sso::demoauth {

using platform::Error;
using platform::Fail;
using platform::Result;

SSO_DEFINE_ERROR(ErrUnknownKey, "unknown key handle");
SSO_DEFINE_ERROR(ErrMalformed, "malformed sign response");
SSO_DEFINE_ERROR(ErrClientDataType, "wrong client data type");
SSO_DEFINE_ERROR(ErrOrigin, "wrong origin");
SSO_DEFINE_ERROR(ErrChallenge, "unknown, used or expired challenge");
SSO_DEFINE_ERROR(ErrNoUserPresence, "user presence not asserted");
SSO_DEFINE_ERROR(ErrBadSignature, "bad signature");
SSO_DEFINE_ERROR(ErrCounter, "counter did not grow (cloned key?)");

namespace {

// An uncompressed point is the byte 0x04 followed by two coordinates of 32 bytes each.
constexpr size_t kPointSize = 65;
constexpr size_t kChallengeBytes = 32;
// Client data is a few hundred bytes; a DER P-256 signature at most 72.
constexpr size_t kMaxClientData = 4096;
constexpr size_t kMaxSignature = 80;

constexpr uint8_t kFlagUserPresent = 0x01;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey PkeyFromPoint(std::string_view point) {
  // The length is tested first, so an empty view is never indexed.
  if (point.size() != kPointSize || static_cast<uint8_t>(point[0]) != 0x04) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  // Ownership is taken at once, so the key is freed if the curve check below fails.
  Pkey owned(pkey);
  // fromdata decodes the point; the check proves it lies on the curve.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr),
                                                                    EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return owned;
}

std::string_view FormName(KeyForm form) { return form == KeyForm::kU2F ? kVersionU2F : kVersionWebAuthn; }

}  // namespace

// Returns the 32 raw digest bytes, not hex, which is the form the signed data needs.
std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

Result<void> CheckPublicKey(std::string_view point) {
  if (!PkeyFromPoint(point)) return Fail(Error::New("not an uncompressed P-256 point"));
  return {};
}

Result<std::string> PublicKeyFromSPKI(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkey pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY moves p past what it has read, so any bytes left over after the key make the input
  // invalid.
  if (!pkey || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail(Error::New("not a DER public key"));
  }
  char group[64] = {};
  size_t group_len = 0;
  if (!EVP_PKEY_is_a(pkey.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    return Fail(Error::New("not a P-256 key"));
  }
  // A compressed encoding has 33 bytes and fails the length check, so callers get the one form
  // that PkeyFromPoint accepts.
  std::string point(kPointSize, '\0');
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), point.size(), &len) != 1 ||
      len != kPointSize || point[0] != 0x04) {
    return Fail(Error::New("not an uncompressed P-256 point"));
  }
  return point;
}

// The message is passed unhashed, as OpenSSL applies SHA-256 itself. An unusable key counts as a
// failed check, and so do both the zero and the negative results of EVP_DigestVerify.
bool VerifyES256(std::string_view point, std::string_view message, std::string_view signature) {
  Pkey pkey = PkeyFromPoint(point);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) return false;
  // OpenSSL accepts only the canonical DER form of the signature.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<ClientData> ParseClientData(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return Fail(ErrMalformed);
    // A missing member is no error here and leaves the field as it was; only a member of the wrong
    // type fails. Verify then refuses a missing type, as no accepted type matches it.
    auto text = [&](const char* name, std::string& out) {
      auto it = j.find(name);
      if (it == j.end()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    ClientData cd;
    // WebAuthn names the member "type"; the U2F API named it "typ".
    if (!text(j.contains("type") ? "type" : "typ", cd.type) || !text("challenge", cd.challenge) ||
        !text("origin", cd.origin)) {
      return Fail(ErrMalformed);
    }
    if (auto it = j.find("crossOrigin"); it != j.end()) {
      if (!it->is_boolean()) return Fail(ErrMalformed);
      cd.cross_origin = it->get<bool>();
    }
    return cd;
  } catch (const nlohmann::json::exception&) {
    return Fail(ErrMalformed);
  }
}

KeyStore::KeyStore(std::string origin, const platform::Clock& clock, CounterSink counter_sink)
    : origin_(std::move(origin)), clock_(clock), counter_sink_(std::move(counter_sink)) {}

bool KeyStore::Add(const std::string& user, Key key) {
  std::lock_guard lock(mu_);
  auto& keys = keys_[user];
  // Handles are unique within one user only; the same handle under another user is not looked for.
  if (std::any_of(keys.begin(), keys.end(), [&](const Key& k) { return k.handle == key.handle; })) return false;
  keys.push_back(std::move(key));
  return true;
}

bool KeyStore::HasKeys(std::string_view user) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(user);
  return it != keys_.end() && !it->second.empty();
}

// Returns copies, so the caller holds no reference into data that mu_ guards.
std::vector<Key> KeyStore::Keys(std::string_view user) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(user);
  return it == keys_.end() ? std::vector<Key>{} : it->second;
}

// The caller must hold mu_. The stored value is the unpadded Base64url text, because that is how
// client data carries a challenge, while the raw bytes are returned: 32 bytes become 43
// characters.
std::string KeyStore::NewChallengeLocked(Challenges& challenges, const std::string& user) {
  std::string raw = platform::RandomBytes(kChallengeBytes);
  auto& open = challenges[user];
  // The oldest challenge makes way, so requests that are never answered cannot pile up without
  // limit for a user.
  if (open.size() >= kMaxChallenges) open.pop_front();
  open.push_back({platform::Base64Encode(raw, platform::Base64::kRawURL), clock_.Now() + kChallengeLifetime});
  return raw;
}

// The caller must hold mu_. Expired entries are dropped first, and one whose time is exactly now
// has already expired. With take set, a match is removed and cannot be found again.
bool KeyStore::FindChallengeLocked(Challenges& challenges, std::string_view user, std::string_view value, bool take) {
  auto it = challenges.find(user);
  if (it == challenges.end()) return false;
  auto& open = it->second;
  auto now = clock_.Now();
  std::erase_if(open, [&](const Challenge& c) { return c.expires <= now; });
  auto found = std::find_if(open.begin(), open.end(), [&](const Challenge& c) { return c.value == value; });
  bool ok = found != open.end();
  if (ok && take) open.erase(found);
  // This comes last because open refers into the map entry. Without it, users with no open
  // challenge would stay in the map.
  if (open.empty()) challenges.erase(it);
  return ok;
}

// The pointer leads into the user's vector, where Add may move the elements, so it is valid only
// while mu_ is held.
Key* KeyStore::FindKeyLocked(std::string_view user, std::string_view handle) {
  auto it = keys_.find(user);
  if (it == keys_.end()) return nullptr;
  auto k = std::find_if(it->second.begin(), it->second.end(), [&](const Key& k) { return k.handle == handle; });
  return k == it->second.end() ? nullptr : &*k;
}

auth::u2f::SignRequest KeyStore::NewSignRequest(const std::string& user, const std::string& app_id) {
  std::lock_guard lock(mu_);
  auth::u2f::SignRequest req;
  req.AppID = app_id;
  req.Challenge = platform::Base64Encode(NewChallengeLocked(sign_challenges_, user), platform::Base64::kRawURL);
  // A user without keys still gets a challenge, with an empty key list. Each key is listed with
  // its own scope, which may differ from app_id.
  if (auto it = keys_.find(user); it != keys_.end()) {
    for (const Key& k : it->second) {
      req.RegisteredKeys.push_back({.Version = std::string(FormName(k.form)),
                                    .KeyHandle = platform::Base64Encode(k.handle, platform::Base64::kRawURL),
                                    .AppID = k.scope});
    }
  }
  return req;
}

Error KeyStore::Verify(const std::string& user, const auth::u2f::SignResponse& response) {
  auto handle = platform::Base64Decode(response.KeyHandle, platform::Base64::kRawURL);
  if (!handle) return ErrMalformed;
  // A copy lets the slow signature check run without blocking other users of the store.
  Key key;
  {
    std::lock_guard lock(mu_);
    const Key* k = FindKeyLocked(user, *handle);
    if (!k) return ErrUnknownKey;
    key = *k;
  }

  // A cheap bound before decoding: 4096 bytes take 5462 characters in Base64, well below 8192. The
  // exact limit is applied to the decoded size below.
  if (response.ClientData.size() > kMaxClientData * 2) return ErrMalformed;
  auto client_json = platform::Base64Decode(response.ClientData, platform::Base64::kRawURL);
  auto signature_data = platform::Base64Decode(response.SignatureData, platform::Base64::kRawURL);
  if (!client_json || !signature_data || client_json->size() > kMaxClientData) return ErrMalformed;
  // Flags byte, four counter bytes, then the signature.
  if (signature_data->size() <= 5 || signature_data->size() > 5 + kMaxSignature) return ErrMalformed;
  auto client = ParseClientData(*client_json);
  if (!client) return client.error();

  // A key registered the U2F way may answer through the U2F API or through
  // WebAuthn's appid extension; a WebAuthn key only through WebAuthn.
  bool type_ok =
      client->type == "webauthn.get" || (key.form == KeyForm::kU2F && client->type == "navigator.id.getAssertion");
  if (!type_ok) return ErrClientDataType;
  // Client data from a frame of another origin is refused as well: the
  // login page is never framed.
  if (client->origin != origin_ || client->cross_origin) return ErrOrigin;
  {
    std::lock_guard lock(mu_);
    // Only looked up at this point, so an answer that fails a later check does not cost the user
    // the open challenge.
    if (!FindChallengeLocked(sign_challenges_, user, client->challenge, /*take=*/false)) return ErrChallenge;
  }

  const auto* sd = reinterpret_cast<const uint8_t*>(signature_data->data());
  uint8_t flags = sd[0];
  // The counter is big-endian: the bytes 0, 0, 1, 2 give 258. Widening to uint32_t first keeps a
  // top byte of 0x80 or more from overflowing a signed int.
  uint32_t counter = (uint32_t{sd[1]} << 24) | (uint32_t{sd[2]} << 16) | (uint32_t{sd[3]} << 8) | uint32_t{sd[4]};
  if ((flags & kFlagUserPresent) == 0) return ErrNoUserPresence;
  // The signed message is 69 bytes: the hash of the scope, the five bytes of flags and counter,
  // and the hash of the client data. The scope is the one stored with the key, and the client data
  // is hashed exactly as received, since writing the JSON anew could change its bytes.
  std::string signed_bytes = Sha256(key.scope);
  signed_bytes.append(signature_data->data(), 5);
  signed_bytes += Sha256(*client_json);
  if (!VerifyES256(key.public_key, signed_bytes, std::string_view(*signature_data).substr(5))) {
    return ErrBadSignature;
  }

  std::unique_lock lock(mu_);
  // Looked up again because the lock was released in between: the earlier pointer may be stale,
  // and another answer may have raised the counter since the copy was made.
  Key* k = FindKeyLocked(user, *handle);
  if (!k) return ErrUnknownKey;
  // Counters that never leave 0 belong to authenticators without one (many
  // passkeys); any other value must grow, or the key has a copy.
  if ((counter != 0 || k->counter != 0) && counter <= k->counter) return ErrCounter;
  // Checked again under the lock that uses it up, so two answers to one
  // challenge cannot both pass.
  if (!FindChallengeLocked(sign_challenges_, user, client->challenge, /*take=*/true)) return ErrChallenge;
  // Reached only when everything has passed, so a refused answer changes no counter. With 7
  // stored, 8 gets here, while 7 and 0 do not.
  k->counter = counter;
  Key used = *k;
  // The sink gets a copy and runs without the lock, so it can be slow or call back into the store.
  lock.unlock();
  if (counter_sink_) counter_sink_(user, used);
  return {};
}

std::string KeyStore::NewRegistrationChallenge(const std::string& user) {
  std::lock_guard lock(mu_);
  return NewChallengeLocked(registration_challenges_, user);
}

// Expects the Base64url text found in client data, not the raw bytes that NewRegistrationChallenge
// returned. A match is used up at once, so a second call with the same value returns false.
bool KeyStore::TakeRegistrationChallenge(const std::string& user, std::string_view challenge) {
  std::lock_guard lock(mu_);
  return FindChallengeLocked(registration_challenges_, user, challenge, /*take=*/true);
}

}  // namespace sso::demoauth
