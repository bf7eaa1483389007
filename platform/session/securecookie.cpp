#include "platform/session/securecookie.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace sso::platform::session {

namespace {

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
      case 16:
        return aes128;
      case 24:
        return aes192;
      case 32:
        return aes256;
      default:
        return nullptr;
    }
  }
};

const Algorithms& Algos() {
  static const Algorithms algos;
  return algos;
}

std::atomic<uint64_t> next_pair_id{1};

struct PreparedPair;

// Per-thread working copies of the contexts of the last few pairs used: a
// context re-initialised in place (same key, new IV) costs a fraction of a
// fresh copy with its allocations and cleansing. Slots are found by the
// pair's id, never by address, so a pair built where a freed one lived
// never meets the old keys. Evicted and thread-exit slots are freed, which
// cleanses their key schedules.
class ThreadContexts {
 public:
  struct Slot {
    uint64_t id = 0;
    EVP_MAC_CTX* mac = nullptr;
    EVP_CIPHER_CTX* cipher = nullptr;
  };
  ~ThreadContexts() {
    for (Slot& s : slots_) Free(s);
  }
  // The slot for `pair`, filled from its templates; nullptr when OpenSSL
  // cannot copy them.
  Slot* For(const PreparedPair& pair);

 private:
  static void Free(Slot& s) {
    EVP_MAC_CTX_free(s.mac);
    EVP_CIPHER_CTX_free(s.cipher);
    s = Slot{};
  }
  std::array<Slot, 8> slots_{};
  size_t next_ = 0;
};

ThreadContexts& Contexts() {
  thread_local ThreadContexts contexts;
  return contexts;
}

// One key pair with its keys already scheduled: an HMAC context holding
// the auth key and a cipher context holding the encryption key. They are
// templates only read by threads, which work on their own copies
// (ThreadContexts); that spares the digest lookup and the key set-up per
// cookie.
struct PreparedPair {
  const uint64_t id = next_pair_id.fetch_add(1, std::memory_order_relaxed);
  KeyPair keys;
  EVP_MAC_CTX* mac = nullptr;        // null: this pair cannot sign
  EVP_CIPHER_CTX* cipher = nullptr;  // null: signed-only pair

  explicit PreparedPair(KeyPair k) : keys(std::move(k)) {
    if (keys.auth_key.empty() || !ValidEncryptionKeyLength(keys.encryption_key.size())) return;
    mac = EVP_MAC_CTX_new(Algos().hmac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!mac || EVP_MAC_init(mac, reinterpret_cast<const unsigned char*>(keys.auth_key.data()), keys.auth_key.size(),
                             params) != 1) {
      std::abort();
    }
    if (keys.encryption_key.empty()) return;
    cipher = EVP_CIPHER_CTX_new();
    if (!cipher || EVP_EncryptInit_ex2(cipher, Algos().Cipher(keys.encryption_key.size()),
                                       reinterpret_cast<const unsigned char*>(keys.encryption_key.data()), nullptr,
                                       nullptr) != 1) {
      std::abort();
    }
  }
  ~PreparedPair() {
    EVP_MAC_CTX_free(mac);
    EVP_CIPHER_CTX_free(cipher);
    OPENSSL_cleanse(keys.auth_key.data(), keys.auth_key.size());
    OPENSSL_cleanse(keys.encryption_key.data(), keys.encryption_key.size());
  }
  PreparedPair(const PreparedPair&) = delete;
  PreparedPair& operator=(const PreparedPair&) = delete;

  bool usable() const { return mac != nullptr; }
  bool encrypts() const { return cipher != nullptr; }

  // HMAC-SHA256 of the length-prefixed name followed by `data`.
  bool Mac(std::string_view name, std::string_view data, unsigned char* out) const {
    ThreadContexts::Slot* slot = Contexts().For(*this);
    // A null key restarts the MAC under the key already set.
    if (!slot || EVP_MAC_init(slot->mac, nullptr, 0, nullptr) != 1) return false;
    const uint32_t n = static_cast<uint32_t>(name.size());
    const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                  static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    size_t out_len = 0;
    return EVP_MAC_update(slot->mac, len, sizeof len) == 1 &&
           EVP_MAC_update(slot->mac, reinterpret_cast<const unsigned char*>(name.data()), name.size()) == 1 &&
           EVP_MAC_update(slot->mac, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
           EVP_MAC_final(slot->mac, out, &out_len, kMACSize) == 1 && out_len == kMACSize;
  }

  // AES-CTR over `size` bytes of `in` into `out`; encryption and decryption
  // are the same operation.
  bool Ctr(const unsigned char* iv, const unsigned char* in, size_t size, unsigned char* out) const {
    ThreadContexts::Slot* slot = Contexts().For(*this);
    if (!slot || !slot->cipher) return false;
    int n = 0;
    int tail = 0;
    // A new IV restarts the key stream under the key already scheduled.
    return EVP_EncryptInit_ex2(slot->cipher, nullptr, nullptr, iv, nullptr) == 1 &&
           EVP_EncryptUpdate(slot->cipher, out, &n, in, static_cast<int>(size)) == 1 &&
           EVP_EncryptFinal_ex(slot->cipher, out + n, &tail) == 1 && static_cast<size_t>(n + tail) == size;
  }
};

ThreadContexts::Slot* ThreadContexts::For(const PreparedPair& pair) {
  for (Slot& s : slots_) {
    if (s.id == pair.id) return &s;
  }
  Slot& s = slots_[next_];
  next_ = (next_ + 1) % slots_.size();
  Free(s);
  s.mac = EVP_MAC_CTX_dup(pair.mac);
  if (pair.cipher) {
    s.cipher = EVP_CIPHER_CTX_new();
    if (s.cipher && EVP_CIPHER_CTX_copy(s.cipher, pair.cipher) != 1) {
      EVP_CIPHER_CTX_free(s.cipher);
      s.cipher = nullptr;
    }
  }
  if (!s.mac || (pair.cipher && !s.cipher)) {
    Free(s);
    return nullptr;
  }
  s.id = pair.id;
  return &s;
}

// IVs come from a per-thread pool refilled from OpenSSL's generator 4 KiB
// at a time: one RAND_bytes call costs about as much as the rest of an
// Encode, whatever its size. A forked child drops the pool it inherited, so
// parent and child never use the same IV.
std::atomic<uint64_t> fork_generation{0};

void RandomIV(unsigned char* iv) {
  struct Pool {
    std::array<unsigned char, 4096> bytes;
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  thread_local Pool pool;
  const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (pool.used + kIVSize > pool.bytes.size() || pool.generation != generation) {
    // Without random IVs CTR mode would repeat key streams; there is no
    // safe way on.
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) std::abort();
    pool.used = 0;
    pool.generation = generation;
  }
  // IVs are public once used; CTR needs them unique, not secret.
  std::memcpy(iv, pool.bytes.data() + pool.used, kIVSize);
  pool.used += kIVSize;
}

// Base64url without padding, strict: only the alphabet, no line breaks,
// and zero bits after the last byte, so every value has one text form.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned char kBad = 0xff;
constexpr std::array<unsigned char, 256> kDecodeMap = [] {
  std::array<unsigned char, 256> map{};
  map.fill(kBad);
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return map;
}();

std::string EncodeText(const unsigned char* in, size_t n) {
  std::string out(Base64URLLength(n), '\0');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[v >> 12 & 0x3f];
    *o++ = kAlphabet[v >> 6 & 0x3f];
    *o++ = kAlphabet[v & 0x3f];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[v >> 12 & 0x3f];
  } else if (n - i == 2) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[v >> 12 & 0x3f];
    *o++ = kAlphabet[v >> 6 & 0x3f];
  }
  return out;
}

// Decodes into `out`, which holds at least text.size() / 4 * 3 + 2 bytes;
// the decoded size, or nothing for a text that is not canonical.
std::optional<size_t> DecodeText(std::string_view text, unsigned char* out) {
  if (text.size() % 4 == 1) return std::nullopt;
  unsigned char* o = out;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const unsigned char a = kDecodeMap[in[i]], b = kDecodeMap[in[i + 1]], c = kDecodeMap[in[i + 2]],
                        d = kDecodeMap[in[i + 3]];
    if ((a | b | c | d) & 0xc0) return std::nullopt;  // kBad has the high bits set
    const uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
  }
  const size_t rest = text.size() - i;
  if (rest == 0) return static_cast<size_t>(o - out);
  uint32_t v = 0;
  for (size_t j = 0; j < rest; ++j) {
    const unsigned char c = kDecodeMap[in[i + j]];
    if (c == kBad) return std::nullopt;
    v |= uint32_t{c} << (18 - 6 * j);
  }
  // Two symbols carry one byte, three carry two; the bits beyond must be 0.
  if (rest == 2 && (v & 0xffff) != 0) return std::nullopt;
  if (rest == 3 && (v & 0xff) != 0) return std::nullopt;
  *o++ = static_cast<unsigned char>(v >> 16);
  if (rest == 3) *o++ = static_cast<unsigned char>(v >> 8);
  return static_cast<size_t>(o - out);
}

}  // namespace

SSO_DEFINE_ERROR(ErrValueTooLong, "cookie value too long");
SSO_DEFINE_ERROR(ErrBadEncoding, "cookie value is not valid base64url");
SSO_DEFINE_ERROR(ErrTruncated, "cookie value truncated");
SSO_DEFINE_ERROR(ErrNotAuthentic, "cookie value is not authentic");
SSO_DEFINE_ERROR(ErrExpired, "cookie value expired");
SSO_DEFINE_ERROR(ErrFromTheFuture, "cookie value has a timestamp in the future");
SSO_DEFINE_ERROR(ErrNoAuthKey, "no cookie authentication key");
SSO_DEFINE_ERROR(ErrBadEncryptionKey, "cookie encryption key must be 16, 24 or 32 bytes");
SSO_DEFINE_ERROR(ErrCrypto, "cookie encryption failed");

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
  std::vector<std::unique_ptr<PreparedPair>> pairs;
  const Clock* clock;
  std::chrono::seconds max_age = kDefaultMaxAge;
};

SecureCookie::SecureCookie(std::vector<KeyPair> keys, const Clock& clock) : impl_(std::make_unique<Impl>()) {
  impl_->clock = &clock;
  for (KeyPair& k : keys) impl_->pairs.push_back(std::make_unique<PreparedPair>(std::move(k)));
}

SecureCookie::~SecureCookie() = default;
SecureCookie::SecureCookie(SecureCookie&&) noexcept = default;
SecureCookie& SecureCookie::operator=(SecureCookie&&) noexcept = default;

void SecureCookie::SetMaxAge(std::chrono::seconds max_age) { impl_->max_age = max_age; }
std::chrono::seconds SecureCookie::MaxAge() const { return impl_->max_age; }

Result<std::string> SecureCookie::Encode(std::string_view name, std::string_view payload) const {
  if (impl_->pairs.empty() || impl_->pairs.front()->keys.auth_key.empty()) return Fail(ErrNoAuthKey);
  const PreparedPair& pair = *impl_->pairs.front();
  if (!pair.usable()) return Fail(ErrBadEncryptionKey);
  const bool encrypt = pair.encrypts();

  const size_t body_size = (encrypt ? kIVSize : 0) + payload.size();
  const size_t raw_size = kHeaderSize + body_size + kMACSize;
  if (Base64URLLength(raw_size) > kMaxCookieValueLength) return Fail(ErrValueTooLong);

  std::array<unsigned char, kMaxCookieValueLength> raw;  // raw_size <= 3072
  raw[0] = encrypt ? kModeEncrypted : kModeSigned;
  const auto now = std::chrono::floor<std::chrono::seconds>(impl_->clock->Now().time_since_epoch()).count();
  const auto ts = static_cast<uint64_t>(now);
  for (size_t i = 0; i < kTimestampSize; ++i) raw[1 + i] = static_cast<unsigned char>(ts >> (56 - 8 * i));

  unsigned char* body = raw.data() + kHeaderSize;
  if (encrypt) {
    RandomIV(body);
    if (!pair.Ctr(body, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), body + kIVSize)) {
      return Fail(ErrCrypto);
    }
  } else if (!payload.empty()) {
    std::memcpy(body, payload.data(), payload.size());
  }
  if (!pair.Mac(name, std::string_view(reinterpret_cast<const char*>(raw.data()), kHeaderSize + body_size),
                body + body_size)) {
    return Fail(ErrCrypto);
  }
  return EncodeText(raw.data(), raw_size);
}

Result<std::string> SecureCookie::Decode(std::string_view name, std::string_view value) const {
  if (value.size() > kMaxCookieValueLength) return Fail(ErrValueTooLong);
  std::array<unsigned char, kMaxCookieValueLength / 4 * 3 + 2> buffer;
  const std::optional<size_t> decoded = DecodeText(value, buffer.data());
  if (!decoded) return Fail(ErrBadEncoding);
  const std::string_view raw(reinterpret_cast<const char*>(buffer.data()), *decoded);
  if (raw.size() < kHeaderSize + kMACSize) return Fail(ErrTruncated);
  const auto* bytes = buffer.data();
  const unsigned char mode = bytes[0];
  if (mode != kModeSigned && mode != kModeEncrypted) return Fail(ErrNotAuthentic);

  const std::string_view signed_part(raw.data(), raw.size() - kMACSize);
  const unsigned char* given_mac = bytes + signed_part.size();
  const PreparedPair* verified = nullptr;
  for (const auto& pair : impl_->pairs) {
    // A pair reads only the form it writes: an encrypting store never
    // takes a value that travelled in clear text.
    if (!pair->usable() || (mode == kModeEncrypted) != pair->encrypts()) continue;
    std::array<unsigned char, kMACSize> mac;
    if (!pair->Mac(name, signed_part, mac.data())) return Fail(ErrCrypto);
    if (CRYPTO_memcmp(mac.data(), given_mac, kMACSize) == 0) {
      verified = pair.get();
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
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  if (!verified->Ctr(b, b + kIVSize, payload.size(), reinterpret_cast<unsigned char*>(payload.data()))) {
    return Fail(ErrCrypto);
  }
  return payload;
}

}  // namespace sso::platform::session
