/*
 * Parses, prints and matches addresses. ParseIP turns text into an IP and folds IPv4-mapped
 * addresses into plain IPv4; ParseCIDR builds on it, parseIPNetList on both, and matchIPNetList
 * asks Contains for each network. Bytes that an address does not use are kept zero, so the
 * defaulted comparisons of IP and IPNet work on whole values.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

namespace sso::platform::net {

namespace {

// The first 12 bytes of an IPv4-mapped address; the IPv4 address is in the last four.
constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error AddrError(std::string_view hostport, std::string_view why) {
  return Error::Format("address {}: {}", hostport, why);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Fail(AddrError(hostport, kMissingPort));

  std::string_view host;
  // Where a '[' or a ']' may no longer stand.
  size_t open_from = 0, close_from = 0;
  // front() needs a non-empty text, which the colon found above guarantees.
  if (hostport.front() == '[') {
    // The first ']' must stand just before the last ':'.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(AddrError(hostport, kMissingPort));
    if (end + 1 != colon) {
      // "[::1]:80:90" has a colon after the bracket but not the last one, so it has too many; in
      // "[::1]80:90" no port follows the bracket.
      return Fail(AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // Without brackets "::1:80" could be split in more than one way, so it is refused.
    if (host.find(':') != std::string_view::npos) return Fail(AddrError(hostport, kTooManyColons));
  }
  // The search starts past the bracket pair already accepted, if there is one, so any bracket
  // found here or below is a stray.
  if (hostport.find('[', open_from) != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', close_from) != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected ']' in address"));
  }
  return HostPort{host, hostport.substr(colon + 1)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The host is expected without brackets, as SplitHostPort returns it.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<IP> ParseIP(std::string_view text) {
  // The longest address text is 45 bytes (IPv6 ending in dotted IPv4).
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton reads up to a NUL: "192.0.2.1\0evil" would pass as its prefix.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  // inet_pton needs a terminated string, which a view does not promise. The size check above
  // leaves room for the NUL.
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.bytes.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  if (std::memcmp(ip.bytes.data(), kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::memset(ip.bytes.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

std::string IP::String() const {
  if (v4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of zero groups, if at least two long; the first wins a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // 2001:db8:0:0:1:0:0:1 has two runs of two zeros; the first is replaced, giving
    // 2001:db8::1:0:0:1. The loop's own increment steps over the last group of the run.
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

bool IPNet::Contains(const IP& addr) const {
  if (ip.v4 != addr.v4) return false;
  const auto whole = static_cast<size_t>(bits / 8);
  if (std::memcmp(ip.bytes.data(), addr.bytes.data(), whole) != 0) return false;
  const int rest = bits % 8;
  // Needed for full-length prefixes too: with 128 bits, whole is 16 and bytes[16] would lie
  // outside the array.
  if (rest == 0) return true;
  // For a /20, two bytes are compared whole and the mask 0xf0 keeps the upper four bits of the
  // third.
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[whole] & mask) == (addr.bytes[whole] & mask);
}

std::string IPNet::String() const { return fmt::format("{}/{}", ip.String(), bits); }

Result<IPNet> ParseCIDR(std::string_view text) {
  auto fail = [&] { return Fail(Error::Format("invalid CIDR address: {}", text)); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string_view addr = text.substr(0, slash);
  auto ip = ParseIP(addr);
  if (!ip) return fail();
  const std::string_view digits = text.substr(slash + 1);
  // At most three digits, so bits cannot overflow below.
  if (digits.empty() || digits.size() > 3) return fail();
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + (c - '0');
  }
  // A v4 result from text with a colon means a mapped address, whose prefix counts 96 bits more:
  // 104 becomes 8.
  if (ip->v4 && addr.find(':') != std::string_view::npos) {
    if (bits < 96 || bits > 128) return fail();
    bits -= 96;
  }
  if (bits > ip->BitLen()) return fail();
  IPNet net{*ip, bits};
  for (int i = bits; i < 128; ++i) {
    net.ip.bytes[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  }
  return net;
}

Result<std::vector<IPNet>> parseIPNetList(const std::vector<std::string>& list) {
  std::vector<IPNet> out;
  for (const std::string& text : list) {
    if (text.empty()) continue;
    if (text.find('/') != std::string::npos) {
      auto net = ParseCIDR(text);
      // Replaces ParseCIDR's message, so both kinds of entry fail with the same wording.
      if (!net) return Fail(Error::Format("could not parse '{}'", text));
      out.push_back(*net);
    } else {
      auto ip = ParseIP(text);
      if (!ip) return Fail(Error::Format("could not parse '{}'", text));
      out.push_back(IPNet{*ip, ip->BitLen()});
    }
  }
  return out;
}

// An empty list matches no address.
bool matchIPNetList(const IP& ip, const std::vector<IPNet>& nets) {
  for (const IPNet& net : nets) {
    if (net.Contains(ip)) return true;
  }
  return false;
}

}  // namespace sso::platform::net
