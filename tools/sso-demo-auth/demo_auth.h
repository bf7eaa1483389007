// The demo auth server's checks: users from a YAML file, crypt(3) password
// hashes and RFC 6238 one-time passwords.
//
// Authenticator is thread-safe; the users are read-only after loading and
// the record of used one-time codes is guarded by a mutex.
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

namespace sso::demoauth {

struct User {
  std::string name;
  std::string password_hash;  // crypt(3) form: "$y$...", "$6$..."
  std::string totp_secret;    // raw key bytes; empty without a second factor
  std::vector<std::string> groups;
  std::string email;
  std::string shard;
};

// Reads the users file:
//
//   users:
//     - name: alice
//       password: "$y$j9T$..."        # from `sso-demo-auth hash`
//       totp_secret: JBSWY3DPEHPK3PXP  # optional, base32
//       email: alice@example.com
//       shard: "1"
//       groups: [users, admins]
[[nodiscard]] platform::Result<std::vector<User>> LoadUsers(const std::string& path);
[[nodiscard]] platform::Result<std::vector<User>> ParseUsers(std::string_view yaml);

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

  // `clock` gives the time for one-time codes; tests fix it.
  explicit Authenticator(std::vector<User> users, Clock clock = std::chrono::system_clock::now);

  // Checks one attempt and logs one line about it (never the password or
  // the code). A refusal is a Response with StatusError.
  auth::Response Authenticate(const auth::Request& req);

  // The hash unknown users are checked against; never empty.
  const std::string& dummy_hash() const { return dummy_hash_; }

 private:
  // Accepts a code of the current 30-second step or one step either side,
  // once: a step at or before the last one used is refused.
  bool CheckTOTP(const User& user, const std::string& code);

  std::map<std::string, User, std::less<>> users_;
  Clock clock_;
  std::string dummy_hash_;  // compared against for unknown users
  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> last_step_;  // guarded by mu_
};

}  // namespace sso::demoauth
