// An incoming HTTP request, as a handler sees it. Built by the server (or by
// tests); handlers may read and adjust it (layers rewrite remote_addr,
// host or the TLS state) but do not share it between requests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/header.h"

namespace sso::platform::http {

// The TLS state of a connection that completed a handshake.
struct TLSState {
  // Common names of the peer's certificate chain, in the order sent (leaf
  // first); empty when the peer sent no certificate.
  std::vector<std::string> peer_common_names;
};

class Request {
 public:
  std::string method;       // "GET", "POST", ...
  std::string target;       // the request target as sent ("/login?r=%2F")
  std::string path;         // decoded path ("/login")
  std::string raw_path;     // path as sent, still encoded
  std::string raw_query;    // without "?", still encoded
  std::string host;         // Host header (or the target's authority)
  std::string proto = "HTTP/1.1";
  std::string scheme = "http";  // "https" on TLS connections (or as a proxy layer says)
  Header header;
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer ("[v6]:port" for IPv6)
  std::optional<TLSState> tls;
  Context context = Context::Background();

  // The first value of `name`: from an urlencoded POST/PUT/PATCH body
  // first, then from the query. "" when absent.
  std::string FormValue(std::string_view name);
  // First value of `name` in the query only.
  std::string QueryValue(std::string_view name) const;
  // All values of the query and of the urlencoded body, each in order.
  const std::multimap<std::string, std::string>& Query() const;
  const std::multimap<std::string, std::string>& PostForm();

  // The value of the first cookie called `name`, if sent.
  std::optional<std::string> Cookie(std::string_view name) const;

 private:
  mutable std::optional<std::multimap<std::string, std::string>> query_;
  std::optional<std::multimap<std::string, std::string>> post_form_;
};

// Parses an application/x-www-form-urlencoded text ("a=1&b=%20") into its
// pairs, in order; malformed escapes drop the pair.
std::multimap<std::string, std::string> ParseQuery(std::string_view text);

}  // namespace sso::platform::http
