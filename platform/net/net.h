// Network addresses in text, in the shape of Go's net package: "host:port"
// splitting and joining, IPv4 and IPv6 addresses, and networks in CIDR
// notation. Every function takes untrusted text (remote addresses,
// forwarding headers, configuration) and fails cleanly on anything else.
// Pure functions over values: safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace sso::platform::net {

// The two halves of "host:port". The views point into the text that was
// split, which must outlive them.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port", "[host]:port" or ":port" at the last colon; the
// brackets (needed around an IPv6 host) are removed. Neither half is
// checked further: the port may be empty or a name. Errors are
// "address TEXT: WHY", WHY one of "missing port in address", "too many
// colons in address", "missing ']' in address", "unexpected '[' in
// address" and "unexpected ']' in address".
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view hostport);
[[nodiscard]] inline Result<HostPort> SplitHostPort(const char* hostport) {
  return SplitHostPort(std::string_view(hostport));
}
// The halves would point into a string that dies with the call.
Result<HostPort> SplitHostPort(std::string&& hostport) = delete;

// "host:port", with brackets around a host that holds a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4 address in the first four bytes (v4 set), or an IPv6 address in
// all sixteen. An IPv4-mapped IPv6 address ("::ffff:192.0.2.1") is held as
// IPv4, so it prints in dotted form and matches IPv4 networks.
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  // 32 for IPv4, 128 for IPv6.
  int BitLen() const { return v4 ? 32 : 128; }
  // Dotted decimal, or the shortest IPv6 form (lower case, the longest run
  // of two or more zero groups as "::", the first of equal runs).
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;
};

// A dotted-decimal IPv4 address (four decimal parts, no leading zeros) or an
// IPv6 address, without zone, brackets, port or surrounding blanks. Any
// other text, an embedded NUL byte included, is no address.
std::optional<IP> ParseIP(std::string_view text);

// A network: its first address and the prefix length (at most ip.BitLen()).
struct IPNet {
  IP ip;
  int bits = 0;

  bool Contains(const IP& addr) const;
  // "192.0.2.0/24", "2001:db8::/32".
  std::string String() const;

  friend bool operator==(const IPNet&, const IPNet&) = default;
};

// "ADDRESS/BITS": the network of that prefix, with the address reduced to
// the network's first address. An IPv4-mapped address written in IPv6 form
// counts its prefix over all 128 bits ("::ffff:10.0.0.0/104" is 10.0.0.0/8);
// a mapped prefix shorter than 96 bits would reach beyond IPv4 and is
// refused. Fails with "invalid CIDR address: TEXT".
[[nodiscard]] Result<IPNet> ParseCIDR(std::string_view text);

// An address list as configurations give one (trusted proxies): networks
// ("10.0.0.0/8", reduced to their first address) and single addresses (a
// network of BitLen() bits); empty strings are skipped. Anything else fails
// the whole list with "could not parse 'TEXT'".
[[nodiscard]] Result<std::vector<IPNet>> parseIPNetList(const std::vector<std::string>& list);

// Whether one of `nets` contains `ip`.
bool matchIPNetList(const IP& ip, const std::vector<IPNet>& nets);

}  // namespace sso::platform::net
