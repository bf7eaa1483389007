// Trusted reverse proxies: requests from known proxy addresses may name
// the real client address, scheme and host in forwarding headers; the
// same headers from anyone else are ignored. Built once before serving,
// read-only afterwards, so safe on any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/handler.h"

namespace sso::serverutil {

// An IPv4 address (IPv4-mapped IPv6 addresses included) in the first four
// bytes, or an IPv6 address in all sixteen.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// A network: its first address and the prefix length.
struct IPNet {
  IPAddr ip;
  int bits = 0;

  friend bool operator==(const IPNet&, const IPNet&) = default;
};

// A dotted IPv4 or an IPv6 address without zone, brackets or port.
std::optional<IPAddr> ParseIP(std::string_view text);

// The prefix length of a single address: 32 for IPv4, 128 for IPv6.
int fullMask(const IPAddr& ip);

// Networks ("10.0.0.0/8", reduced to their first address) and single
// addresses; empty strings are skipped. Anything else fails the whole list
// with "could not parse 'TEXT'".
[[nodiscard]] platform::Result<std::vector<IPNet>> parseIPNetList(const std::vector<std::string>& list);

// Whether one of `nets` contains `ip`.
bool matchIPNetList(const IPAddr& ip, const std::vector<IPNet>& nets);

// The trusted-proxy layer around `handler`.
[[nodiscard]] platform::Result<platform::http::Handler> newProxyHeaders(platform::http::Handler handler,
                                                                        const std::vector<std::string>& forwarders);

}  // namespace sso::serverutil
