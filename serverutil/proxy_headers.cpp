#include "serverutil/proxy_headers.h"

#include <cstring>
#include <memory>
#include <utility>

#include "platform/core/ascii.h"
#include "platform/net/net.h"

namespace sso::serverutil {

namespace http = platform::http;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::net::IP;
using platform::net::IPNet;
using platform::net::matchIPNetList;
using platform::net::ParseIP;

namespace {

// "http" or "https" in lower case, whatever the case of `value`.
std::optional<std::string> WebScheme(std::string_view value) {
  if (platform::ascii::EqualFold(value, "http")) return "http";
  if (platform::ascii::EqualFold(value, "https")) return "https";
  return std::nullopt;
}

// The address of a forwarding-header entry: a bare address, "ip:port",
// "[v6]" or "[v6]:port". Ports may be numbers or the obfuscated form
// proxies use ("_abc").
std::optional<IP> EntryAddress(std::string_view entry) {
  auto valid_port = [](std::string_view port) {
    if (port.empty() || port.size() > 16) return false;
    for (char c : port) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
                c == '-';
      if (!ok) return false;
    }
    return true;
  };
  if (!entry.empty() && entry.front() == '[') {
    size_t end = entry.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view after = entry.substr(end + 1);
    if (!after.empty() && (after.front() != ':' || !valid_port(after.substr(1)))) return std::nullopt;
    auto ip = ParseIP(entry.substr(1, end - 1));
    // Brackets belong to IPv6 only.
    if (!ip || entry.substr(1, end - 1).find(':') == std::string_view::npos) return std::nullopt;
    return ip;
  }
  size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    // One colon: an IPv4 address with a port.
    if (!valid_port(entry.substr(colon + 1))) return std::nullopt;
    auto ip = ParseIP(entry.substr(0, colon));
    if (!ip || !ip->v4) return std::nullopt;
    return ip;
  }
  return ParseIP(entry);
}

// The client among addresses listed by a chain of proxies, each having
// appended the peer it saw: walking from the right, the first entry that
// is not itself a trusted proxy. Entries further left were written by
// whoever that is and prove nothing. When every entry is trusted, the
// leftmost. An entry on that walk that is not an address ("unknown", an
// obfuscated name, garbage) leaves the client unknown: the entries left of
// it may come from the client itself. `entries` is not empty.
std::optional<std::string_view> PickClient(const std::vector<std::string_view>& entries,
                                           const std::vector<IPNet>& trusted) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto ip = EntryAddress(*it);
    if (!ip) return std::nullopt;
    if (!matchIPNetList(*ip, trusted)) return *it;
  }
  return entries.front();
}

// The comma-separated entries of all `lines` of one header, in order.
std::vector<std::string_view> ListEntries(const std::vector<std::string>& lines) {
  std::vector<std::string_view> out;
  for (const std::string& line : lines) {
    std::string_view rest = line;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view entry = platform::ascii::TrimOWS(rest.substr(0, comma));
      if (!entry.empty()) out.push_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The "for" and "proto" parameters of "Forwarded" lines, in order. Values
// may be quoted strings; an unquoted value ends at a semicolon, comma,
// blank, vertical bar or parenthesis.
struct ForwardedParams {
  std::vector<std::string> fors;
  std::optional<std::string> proto;  // the first one
};

ForwardedParams ParseForwarded(const std::vector<std::string>& lines) {
  ForwardedParams out;
  for (const std::string& line : lines) {
    std::string_view s = line;
    size_t i = 0;
    while (i < s.size()) {
      // Separators and blanks between pairs.
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ';' || s[i] == ',')) ++i;
      size_t name_start = i;
      while (i < s.size() && s[i] != '=' && s[i] != ';' && s[i] != ',') ++i;
      std::string_view name = platform::ascii::TrimOWS(s.substr(name_start, i - name_start));
      if (i >= s.size() || s[i] != '=') continue;
      ++i;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      std::string value;
      if (i < s.size() && s[i] == '"') {
        ++i;
        while (i < s.size() && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value += s[i++];
        }
        if (i < s.size()) ++i;  // closing quote
      } else {
        size_t start = i;
        while (i < s.size() && std::strchr(";, |()", s[i]) == nullptr) ++i;
        value = std::string(s.substr(start, i - start));
      }
      // Whatever follows a value up to the next separator is not part of it.
      while (i < s.size() && s[i] != ';' && s[i] != ',') ++i;
      if (platform::ascii::EqualFold(name, "for")) {
        out.fors.push_back(std::move(value));
      } else if (platform::ascii::EqualFold(name, "proto") && !out.proto) {
        out.proto = std::move(value);
      }
    }
  }
  return out;
}

// Rewrites the request from a trusted proxy's forwarding headers.
void ApplyForwardingHeaders(http::Request& r, const std::vector<IPNet>& trusted) {
  std::optional<ForwardedParams> forwarded;
  auto get_forwarded = [&]() -> const ForwardedParams& {
    if (!forwarded) forwarded = ParseForwarded(r.header.Values("Forwarded"));
    return *forwarded;
  };

  // The first of the three headers that is present decides. When what it
  // gives is not an address, the client is unknown and the remote address
  // becomes empty: keeping the proxy's own address would present the
  // request as coming from the proxy, which an auth server may trust.
  const std::vector<std::string> xff_lines = r.header.Values("X-Forwarded-For");
  const std::string real_ip = r.header.Get("X-Real-IP");
  const std::vector<std::string_view> xff = ListEntries(xff_lines);
  const std::string_view real = platform::ascii::TrimOWS(real_ip);
  if (!xff.empty()) {
    r.remote_addr = std::string(PickClient(xff, trusted).value_or(""));
  } else if (!real.empty()) {
    r.remote_addr = EntryAddress(real) ? std::string(real) : std::string();
  } else if (const ForwardedParams& f = get_forwarded(); !f.fors.empty()) {
    const std::vector<std::string_view> fors(f.fors.begin(), f.fors.end());
    r.remote_addr = std::string(PickClient(fors, trusted).value_or(""));
  }

  std::optional<std::string> scheme;
  for (const char* name : {"X-Forwarded-Proto", "X-Forwarded-Scheme"}) {
    std::string value = r.header.Get(name);
    if (value.empty()) continue;
    // A chain of proxies may list one scheme each; the first is the one the
    // client spoke.
    scheme = WebScheme(platform::ascii::TrimOWS(std::string_view(value).substr(0, value.find(','))));
    if (scheme) break;
  }
  if (!scheme) {
    const ForwardedParams& f = get_forwarded();
    if (f.proto) scheme = WebScheme(*f.proto);
  }
  if (scheme) r.scheme = std::move(*scheme);

  std::string host(platform::ascii::TrimOWS(r.header.Get("X-Forwarded-Host")));
  if (!host.empty()) r.host = std::move(host);
}

}  // namespace

Result<http::Handler> newProxyHeaders(http::Handler handler, const std::vector<std::string>& forwarders) {
  auto nets = platform::net::parseIPNetList(forwarders);
  if (!nets) return Fail(nets.error());
  auto trusted = std::make_shared<const std::vector<IPNet>>(std::move(*nets));
  return http::Handler([trusted, wrap = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    // The connection's peer, as the server set it: no header has been
    // read yet.
    auto split = platform::net::SplitHostPort(r.remote_addr);
    auto peer = ParseIP(split ? split->host : std::string_view(r.remote_addr));
    if (peer && matchIPNetList(*peer, *trusted)) ApplyForwardingHeaders(r, *trusted);
    wrap(w, r);
  });
}

}  // namespace sso::serverutil
