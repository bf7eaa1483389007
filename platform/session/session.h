// The cookie session store: a session is a set of named, typed values that
// travels in one cookie, serialised as JSON and protected by the secure
// cookie codec (securecookie.h). The server keeps no session state.
//
// Stored record types are registered once, at start-up, with a name and
// their nlohmann::json conversion (to_json/from_json found by ADL);
// std::string ("string"), bool ("bool"), int ("int") and int64_t
// ("int64") are built in. A value of an unregistered type cannot be saved.
// A record read on every request may also bring a hand-written text form,
// found by ADL next to to_json/from_json:
//   bool WriteJSONText(std::string& out, const T&);   // appends exactly what
//       nlohmann's dump() of to_json gives; false where that would throw
//   bool ReadJSONText(json::Reader& in, T&);          // the same value
//       from_json gives for that text; false for any other text
// The store then skips the DOM; a text the reader refuses still goes
// through the DOM, so both forms accept and refuse the same cookies.
//
// A store whose values must never travel in clear text (the "_login"
// session carries a password) takes its keys through
// WithDerivedEncryptionKeys, so a single configured secret still encrypts:
//   Store login(WithDerivedEncryptionKeys(KeyPairsFromSecrets(secrets)), options);
// No SameSite attribute is written: the login forms post same-site, and the
// CSRF layer, not the cookie, is what stops cross-site posts.
//
// Thread safety: a Store is immutable after construction (SetMaxAgeAccepted
// excepted, which belongs to start-up) and shared by all requests. Session
// and Registry belong to one request.
#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/session/json_text.h"
#include "platform/session/securecookie.h"

namespace sso::platform::session {

// A decrypted and authentic cookie whose content cannot be read back: not
// our JSON, a value of an unregistered type, or a record that does not
// convert. Also the save error for a value of an unregistered type.
extern const Error ErrUndecodable;  // "cookie content cannot be decoded"
extern const Error ErrUnknownType;  // "cookie session holds a value of an unregistered type"
// Save of a value the JSON encoder refuses (a string that is not UTF-8).
extern const Error ErrUnserializable;  // "cookie session value cannot be serialised"
// Registry::Save of a session the registry did not hand out.
extern const Error ErrUnknownSession;  // "session was not fetched through this registry"

namespace internal {
struct TypeOps {
  std::string name;
  std::type_index type;
  void (*to_json)(nlohmann::json& out, const std::any& value);
  std::any (*from_json)(const nlohmann::json& in);  // may throw nlohmann exceptions
  // Both null, or both set: the text form (see RegisterType).
  bool (*write_text)(std::string& out, const std::any& value) = nullptr;
  bool (*read_text)(json::Reader& in, std::any& out) = nullptr;
};
// Registers `ops`; registering the same name for the same type again is a
// no-op, a name or type already taken otherwise ends the process (a
// start-up bug).
void RegisterTypeOps(TypeOps ops);
}  // namespace internal

// Registers T under `type_name` for storage in sessions. Call at start-up,
// before any request; idempotent for the same (T, name).
template <class T>
void RegisterType(std::string_view type_name) {
  internal::TypeOps ops{std::string(type_name), std::type_index(typeid(T)),
                        [](nlohmann::json& out, const std::any& value) { out = std::any_cast<const T&>(value); },
                        [](const nlohmann::json& in) -> std::any { return in.get<T>(); }};
  if constexpr (requires(std::string & out, const T& v, json::Reader& in, T& t) {
                  { WriteJSONText(out, v) } -> std::same_as<bool>;
                  { ReadJSONText(in, t) } -> std::same_as<bool>;
                }) {
    ops.write_text = [](std::string& out, const std::any& value) {
      return WriteJSONText(out, std::any_cast<const T&>(value));
    };
    ops.read_text = [](json::Reader& in, std::any& out) {
      T v{};
      if (!ReadJSONText(in, v)) return false;
      out = std::move(v);
      return true;
    };
  }
  internal::RegisterTypeOps(std::move(ops));
}

// The values of a session: key -> typed value.
class Values {
 public:
  template <class T>
  void Set(const std::string& key, T value) {
    values_[key] = std::any(std::move(value));
  }
  // The value under `key` when it holds a T; nullptr when it is absent or
  // of another type. Pointers stay valid until the key is set or erased.
  template <class T>
  const T* Get(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  T* Get(std::string_view key) {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }
  void Erase(std::string_view key);
  void Clear() { values_.clear(); }
  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }

  // {"key": {"t": type name, "v": value}, ...}. Fails with ErrUnknownType.
  [[nodiscard]] Result<std::string> Serialize() const;
  // The inverse; any failure is ErrUndecodable or ErrUnknownType.
  [[nodiscard]] static Result<Values> Deserialize(std::string_view json);
  // The same through nlohmann's DOM only, whatever text forms the types
  // have (tests compare both forms).
  [[nodiscard]] Result<std::string> SerializeTree() const;
  [[nodiscard]] static Result<Values> DeserializeTree(std::string_view json);

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

// Cookie attributes, per store; each session gets a copy it may change.
struct CookieOptions {
  std::string path = "/";  // empty: no Path attribute (the browser's default)
  std::string domain{};    // empty: host-only
  int max_age = 0;         // seconds; 0: no Max-Age (browser session); < 0: delete the cookie.
                           // A positive Max-Age is written with the matching Expires.
  bool secure = false;
  bool http_only = false;
};

struct Session {
  std::string name;  // cookie name
  Values values;
  CookieOptions options;  // set options.max_age = -1 to delete the cookie at Save
  bool is_new = true;     // no valid cookie was read
};

class Store {
 public:
  // The first key pair writes, all read. `clock` must outlive the store.
  Store(std::vector<KeyPair> keys, CookieOptions options, const Clock& clock = SystemClock());

  // Reading accepts values at most `max_age` old (default 30 days; zero
  // switches the age check off); values from the future never. Start-up
  // only.
  void SetMaxAgeAccepted(std::chrono::seconds max_age);

  const CookieOptions& Options() const { return options_; }
  const SecureCookie& Codec() const { return codec_; }

  // A fresh session named `name`, with the store's options.
  Session New(std::string_view name) const;

  // The session in the request's cookie `name`. No cookie: a fresh session
  // and no error. A cookie that does not verify or decode: a fresh session
  // and the codec's (or ErrUndecodable/ErrUnknownType) error; callers decide
  // whether that matters. Prefer Registry::Get inside handlers.
  std::pair<Session, Error> Get(const http::Request& r, std::string_view name) const;

  // Appends the Set-Cookie header for `s` to `w` (call before the status is
  // written). A negative options.max_age writes a deleting cookie (empty
  // value, Max-Age=0, Expires in 1970). Fails with ErrUnknownType, the
  // codec's Encode errors (ErrNoAuthKey, ErrValueTooLong, ...); nothing is
  // written then. `r` is accepted for symmetry with Get and is not read.
  [[nodiscard]] Result<void> Save(const http::Request& r, http::ResponseWriter& w, Session& s) const;

 private:
  SecureCookie codec_;
  CookieOptions options_;
  const Clock* clock_;
};

// The sessions fetched during one request: the same name gives the same
// Session object (and the same read error) for the rest of the request,
// whichever store asks. Lives no longer than the request it was built for.
class Registry {
 public:
  explicit Registry(http::Request& r) : request_(r) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The session (never null) and the store's read error, if any. The
  // pointer is valid for the registry's lifetime.
  std::pair<Session*, Error> Get(const Store& store, std::string_view name);

  // Saves `s` through the store that produced it. `s` must come from this
  // registry's Get.
  [[nodiscard]] Result<void> Save(http::ResponseWriter& w, Session& s);

  // Saves every fetched session in the order first fetched; stops at, and
  // returns, the first error.
  [[nodiscard]] Result<void> SaveAll(http::ResponseWriter& w);

 private:
  struct Entry {
    const Store* store;
    std::unique_ptr<Session> session;
    Error error;
  };
  http::Request& request_;
  std::vector<Entry> entries_;
};

}  // namespace sso::platform::session
