// The demo auth server's checks of a security key's answer. Fields
// (NUL-separated): key handle, signature data, client data; "CHALLENGE" in
// the client data stands for the challenge just issued, so that inputs get
// past the challenge check. Invariants: whatever the answer, Verify gives
// one of its own errors and never lets a forged answer in; a refused answer
// leaves the challenge open, so the key's real answer passes after it; and
// client data that parses keeps its fields through a second parse.
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "platform/core/base64.h"
#include "tools/sso-demo-auth/keys.h"

using sso::demoauth::KeyStore;
using sso::platform::Base64;
using sso::platform::Base64Encode;

namespace {

constexpr char kOrigin[] = "https://login.example.com";
constexpr char kAppID[] = "https://login.example.com";
constexpr char kHandle[] = "fuzz-key";

struct Fixture {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  KeyStore store{kOrigin};
  uint32_t counter = 0;

  Fixture() {
    std::string point(65, '\0');
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", reinterpret_cast<unsigned char*>(point.data()),
                                    point.size(), &len);
    FUZZ_CHECK(len == 65);
    FUZZ_CHECK(store.Add(
        "alice",
        {.form = sso::demoauth::KeyForm::kU2F, .handle = kHandle, .public_key = point, .scope = kAppID, .counter = 0}));
  }

  std::string Sign(const std::string& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    FUZZ_CHECK(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1);
    size_t len = 80;
    std::string sig(len, '\0');
    FUZZ_CHECK(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                              reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1);
    sig.resize(len);
    return sig;
  }

  // The key's real answer to `challenge`.
  sso::auth::u2f::SignResponse Answer(const std::string& challenge) {
    std::string client = nlohmann::json{{"type", "webauthn.get"}, {"challenge", challenge}, {"origin", kOrigin}}.dump();
    ++counter;
    std::string head = {'\x01', static_cast<char>(counter >> 24), static_cast<char>(counter >> 16),
                        static_cast<char>(counter >> 8), static_cast<char>(counter)};
    std::string sig = Sign(sso::demoauth::Sha256(kAppID) + head + sso::demoauth::Sha256(client));
    return {.KeyHandle = Base64Encode(kHandle, Base64::kRawURL),
            .SignatureData = Base64Encode(head + sig, Base64::kRawURL),
            .ClientData = Base64Encode(client, Base64::kRawURL)};
  }
};

bool IsOwnError(const sso::platform::Error& e) {
  using namespace sso::demoauth;
  for (const auto* known : {&ErrUnknownKey, &ErrMalformed, &ErrClientDataType, &ErrOrigin, &ErrChallenge,
                            &ErrNoUserPresence, &ErrBadSignature, &ErrCounter}) {
    if (e == *known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();
  sso::fuzz::Fields fields(data, size);
  std::string handle(fields.Next());
  std::string signature_data(fields.Next());
  std::string client(fields.Next());

  std::string challenge = fixture->store.NewSignRequest("alice", kAppID).Challenge;
  for (size_t at = 0; (at = client.find("CHALLENGE", at)) != std::string::npos; at += challenge.size()) {
    client.replace(at, 9, challenge);
  }
  if (auto parsed = sso::demoauth::ParseClientData(client)) {
    nlohmann::json again = {{"type", parsed->type},
                            {"challenge", parsed->challenge},
                            {"origin", parsed->origin},
                            {"crossOrigin", parsed->cross_origin}};
    auto reparsed = sso::demoauth::ParseClientData(again.dump());
    FUZZ_CHECK(reparsed && reparsed->type == parsed->type && reparsed->challenge == parsed->challenge &&
               reparsed->origin == parsed->origin && reparsed->cross_origin == parsed->cross_origin);
  }

  // Raw and encoded forms: the encoded one reaches the checks behind the
  // decoding. Nobody but the key can sign, so every one is refused.
  for (bool encode : {false, true}) {
    sso::auth::u2f::SignResponse forged{
        .KeyHandle = encode ? Base64Encode(handle, Base64::kRawURL) : handle,
        .SignatureData = encode ? Base64Encode(signature_data, Base64::kRawURL) : signature_data,
        .ClientData = encode ? Base64Encode(client, Base64::kRawURL) : client};
    sso::platform::Error err = fixture->store.Verify("alice", forged);
    FUZZ_CHECK(err && IsOwnError(err));
  }
  FUZZ_CHECK(!fixture->store.Verify("alice", fixture->Answer(challenge)));
  return 0;
}
