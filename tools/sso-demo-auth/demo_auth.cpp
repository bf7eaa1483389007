/*
 * Checks passwords, one-time codes and security keys for logins and key registration, and reads
 * and writes the YAML files behind them. ParseUsers and ParseKeys share DecodeKey, so a key obeys
 * the same rules in both files. The Authenticator constructor hands the users' keys to the
 * KeyStore and indexes the users by name. Authenticate and CheckRegistration then look a user up,
 * verify the password first and go on to the other checks. Both spend codes through CheckTOTP, so
 * a code used for one is refused by the other. KeysFile keeps its list and the file in step under
 * one mutex.
 */
#include "tools/sso-demo-auth/demo_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "platform/core/base64.h"
#include "platform/core/file.h"
#include "platform/core/log.h"
#include "platform/core/random.h"
#include "platform/yaml/decode.h"

namespace sso::demoauth {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

constexpr int64_t kStepSeconds = 30;

// Constant-time comparison for secrets of equal length.
bool SecretEqual(std::string_view a, std::string_view b) {
  // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// crypt_r's work area is large; keep it off the stack and zeroed as the
// library requires on first use.
std::string Crypt(std::string_view password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  // crypt_r wants a NUL-terminated string, which a string_view does not promise. It also stops at
  // the first NUL, which is why HashPassword and VerifyPassword refuse passwords that contain one.
  std::string phrase(password);
  const char* out = ::crypt_r(phrase.c_str(), setting.c_str(), data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  // libxcrypt reports failure with NULL or a string starting with '*'.
  std::string result = out && out[0] != '*' ? out : "";
  // The hash returned by crypt_r lies inside this work area, so it is copied into `result` before
  // the area is wiped. An empty result tells the callers that hashing failed.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

using platform::yaml::Value;

// One key of a user's "keys" or of the keys file; `user`, when given,
// receives the keys file's "user" member, which a user's own key lacks.
Result<Key> DecodeKey(const Value& v, std::string* user) {
  std::string version, handle, public_key, app_id, rp_id, named;
  int64_t counter = 0;
  // Makes a field decoder that stores a string through `out`. The pointer is captured by value, so
  // only the target has to live until Record returns.
  auto text = [](std::string* out) { return [out](const Value& f) { return f.String(out); }; };
  if (auto r = v.Record(
          "Key",
          {
              {"user", text(&named)},
              {"version", text(&version)},
              {"key_handle", text(&handle)},
              {"public_key", text(&public_key)},
              {"app_id", text(&app_id)},
              {"rp_id", text(&rp_id)},
              {"counter", [&](const Value& f) { return f.IntInRange(0, UINT32_MAX, "a 32-bit count", &counter); }},
          });
      !r) {
    return Fail(r.error());
  }
  // Checked before the single fields, so a value that is not a map is reported as such and not as
  // a key with members missing.
  if (!v.IsRecord()) return Fail(v.Mismatch("Key"));
  // A null `user` means the key sits inside a user's entry. Its owner is that entry, so a "user"
  // member is an error here, while the keys file requires one.
  if (user == nullptr && !v.Member("user").IsAbsent()) {
    return Fail(v.Member("user").Invalid("a user's own key names no user"));
  }
  if (user != nullptr) {
    if (named.empty()) return Fail(v.Missing("user"));
    *user = named;
  }
  Key key;
  // The version decides which of app_id and rp_id must be present, and the other must be empty.
  // Either one ends up in `scope`, and `form` records which it was; SaveKeys relies on that to
  // write the right member back.
  if (version == kVersionU2F) {
    key.form = KeyForm::kU2F;
    if (!app_id.starts_with("https://") || !rp_id.empty()) {
      return Fail(v.Invalid("a U2F_V2 key needs an https:// app_id and no rp_id"));
    }
    key.scope = app_id;
  } else if (version == kVersionWebAuthn) {
    key.form = KeyForm::kWebAuthn;
    if (rp_id.empty() || rp_id.find_first_of("/:") != std::string::npos || !app_id.empty()) {
      return Fail(v.Invalid("a WebAuthn key needs an rp_id (a host name) and no app_id"));
    }
    key.scope = rp_id;
  } else {
    return Fail(v.Member("version").Invalid("neither U2F_V2 nor WebAuthn"));
  }
  auto raw_handle = platform::Base64Decode(handle, platform::Base64::kRawURL);
  if (!raw_handle || raw_handle->empty()) return Fail(v.Member("key_handle").Invalid("not web-safe base64"));
  key.handle = std::move(*raw_handle);
  auto point = platform::Base64Decode(public_key, platform::Base64::kRawURL);
  // The point is checked while loading, so a bad public key is reported against its member in the
  // file and not at a login.
  if (!point || !CheckPublicKey(*point)) {
    return Fail(v.Member("public_key").Invalid("not a web-safe base64 P-256 point"));
  }
  key.public_key = std::move(*point);
  // The cast loses nothing: the decoder held the value to 0 through UINT32_MAX, and it starts at 0
  // when the file gives none.
  key.counter = static_cast<uint32_t>(counter);
  return key;
}

Result<void> DecodeUser(const Value& v, User* user) {
  // Holds the base32 text; the user receives the decoded bytes, which are what HOTP takes as its
  // key.
  std::string totp;
  auto text = [](std::string* out) { return [out](const Value& f) { return f.String(out); }; };
  if (auto r = v.Record("User",
                        {
                            {"name", text(&user->name)},
                            {"password_hash", text(&user->password_hash)},
                            {"totp_secret", text(&totp)},
                            {"email", text(&user->email)},
                            {"shard", text(&user->shard)},
                            {"groups", [&](const Value& f) { return f.Strings(&user->groups); }},
                            {"keys",
                             [&](const Value& f) {
                               return f.List<Key>(
                                   "[]Key",
                                   [](const Value& k, Key* out) -> Result<void> {
                                     auto key = DecodeKey(k, nullptr);
                                     if (!key) return Fail(key.error());
                                     *out = std::move(*key);
                                     return platform::Ok();
                                   },
                                   &user->keys);
                             }},
                        });
      !r) {
    return r;
  }
  if (!v.IsRecord()) return Fail(v.Mismatch("User"));
  if (user->name.empty()) return Fail(v.Missing("name"));
  // Never the plaintext a misunderstanding may have put there.
  if (!user->password_hash.starts_with("$")) {
    return Fail(v.Member("password_hash").IsAbsent() ? v.Missing("password_hash")
                                                     : v.Member("password_hash").Invalid("not a crypt(3) hash"));
  }
  if (!totp.empty()) {
    auto key = Base32Decode(totp);
    // Text such as "==" decodes without an error to no bytes at all. It is refused, because an
    // empty totp_secret means the user has no second factor.
    if (!key || key->empty()) return Fail(v.Member("totp_secret").Invalid("not base32"));
    user->totp_secret = std::move(*key);
  }
  return platform::Ok();
}

}  // namespace

Result<std::vector<User>> ParseUsers(std::string_view yaml) {
  std::vector<User> users;
  auto decoded = platform::yaml::Decode(yaml, [&users](const Value& root) -> Result<void> {
    if (auto r = root.Record("UsersFile",
                             {{"users", [&](const Value& f) { return f.List<User>("[]User", DecodeUser, &users); }}});
        !r) {
      return r;
    }
    if (root.Member("users").IsAbsent()) return Fail(root.Missing("users"));
    // Authenticator indexes users by name, so names must be unique. With bob, ann, bob the second
    // insert of bob fails and the error points at element 2.
    std::set<std::string> names;
    for (size_t i = 0; i < users.size(); ++i) {
      if (!names.insert(users[i].name).second) {
        return Fail(root.Member("users").Element(i).Member("name").Invalid("another user has the same name"));
      }
    }
    return platform::Ok();
  });
  if (!decoded) return Fail(Error::Format("users file: {}", decoded.error().message()));
  return users;
}

Result<std::vector<User>> LoadUsers(const std::string& path) {
  // Far more than any users file of a demo.
  constexpr size_t kMaxUsersFile = 16 << 20;
  // The limit passed is 16 << 20, or 16,777,216 bytes.
  auto text = platform::ReadFile(path, kMaxUsersFile);
  if (!text) return Fail(text.error());
  return ParseUsers(*text);
}

Result<std::vector<UserKey>> ParseKeys(std::string_view yaml) {
  std::vector<UserKey> keys;
  auto decoded = platform::yaml::Decode(yaml, [&keys](const Value& root) -> Result<void> {
    if (auto r = root.Record("KeysFile", {{"keys",
                                           [&](const Value& f) {
                                             return f.List<UserKey>(
                                                 "[]UserKey",
                                                 [](const Value& k, UserKey* out) -> Result<void> {
                                                   auto key = DecodeKey(k, &out->user);
                                                   if (!key) return Fail(key.error());
                                                   out->key = std::move(*key);
                                                   return platform::Ok();
                                                 },
                                                 &keys);
                                           }}});
        !r) {
      return r;
    }
    // An empty file holds no keys; a file with other content names its list.
    if (!root.IsAbsent() && root.Member("keys").IsAbsent()) return Fail(root.Missing("keys"));
    return platform::Ok();
  });
  if (!decoded) return Fail(Error::Format("keys file: {}", decoded.error().message()));
  return keys;
}

Result<std::vector<UserKey>> LoadKeys(const std::string& path) {
  constexpr size_t kMaxKeysFile = 16 << 20;
  // Only a file that does not exist counts as an empty list. Any other failure, such as a
  // directory that may not be searched, goes on to ReadFile so that its error is reported and
  // registered keys do not silently vanish.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return std::vector<UserKey>{};
  auto text = platform::ReadFile(path, kMaxKeysFile);
  if (!text) return Fail(text.error());
  return ParseKeys(*text);
}

Result<void> SaveKeys(const std::string& path, const std::vector<UserKey>& keys) {
  YAML::Emitter out;
  out << YAML::Comment("Keys registered through the demo's registration page.") << YAML::Newline;
  out << YAML::BeginMap << YAML::Key << "keys" << YAML::Value << YAML::BeginSeq;
  for (const auto& [user, key] : keys) {
    out << YAML::BeginMap;
    // The quotes keep a name such as "123" or "null" a string when the file is read again.
    out << YAML::Key << "user" << YAML::Value << YAML::DoubleQuoted << user;
    out << YAML::Key << "version" << YAML::Value
        << std::string(key.form == KeyForm::kU2F ? kVersionU2F : kVersionWebAuthn);
    out << YAML::Key << "key_handle" << YAML::Value << platform::Base64Encode(key.handle, platform::Base64::kRawURL);
    out << YAML::Key << "public_key" << YAML::Value
        << platform::Base64Encode(key.public_key, platform::Base64::kRawURL);
    out << YAML::Key << (key.form == KeyForm::kU2F ? "app_id" : "rp_id") << YAML::Value << key.scope;
    out << YAML::Key << "counter" << YAML::Value << key.counter;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  // The emitter records errors instead of throwing at each step, so its state is checked once,
  // before the old file can be replaced.
  if (!out.good()) return Fail(Error::Format("keys file: {}", out.GetLastError()));
  // Mode 0600 lets only the file's owner read or write it. Nothing takes the old file's place
  // before Commit.
  platform::PendingFile file(path, 0600);
  if (auto r = file.Write(std::string(out.c_str()) + "\n"); !r) return r;
  return file.Commit(/*replace=*/true);
}

std::vector<UserKey> KeysFile::Keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

Result<void> KeysFile::Add(UserKey key) {
  // The lock is held through the save, so two changes cannot write their lists in the wrong order
  // and lose one of them.
  std::lock_guard lock(mu_);
  // Handles are compared across all users: the same handle under another name is refused too.
  for (const UserKey& k : keys_) {
    if (k.key.handle == key.key.handle) return Fail(Error::New("key registered already"));
  }
  // The change is made on a copy, and keys_ takes it over only once the file is written. A failed
  // save leaves memory and disk with the old list.
  std::vector<UserKey> next = keys_;
  next.push_back(std::move(key));
  if (auto saved = SaveKeys(path_, next); !saved) return saved;
  keys_ = std::move(next);
  return {};
}

Result<void> KeysFile::SetCounter(const std::string& user, const Key& key) {
  std::lock_guard lock(mu_);
  for (UserKey& k : keys_) {
    if (k.user != user || k.key.handle != key.handle) continue;
    // Answers may finish out of order: only a higher counter is news.
    if (key.counter <= k.key.counter) return {};
    // Here the entry is changed in place, because SaveKeys writes the whole list. The old counter
    // is kept so that a failed save can put it back and a later call with the same counter tries
    // again.
    uint32_t before = k.key.counter;
    k.key.counter = key.counter;
    auto saved = SaveKeys(path_, keys_);
    if (!saved) k.key.counter = before;
    return saved;
  }
  // A key this file does not hold is no error; there is nothing to save for it.
  return {};
}

// Each character adds 5 bits to `acc`, and a byte is taken off the top whenever 8 or more are
// waiting. For "MY", 12 and 24 give 408 in 10 bits; 408 >> 2 is 102, the letter "f", and the 2
// bits left over are dropped. Older bits shifted out of the 32-bit `acc` have been written
// already.
Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '-') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return Fail(Error::Format("illegal base32 data at input byte {}", i));
    }
    // After the first "=" only more padding, spaces and dashes may follow. "MY==" decodes, while
    // "M=Y" fails at byte 2.
    if (padding) return Fail(Error::Format("illegal base32 data at input byte {}", i));
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string HOTP(std::string_view key, uint64_t counter) {
  unsigned char msg[8];
  // Writes the counter big-endian, as RFC 4226 requires, whatever the machine's own byte order.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  ::HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &mac_len);
  // The low 4 bits of the last byte choose where the code is read. The offset is at most 15, so
  // the last byte read is at most 18, inside SHA-1's 20.
  int offset = mac[mac_len - 1] & 0x0f;
  // Masking the top bit keeps the number below 2^31, so signed and unsigned implementations agree
  // on the remainder.
  uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  // The zero padding matters because codes are compared as text: 1000042 % 1000000 is 42, which
  // must become "000042".
  return fmt::format("{:06d}", bin % 1000000);
}

Result<std::string> HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    return Fail(Error::New("a password may not contain a NUL byte"));
  }
  for (const char* prefix : {"$y$", "$6$"}) {
    // With no random bytes passed in, the library draws the salt itself, and a count of 0 selects
    // its default cost. The string is allocated by the library and must be released with free. A
    // null result means the prefix is not supported, and the next one is tried.
    char* setting = ::crypt_gensalt_ra(prefix, 0, nullptr, 0);
    if (!setting) continue;
    std::string salt(setting);
    std::free(setting);
    std::string hash = Crypt(password, salt);
    if (!hash.empty()) return hash;
  }
  return Fail(Error::Format("crypt: {}", std::strerror(errno)));
}

bool VerifyPassword(std::string_view password, const std::string& hash) {
  if (password.find('\0') != std::string_view::npos) return false;
  // The stored hash doubles as the setting: crypt reads the method, cost and salt from its front,
  // so hashes of different kinds can stand in one users file.
  std::string computed = Crypt(password, hash);
  // An empty string means crypt failed and must not count as a match, even if `hash` is empty as
  // well.
  return !computed.empty() && SecretEqual(computed, hash);
}

// 18 bytes divide evenly by 3 and become 24 base64 characters.
std::string DummyPassword() { return platform::Base64Encode(platform::RandomBytes(18), platform::Base64::kRawURL); }

Authenticator::Authenticator(std::vector<User> users, Clock clock, KeyStore* keys)
    : clock_(std::move(clock)), keys_(keys) {
  for (auto& u : users) {
    // Without a key store these users would fall through to the one-time code or to the password
    // alone, so the program stops instead of dropping their second factor.
    if (!u.keys.empty() && !keys_) {
      platform::Logf("fatal: user {} has keys but the auth server has no key store", u.name);
      std::abort();
    }
    // From here on the KeyStore holds the keys. The user's own list is cleared, and later checks
    // ask keys_ instead.
    for (Key& k : u.keys) keys_->Add(u.name, std::move(k));
    u.keys.clear();
    // The map key needs a copy of its own, since `u` is moved from in the same call.
    std::string name = u.name;
    users_.emplace(std::move(name), std::move(u));
  }
  // Unknown users still cost one hash computation, so response times do not
  // tell which names exist. Without the hash that defence would be silently
  // gone, so a demo that cannot hash does not start.
  auto h = HashPassword(DummyPassword());
  if (!h) {
    platform::Logf("fatal: no dummy password hash: {}", h.error());
    std::abort();
  }
  dummy_hash_ = std::move(*h);
}

// Tries the codes of the previous, current and next step. At 95 seconds the step is 95 / 30 = 3,
// so steps 2, 3 and 4 are tried. Once step 3 has been used, 2 and 3 are skipped and only 4 can
// still match.
bool Authenticator::CheckTOTP(const User& user, const std::string& code) {
  if (code.size() != 6) return false;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  int64_t step = seconds / kStepSeconds;
  // Held from reading the last step to storing the new one, so of two attempts with the same code
  // at the same time only one succeeds.
  std::lock_guard lock(mu_);
  // A user's first attempt starts at -1, so step 0 is still allowed. The entry stays even when the
  // code is wrong.
  auto [it, inserted] = last_step_.try_emplace(user.name, -1);
  for (int64_t s = step - 1; s <= step + 1; ++s) {
    if (s < 0 || s <= it->second) continue;
    if (SecretEqual(HOTP(user.totp_secret, static_cast<uint64_t>(s)), code)) {
      it->second = s;
      return true;
    }
  }
  return false;
}

auth::Response Authenticator::Authenticate(const auth::Request& req) {
  auth::Response resp;
  // The answer starts as a refusal, so a branch that sets no status refuses the login.
  resp.Status = auth::Status::StatusError;
  std::string outcome;

  auto it = users_.find(req.Username);
  if (it == users_.end()) {
    (void)VerifyPassword(req.Password, dummy_hash_);
    outcome = "error (unknown user)";
  } else if (const User& user = it->second; !VerifyPassword(req.Password, user.password_hash)) {
    outcome = "error (wrong password)";
  } else if (keys_ && keys_->HasKeys(user.name)) {
    // A user with keys is asked for one; a one-time code does not stand in.
    if (!req.U2FResponse) {
      resp.Status = auth::Status::StatusInsufficientCredentials;
      resp.TFAMethod = "u2f";
      resp.U2FSignRequest = keys_->NewSignRequest(user.name, req.U2FAppID);
      // This round only hands out a sign request. The client comes back with the password and a
      // U2FResponse, and the password is checked again.
      outcome = "insufficient_credentials (u2f)";
    } else if (Error err = keys_->Verify(user.name, *req.U2FResponse)) {
      outcome = fmt::format("error (key: {})", err);
    } else {
      resp.Status = auth::Status::StatusOK;
      resp.UserInfo = auth::UserInfo{.Email = user.email, .Shard = user.shard, .Groups = user.groups};
      outcome = "ok (key)";
    }
  } else if (!user.totp_secret.empty() && req.OTP.empty()) {
    resp.Status = auth::Status::StatusInsufficientCredentials;
    resp.TFAMethod = "otp";
    outcome = "insufficient_credentials (otp)";
  } else if (!user.totp_secret.empty() && !CheckTOTP(user, req.OTP)) {
    outcome = "error (wrong or reused otp)";
  } else {
    resp.Status = auth::Status::StatusOK;
    resp.UserInfo = auth::UserInfo{.Email = user.email, .Shard = user.shard, .Groups = user.groups};
    outcome = "ok";
  }

  std::string_view addr = req.DeviceInfo ? std::string_view(req.DeviceInfo->RemoteAddr) : "";
  // {:?} writes the name and service quoted and escaped, so a line break sent by the client cannot
  // start a new log line.
  platform::Logf("auth: user={:?} service={:?} client={}: {}", req.Username, req.Service, addr.empty() ? "-" : addr,
                 outcome);
  return resp;
}

Error Authenticator::CheckRegistration(const std::string& name, std::string_view password, const std::string& otp) {
  // An unknown user, a wrong password and a wrong code all get this one message. Only the log line
  // tells them apart.
  static const Error kRefused = Error::New("Wrong user name, password or code.");
  std::string_view outcome;
  Error err;
  auto it = users_.find(name);
  if (it == users_.end()) {
    (void)VerifyPassword(password, dummy_hash_);
    outcome = "error (unknown user)";
    err = kRefused;
  } else if (const User& user = it->second; !VerifyPassword(password, user.password_hash)) {
    outcome = "error (wrong password)";
    err = kRefused;
  } else if (!user.totp_secret.empty() && !CheckTOTP(user, otp)) {
    outcome = "error (wrong or reused otp)";
    err = kRefused;
  } else if (!keys_) {
    outcome = "error (no key store)";
    err = Error::New("This auth server keeps no keys.");
  } else if (keys_->HasKeys(name)) {
    outcome = "error (already has a key)";
    err = Error::Format("{} already has a key; further keys go into the users file.", name);
  } else {
    outcome = "ok";
  }
  platform::Logf("register: user={:?}: {}", name, outcome);
  // Still empty, meaning no error, when each check has passed.
  return err;
}

}  // namespace sso::demoauth
