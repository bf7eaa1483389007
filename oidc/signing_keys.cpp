/*
 * Loads the signing keys, refuses unusable sets, and picks the key for each signature. Load turns
 * files into keys and hands them to FromKeys, which checks the set before the private constructor
 * derives the algorithm list and the JWKS text. Both are built once, so they stay in step with
 * keys_, whose order decides which key signs.
 */
#include "oidc/signing_keys.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "platform/core/file.h"

namespace sso::oidc {

using platform::Fail;

SigningKeys::SigningKeys(std::vector<JwsKey> keys) : keys_(std::move(keys)) {
  nlohmann::ordered_json published = nlohmann::ordered_json::array();
  for (const JwsKey& key : keys_) {
    std::string alg(AlgorithmName(key.algorithm()));
    // The search keeps first-seen order: keys of ES256, ES256 and EdDSA give ES256, EdDSA.
    if (std::find(algorithms_.begin(), algorithms_.end(), alg) == algorithms_.end()) algorithms_.push_back(alg);
    published.push_back(key.public_jwk());
  }
  jwks_json_ = nlohmann::ordered_json{{"keys", std::move(published)}}.dump();
}

Result<SigningKeys> SigningKeys::FromKeys(std::vector<JwsKey> keys) {
  // signing_key() takes the front of the list without a check, so an empty one must stop here.
  if (keys.empty()) return Fail(Error::New("no signing key"));
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].can_sign()) return Fail(Error::Format("signing key {} is a public key", keys[i].kid()));
    for (size_t j = 0; j < i; ++j) {
      // The kid is the key's thumbprint: the same kid is the same key.
      if (keys[j].kid() == keys[i].kid()) return Fail(Error::Format("signing key {} is listed twice", keys[i].kid()));
    }
  }
  return SigningKeys(std::move(keys));
}

Result<SigningKeys> SigningKeys::Load(const std::vector<std::string>& paths) {
  std::vector<JwsKey> keys;
  for (const std::string& path : paths) {
    auto pem = platform::ReadPrivateFile(path, kMaxKeyFileSize);
    if (!pem) return Fail(pem.error());
    auto key = JwsKey::FromPem(*pem);
    // Wiped before the result is looked at, so the PEM text is cleared whether or not it parsed.
    sodium_memzero(pem->data(), pem->size());
    if (!key) return Fail(Error::Format("{}: {}", path, key.error()));
    // FromKeys would catch the duplicate as well, but knows only the kid; here the error can name
    // the file.
    for (const JwsKey& other : keys) {
      if (other.kid() == key->kid()) return Fail(Error::Format("{}: the same key as an earlier file", path));
    }
    keys.push_back(std::move(*key));
  }
  return FromKeys(std::move(keys));
}

const JwsKey* SigningKeys::SigningKeyFor(JwsAlgorithm alg) const {
  for (const JwsKey& key : keys_) {
    // The pointer leads into keys_, so it must not outlive this object.
    if (key.algorithm() == alg) return &key;
  }
  return nullptr;
}

Result<std::string> SigningKeys::SignWith(std::optional<JwsAlgorithm> alg,
                                          const std::function<Result<std::string>(const JwsKey&)>& sign) const {
  const JwsKey* key = alg ? SigningKeyFor(*alg) : &signing_key();
  // Only the lookup by algorithm can give a null key, so alg holds a value whenever it is read
  // here.
  if (key == nullptr) return Fail(Error::Format("no {} signing key", AlgorithmName(*alg)));
  return sign(*key);
}

}  // namespace sso::oidc
