#include "platform/http/request_reader.h"

#include <algorithm>
#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace sso::platform::http::internal {

bhttp::status CheckFraming(const RequestReader::Parser::value_type& msg) {
  if (msg.count(bhttp::field::transfer_encoding) == 0) return bhttp::status::ok;
  if (msg.count(bhttp::field::content_length) > 0) return bhttp::status::bad_request;
  std::vector<std::string_view> codings;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    for (auto coding : bhttp::token_list(f.value())) codings.emplace_back(coding.data(), coding.size());
  }
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return bhttp::status::bad_request;
  if (codings.size() > 1) return bhttp::status::not_implemented;
  return bhttp::status::ok;
}

bool PathMatches(std::string_view path, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (p.ends_with('/') ? path.starts_with(p) : path == p) return true;
  }
  return false;
}

// Whether a Host value can name a host (and port): no blanks, controls or
// path separators, which no name or address holds and which would let the
// client smuggle a path or a second word into what the value is used for.
bool ValidHost(std::string_view host) {
  return std::none_of(host.begin(), host.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f || c == '/' || c == '\\';
  });
}

bhttp::status RequestFromHeader(const RequestReader::Parser::value_type& msg, Request& req) {
  req.method = std::string(msg.method_string());
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  size_t hosts = 0;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) {
      ++hosts;
      req.host = std::string(f.value());
      continue;  // promoted to Request::host
    }
    req.header.Add(std::string_view(f.name_string()), std::string_view(f.value()));
  }
  // The host checked is the one the request ends with: an absolute target
  // names its own.
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11) || !SetTarget(req, std::string_view(msg.target())) ||
      !ValidHost(req.host)) {
    return bhttp::status::bad_request;
  }
  return CheckFraming(msg);
}

}  // namespace sso::platform::http::internal
