/*
 * Splits a request target into the parts of a Request and looks up query, form and cookie values
 * in it. SetTarget fills the raw and decoded parts and drops the cached query, which Query then
 * parses again on demand. Query and PostForm share ParseQuery and keep its result, so later
 * changes to raw_query or body do not show once they have been read. Cookies are not cached: each
 * lookup scans the header.
 */
#include "platform/http/request.h"

#include "platform/core/ascii.h"
#include "platform/http/url.h"

namespace sso::platform::http {

namespace {

using Values = std::multimap<std::string, std::string>;

// The first value of `name`; lower_bound because equal keys keep their
// insertion order and find() may return any of them.
const std::string* FirstValue(const Values& values, std::string_view name) {
  auto it = values.lower_bound(std::string(name));
  // lower_bound gives the first key not less than the name, so a missing "b" between "a" and "c"
  // lands on "c"; the comparison rejects it.
  if (it == values.end() || it->first != name) return nullptr;
  return &it->second;
}

// Strips one pair of surrounding double quotes and checks what remains:
// printable ASCII without '"', ';' and '\'.
std::optional<std::string_view> ParseCookieValue(std::string_view raw) {
  // The size check keeps a lone quote from counting as both ends; it stays in the value and the
  // loop refuses it.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return raw;
}

// Parameters are cut off before comparing, so "application/x-www-form-urlencoded; charset=utf-8"
// still counts as a form.
bool IsFormContentType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return ascii::EqualFold(ascii::TrimOWS(media), "application/x-www-form-urlencoded");
}

bool HasBodyForm(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Bytes a request target may never hold: controls, space, DEL, and the
// fragment mark, which clients must not send.
bool HasForbiddenTargetByte(std::string_view target) {
  // Read as unsigned, so bytes from 0x80 up pass instead of comparing as negative.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f || c == '#') return true;
  }
  return false;
}

// Length of a URL scheme followed by "://" at the start of `s`, or 0.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return 0;
  size_t i = 1;
  while (i < s.size()) {
    char c = s[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) break;
    ++i;
  }
  return s.substr(i).starts_with("://") ? i : 0;
}

}  // namespace

SSO_DEFINE_ERROR(ErrBadRequestTarget, "malformed request target");

Values ParseQuery(std::string_view text) {
  Values out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // A ";" is no separator, and a pair holding one is refused rather than
    // read differently from a proxy that splits on it.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped "&" or "=" stays data: "a%3Db=c" gives the
    // name "a=b". A pair without "=" gets an empty value.
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

const Values& Request::Query() const {
  if (!query_) query_ = ParseQuery(raw_query);
  return *query_;
}

const Values& Request::PostForm() {
  if (!post_form_) {
    // The empty map is stored even when the body is no form, so the method and content type are
    // checked only once.
    post_form_.emplace();
    if (HasBodyForm(method) && IsFormContentType(header.Get("Content-Type"))) {
      *post_form_ = ParseQuery(body);
    }
  }
  return *post_form_;
}

std::string Request::QueryValue(std::string_view name) const {
  const std::string* v = FirstValue(Query(), name);
  return v ? *v : std::string();
}

std::string Request::FormValue(std::string_view name) {
  // A name present in the body wins even with an empty value; the query is asked only when the
  // body lacks the name.
  if (const std::string* v = FirstValue(PostForm(), name)) return *v;
  return QueryValue(name);
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto value = CookieView(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// A cookie whose value is refused does not end the search, so a later one of the same name can
// still match. A bare name without "=" is found with an empty value.
std::optional<std::string_view> Request::CookieView(std::string_view name) const {
  for (const auto& [field, line] : header.Fields()) {
    if (!ascii::EqualFold(field, "Cookie")) continue;
    std::string_view rest = ascii::TrimOWS(line);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = ascii::TrimOWS(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view cookie_name = ascii::TrimOWS(part.substr(0, eq));
      if (!IsToken(cookie_name) || cookie_name != name) continue;
      auto value = ParseCookieValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (!value) continue;
      return *value;
    }
  }
  return std::nullopt;
}

// Results are gathered in locals and stored only after the last check, so a failed call leaves the
// request as it was.
Result<void> SetTarget(Request& r, std::string_view target) {
  if (target.empty() || HasForbiddenTargetByte(target)) return Fail(ErrBadRequestTarget);
  std::string raw_path;
  std::string raw_query;
  std::optional<std::string> host;
  if (target == "*") {
    raw_path = "*";
  } else if (r.method == "CONNECT" && target.front() != '/') {
    // The authority form is a host and port alone, so a path or query makes it malformed.
    if (target.find_first_of("/?") != std::string_view::npos) return Fail(ErrBadRequestTarget);
    host = std::string(target);
  } else {
    std::string_view rest = target;
    if (size_t scheme = SchemeLength(rest); scheme > 0) {
      rest.remove_prefix(scheme + 3);
      size_t end = rest.find_first_of("/?");
      std::string_view authority = rest.substr(0, end);
      // Drops user information up to the last "@": "user:pw@host:80" leaves "host:80".
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      if (authority.empty()) return Fail(ErrBadRequestTarget);
      host = std::string(authority);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      if (rest.empty() || rest.front() == '?') raw_path = "/";
    } else if (rest.front() != '/') {
      return Fail(ErrBadRequestTarget);
    }
    size_t q = rest.find('?');
    raw_path += rest.substr(0, q);
    if (q != std::string_view::npos) raw_query = rest.substr(q + 1);
  }
  auto path = PathUnescape(raw_path);
  if (!path) return Fail(ErrBadRequestTarget);
  r.target = std::string(target);
  r.path = std::move(*path);
  r.raw_path = std::move(raw_path);
  r.raw_query = std::move(raw_query);
  if (host) r.host = std::move(*host);
  // Query parses only when its cache is empty, so without this it would keep answering from the
  // previous target.
  r.query_.reset();
  return Ok();
}

}  // namespace sso::platform::http
