#include "platform/http/cookie.h"

#include <string_view>

#include "platform/http/date.h"
#include "platform/http/header.h"
#include "platform/http/response_writer.h"

namespace sso::platform::http {

namespace {

// Path and Domain: printable ASCII without ';'.
void AppendAttributeValue(std::string& line, std::string_view v) {
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != ';') line.push_back(static_cast<char>(c));
  }
}

// The value: printable ASCII without '"', ';' and '\', quoted when it holds
// a blank or a comma, as Go writes it.
// One pass decides both; a clean value (every sealed cookie) is appended
// whole: this runs for each cookie of every response.
void AppendValue(std::string& line, std::string_view v) {
  const auto allowed = [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; };
  bool quote = false;
  bool clean = true;
  for (unsigned char c : v) {
    quote |= c == ' ' || c == ',';
    clean &= allowed(c);
  }
  if (quote) line.push_back('"');
  if (clean) {
    line += v;
  } else {
    for (unsigned char c : v) {
      if (allowed(c)) line.push_back(static_cast<char>(c));
    }
  }
  if (quote) line.push_back('"');
}

}  // namespace

std::string Cookie::String() const {
  if (!IsToken(name)) return "";
  std::string line;
  line.reserve(name.size() + value.size() + path.size() + domain.size() + 112);
  line += name;
  line += '=';
  AppendValue(line, value);
  if (!path.empty()) {
    line += "; Path=";
    AppendAttributeValue(line, path);
  }
  if (!domain.empty()) {
    line += "; Domain=";
    AppendAttributeValue(line, domain);
  }
  if (expires) {
    line += "; Expires=";
    line += FormatHTTPDate(*expires);
  }
  if (max_age > 0) {
    line += "; Max-Age=";
    line += std::to_string(max_age);
  } else if (max_age < 0) {
    line += "; Max-Age=0";
  }
  if (http_only) line += "; HttpOnly";
  if (secure) line += "; Secure";
  switch (same_site) {
    case SameSite::kUnset:
      break;
    case SameSite::kLax:
      line += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      line += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      line += "; SameSite=None";
      break;
  }
  return line;
}

void SetCookie(ResponseWriter& w, const Cookie& cookie) {
  std::string line = cookie.String();
  if (!line.empty()) w.Header().AddOwned("Set-Cookie", std::move(line));
}

}  // namespace sso::platform::http
