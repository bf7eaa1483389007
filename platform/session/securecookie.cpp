#include "platform/session/securecookie.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/core/base64.h"
#include "platform/core/random.h"

namespace sso::platform::session {

namespace {

constinit const ErrorRep kValueTooLong("cookie value too long");
constinit const ErrorRep kBadEncoding("cookie value is not valid base64url");
constinit const ErrorRep kTruncated("cookie value truncated");
constinit const ErrorRep kNotAuthentic("cookie value is not authentic");
constinit const ErrorRep kExpired("cookie value expired");
constinit const ErrorRep kFromTheFuture("cookie value has a timestamp in the future");
constinit const ErrorRep kNoAuthKey("no cookie authentication key");
constinit const ErrorRep kBadEncryptionKey("cookie encryption key must be 16, 24 or 32 bytes");
constinit const ErrorRep kCrypto("cookie encryption failed");

constexpr unsigned char kModeSigned = 1;
constexpr unsigned char kModeEncrypted = 2;
constexpr size_t kTimestampSize = 8;
constexpr size_t kHeaderSize = 1 + kTimestampSize;
constexpr size_t kIVSize = 16;
constexpr size_t kMACSize = 32;

// Fixed label of the derived encryption keys; changing it makes every
// cookie written under a derived key unreadable.
constexpr std::string_view kDerivationLabel = "sso cookie encryption key v1";

bool ValidEncryptionKeyLength(size_t n) { return n == 0 || n == 16 || n == 24 || n == 32; }

size_t Base64URLLength(size_t raw) { return (raw * 4 + 2) / 3; }

// The algorithms, fetched once per process: an implicit fetch on every call
// would cost a provider lookup each time.
struct Algorithms {
  EVP_MAC* hmac = nullptr;
  EVP_CIPHER* aes128 = nullptr;
  EVP_CIPHER* aes192 = nullptr;
  EVP_CIPHER* aes256 = nullptr;
  EVP_KDF* hkdf = nullptr;

  Algorithms() {
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr);
    aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    // Without these the process cannot protect a single cookie.
    if (!hmac || !aes128 || !aes192 || !aes256 || !hkdf) std::abort();
  }

  const EVP_CIPHER* Cipher(size_t key_size) const {
    switch (key_size) {
      case 16: return aes128;
      case 24: return aes192;
      case 32: return aes256;
      default: return nullptr;
    }
  }
};

const Algorithms& Algos() {
  static const Algorithms algos;
  return algos;
}

// HMAC-SHA256 of the length-prefixed name followed by `data`.
bool Mac(std::string_view key, std::string_view name, std::string_view data,
         std::array<unsigned char, kMACSize>& out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Algos().hmac);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  const uint32_t n = static_cast<uint32_t>(name.size());
  const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  size_t out_len = 0;
  bool ok = EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, len, sizeof len) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(name.data()), name.size()) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &out_len, out.size()) == 1 && out_len == kMACSize;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

// AES-CTR over `in` into `out` (same length); encryption and decryption
// are the same operation.
bool Ctr(std::string_view key, const unsigned char* iv, std::string_view in, unsigned char* out) {
  const EVP_CIPHER* cipher = Algos().Cipher(key.size());
  if (!cipher) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int n = 0;
  int tail = 0;
  bool ok = EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(key.data()), iv, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(in.data()),
                              static_cast<int>(in.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + n, &tail) == 1 && static_cast<size_t>(n + tail) == in.size();
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

constinit const Error ErrValueTooLong(kValueTooLong);
constinit const Error ErrBadEncoding(kBadEncoding);
constinit const Error ErrTruncated(kTruncated);
constinit const Error ErrNotAuthentic(kNotAuthentic);
constinit const Error ErrExpired(kExpired);
constinit const Error ErrFromTheFuture(kFromTheFuture);
constinit const Error ErrNoAuthKey(kNoAuthKey);
constinit const Error ErrBadEncryptionKey(kBadEncryptionKey);
constinit const Error ErrCrypto(kCrypto);

std::vector<KeyPair> KeyPairsFromSecrets(const std::vector<std::string>& secrets) {
  std::vector<KeyPair> keys;
  for (size_t i = 0; i < secrets.size(); i += 2) {
    KeyPair pair{secrets[i], i + 1 < secrets.size() ? secrets[i + 1] : std::string()};
    keys.push_back(std::move(pair));
  }
  return keys;
}

std::vector<KeyPair> WithDerivedEncryptionKeys(std::vector<KeyPair> keys) {
  for (KeyPair& pair : keys) {
    if (!pair.encryption_key.empty() || pair.auth_key.empty()) continue;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(Algos().hkdf);
    if (!ctx) std::abort();
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, pair.auth_key.data(), pair.auth_key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kDerivationLabel.data()),
                                          kDerivationLabel.size()),
        OSSL_PARAM_construct_end()};
    std::string derived(32, '\0');
    // HKDF over a non-empty key with SHA-256 cannot fail short of a broken
    // library; serving with an unencrypted password cookie is no option.
    if (EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(derived.data()), derived.size(), params) != 1) {
      std::abort();
    }
    EVP_KDF_CTX_free(ctx);
    pair.encryption_key = std::move(derived);
  }
  return keys;
}

Result<void> CheckKeyPairs(const std::vector<KeyPair>& keys) {
  if (keys.empty() || keys.front().auth_key.empty()) return Fail(ErrNoAuthKey);
  for (const KeyPair& pair : keys) {
    if (!ValidEncryptionKeyLength(pair.encryption_key.size())) return Fail(ErrBadEncryptionKey);
  }
  return Ok();
}

struct SecureCookie::Impl {
  std::vector<KeyPair> keys;
  const Clock* clock;
  std::chrono::seconds max_age = kDefaultMaxAge;

  ~Impl() {
    for (KeyPair& pair : keys) {
      OPENSSL_cleanse(pair.auth_key.data(), pair.auth_key.size());
      OPENSSL_cleanse(pair.encryption_key.data(), pair.encryption_key.size());
    }
  }
};

SecureCookie::SecureCookie(std::vector<KeyPair> keys, const Clock& clock)
    : impl_(std::make_unique<Impl>(Impl{std::move(keys), &clock})) {
  Algos();  // fetch at start-up, not on the first request
}

SecureCookie::~SecureCookie() = default;
SecureCookie::SecureCookie(SecureCookie&&) noexcept = default;
SecureCookie& SecureCookie::operator=(SecureCookie&&) noexcept = default;

void SecureCookie::SetMaxAge(std::chrono::seconds max_age) { impl_->max_age = max_age; }
std::chrono::seconds SecureCookie::MaxAge() const { return impl_->max_age; }

Result<std::string> SecureCookie::Encode(std::string_view name, std::string_view payload) const {
  if (impl_->keys.empty() || impl_->keys.front().auth_key.empty()) return Fail(ErrNoAuthKey);
  const KeyPair& pair = impl_->keys.front();
  if (!ValidEncryptionKeyLength(pair.encryption_key.size())) return Fail(ErrBadEncryptionKey);
  const bool encrypt = !pair.encryption_key.empty();

  const size_t body_size = (encrypt ? kIVSize : 0) + payload.size();
  if (Base64URLLength(kHeaderSize + body_size + kMACSize) > kMaxCookieValueLength) return Fail(ErrValueTooLong);

  std::string raw(kHeaderSize + body_size + kMACSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
  bytes[0] = encrypt ? kModeEncrypted : kModeSigned;
  const auto now = std::chrono::floor<std::chrono::seconds>(impl_->clock->Now().time_since_epoch()).count();
  const auto ts = static_cast<uint64_t>(now);
  for (size_t i = 0; i < kTimestampSize; ++i) bytes[1 + i] = static_cast<unsigned char>(ts >> (56 - 8 * i));

  unsigned char* body = bytes + kHeaderSize;
  if (encrypt) {
    const std::string iv = RandomBytes(kIVSize);
    std::memcpy(body, iv.data(), kIVSize);
    if (!Ctr(pair.encryption_key, body, payload, body + kIVSize)) return Fail(ErrCrypto);
  } else {
    std::memcpy(body, payload.data(), payload.size());
  }

  std::array<unsigned char, kMACSize> mac;
  if (!Mac(pair.auth_key, name, std::string_view(raw.data(), kHeaderSize + body_size), mac)) return Fail(ErrCrypto);
  std::memcpy(body + body_size, mac.data(), kMACSize);
  return Base64Encode(raw, Base64::kRawURL);
}

Result<std::string> SecureCookie::Decode(std::string_view name, std::string_view value) const {
  if (value.size() > kMaxCookieValueLength) return Fail(ErrValueTooLong);
  auto decoded = Base64Decode(value, Base64::kRawURL);
  if (!decoded) return Fail(ErrBadEncoding);
  const std::string& raw = *decoded;
  if (raw.size() < kHeaderSize + kMACSize) return Fail(ErrTruncated);
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  const unsigned char mode = bytes[0];
  if (mode != kModeSigned && mode != kModeEncrypted) return Fail(ErrNotAuthentic);

  const std::string_view signed_part(raw.data(), raw.size() - kMACSize);
  const unsigned char* given_mac = bytes + signed_part.size();
  const KeyPair* verified = nullptr;
  for (const KeyPair& pair : impl_->keys) {
    // A pair reads only the form it writes: an encrypting store never
    // takes a value that travelled in clear text.
    if (pair.auth_key.empty() || !ValidEncryptionKeyLength(pair.encryption_key.size())) continue;
    if ((mode == kModeEncrypted) != !pair.encryption_key.empty()) continue;
    std::array<unsigned char, kMACSize> mac;
    if (!Mac(pair.auth_key, name, signed_part, mac)) return Fail(ErrCrypto);
    if (CRYPTO_memcmp(mac.data(), given_mac, kMACSize) == 0) {
      verified = &pair;
      break;
    }
  }
  if (!verified) return Fail(ErrNotAuthentic);

  uint64_t ts = 0;
  for (size_t i = 0; i < kTimestampSize; ++i) ts = (ts << 8) | bytes[1 + i];
  const auto now = std::chrono::floor<std::chrono::seconds>(impl_->clock->Now().time_since_epoch()).count();
  // Our own writer never sets the top bit; compare as signed seconds.
  if (ts > static_cast<uint64_t>(INT64_MAX)) return Fail(ErrFromTheFuture);
  const auto written = static_cast<int64_t>(ts);
  if (written > now) return Fail(ErrFromTheFuture);
  if (impl_->max_age.count() > 0 && now - written > impl_->max_age.count()) return Fail(ErrExpired);

  const std::string_view body = signed_part.substr(kHeaderSize);
  if (mode == kModeSigned) return std::string(body);
  if (body.size() < kIVSize) return Fail(ErrTruncated);
  std::string payload(body.size() - kIVSize, '\0');
  if (!Ctr(verified->encryption_key, reinterpret_cast<const unsigned char*>(body.data()), body.substr(kIVSize),
           reinterpret_cast<unsigned char*>(payload.data()))) {
    return Fail(ErrCrypto);
  }
  return payload;
}

}  // namespace sso::platform::session
