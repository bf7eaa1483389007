/*
 * Turns the typed values of a session into the text of one protected cookie and back. On the way
 * in, Registry::Get asks the Store, which finds the cookie, has the codec open it and hands the
 * text to Values::Deserialize. On the way out, Save serialises, encodes and appends a Set-Cookie
 * header. Both directions look types up in one process-wide table, by name when reading and by C++
 * type when writing, so a type has to be registered before a value of it is read or saved.
 */
#include "platform/session/session.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>

#include "platform/http/cookie.h"

namespace sso::platform::session {

namespace {

using internal::TypeOps;

// Two indexes over the same immutable TypeOps objects, guarded by one lock: lookups share it, Add
// takes it exclusively.
class TypeRegistry {
 public:
  // These names are written into cookies as "t". Renaming one makes cookies that hold the old name
  // fail with ErrUnknownType.
  TypeRegistry() {
    Add(BuiltIn<std::string>("string"));
    Add(BuiltIn<bool>("bool"));
    Add(BuiltIn<int>("int"));
    Add(BuiltIn<int64_t>("int64"));
  }

  // The lock covers both the check and the insertions, so two threads cannot register conflicting
  // entries. A repeat is recognised by both lookups ending at the same object, and the first ops
  // stay in force. Registering int as "number" finds the type but not the name, and aborts.
  void Add(TypeOps ops) {
    std::unique_lock lock(mu_);
    auto by_name = by_name_.find(ops.name);
    auto by_type = by_type_.find(ops.type);
    if (by_name != by_name_.end() || by_type != by_type_.end()) {
      if (by_name != by_name_.end() && by_type != by_type_.end() && by_name->second == by_type->second) return;
      std::fprintf(stderr, "session: type name %s registered twice\n", ops.name.c_str());
      std::abort();
    }
    // `ops` is moved from here on, so the lines below take the keys from `owned`.
    auto owned = std::make_shared<const TypeOps>(std::move(ops));
    by_name_.emplace(owned->name, owned);
    by_type_.emplace(owned->type, owned);
  }

  // Entries are never removed, so the pointers stay valid for the process
  // (and spare each request the shared pointer's atomic counts).
  const TypeOps* ByType(std::type_index type) const {
    std::shared_lock lock(mu_);
    auto it = by_type_.find(type);
    return it == by_type_.end() ? nullptr : it->second.get();
  }

  const TypeOps* ByName(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second.get();
  }

 private:
  template <class T>
  static TypeOps BuiltIn(std::string name) {
    TypeOps ops{std::move(name), std::type_index(typeid(T)),
                [](nlohmann::json& out, const std::any& value) { out = std::any_cast<const T&>(value); },
                [](const nlohmann::json& in) -> std::any { return in.get<T>(); }};
    ops.write_text = [](std::string& out, const std::any& value) {
      // The cast throws if the any holds another type. It matches here because callers choose the
      // ops by value.type().
      const T& v = std::any_cast<const T&>(value);
      if constexpr (std::is_same_v<T, std::string>) {
        return json::AppendString(out, v);
      } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
        return true;
      } else {
        json::AppendInt64(out, v);
        return true;
      }
    };
    ops.read_text = [](json::Reader& in, std::any& out) {
      if constexpr (std::is_same_v<T, std::string>) {
        std::string v;
        if (!in.String(v)) return false;
        out = std::move(v);
      } else if constexpr (std::is_same_v<T, bool>) {
        bool v = false;
        if (!in.Bool(v)) return false;
        out = v;
      } else {
        // The DOM reads a wider int64 into an int by truncation; leave
        // anything out of range to it.
        int64_t v = 0;
        // For int64_t the bounds always hold. For a 32-bit int, 3000000000 returns false, and
        // Deserialize then reads the whole text again through the DOM.
        if (!in.Int64(v) || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(v);
      }
      return true;
    };
    return ops;
  }

  mutable std::shared_mutex mu_;
  // Lookup by string_view needs is_transparent here and the transparent std::equal_to<> in the
  // map. Without either one, ByName would have to build a std::string per lookup.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<const TypeOps>, NameHash, std::equal_to<>> by_name_;
  std::unordered_map<std::type_index, std::shared_ptr<const TypeOps>> by_type_;
};

TypeRegistry& Types() {
  // Built on first use, so registrations that run during static initialisation find it ready
  // whatever the order of the source files.
  static TypeRegistry registry;
  return registry;
}

// The cookie that stores `value` under the session's name and attributes;
// a negative max_age gives the deleting cookie.
http::Cookie CookieFor(const Session& s, std::string value, const Clock& clock) {
  http::Cookie c{.name = s.name,
                 .value = std::move(value),
                 .path = s.options.path,
                 .domain = s.options.domain,
                 .http_only = s.options.http_only,
                 .secure = s.options.secure};
  // Any negative value is written as -1. Zero takes neither branch and leaves both fields at their
  // defaults.
  if (s.options.max_age < 0) {
    c.expires = http::kExpiredCookieTime;
    c.max_age = -1;
  } else if (s.options.max_age > 0) {
    c.expires = clock.Now() + std::chrono::seconds(s.options.max_age);
    c.max_age = s.options.max_age;
  }
  return c;
}

}  // namespace

SSO_DEFINE_ERROR(ErrUndecodable, "cookie content cannot be decoded");
SSO_DEFINE_ERROR(ErrUnknownType, "cookie session holds a value of an unregistered type");
SSO_DEFINE_ERROR(ErrUnserializable, "cookie session value cannot be serialised");
SSO_DEFINE_ERROR(ErrUnknownSession, "session was not fetched through this registry");

namespace internal {
void RegisterTypeOps(TypeOps ops) { Types().Add(std::move(ops)); }
}  // namespace internal

void Values::Erase(std::string_view key) {
  // Erasing an absent key does nothing. The lookup goes through find because std::map::erase takes
  // a string_view key only from C++23 on.
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

// Writes the entries in key order, as the map is sorted, so equal values give equal text. An int 5
// under "n" becomes {"n":{"t":"int","v":5}}.
Result<std::string> Values::Serialize() const {
  std::string out;
  out.reserve(512);  // a typical record, written in one buffer
  out += '{';
  for (const auto& [key, value] : values_) {
    auto ops = Types().ByType(std::type_index(value.type()));
    if (!ops) return Fail(ErrUnknownType);
    // One type without a text form drops what has been written so far and starts the whole map
    // again through the DOM.
    if (!ops->write_text) return SerializeTree();
    if (out.size() > 1) out += ',';
    if (!json::AppendString(out, key)) return Fail(ErrUnserializable);
    // These fragments must match the literals in Deserialize. If they drift apart, cookies are
    // still read, but through the slower DOM path.
    out += ":{\"t\":";
    if (!json::AppendString(out, ops->name)) return Fail(ErrUnserializable);
    out += ",\"v\":";
    try {
      if (!ops->write_text(out, value)) return Fail(ErrUnserializable);
    } catch (const std::exception&) {
      return Fail(ErrUnserializable);
    }
    out += '}';
  }
  out += '}';
  return out;
}

Result<std::string> Values::SerializeTree() const {
  // Written piece by piece: one small DOM per value instead of one for the
  // whole map, which would be copied once more.
  try {
    std::string out = "{";
    for (const auto& [key, value] : values_) {
      auto ops = Types().ByType(std::type_index(value.type()));
      if (!ops) return Fail(ErrUnknownType);
      nlohmann::json v;
      ops->to_json(v, value);
      if (out.size() > 1) out += ',';
      // dump() throws on a key that is not UTF-8; the handler below turns that into
      // ErrUnserializable.
      out += nlohmann::json(key).dump();
      out += ":{\"t\":";
      out += nlohmann::json(ops->name).dump();
      out += ",\"v\":";
      out += v.dump();
      out += '}';
    }
    out += '}';
    return out;
  } catch (const std::exception&) {
    // nlohmann refuses strings that are not UTF-8; a user's to_json may
    // throw anything.
    return Fail(ErrUnserializable);
  }
}

Result<Values> Values::Deserialize(std::string_view text) {
  // Our own writer's form, read directly; anything else (another member
  // order, whitespace, a type without a text form) goes to the DOM, which
  // decides.
  Values values;
  json::Reader in(text);
  bool read = false;
  try {
    read = in.Object([&](std::string_view key) {
      // Returning false only gives up the direct read. A repeated key is left to the DOM as well.
      if (values.Has(key) || !in.Literal("{\"t\":")) return false;
      std::string type;
      if (!in.String(type) || !in.Literal(",\"v\":")) return false;
      auto ops = Types().ByName(type);
      // An unregistered name also falls through, and DeserializeTree then reports it as
      // ErrUnknownType.
      if (!ops || !ops->read_text) return false;
      std::any value;
      if (!ops->read_text(in, value) || !in.Literal("}")) return false;
      values.values_.emplace(key, std::move(value));
      return true;
    }) && in.AtEnd();
  } catch (const std::exception&) {
    read = false;
  }
  if (read) return values;
  // Entries collected before the direct read gave up are dropped; the DOM path fills a new Values.
  return DeserializeTree(text);
}

Result<Values> Values::DeserializeTree(std::string_view text) {
  nlohmann::json in = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value, which is not an object, so this
  // one test covers malformed text as well as arrays and scalars.
  if (!in.is_object()) return Fail(ErrUndecodable);
  Values values;
  try {
    for (auto& [key, entry] : in.items()) {
      if (!entry.is_object()) return Fail(ErrUndecodable);
      auto t = entry.find("t");
      auto v = entry.find("v");
      // Both members are required, in any order; further members are ignored.
      if (t == entry.end() || v == entry.end() || !t->is_string()) return Fail(ErrUndecodable);
      auto ops = Types().ByName(t->get_ref<const std::string&>());
      if (!ops) return Fail(ErrUnknownType);
      values.values_.emplace(key, ops->from_json(*v));
    }
  } catch (const std::exception&) {
    return Fail(ErrUndecodable);
  }
  return values;
}

Store::Store(std::vector<KeyPair> keys, CookieOptions options, const Clock& clock)
    : codec_(std::move(keys), clock), options_(std::move(options)), clock_(&clock) {}

void Store::SetMaxAgeAccepted(std::chrono::seconds max_age) { codec_.SetMaxAge(max_age); }

Session Store::New(std::string_view name) const {
  Session s;
  s.name = std::string(name);
  s.options = options_;
  return s;
}

std::pair<Session, Error> Store::Get(const http::Request& r, std::string_view name) const {
  Session s = New(name);
  std::optional<std::string_view> cookie = r.CookieView(name);
  if (!cookie) return {std::move(s), Error()};
  auto payload = codec_.Decode(name, *cookie);
  if (!payload) return {std::move(s), payload.error()};
  auto values = Values::Deserialize(*payload);
  if (!values) return {std::move(s), values.error()};
  s.values = std::move(*values);
  // Reached only after the cookie has been both verified and decoded. The earlier returns hand
  // back the untouched fresh session, so is_new stays true next to an error.
  s.is_new = false;
  return {std::move(s), Error()};
}

Result<void> Store::Save(const http::Request&, http::ResponseWriter& w, Session& s) const {
  std::string value;
  // Deleting skips serialising and encoding, so a value that cannot be saved or an unusable key
  // does not stop a cookie from being removed.
  if (s.options.max_age >= 0) {
    auto json = s.values.Serialize();
    if (!json) return Fail(json.error());
    auto encoded = codec_.Encode(s.name, *json);
    if (!encoded) return Fail(encoded.error());
    value = std::move(*encoded);
  }
  std::string line = CookieFor(s, std::move(value), *clock_).String();
  // An empty line means that the name cannot be written as a cookie. The header is added last, so
  // the failures above leave `w` unchanged.
  if (line.empty()) return Fail(Error::Format("invalid cookie name {:?}", s.name));
  w.Header().AddOwned("Set-Cookie", std::move(line));
  return Ok();
}

std::pair<Session*, Error> Registry::Get(const Store& store, std::string_view name) {
  // Only the name is compared. A second store asking for the same name gets the first store's
  // session and error, and a later Save goes through the first store.
  for (Entry& e : entries_) {
    if (e.session->name == name) return {e.session.get(), e.error};
  }
  auto [session, error] = store.Get(request_, name);
  // The session sits behind a unique_ptr so that pointers already handed out stay valid when the
  // vector grows.
  entries_.push_back(Entry{&store, std::make_unique<Session>(std::move(session)), error});
  return {entries_.back().session.get(), error};
}

Result<void> Registry::Save(http::ResponseWriter& w, Session& s) {
  for (Entry& e : entries_) {
    // Matches by address, not by name, so a copy of a fetched session is refused with
    // ErrUnknownSession.
    if (e.session.get() == &s) return e.store->Save(request_, w, s);
  }
  return Fail(ErrUnknownSession);
}

Result<void> Registry::SaveAll(http::ResponseWriter& w) {
  for (Entry& e : entries_) {
    // Headers of sessions saved before the failing one stay on `w`.
    if (auto saved = e.store->Save(request_, w, *e.session); !saved) return saved;
  }
  return Ok();
}

}  // namespace sso::platform::session
