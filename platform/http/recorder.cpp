/*
 * Turns what a handler wrote into what a client would receive, and builds requests without a
 * connection. SetCookie reads through ResultHeader, which rebuilds the stored header on each call,
 * and the line it returns can go to CookieValue.
 */
#include "platform/http/recorder.h"

#include <cstdio>
#include <cstdlib>

namespace sso::platform::http {

const Header& ResponseRecorder::ResultHeader() const {
  http::Header out;
  ForEachResponseField(*this, [&](std::string_view name, std::string_view value) { out.Add(name, value); });
  if (AsksToClose(SentHeader())) out.Add("Connection", "close");
  result_ = std::move(out);
  return result_;
}

std::string ResponseRecorder::SetCookie(std::string_view name) const {
  for (const auto& line : ResultHeader().Values("Set-Cookie")) {
    // The "=" must follow the name directly, so "a" skips "ab=1" and takes "a=2"; the size check
    // keeps the index in range.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') return std::string(line);
  }
  return "";
}

std::string CookieValue(std::string_view set_cookie) {
  const size_t eq = set_cookie.find('=');
  if (eq == std::string_view::npos) return "";
  const std::string_view rest = set_cookie.substr(eq + 1);
  return std::string(rest.substr(0, rest.find(';')));
}

Request NewRequest(std::string_view method, std::string_view target, std::string_view body) {
  Request r;
  r.method = std::string(method);
  r.host = "example.com";
  // The method and default host must be set first: SetTarget reads the method to recognise the
  // CONNECT form, and an absolute target replaces the host.
  if (auto set = SetTarget(r, target); !set) {
    std::fprintf(stderr, "NewRequest: %.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(set.error().message().size()), set.error().message().data());
    std::abort();
  }
  r.body = std::string(body);
  r.remote_addr = "192.0.2.1:1234";
  if (target.starts_with("https://")) {
    r.scheme = "https";
    r.tls.emplace();
  }
  return r;
}

}  // namespace sso::platform::http
