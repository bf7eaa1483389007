/*
 * Makes, bounds and checks Argon2id hashes of client secrets through libsodium, and remembers
 * successful checks. VerifyClientSecret first applies the bounds of CheckClientSecretHash, so a
 * hash over them is refused before any password hashing. ClientSecretCache sits in front: a caller
 * asks Known, and on a miss calls Verify, which stores a MAC that later Known calls compare. The
 * two share the map under mu_; the key is set in the constructor and stays unchanged until
 * destruction, so MacOf reads it without a lock.
 */
#include "oidc/client_secret.h"

#include <charconv>
#include <mutex>
#include <optional>

namespace sso::oidc {

using platform::Fail;

namespace {

// OWASP's minimum for Argon2id: m=19 MiB, t=2, p=1.
constexpr unsigned long long kHashPasses = 2;
constexpr size_t kHashMemory = 19 << 20;
// What a configured hash may ask of each verify.
constexpr unsigned long long kMaxPasses = 4;
// In KiB, the unit of the hash's m= field: 64 << 10 is 65536, or 64 MiB. kHashMemory is in bytes
// instead, so its 19 << 20 appears as m=19456.
constexpr unsigned long long kMaxMemoryKiB = 64 << 10;

void InitSodium() {
  // A function-local static is initialised once even when several threads arrive together, so each
  // entry point can call this freely.
  static const int initialised = sodium_init();
  (void)initialised;
}

// The number `text` starts with after `prefix`, with what follows it.
std::optional<unsigned long long> Field(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for the type is an error here, not a wrapped value that could slip under
  // the limits.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

}  // namespace

Result<std::string> HashClientSecret(std::string_view secret) {
  if (secret.empty()) return Fail(Error::New("empty client secret"));
  InitSodium();
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str_alg(out.data(), secret.data(), secret.size(), kHashPasses, kHashMemory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail(Error::New("client secret hashing failed (out of memory?)"));
  }
  return std::string(out.data());
}

Result<void> CheckClientSecretHash(std::string_view hash) {
  const Error bad = Error::New("not an Argon2id hash as the client secret hashing command prints");
  // STRBYTES counts the terminating NUL, so a string of that length is already one too long.
  if (hash.size() >= crypto_pwhash_STRBYTES) return Fail(bad);
  std::string_view rest = hash;
  if (!rest.starts_with(crypto_pwhash_argon2id_STRPREFIX)) return Fail(bad);
  rest.remove_prefix(std::string_view(crypto_pwhash_argon2id_STRPREFIX).size());
  // Each call consumes what it matched, so the order here is the order in the string:
  // "v=19$m=19456,t=2,p=1$..." leaves "$..." for the test below, which demands that more follows
  // the lanes.
  auto version = Field(rest, "v=");
  auto memory = Field(rest, "$m=");
  auto passes = Field(rest, ",t=");
  auto lanes = Field(rest, ",p=");
  if (!version || !memory || !passes || !lanes || !rest.starts_with('$') || *version != 19) return Fail(bad);
  if (*memory > kMaxMemoryKiB || *passes > kMaxPasses || *lanes != 1) {
    return Fail(Error::Format("Argon2id hash costs more than {} MiB and {} passes per check: hash the secret again",
                              kMaxMemoryKiB >> 10, kMaxPasses));
  }
  return platform::Ok();
}

bool VerifyClientSecret(std::string_view hash, std::string_view secret) {
  if (!CheckClientSecretHash(hash)) return false;
  InitSodium();
  // libsodium reads the hash as a C string, and a string_view need not end in a NUL.
  const std::string terminated(hash);
  return crypto_pwhash_str_verify(terminated.c_str(), secret.data(), secret.size()) == 0;
}

ClientSecretCache::ClientSecretCache() {
  InitSodium();
  crypto_generichash_keygen(key_.data());
}

ClientSecretCache::~ClientSecretCache() { sodium_memzero(key_.data(), key_.size()); }

ClientSecretCache::Mac ClientSecretCache::MacOf(std::string_view hash, std::string_view secret) const {
  // The hash's length first, so no (hash, secret) split of one byte
  // string can pose as another.
  const unsigned long long hash_size = hash.size();
  crypto_generichash_state state;
  crypto_generichash_init(&state, key_.data(), key_.size(), crypto_generichash_BYTES);
  // For example, "ab" with "c" and "a" with "bc" join to the same bytes, but their lengths 2 and 1
  // set them apart.
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&hash_size), sizeof hash_size);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(hash.data()), hash.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  Mac mac;
  crypto_generichash_final(&state, mac.data(), mac.size());
  return mac;
}

bool ClientSecretCache::Known(std::string_view hash, std::string_view secret) const {
  const Mac mac = MacOf(hash, secret);
  std::shared_lock lock(mu_);
  auto it = verified_.find(std::string(hash));
  return it != verified_.end() && sodium_memcmp(it->second.data(), mac.data(), mac.size()) == 0;
}

bool ClientSecretCache::Verify(std::string_view hash, std::string_view secret) {
  if (!VerifyClientSecret(hash, secret)) return false;
  const Mac mac = MacOf(hash, secret);
  // Taken only after the slow verify, so Known calls are not held up by password hashing.
  std::unique_lock lock(mu_);
  verified_.insert_or_assign(std::string(hash), mac);
  return true;
}

}  // namespace sso::oidc
