/*
 * Makes, loads and exports ES256 and EdDSA keys, and signs and verifies compact JWS and JWT with
 * them; OpenSSL does the P-256 work, libsodium Ed25519 and SHA-256. Generate, FromPem and FromJwk
 * each fill an Impl with key material and finish with Describe, which derives the public JWK, the
 * kid and the ready-made JWT header. Signing joins the encoded header and payload, passes that
 * text to Sign and appends the raw 64-byte signature. Verifying goes the other way: split, read
 * the header, choose the key, check the signature, and only then decode the payload.
 */
#include "oidc/jwt.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <exception>

#include "oidc/jwt_internal.h"
#include "platform/core/base64.h"

namespace sso::oidc {

// VerifyJws keeps four outcomes apart: bad form, an algorithm that is not accepted or not the
// chosen key's, no key to choose, and a signature that does not hold. Malformed input mostly comes
// wrapped with the part and the reason, so compare against the error and not its text.
SSO_DEFINE_ERROR(ErrJwtMalformed, "malformed JWT");
SSO_DEFINE_ERROR(ErrJwtAlgorithm, "JWT algorithm not accepted");
SSO_DEFINE_ERROR(ErrJwtUnknownKey, "JWT signed by an unknown key");
SSO_DEFINE_ERROR(ErrJwtBadSignature, "bad JWT signature");

using platform::Base64;
using platform::Base64Encode;
using platform::Fail;

namespace {

constexpr size_t kCoordinateSize = 32;  // P-256 coordinates, scalars, R and S
constexpr size_t kSignatureSize = 64;   // both algorithms
// OpenSSL's name for P-256. EcFromJwk builds keys with it and CheckP256 compares a loaded key's
// group name to it.
constexpr char kP256GroupName[] = "prime256v1";

// The free function is part of the type, so the deleter holds no state and each alias below is
// tied to the one function that fits its pointer.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

// OpenSSL and libsodium take unsigned char. The pointers borrow the string's memory and end with
// it, or with a resize.
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// OpenSSL keeps errors in a per-thread queue; take them out so a later,
// unrelated call on this thread does not report them.
Error OpenSslError(std::string_view what) {
  // Takes the oldest entry, usually the one nearest the cause, before the rest are dropped. Zero
  // means the queue was empty, and then the message only says which step failed.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::Format("{} failed", what);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return Error::Format("{}: {}", what, text.data());
}

void InitSodium() {
  // Idempotent and thread-safe; picks the fastest implementations.
  static const int initialised = sodium_init();
  (void)initialised;
}

std::string Base64Url(std::string_view bytes) { return Base64Encode(bytes, Base64::kRawURL); }

// A PEM passphrase callback that refuses: an encrypted key file is an
// error, never a prompt on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

// One key's material and everything derived from it. `alg` says which half is in use: `ec` and the
// contexts for ES256, the two strings for EdDSA. The factories fill it and call Describe last; the
// JwsKey methods here only read it afterwards, so a new factory must set the material, `alg` and
// has_private before Describe.
struct JwsKey::Impl {
  JwsAlgorithm alg = JwsAlgorithm::kES256;
  Pkey ec;  // ES256: the key, private half included when there is one
  // ES256: contexts initialised once for signing and verifying; each call
  // works on a copy (EVP_PKEY_CTX_dup reads the original only), which
  // saves a fresh context's method lookups, an eighth of a signature.
  PkeyCtx sign_ctx;
  // Set for every ES256 key, while sign_ctx stays null without a private half; Sign therefore
  // looks at has_private before it touches the context.
  PkeyCtx verify_ctx;
  std::string ed_public;  // EdDSA: 32 bytes
  std::string ed_secret;  // EdDSA: seed then public key, 64 bytes; empty for a public key
  bool has_private = false;
  std::string kid;
  nlohmann::ordered_json jwk;
  std::string jwt_header;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The Ed25519 secret sits in an ordinary string, which would be freed with its bytes intact. For
  // a public key the size is 0 and nothing is written.
  ~Impl() { sodium_memzero(ed_secret.data(), ed_secret.size()); }
};

namespace {

using Impl = JwsKey::Impl;

// Reads one public coordinate as exactly 32 bytes, big-endian. A number with leading zero bytes is
// shorter as a BIGNUM, so it is padded on the left: a 31-byte value gets one zero byte in front.
// Without that, the JWK and its thumbprint would differ from the standard form, and FromJwk would
// refuse the key.
Result<std::string> EcCoordinate(EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return Fail(OpenSslError("EC public key"));
  // The call above allocated the number, since raw was null, and ownership passes here.
  Bignum bn(raw);
  std::string out(kCoordinateSize, '\0');
  if (BN_bn2binpad(bn.get(), Bytes(out), kCoordinateSize) != static_cast<int>(kCoordinateSize)) {
    return Fail(Error::New("EC public key: coordinate over 32 bytes"));
  }
  return out;
}

// Fills the public JWK and kid of a key whose material is in place, and
// an EC key's prepared contexts.
Result<void> Describe(Impl& impl) {
  nlohmann::ordered_json jwk;
  if (impl.alg == JwsAlgorithm::kES256) {
    impl.verify_ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, impl.ec.get(), nullptr));
    if (!impl.verify_ctx || EVP_PKEY_verify_init(impl.verify_ctx.get()) != 1) return Fail(OpenSslError("ES256 key"));
    if (impl.has_private) {
      impl.sign_ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, impl.ec.get(), nullptr));
      if (!impl.sign_ctx || EVP_PKEY_sign_init(impl.sign_ctx.get()) != 1) return Fail(OpenSslError("ES256 key"));
    }
    auto x = EcCoordinate(impl.ec.get(), OSSL_PKEY_PARAM_EC_PUB_X);
    if (!x) return Fail(x.error());
    auto y = EcCoordinate(impl.ec.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!y) return Fail(y.error());
    jwk = {{"kty", "EC"}, {"crv", "P-256"}, {"x", Base64Url(*x)}, {"y", Base64Url(*y)}};
  } else {
    jwk = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", Base64Url(impl.ed_public)}};
  }
  // The kid is the thumbprint of the public members, so the same key gets the same kid whether it
  // was generated or came from PEM or JWK. A "kid" inside an imported JWK is not used.
  auto kid = JwkThumbprint(jwk);
  if (!kid) return Fail(kid.error());
  impl.kid = *kid;
  jwk["kid"] = impl.kid;
  jwk["use"] = "sig";
  jwk["alg"] = AlgorithmName(impl.alg);
  impl.jwk = std::move(jwk);
  // Encoded once per key, because alg and kid never change after this; SignClaims puts it in front
  // of each token as it stands.
  impl.jwt_header =
      Base64Url(nlohmann::ordered_json{{"alg", AlgorithmName(impl.alg)}, {"kid", impl.kid}, {"typ", "JWT"}}.dump());
  return platform::Ok();
}

// Rejects any EC key but one on P-256.
Result<void> CheckP256(EVP_PKEY* pkey) {
  std::array<char, 64> group{};
  size_t len = 0;
  if (!EVP_PKEY_is_a(pkey, "EC") ||
      EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &len) != 1) {
    ERR_clear_error();
    return Fail(Error::New("not an EC key"));
  }
  // A P-384 key is an EC key too and passes the test above; its group name, secp384r1, stops it
  // here.
  if (std::string_view(group.data(), len) != kP256GroupName) {
    return Fail(Error::Format("EC key on curve {}, want P-256", std::string_view(group.data(), len)));
  }
  return platform::Ok();
}

// Derives both halves from a 32-byte seed and marks the key as private EdDSA. The seed's size is
// not checked here, so callers must pass exactly crypto_sign_SEEDBYTES; they also wipe their own
// copy.
void EdFromSeed(Impl& impl, std::string_view seed) {
  InitSodium();
  impl.alg = JwsAlgorithm::kEdDSA;
  impl.ed_public.resize(crypto_sign_PUBLICKEYBYTES);
  impl.ed_secret.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(Bytes(impl.ed_public), Bytes(impl.ed_secret), Bytes(seed));
  impl.has_private = true;
}

Result<Pkey> EcFromJwk(std::string_view x, std::string_view y, const std::string* d) {
  // The uncompressed point form: the byte 0x04, then x, then y. With 32 bytes each, as FromJwk
  // ensures, that makes 65 bytes.
  std::string point = "\x04";
  point.append(x).append(y);
  ParamBld bld(OSSL_PARAM_BLD_new());
  Bignum priv;
  if (d != nullptr) {
    priv.reset(BN_secure_new());
    if (!priv || BN_bin2bn(Bytes(*d), static_cast<int>(d->size()), priv.get()) == nullptr) {
      return Fail(OpenSslError("EC private key"));
    }
  }
  // The builder keeps references to `point` and `priv`, not copies, so both must live until
  // OSSL_PARAM_BLD_to_param has run.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kP256GroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      (priv && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1)) {
    return Fail(OpenSslError("EC key parameters"));
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Fail(OpenSslError("EC key"));
  }
  Pkey pkey(raw);
  // The point must lie on the curve, and a private scalar must be the
  // public point's.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  // One check is enough in each case: a point equal to d times the generator is on the curve
  // anyway, and without d only the point can be tested.
  if (!check || (d ? EVP_PKEY_pairwise_check(check.get()) : EVP_PKEY_public_check(check.get())) != 1) {
    return Fail(OpenSslError(d ? "EC key: d does not match x and y" : "EC key: not a point on P-256"));
  }
  return pkey;
}

}  // namespace

// Every value but kES256 is named EdDSA, so a third algorithm needs a change here as well as in
// AlgorithmNamed.
std::string_view AlgorithmName(JwsAlgorithm alg) { return alg == JwsAlgorithm::kES256 ? "ES256" : "EdDSA"; }

// The match is exact, case included. "none", "RS256" or "es256" give nullopt, which VerifyJws
// turns into ErrJwtAlgorithm.
std::optional<JwsAlgorithm> AlgorithmNamed(std::string_view name) {
  if (name == "ES256") return JwsAlgorithm::kES256;
  if (name == "EdDSA") return JwsAlgorithm::kEdDSA;
  return std::nullopt;
}

Result<JwsKey> JwsKey::Generate(JwsAlgorithm alg) {
  auto impl = std::make_shared<Impl>();
  if (alg == JwsAlgorithm::kES256) {
    // A new Impl already has alg set to kES256, so only the EdDSA path has to change it.
    impl->ec.reset(EVP_EC_gen("P-256"));
    if (!impl->ec) return Fail(OpenSslError("EC key generation"));
    impl->has_private = true;
  } else {
    std::string seed(crypto_sign_SEEDBYTES, '\0');
    // EdFromSeed also does this, but the random bytes are drawn before it runs.
    InitSodium();
    randombytes_buf(seed.data(), seed.size());
    EdFromSeed(*impl, seed);
    sodium_memzero(seed.data(), seed.size());
  }
  if (auto described = Describe(*impl); !described) return Fail(described.error());
  return JwsKey(std::move(impl));
}

Result<JwsKey> JwsKey::FromPem(std::string_view pem) {
  // A read-only view of the caller's text; nothing is copied.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(OpenSslError("PEM"));
  Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!pkey) {
    ERR_clear_error();
    return Fail(Error::New("no unencrypted PEM private key (\"PRIVATE KEY\" or \"EC PRIVATE KEY\")"));
  }
  auto impl = std::make_shared<Impl>();
  // An Ed25519 key is read by OpenSSL but used by libsodium: its raw seed is taken out and the
  // pair derived again from it. Any other kind has to pass CheckP256.
  if (EVP_PKEY_is_a(pkey.get(), "ED25519")) {
    std::string seed(crypto_sign_SEEDBYTES, '\0');
    size_t len = seed.size();
    // `len` goes in as the room available and comes out as the bytes written; both must be 32.
    bool ok = EVP_PKEY_get_raw_private_key(pkey.get(), Bytes(seed), &len) == 1 && len == seed.size();
    if (ok) EdFromSeed(*impl, seed);
    // Wiped before `ok` is looked at, so the failing path is covered too.
    sodium_memzero(seed.data(), seed.size());
    if (!ok) return Fail(OpenSslError("Ed25519 private key"));
  } else {
    if (auto p256 = CheckP256(pkey.get()); !p256) {
      return Fail(Error::Format("{} (keys are P-256 EC or Ed25519)", p256.error()));
    }
    impl->ec = std::move(pkey);
    impl->has_private = true;
  }
  if (auto described = Describe(*impl); !described) return Fail(described.error());
  return JwsKey(std::move(impl));
}

Result<JwsKey> JwsKey::FromJwk(const nlohmann::json& jwk) {
  try {
    if (!jwk.is_object()) return Fail(Error::New("JWK: not a JSON object"));
    // Gives a pointer into `jwk`, or null when the member is absent or not a string; callers treat
    // the two alike.
    auto text = [&](const char* name) -> const std::string* {
      auto it = jwk.find(name);
      return it != jwk.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    // Decodes a member strictly and insists on its exact size, which EcFromJwk and EdFromSeed rely
    // on without checking again.
    auto bytes = [&](const char* name, size_t size) -> Result<std::string> {
      const std::string* value = text(name);
      if (value == nullptr) return Fail(Error::Format("JWK: no \"{}\"", name));
      auto decoded = internal::DecodeStrict(*value, name);
      if (!decoded || decoded->size() != size)
        return Fail(Error::Format("JWK: \"{}\" is not {} bytes of base64url", name, size));
      return decoded;
    };
    const std::string* kty = text("kty");
    const std::string* crv = text("crv");
    auto impl = std::make_shared<Impl>();
    // Asks only whether "d" is present. A "d" that is not a string then fails in bytes(), instead
    // of the key passing silently as a public one.
    const bool has_d = jwk.contains("d");
    if (kty && *kty == "EC" && crv && *crv == "P-256") {
      auto x = bytes("x", kCoordinateSize);
      if (!x) return Fail(x.error());
      auto y = bytes("y", kCoordinateSize);
      if (!y) return Fail(y.error());
      std::string d;
      if (has_d) {
        auto decoded = bytes("d", kCoordinateSize);
        if (!decoded) return Fail(decoded.error());
        d = std::move(*decoded);
      }
      auto pkey = EcFromJwk(*x, *y, has_d ? &d : nullptr);
      sodium_memzero(d.data(), d.size());
      if (!pkey) return Fail(Error::Format("JWK: {}", pkey.error()));
      impl->ec = std::move(*pkey);
      impl->has_private = has_d;
    } else if (kty && *kty == "OKP" && crv && *crv == "Ed25519") {
      auto x = bytes("x", crypto_sign_PUBLICKEYBYTES);
      if (!x) return Fail(x.error());
      if (has_d) {
        auto d = bytes("d", crypto_sign_SEEDBYTES);
        if (!d) return Fail(d.error());
        EdFromSeed(*impl, *d);
        sodium_memzero(d->data(), d->size());
        // The public half was just derived from d. An x that differs would name a key whose
        // signatures this one cannot make, so the JWK is refused.
        if (sodium_memcmp(impl->ed_public.data(), x->data(), x->size()) != 0) {
          return Fail(Error::New("JWK: d does not match x"));
        }
      } else {
        impl->alg = JwsAlgorithm::kEdDSA;
        impl->ed_public = std::move(*x);
      }
    } else {
      return Fail(Error::New("JWK: not an EC P-256 or OKP Ed25519 key"));
    }
    // "alg" is optional, but one that is given must agree: "EdDSA" on a P-256 key is an error.
    if (const std::string* alg = text("alg"); alg && *alg != AlgorithmName(impl->alg)) {
      return Fail(Error::Format("JWK: \"alg\" {} does not fit the key", *alg));
    }
    if (auto described = Describe(*impl); !described) return Fail(described.error());
    return JwsKey(std::move(impl));
  } catch (const std::exception& e) {
    return Fail(Error::Format("JWK: {}", e.what()));
  }
}

JwsAlgorithm JwsKey::algorithm() const { return impl_->alg; }
const std::string& JwsKey::kid() const { return impl_->kid; }
const nlohmann::ordered_json& JwsKey::public_jwk() const { return impl_->jwk; }
bool JwsKey::can_sign() const { return impl_->has_private; }
const std::string& JwsKey::jwt_header() const { return impl_->jwt_header; }

// Writes the private key as unencrypted PEM, a form FromPem reads back. The text is returned in an
// ordinary string, so wiping it is up to the caller.
Result<std::string> JwsKey::PrivatePem() const {
  if (!impl_->has_private) return Fail(Error::New("a public key has no private PEM"));
  Pkey ed;
  EVP_PKEY* pkey = impl_->ec.get();
  if (impl_->alg == JwsAlgorithm::kEdDSA) {
    // The libsodium secret is the seed followed by the public key; its first 32 bytes are the raw
    // private key OpenSSL expects.
    ed.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(impl_->ed_secret), crypto_sign_SEEDBYTES));
    if (!ed) return Fail(OpenSslError("Ed25519 private key"));
    pkey = ed.get();
  }
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(OpenSslError("PEM"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO, so the bytes are copied out before it is freed.
  return std::string(data, static_cast<size_t>(len));
}

// Returns 64 raw bytes for either algorithm. Ed25519 takes the message itself, while ES256 signs
// its SHA-256 digest and gets DER back from OpenSSL, which must be turned into the R and S form
// that JWS uses.
Result<std::string> JwsKey::Sign(std::string_view input) const {
  if (!impl_->has_private) return Fail(Error::New("a public key cannot sign"));
  std::string signature(kSignatureSize, '\0');
  if (impl_->alg == JwsAlgorithm::kEdDSA) {
    crypto_sign_detached(Bytes(signature), nullptr, Bytes(input), input.size(), Bytes(impl_->ed_secret));
    return signature;
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), Bytes(input), input.size());
  PkeyCtx ctx(EVP_PKEY_CTX_dup(impl_->sign_ctx.get()));
  // The 72: R and S take up to 33 bytes each, 32 plus a zero byte when the top bit is set, with 2
  // bytes of tag and length each, and 2 more for the sequence: 2 * 35 + 2.
  std::array<unsigned char, 80> der{};  // a P-256 signature in DER takes at most 72
  size_t der_size = der.size();
  if (!ctx || EVP_PKEY_sign(ctx.get(), der.data(), &der_size, digest.data(), digest.size()) != 1) {
    return Fail(OpenSslError("ES256 signing"));
  }
  auto raw = internal::EcdsaDerToRaw(std::string_view(reinterpret_cast<char*>(der.data()), der_size));
  if (!raw) return Fail(Error::New("ES256 signing: unexpected signature form"));
  return std::move(*raw);
}

bool JwsKey::Verify(std::string_view input, std::string_view signature) const {
  // Must come first: libsodium is given no signature length and reads 64 bytes regardless.
  if (signature.size() != kSignatureSize) return false;
  if (impl_->alg == JwsAlgorithm::kEdDSA) {
    return crypto_sign_verify_detached(Bytes(signature), Bytes(input), input.size(), Bytes(impl_->ed_public)) == 0;
  }
  auto der = internal::EcdsaRawToDer(signature);
  if (!der) return false;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), Bytes(input), input.size());
  PkeyCtx ctx(EVP_PKEY_CTX_dup(impl_->verify_ctx.get()));
  bool ok = ctx && EVP_PKEY_verify(ctx.get(), Bytes(*der), der->size(), digest.data(), digest.size()) == 1;
  // A signature that does not match may leave entries in the error queue, though for the caller it
  // is an ordinary false.
  ERR_clear_error();
  return ok;
}

// Hashes only the members that define the public key, so "kid", "use", "alg" or a private "d" do
// not alter the result. RSA is covered too, although no JwsKey can hold such a key.
Result<std::string> JwkThumbprint(const nlohmann::json& jwk) {
  static const std::pair<std::string_view, std::vector<const char*>> kRequired[] = {
      {"EC", {"crv", "kty", "x", "y"}},
      {"OKP", {"crv", "kty", "x"}},
      {"RSA", {"e", "kty", "n"}},
  };
  try {
    // The order matters: operator[] on a const object requires the member to exist.
    if (!jwk.is_object() || !jwk.contains("kty") || !jwk["kty"].is_string()) {
      return Fail(Error::New("JWK thumbprint: no \"kty\""));
    }
    const std::string& kty = jwk["kty"].get_ref<const std::string&>();
    for (const auto& [type, members] : kRequired) {
      if (type != kty) continue;
      // nlohmann::json keeps members sorted and dumps without whitespace:
      // the canonical form the thumbprint hashes.
      nlohmann::json canonical = nlohmann::json::object();
      for (const char* name : members) {
        auto it = jwk.find(name);
        if (it == jwk.end() || !it->is_string()) return Fail(Error::Format("JWK thumbprint: no \"{}\"", name));
        canonical[name] = *it;
      }
      const std::string text = canonical.dump();
      std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
      crypto_hash_sha256(digest.data(), Bytes(text), text.size());
      return Base64Url(std::string_view(reinterpret_cast<char*>(digest.data()), digest.size()));
    }
    return Fail(Error::Format("JWK thumbprint: unknown \"kty\" {}", kty));
  } catch (const std::exception& e) {
    return Fail(Error::Format("JWK thumbprint: {}", e.what()));
  }
}

// Sets "alg" from the key, replacing whatever the caller put there, so the header always names the
// algorithm really used. It adds no "kid"; without one, VerifyJws accepts the token only when
// given a single key.
Result<std::string> SignJws(const JwsKey& key, nlohmann::ordered_json header, std::string_view payload) {
  try {
    if (!header.is_object()) return Fail(Error::New("JWS header: not a JSON object"));
    header["alg"] = AlgorithmName(key.algorithm());
    std::string token = Base64Url(header.dump());
    token += '.';
    token += Base64Url(payload);
    // The signature covers the encoded text with its dot, not the bytes behind it.
    auto signature = key.Sign(token);
    if (!signature) return Fail(signature.error());
    token += '.';
    token += Base64Url(*signature);
    return token;
  } catch (const std::exception& e) {
    // dump() refuses strings that are not UTF-8.
    return Fail(Error::Format("JWS header: {}", e.what()));
  }
}

namespace {

// The JWT of the claims object `claims` under the key's fixed header.
template <typename Json>
Result<std::string> SignClaims(const JwsKey& key, const Json& claims) {
  std::string token = key.jwt_header();
  token += '.';
  try {
    if (!claims.is_object()) return Fail(Error::New("JWT claims: not a JSON object"));
    token += Base64Url(claims.dump());
  } catch (const std::exception& e) {
    // dump() refuses strings that are not UTF-8.
    return Fail(Error::Format("JWT claims: {}", e.what()));
  }
  auto signature = key.Sign(token);
  if (!signature) return Fail(signature.error());
  token += '.';
  token += Base64Url(*signature);
  return token;
}

}  // namespace

Result<std::string> SignJwt(const JwsKey& key, const nlohmann::ordered_json& claims) { return SignClaims(key, claims); }

namespace internal {
// Takes the same path with nlohmann::json, which writes members sorted by name, where the
// ordered_json of SignJwt keeps the order of insertion.
Result<std::string> SignJwtClaims(const JwsKey& key, const nlohmann::json& claims) { return SignClaims(key, claims); }
}  // namespace internal

Result<VerifiedJws> VerifyJws(std::string_view token, std::span<const JwsKey> keys) {
  auto malformed = [](std::string_view why) { return Fail(Error::Wrap(ErrJwtMalformed, "{}", why)); };
  try {
    // The size limit comes before any decoding or parsing, which bounds the work a huge token can
    // cause.
    if (token.size() > kMaxJwtSize) return malformed(fmt::format("over {} bytes", kMaxJwtSize));
    const size_t first = token.find('.');
    const size_t second = first == token.npos ? token.npos : token.find('.', first + 1);
    // Exactly two dots: "a.b" lacks the second and "a.b.c.d" has a third, and both are refused.
    if (second == token.npos || token.find('.', second + 1) != token.npos) return malformed("not three parts");

    auto header_text = internal::DecodeStrict(token.substr(0, first), "header");
    if (!header_text) return Fail(header_text.error());
    nlohmann::json header = nlohmann::json::parse(*header_text, nullptr, /*allow_exceptions=*/false);
    if (header.is_discarded() || !header.is_object()) return malformed("header: not a JSON object");
    auto alg_it = header.find("alg");
    if (alg_it == header.end() || !alg_it->is_string()) return malformed("header: no \"alg\"");
    // "none" and every algorithm but the two is refused here, before any key is chosen.
    const std::optional<JwsAlgorithm> alg = AlgorithmNamed(alg_it->get_ref<const std::string&>());
    if (!alg) return Fail(ErrJwtAlgorithm);
    // A signer lists in "crit" what a reader must understand. Nothing of the kind is handled here,
    // so ignoring it would mean accepting a token on the wrong terms.
    if (header.contains("crit")) return malformed("header: \"crit\" names extensions not understood here");

    // A "kid" must match one of the keys, even when there is only one; if several share it, the
    // last is taken. Without a "kid" a key is chosen only when there is no choice to make.
    const JwsKey* key = nullptr;
    if (auto kid_it = header.find("kid"); kid_it != header.end()) {
      if (!kid_it->is_string()) return malformed("header: \"kid\" is not a string");
      for (const JwsKey& k : keys) {
        if (k.kid() == kid_it->get_ref<const std::string&>()) key = &k;
      }
    } else if (keys.size() == 1) {
      key = &keys.front();
    }
    if (key == nullptr) return Fail(ErrJwtUnknownKey);
    // The key decides the algorithm, and the header may only agree. A header saying ES256 with the
    // kid of an Ed25519 key ends here.
    if (key->algorithm() != *alg) return Fail(ErrJwtAlgorithm);

    auto signature = internal::DecodeStrict(token.substr(second + 1), "signature");
    if (!signature) return Fail(signature.error());
    // Checks the text exactly as received, up to the second dot, so nothing depends on writing the
    // JSON again in the same form.
    if (!key->Verify(token.substr(0, second), *signature)) return Fail(ErrJwtBadSignature);
    // The payload is decoded only once the signature holds.
    auto payload = internal::DecodeStrict(token.substr(first + 1, second - first - 1), "payload");
    if (!payload) return Fail(payload.error());
    // The result points at the key inside `keys`, so the caller's keys must outlive it.
    return VerifiedJws{std::move(header), std::move(*payload), key};
  } catch (const std::exception&) {
    return Fail(ErrJwtMalformed);
  }
}

// Adds to VerifyJws only that the payload is a JSON object. The claims are returned as they are:
// expiry, issuer and audience are not looked at.
Result<nlohmann::json> VerifyJwt(std::string_view token, std::span<const JwsKey> keys) {
  auto jws = VerifyJws(token, keys);
  if (!jws) return Fail(jws.error());
  nlohmann::json claims = nlohmann::json::parse(jws->payload, nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded() || !claims.is_object()) {
    return Fail(Error::Wrap(ErrJwtMalformed, "claims: not a JSON object"));
  }
  return claims;
}

namespace internal {

std::optional<std::string> EcdsaDerToRaw(std::string_view der) {
  const unsigned char* p = Bytes(der);
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves `p` past what it read; stopping short of the end means bytes were left over after
  // the signature.
  if (!sig || p != Bytes(der) + der.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // Borrowed pointers: `sig` still owns both numbers.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // A DER integer can be negative, and BN_bn2binpad would write its magnitude and lose the sign.
  if (BN_is_negative(r) || BN_is_negative(s)) return std::nullopt;
  std::string raw(kSignatureSize, '\0');
  // Each number fills its own half with zeros on the left: an R of 5 becomes 31 zero bytes and
  // then 05. One that needs more than 32 bytes fails.
  if (BN_bn2binpad(r, Bytes(raw), kCoordinateSize) != static_cast<int>(kCoordinateSize) ||
      BN_bn2binpad(s, Bytes(raw) + kCoordinateSize, kCoordinateSize) != static_cast<int>(kCoordinateSize)) {
    return std::nullopt;
  }
  return raw;
}

std::optional<std::string> EcdsaRawToDer(std::string_view raw) {
  if (raw.size() != kSignatureSize) return std::nullopt;
  Bignum r(BN_bin2bn(Bytes(raw), kCoordinateSize, nullptr));
  Bignum s(BN_bin2bn(Bytes(raw) + kCoordinateSize, kCoordinateSize, nullptr));
  EcdsaSig sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes the numbers over only when it succeeds. On failure r and s still own them
  // and free them, so release() has to wait until after this test.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  (void)r.release();  // now owned by sig
  (void)s.release();
  int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return std::nullopt;
  std::string der(static_cast<size_t>(size), '\0');
  // i2d moves the pointer it is given past the bytes written, so it gets a separate one. The
  // earlier call with null only measured the size.
  unsigned char* out = Bytes(der);
  if (i2d_ECDSA_SIG(sig.get(), &out) != size) return std::nullopt;
  return der;
}

// Accepts one spelling per byte string by encoding the result again and comparing. "QQ" and "QR"
// both carry the byte 0x41 and differ only in unused bits; encoding gives "QQ", so "QR" is
// refused. Without this, a token could be altered in its text and still verify.
platform::Result<std::string> DecodeStrict(std::string_view text, std::string_view part) {
  auto bytes = platform::Base64Decode(text, Base64::kRawURL);
  if (!bytes) return Fail(Error::Wrap(ErrJwtMalformed, "{}: {}", part, bytes.error()));
  if (Base64Url(*bytes) != text) return Fail(Error::Wrap(ErrJwtMalformed, "{}: not canonical base64url", part));
  return bytes;
}

}  // namespace internal

}  // namespace sso::oidc
