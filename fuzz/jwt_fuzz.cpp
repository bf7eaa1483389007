// JWTs as the provider reads them (an ID token given back as
// id_token_hint, say). The input is read three ways:
//   - as a token, verified against the key set and against each key alone
//     (a header without kid is tried against a set of one): nothing
//     throws or crashes; what verifies names a key of the set, that key's
//     algorithm, and no "crit"; and a token that verifies stops verifying
//     when any one character changes (an input-chosen one), since each
//     part has a single spelling;
//   - as a payload, signed by each key: it verifies back to the same bytes,
//     and VerifyJwt accepts it exactly when the bytes are a JSON object;
//   - as a header object when it parses as one: signed, the token verifies
//     unless the header names "crit" or a kid of its own.
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "oidc/jwt.h"

namespace {

using sso::oidc::JwsKey;

// Fixed keys (those of RFC 8037 and RFC 7515), so a saved input replays.
const std::array<JwsKey, 2>& Keys() {
  static const std::array<JwsKey, 2> keys = [] {
    auto ed = JwsKey::FromJwk({{"kty", "OKP"},
                               {"crv", "Ed25519"},
                               {"d", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A"},
                               {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}});
    auto es = JwsKey::FromJwk({{"kty", "EC"},
                               {"crv", "P-256"},
                               {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
                               {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"},
                               {"d", "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI"}});
    FUZZ_CHECK(ed && es);
    return std::array<JwsKey, 2>{*ed, *es};
  }();
  return keys;
}

bool IsJsonObject(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return !parsed.is_discarded() && parsed.is_object();
}

void CheckVerified(std::string_view token, std::span<const JwsKey> keys, size_t tamper_at) {
  auto verified = sso::oidc::VerifyJws(token, keys);
  if (!verified) return;
  FUZZ_CHECK(verified->key >= keys.data() && verified->key < keys.data() + keys.size());
  FUZZ_CHECK(verified->header["alg"] == AlgorithmName(verified->key->algorithm()));
  FUZZ_CHECK(!verified->header.contains("crit"));
  FUZZ_CHECK(sso::oidc::VerifyJwt(token, keys).has_value() == IsJsonObject(verified->payload));
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
  std::string forged(token);
  size_t pos = tamper_at % forged.size();
  forged[pos] = kAlphabet[(kAlphabet.find(forged[pos]) + 1 + tamper_at / forged.size()) % kAlphabet.size()];
  if (forged != token) FUZZ_CHECK(!sso::oidc::VerifyJws(forged, keys).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& keys = Keys();
  const size_t tamper_at = size == 0 ? 0 : data[size - 1] * 31u + size;

  CheckVerified(text, keys, tamper_at);
  for (const JwsKey& key : keys) CheckVerified(text, std::span(&key, 1), tamper_at);

  for (const JwsKey& key : keys) {
    auto token = sso::oidc::SignJws(key, {{"kid", key.kid()}}, text);
    FUZZ_CHECK(token.has_value());
    auto back = sso::oidc::VerifyJws(*token, keys);
    if (token->size() > sso::oidc::kMaxJwtSize) {
      FUZZ_CHECK(!back.has_value());
      continue;
    }
    FUZZ_CHECK(back && back->payload == text && back->key == &key);
    FUZZ_CHECK(sso::oidc::VerifyJwt(*token, keys).has_value() == IsJsonObject(text));
  }

  auto header = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!header.is_discarded() && header.is_object()) {
    const bool own_kid = header.contains("kid");
    const bool crit = header.contains("crit");
    for (const JwsKey& key : keys) {
      // The parser admits UTF-8 only, so the header can be written back.
      auto token = sso::oidc::SignJws(key, header, "{}");
      FUZZ_CHECK(token.has_value());
      auto back = sso::oidc::VerifyJws(*token, std::span(&key, 1));
      if (!own_kid && !crit && token->size() <= sso::oidc::kMaxJwtSize) FUZZ_CHECK(back.has_value());
      if (crit) FUZZ_CHECK(!back.has_value());
    }
  }
  return 0;
}
