// ASCII case folding and trimming for protocol text: header names, tokens,
// schemes, host names, media types. Only 'A'-'Z' and 'a'-'z' fold; every other byte
// (UTF-8 included) compares as itself, whatever the process's locale, which
// is what the protocols ask and what <cctype> does not promise.
// Pure functions: safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace sso::platform::ascii {

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A lower-cased copy of `s`.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

inline void ToLowerInPlace(std::string& s) {
  for (char& c : s) c = ToLower(c);
}

// Whether `a` and `b` are equal apart from the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// Whether `s` begins with `prefix`, apart from the case of ASCII letters.
constexpr bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// `s` without the spaces and tabs around it: HTTP's optional whitespace
// around list items, parameters and field values.
constexpr std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace sso::platform::ascii
