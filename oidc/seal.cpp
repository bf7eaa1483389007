/*
 * Turns a text into a sealed URL-safe string and back, using libsodium. New derives one 32-byte
 * key per secret, in the order given, and Seal and Open work with those derived keys alone. Seal
 * encrypts under the first key; Open checks the shape of its input, then tries the keys in turn.
 * Both build the associated data from the caller's purpose, so the purpose is authenticated
 * although the sealed text does not carry it.
 */
#include "oidc/seal.h"

#include <sodium.h>

#include "platform/core/base64.h"
#include "platform/core/secrets_file.h"

namespace sso::oidc {
namespace {

using platform::Fail;

constexpr unsigned char kVersion = 1;
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Domain separation: a secret shared with another program (the gate's
// cookie secret, say) still gives this provider keys of its own.
constexpr std::string_view kKeyLabel = "sso-oidc seal key v1";

// The associated data: the version and the purpose.
std::string AssociatedData(std::string_view purpose) {
  // The version takes exactly one byte, so the purpose needs no separator: "code" gives the byte 1
  // and then its four letters.
  std::string ad(1, static_cast<char>(kVersion));
  ad += purpose;
  return ad;
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

SSO_DEFINE_ERROR(ErrNotSealed, "not sealed by this provider");

Result<Sealer> Sealer::New(const std::vector<std::string>& secrets) {
  // sodium_init returns 1 when it has run before, so only a negative result is a failure.
  if (sodium_init() < 0) return Fail(Error::New("libsodium failed to initialise"));
  if (secrets.empty()) return Fail(Error::New("no secret to seal with"));
  std::vector<Key> keys;
  for (const std::string& secret : secrets) {
    if (secret.size() < platform::kMinSecretSize) {
      return Fail(Error::Format("a secret is shorter than {} bytes", platform::kMinSecretSize));
    }
    // The secret is the BLAKE2b key (hashed first when longer than its 64
    // bytes), the label the message.
    Key key;
    unsigned char long_key[crypto_generichash_BYTES_MAX];
    std::string_view k = secret;
    if (k.size() > crypto_generichash_KEYBYTES_MAX) {
      crypto_generichash(long_key, sizeof long_key, Bytes(k), k.size(), nullptr, 0);
      k = std::string_view(reinterpret_cast<const char*>(long_key), sizeof long_key);
    }
    crypto_generichash(key.data(), key.size(), Bytes(kKeyLabel), kKeyLabel.size(), Bytes(k), k.size());
    // k may still point into long_key, so the wipe has to follow the last hash.
    sodium_memzero(long_key, sizeof long_key);
    keys.push_back(key);
  }
  return Sealer(std::move(keys));
}

std::string Sealer::Seal(std::string_view purpose, std::string_view plaintext) const {
  const std::string ad = AssociatedData(purpose);
  // Seven bytes of text take 1 + 24 + 7 + 16 = 48 bytes, or 64 characters once encoded. Open's
  // limit of 4096 characters decodes to 3072 bytes, which leaves 3031 for the text.
  std::string out(1 + kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  randombytes_buf(p + 1, kNonceSize);
  unsigned long long written = 0;
  // The tag lands right after the ciphertext and fills out to its end. keys_ has a front because
  // New refuses an empty list.
  crypto_aead_xchacha20poly1305_ietf_encrypt(p + 1 + kNonceSize, &written, Bytes(plaintext), plaintext.size(),
                                             Bytes(ad), ad.size(), nullptr, p + 1, keys_.front().data());
  return platform::Base64Encode(out, platform::Base64::kRawURL);
}

Result<std::string> Sealer::Open(std::string_view purpose, std::string_view sealed) const {
  if (sealed.size() > kMaxSealedSize) return Fail(ErrNotSealed);
  // The decoder skips line breaks; a sealed text never holds one.
  if (sealed.find_first_of("\r\n") != std::string_view::npos) return Fail(ErrNotSealed);
  auto raw = platform::Base64Decode(sealed, platform::Base64::kRawURL);
  // The size test must come before the first byte is read, and it keeps the subtractions below
  // from wrapping. The least accepted is 41 bytes, which is an empty text.
  if (!raw || raw->size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>((*raw)[0]) != kVersion) {
    return Fail(ErrNotSealed);
  }
  const std::string ad = AssociatedData(purpose);
  const auto* nonce = Bytes(*raw) + 1;
  const auto* ciphertext = nonce + kNonceSize;
  const size_t ciphertext_size = raw->size() - 1 - kNonceSize;
  std::string plaintext(ciphertext_size - kTagSize, '\0');
  // A wrong key fails the tag check and the next is tried, so a text sealed under the second
  // secret takes two attempts.
  for (const Key& key : keys_) {
    unsigned long long size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plaintext.data()), &size, nullptr,
                                                   ciphertext, ciphertext_size, Bytes(ad), ad.size(), nonce,
                                                   key.data()) == 0) {
      plaintext.resize(size);
      return plaintext;
    }
  }
  return Fail(ErrNotSealed);
}

}  // namespace sso::oidc
