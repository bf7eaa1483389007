// The demo auth server's checks: users from a YAML file, crypt(3) password
// hashes, RFC 6238 one-time passwords and security keys (keys.h).
//
// Authenticator is thread-safe; the users are read-only after loading, the
// record of used one-time codes is guarded by a mutex, and the keys live in
// the thread-safe KeyStore.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/protocol.h"
#include "platform/core/error.h"
#include "tools/sso-demo-auth/keys.h"

namespace sso::demoauth {

struct User {
  std::string name;
  std::string password_hash;  // crypt(3) form: "$y$...", "$6$..."
  std::string totp_secret;    // raw key bytes; empty without a second factor
  std::vector<std::string> groups;
  std::string email;
  std::string shard;
  std::vector<Key> keys;  // security keys; with any, they are the second factor
};

// A key registered for a user, as the keys file holds it.
struct UserKey {
  std::string user;
  Key key;
};

// Reads the users file:
//
//   users:
//     - name: alice
//       password_hash: "$y$j9T$..."   # from `sso-demo-auth hash`
//       totp_secret: JBSWY3DPEHPK3PXP  # optional, base32
//       email: alice@example.com
//       shard: "1"
//       groups: [users, admins]
//       keys:                          # optional: security keys
//         - version: U2F_V2            # registered for an application id
//           key_handle: <web-safe base64>
//           public_key: <web-safe base64 of the 65-byte uncompressed point>
//           app_id: https://login.example.com
//         - version: WebAuthn          # registered for a relying party id
//           key_handle: ...
//           public_key: ...
//           rp_id: login.example.com
//           counter: 0                 # optional: the last counter seen
[[nodiscard]] platform::Result<std::vector<User>> LoadUsers(const std::string& path);
[[nodiscard]] platform::Result<std::vector<User>> ParseUsers(std::string_view yaml);

// The keys file, which the registration page writes: a "keys" list whose
// entries are those of a user's "keys" with a "user" member added. A
// missing file holds no keys.
[[nodiscard]] platform::Result<std::vector<UserKey>> LoadKeys(const std::string& path);
[[nodiscard]] platform::Result<std::vector<UserKey>> ParseKeys(std::string_view yaml);
// Replaces the keys file at `path` with `keys` (a new file renamed over it,
// so a reader sees the old list or the new one, whole).
[[nodiscard]] platform::Result<void> SaveKeys(const std::string& path, const std::vector<UserKey>& keys);

// The keys file and what it holds: the keys registered through the page,
// each with the last counter seen, so that a key's counter keeps growing
// across restarts. Thread-safe; every change is written before it counts.
class KeysFile {
 public:
  KeysFile(std::string path, std::vector<UserKey> keys) : path_(std::move(path)), keys_(std::move(keys)) {}

  std::vector<UserKey> Keys() const;
  // Adds `key` and saves the file; on failure nothing is added. Refuses a
  // key handle the file holds already.
  [[nodiscard]] platform::Result<void> Add(UserKey key);
  // Saves `key`'s counter when the file holds that key of `user`.
  [[nodiscard]] platform::Result<void> SetCounter(const std::string& user, const Key& key);

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::vector<UserKey> keys_;  // guarded by mu_
};

// RFC 4648 base32; case-insensitive, padding and spaces optional.
[[nodiscard]] platform::Result<std::string> Base32Decode(std::string_view text);

// The 6-digit RFC 4226 code of `key` for `counter` (HMAC-SHA1).
std::string HOTP(std::string_view key, uint64_t counter);

// A new crypt(3) hash of `password` with a random salt: yescrypt, or
// sha512-crypt where the library lacks it.
[[nodiscard]] platform::Result<std::string> HashPassword(std::string_view password);

// True when `password` matches the crypt(3) `hash`.
bool VerifyPassword(std::string_view password, const std::string& hash);

// A fresh random password of printable characters (HashPassword takes no
// NUL), for the dummy hash that unknown users are checked against.
std::string DummyPassword();

class Authenticator {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` gives the time for one-time codes; tests fix it. The users'
  // keys go to `keys`, which must then be given and outlive this.
  explicit Authenticator(std::vector<User> users, Clock clock = std::chrono::system_clock::now,
                         KeyStore* keys = nullptr);

  // Checks one attempt and logs one line about it (never the password or
  // the code). A refusal is a Response with StatusError.
  auth::Response Authenticate(const auth::Request& req);

  // Whether `name` may register a security key with these credentials:
  // the password, and the one-time code when the user has a TOTP secret.
  // A user who already has a key is refused: adding one must not take less
  // than logging in does. Logs one line; the error is for the user's eyes.
  [[nodiscard]] platform::Error CheckRegistration(const std::string& name, std::string_view password,
                                                  const std::string& otp);

  // The hash unknown users are checked against; never empty.
  const std::string& dummy_hash() const { return dummy_hash_; }

 private:
  // Accepts a code of the current 30-second step or one step either side,
  // once: a step at or before the last one used is refused.
  bool CheckTOTP(const User& user, const std::string& code);

  std::map<std::string, User, std::less<>> users_;
  Clock clock_;
  KeyStore* keys_;
  std::string dummy_hash_;  // compared against for unknown users
  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> last_step_;  // guarded by mu_
};

}  // namespace sso::demoauth
