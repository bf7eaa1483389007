// Security keys of the demo auth server: the keys registered for each user,
// the challenges put to them, and the checks of a browser's answer.
//
// A key is registered in one of two forms, named by the "version" member of
// the registered key in the sign request:
//   "U2F_V2"    registered through the FIDO U2F API (or the WebAuthn appid
//               extension) for an application id, an "https://" URL; the
//               key signs SHA-256 of that id
//   "WebAuthn"  registered through WebAuthn for a relying party id, a host
//               name; the registered key's "appId" member holds that id
//               (not a URL), and the key signs SHA-256 of it
// Either way the browser's answer is the U2F sign response: the key handle,
// the signature data (the flags byte and the big-endian counter of the
// authenticator data, then the DER ECDSA signature) and the client data
// JSON, each in web-safe base64 without padding. The signed bytes are
// SHA-256(application or relying party id) | flags | counter |
// SHA-256(client data).
//
// KeyStore is thread-safe: keys, counters and challenges are guarded by
// one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/protocol.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace sso::demoauth {

inline constexpr std::string_view kVersionU2F = "U2F_V2";
inline constexpr std::string_view kVersionWebAuthn = "WebAuthn";

enum class KeyForm { kU2F, kWebAuthn };

struct Key {
  KeyForm form = KeyForm::kU2F;
  std::string handle;      // the credential id, raw bytes
  std::string public_key;  // P-256 point, uncompressed: 0x04, x, y (65 bytes)
  std::string scope;       // kU2F: the application id; kWebAuthn: the relying party id
  uint32_t counter = 0;    // the highest signature counter seen so far
};

// Why an answer was refused; Verify returns exactly one of these.
extern const platform::Error ErrUnknownKey;      // "unknown key handle"
extern const platform::Error ErrMalformed;       // "malformed sign response"
extern const platform::Error ErrClientDataType;  // "wrong client data type"
extern const platform::Error ErrOrigin;          // "wrong origin"
extern const platform::Error ErrChallenge;       // "unknown, used or expired challenge"
extern const platform::Error ErrNoUserPresence;  // "user presence not asserted"
extern const platform::Error ErrBadSignature;    // "bad signature"
extern const platform::Error ErrCounter;         // "counter did not grow (cloned key?)"

// SHA-256 of `data`, 32 raw bytes.
std::string Sha256(std::string_view data);
// Checks that `point` is an uncompressed point of P-256.
[[nodiscard]] platform::Result<void> CheckPublicKey(std::string_view point);
// The uncompressed point of a DER SubjectPublicKeyInfo holding a P-256 key
// (what a browser's getPublicKey() gives at registration).
[[nodiscard]] platform::Result<std::string> PublicKeyFromSPKI(std::string_view der);
// True when `signature` (DER) by `point` over `message` verifies with
// ECDSA P-256 and SHA-256.
bool VerifyES256(std::string_view point, std::string_view message, std::string_view signature);

// The client data a browser signed, as far as the checks read it.
struct ClientData {
  std::string type;  // "webauthn.get", "webauthn.create"; U2F's "typ": "navigator.id.getAssertion"
  std::string challenge;
  std::string origin;
  bool cross_origin = false;
};
// Parses client data JSON; ErrMalformed when it is not an object with
// string members.
[[nodiscard]] platform::Result<ClientData> ParseClientData(std::string_view json);

class KeyStore {
 public:
  // How long a challenge is good for.
  static constexpr std::chrono::seconds kChallengeLifetime{300};
  // Challenges kept per user and purpose; a further one drops the oldest,
  // so a client that keeps asking costs no more.
  static constexpr size_t kMaxChallenges = 8;

  // Told of a key whose counter a verified answer moved, outside the
  // store's lock (so that it may write a file).
  using CounterSink = std::function<void(const std::string& user, const Key& key)>;

  // `origin` is the login server's origin ("https://login.example.com"),
  // the only one accepted in client data. `clock` must outlive the store.
  explicit KeyStore(std::string origin, const platform::Clock& clock = platform::SystemClock(),
                    CounterSink counter_sink = nullptr);

  const std::string& origin() const { return origin_; }

  // Adds a key; false (and nothing added) when `user` already has a key
  // with that handle.
  bool Add(const std::string& user, Key key);
  bool HasKeys(std::string_view user) const;
  std::vector<Key> Keys(std::string_view user) const;

  // A sign request for every key of `user`, with a fresh challenge good
  // once, for kChallengeLifetime. `app_id` (the login server's) is the
  // request's own application id.
  auth::u2f::SignRequest NewSignRequest(const std::string& user, const std::string& app_id);

  // Checks a browser's answer for `user`: a registered key handle, client
  // data of a signing (the form's type) for this origin and an open
  // challenge, user presence, the signature, and a counter that grew (an
  // authenticator that keeps no counter sends 0, accepted while 0 is all
  // it ever sent). On success the challenge is used up and the counter
  // kept; a refusal leaves the challenge open.
  [[nodiscard]] platform::Error Verify(const std::string& user, const auth::u2f::SignResponse& response);

  // A fresh registration challenge for `user` (raw bytes), good once.
  std::string NewRegistrationChallenge(const std::string& user);
  // Uses up the registration challenge `challenge` (web-safe base64, as in
  // client data) of `user`; false when it is not open.
  bool TakeRegistrationChallenge(const std::string& user, std::string_view challenge);

 private:
  struct Challenge {
    std::string value;  // web-safe base64 without padding, as client data holds it
    std::chrono::system_clock::time_point expires;
  };
  using Challenges = std::map<std::string, std::deque<Challenge>, std::less<>>;

  std::string NewChallengeLocked(Challenges& challenges, const std::string& user);
  // Finds `value` among the open challenges of `user`, dropping expired
  // ones; with `take`, removes it.
  bool FindChallengeLocked(Challenges& challenges, std::string_view user, std::string_view value, bool take);

  Key* FindKeyLocked(std::string_view user, std::string_view handle);

  const std::string origin_;
  const platform::Clock& clock_;
  const CounterSink counter_sink_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Key>, std::less<>> keys_;  // guarded by mu_
  Challenges sign_challenges_;                                 // guarded by mu_
  Challenges registration_challenges_;                         // guarded by mu_
};

}  // namespace sso::demoauth
