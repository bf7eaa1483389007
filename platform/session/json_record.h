// One description of a session record's JSON members, from which both of
// its forms are made: the DOM pair (to_json/from_json, for nlohmann) and the
// text pair (WriteJSONText/ReadJSONText, json_text.h, read and written on
// every request). A member added to the description is in both forms at
// once, so the two cannot drift apart.
//
//   constexpr auto kFields = json::Describe(json::Member("e", &R::Expiry),
//                                           json::Member("u", &R::Username));
//   void to_json(nlohmann::json& j, const R& r) { json::ToDOM(j, r, kFields); }
//   ...
//
// The rules, the same in both forms:
// - Keys are letters, digits and '_', listed in strictly increasing byte
//   order, the order the DOM writes them in, so the text is the DOM's byte
//   for byte (SortedKeys checks a description at compile time).
// - A std::optional member is left out when empty and may be absent when
//   read; every other member is required.
// - A member is a string, a list of strings, a time point (integer
//   nanoseconds since the Unix epoch, so a round trip keeps the exact
//   instant), a record with a description of its own given as Member's third
//   argument, or a type with both pairs of its own (found by ADL).
// - Reading the DOM ignores unknown members and throws nlohmann's
//   exceptions on a bad shape (the session store catches them). Reading the
//   text takes each known member once and nothing else, and reports any
//   other text as a miss, after which the store reads it through the DOM.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/session/json_text.h"

namespace sso::platform::session::json {

// No description of its own: the member converts as a leaf value.
struct Leaf {};

template <class T, class M, class Sub = Leaf>
struct MemberOf {
  std::string_view key;
  M T::*member;
  Sub sub{};
};

template <class... Fields>
struct Description {
  std::tuple<Fields...> fields;
};

template <class T, class M>
constexpr MemberOf<T, M> Member(std::string_view key, M T::*member) {
  return {key, member, Leaf{}};
}
// A member that is itself a record (or an optional one) described by `sub`.
template <class T, class M, class... SubFields>
constexpr MemberOf<T, M, Description<SubFields...>> Member(std::string_view key, M T::*member,
                                                           Description<SubFields...> sub) {
  return {key, member, sub};
}

template <class... Fields>
constexpr Description<Fields...> Describe(Fields... fields) {
  return {std::tuple<Fields...>(fields...)};
}

// Whether the keys are plain (letters, digits, '_') and in increasing order.
template <class... Fields>
constexpr bool SortedKeys(const Description<Fields...>& d) {
  std::array<std::string_view, sizeof...(Fields)> keys{};
  size_t n = 0;
  std::apply([&](const auto&... f) { ((keys[n++] = f.key), ...); }, d.fields);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty() || (i > 0 && !(keys[i - 1] < keys[i]))) return false;
    for (char c : keys[i]) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
  }
  return true;
}

namespace record_internal {

template <class M>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

using TimePoint = std::chrono::system_clock::time_point;

inline int64_t UnixNanos(TimePoint t) {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
inline TimePoint FromUnixNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

// Leaves in text.
inline bool WriteLeaf(std::string& out, const std::string& v) { return AppendString(out, v); }
inline bool WriteLeaf(std::string& out, const std::vector<std::string>& v) { return AppendStringArray(out, v); }
inline bool WriteLeaf(std::string& out, TimePoint t) {
  AppendInt64(out, UnixNanos(t));
  return true;
}
template <class V>
requires requires(std::string& out, const V& v) {
  { WriteJSONText(out, v) } -> std::same_as<bool>;
}
bool WriteLeaf(std::string& out, const V& v) { return WriteJSONText(out, v); }

inline bool ReadLeaf(Reader& in, std::string& v) { return in.String(v); }
inline bool ReadLeaf(Reader& in, std::vector<std::string>& v) { return in.StringArray(v); }
inline bool ReadLeaf(Reader& in, TimePoint& t) {
  int64_t ns = 0;
  if (!in.Int64(ns)) return false;
  t = FromUnixNanos(ns);
  return true;
}
template <class V>
requires requires(Reader& in, V& v) {
  { ReadJSONText(in, v) } -> std::same_as<bool>;
}
bool ReadLeaf(Reader& in, V& v) { return ReadJSONText(in, v); }

// Leaves in the DOM: what nlohmann converts itself, and time points.
template <class V>
void PutLeaf(nlohmann::json& j, const V& v) {
  if constexpr (std::is_same_v<V, TimePoint>) {
    j = UnixNanos(v);
  } else {
    j = v;
  }
}
template <class V>
void TakeLeaf(const nlohmann::json& j, V& v) {
  if constexpr (std::is_same_v<V, TimePoint>) {
    v = FromUnixNanos(j.get<int64_t>());
  } else {
    j.get_to(v);
  }
}

}  // namespace record_internal

template <class T, class... Fields>
void ToDOM(nlohmann::json& j, const T& v, const Description<Fields...>& d);
template <class T, class... Fields>
void FromDOM(const nlohmann::json& j, T& v, const Description<Fields...>& d);
template <class T, class... Fields>
[[nodiscard]] bool WriteText(std::string& out, const T& v, const Description<Fields...>& d);
template <class T, class... Fields>
[[nodiscard]] bool ReadText(Reader& in, T& v, const Description<Fields...>& d);

namespace record_internal {

template <class V, class Sub>
void PutValue(nlohmann::json& j, const V& v, const Sub& sub) {
  if constexpr (std::is_same_v<Sub, Leaf>) {
    PutLeaf(j, v);
  } else {
    ToDOM(j, v, sub);
  }
}
template <class V, class Sub>
void TakeValue(const nlohmann::json& j, V& v, const Sub& sub) {
  if constexpr (std::is_same_v<Sub, Leaf>) {
    TakeLeaf(j, v);
  } else {
    FromDOM(j, v, sub);
  }
}
template <class V, class Sub>
bool WriteValue(std::string& out, const V& v, const Sub& sub) {
  if constexpr (std::is_same_v<Sub, Leaf>) {
    return WriteLeaf(out, v);
  } else {
    return WriteText(out, v, sub);
  }
}
template <class V, class Sub>
bool ReadValue(Reader& in, V& v, const Sub& sub) {
  if constexpr (std::is_same_v<Sub, Leaf>) {
    return ReadLeaf(in, v);
  } else {
    return ReadText(in, v, sub);
  }
}

template <class T, class M, class Sub>
void PutMember(nlohmann::json& j, const T& v, const MemberOf<T, M, Sub>& f) {
  const M& m = v.*f.member;
  if constexpr (IsOptional<M>::value) {
    if (m) PutValue(j[std::string(f.key)], *m, f.sub);
  } else {
    PutValue(j[std::string(f.key)], m, f.sub);
  }
}

template <class T, class M, class Sub>
void TakeMember(const nlohmann::json& j, T& v, const MemberOf<T, M, Sub>& f) {
  M& m = v.*f.member;
  if constexpr (IsOptional<M>::value) {
    auto it = j.find(f.key);
    if (it == j.end()) {
      m.reset();
    } else {
      TakeValue(*it, m.emplace(), f.sub);
    }
  } else {
    TakeValue(j.at(f.key), m, f.sub);
  }
}

template <class T, class M, class Sub>
bool WriteMember(std::string& out, const T& v, const MemberOf<T, M, Sub>& f, bool& first) {
  const M& m = v.*f.member;
  if constexpr (IsOptional<M>::value) {
    if (!m) return true;
  }
  // ',"key":' in one step (this runs for every member of every request's
  // record); keys are plain (SortedKeys checks it), so need no escaping.
  const size_t at = out.size();
  out.resize(at + (first ? 0 : 1) + f.key.size() + 3);
  char* p = out.data() + at;
  if (!first) *p++ = ',';
  *p++ = '"';
  p = std::copy(f.key.begin(), f.key.end(), p);
  *p++ = '"';
  *p = ':';
  first = false;
  if constexpr (IsOptional<M>::value) {
    return WriteValue(out, *m, f.sub);
  } else {
    return WriteValue(out, m, f.sub);
  }
}

template <class T, class M, class Sub>
bool ReadMember(Reader& in, T& v, const MemberOf<T, M, Sub>& f) {
  M& m = v.*f.member;
  if constexpr (IsOptional<M>::value) {
    return ReadValue(in, m.emplace(), f.sub);
  } else {
    return ReadValue(in, m, f.sub);
  }
}

}  // namespace record_internal

template <class T, class... Fields>
void ToDOM(nlohmann::json& j, const T& v, const Description<Fields...>& d) {
  j = nlohmann::json::object();
  std::apply([&](const auto&... f) { (record_internal::PutMember(j, v, f), ...); }, d.fields);
}

template <class T, class... Fields>
void FromDOM(const nlohmann::json& j, T& v, const Description<Fields...>& d) {
  // Throws type_error for anything but an object, as at() would.
  (void)j.get_ref<const nlohmann::json::object_t&>();
  v = T{};
  std::apply([&](const auto&... f) { (record_internal::TakeMember(j, v, f), ...); }, d.fields);
}

template <class T, class... Fields>
bool WriteText(std::string& out, const T& v, const Description<Fields...>& d) {
  out += '{';
  bool first = true;
  const bool ok =
      std::apply([&](const auto&... f) { return (record_internal::WriteMember(out, v, f, first) && ...); }, d.fields);
  out += '}';
  return ok;
}

template <class T, class... Fields>
bool ReadText(Reader& in, T& v, const Description<Fields...>& d) {
  v = T{};
  std::array<bool, sizeof...(Fields)> seen{};
  const bool read = in.Object([&](std::string_view key) {
    // The one member named `key`, read once; an unknown key is a miss.
    size_t i = 0;
    bool matched = false, ok = false;
    std::apply(
        [&](const auto&... f) {
          ((!matched && f.key == key
                ? (matched = true, ok = !std::exchange(seen[i], true) && record_internal::ReadMember(in, v, f))
                : false,
            ++i),
           ...);
        },
        d.fields);
    return matched && ok;
  });
  if (!read) return false;
  size_t i = 0;
  bool complete = true;
  std::apply(
      [&](const auto&... f) {
        ((complete =
              complete && (record_internal::IsOptional<std::remove_cvref_t<decltype(v.*f.member)>>::value || seen[i]),
          ++i),
         ...);
      },
      d.fields);
  return complete;
}

}  // namespace sso::platform::session::json
