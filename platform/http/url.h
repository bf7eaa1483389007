// URL text helpers with the semantics browsers and Go's net/url agree on:
// percent-decoding of paths and query components, escaping for query
// values and paths, form encoding with sorted keys, and lexical path
// cleaning. All functions are pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace sso::platform::http {

// A "%" not followed by two hex digits.
extern const platform::Error ErrInvalidEscape;  // "invalid URL escape"

// Decodes %XX escapes; "+" stays "+".
[[nodiscard]] Result<std::string> PathUnescape(std::string_view text);
// Decodes %XX escapes and "+" as a space.
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view text);

// Escapes every byte except A-Z a-z 0-9 "-_.~"; a space becomes "+".
std::string QueryEscape(std::string_view text);
// The same, appended to `out`.
void AppendQueryEscape(std::string& out, std::string_view text);
// Escapes a decoded path for use in a URL: "/" and the sub-delimiters a
// path may hold stay, "?", "#", "%", controls, spaces and non-ASCII bytes
// become %XX.
std::string EscapePath(std::string_view path);

// "k1=v1&k2=v2" with keys in sorted order and each key's values in order.
std::string EncodeQuery(const std::multimap<std::string, std::string>& values);

// The shortest path equivalent to `path` by purely lexical processing:
// repeated slashes become one, "." elements go, ".." removes the element
// before it (and is dropped at the root). A rooted result never ends in a
// slash except "/" itself; an empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace sso::platform::http
