// An incoming HTTP request, as a handler sees it. Built by the server (or by
// tests); handlers may read and adjust it (layers rewrite remote_addr,
// host or the TLS state, and add request-scoped values to its context) but
// do not share it between requests. Not thread-safe: the form accessors
// fill caches on first use, and the request belongs to its loop.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/event_loop.h"
#include "platform/http/header.h"

namespace sso::platform::http {

// The TLS state of a connection that completed a handshake.
struct TLSState {
  // Common names of the peer's verified chain (tls::PeerCommonNames): its
  // own certificate first, then the intermediates verification used;
  // empty when the peer sent no certificate.
  std::vector<std::string> peer_common_names;
};

class Request {
 public:
  std::string method;     // "GET", "POST", ...
  std::string target;     // the request target as sent ("/login?r=%2F")
  std::string path;       // decoded path ("/login")
  std::string raw_path;   // path as sent, still encoded
  std::string raw_query;  // without "?", still encoded
  std::string host;       // Host header (or the target's authority)
  std::string proto = "HTTP/1.1";
  std::string scheme = "http";  // "https" on TLS connections (or as a proxy layer says)
  Header header;
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer ("[v6]:port" for IPv6)
  std::optional<TLSState> tls;
  Context context = Context::Background();
  // The event loop that read the request, where its handler and the
  // handler's continuations run; null for a request built by a test, whose
  // fakes answer at once. Set by the server; not owned.
  platform::EventLoop* loop = nullptr;

  // The first value of `name`: from an urlencoded POST/PUT/PATCH body
  // first, then from the query. "" when absent.
  std::string FormValue(std::string_view name);
  // First value of `name` in the query only.
  std::string QueryValue(std::string_view name) const;
  // The pairs of the query (parsed from raw_query on first use), each
  // name's values in order.
  const std::multimap<std::string, std::string>& Query() const;
  // The pairs of the body when it is an urlencoded form of a POST, PUT or
  // PATCH; empty otherwise. Parsed once, on first use.
  const std::multimap<std::string, std::string>& PostForm();

  // The value of the first valid cookie called `name` in the Cookie
  // header(s), with surrounding double quotes removed; nullopt if not sent.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The same as a view into the header, valid while the header is not
  // changed.
  std::optional<std::string_view> CookieView(std::string_view name) const;

 private:
  friend Result<void> SetTarget(Request& r, std::string_view target);

  mutable std::optional<std::multimap<std::string, std::string>> query_;
  std::optional<std::multimap<std::string, std::string>> post_form_;
};

// A request target that is not a valid origin, absolute, authority or
// asterisk form, or whose path holds a bad %-escape.
extern const platform::Error ErrBadRequestTarget;  // "malformed request target"

// Fills target, path (decoded), raw_path, raw_query from a request target
// as it appears on the request line: "/p?q", "http://host/p?q" (also sets
// host from the authority), "*", or "host:port" for CONNECT (sets host,
// leaves the path empty). Resets the cached query. The server fills
// Request from the wire with this; call it after setting method.
[[nodiscard]] Result<void> SetTarget(Request& r, std::string_view target);

// Parses an application/x-www-form-urlencoded text ("a=1&b=%20") into its
// pairs, in order. Pairs are separated by "&" only; a pair holding a ";"
// is dropped, as is one with a malformed escape in its name or value.
std::multimap<std::string, std::string> ParseQuery(std::string_view text);

}  // namespace sso::platform::http
