// Addresses in text (platform/net) as remote addresses, forwarding headers
// and configurations give them. One input is tried as host:port, as an IP
// address, as a network and as a one-entry address list: whatever parses
// prints back to text that parses to the same value, a network holds its
// own first address and no host bits, and the list agrees with the parsers
// it is made of.
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "platform/net/net.h"

using namespace sso::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto split = net::SplitHostPort(text)) {
    // Halves are pieces of the input, without brackets, and join back.
    FUZZ_CHECK(split->host.data() >= text.data() && split->host.data() + split->host.size() <= text.data() + size);
    FUZZ_CHECK(split->host.find_first_of("[]") == std::string_view::npos);
    FUZZ_CHECK(split->port.find_first_of("[]:") == std::string_view::npos);
    const std::string joined = net::JoinHostPort(split->host, split->port);
    auto again = net::SplitHostPort(joined);
    FUZZ_CHECK(again && again->host == split->host && again->port == split->port);
  } else {
    FUZZ_CHECK(split.error().message().starts_with("address "));
  }

  const auto ip = net::ParseIP(text);
  if (ip) {
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    if (ip->v4) {
      for (size_t i = 4; i < 16; ++i) FUZZ_CHECK(ip->bytes[i] == 0);
    }
    const std::string printed = ip->String();
    FUZZ_CHECK(printed.size() <= (ip->v4 ? 15u : 39u));
    FUZZ_CHECK(net::ParseIP(printed) == ip);
  }

  auto cidr = net::ParseCIDR(text);
  if (cidr) {
    FUZZ_CHECK(cidr->bits >= 0 && cidr->bits <= cidr->ip.BitLen());
    FUZZ_CHECK(cidr->Contains(cidr->ip));
    // No bit past the prefix is set.
    for (int i = cidr->bits; i < 128; ++i) {
      FUZZ_CHECK((cidr->ip.bytes[static_cast<size_t>(i / 8)] & (0x80 >> (i % 8))) == 0);
    }
    auto again = net::ParseCIDR(cidr->String());
    FUZZ_CHECK(again && *again == *cidr);
  }

  auto list = net::parseIPNetList({std::string(text)});
  if (text.empty()) {
    FUZZ_CHECK(list && list->empty());
  } else if (text.find('/') != std::string_view::npos) {
    FUZZ_CHECK(list.has_value() == cidr.has_value());
    if (list) FUZZ_CHECK(list->size() == 1 && list->front() == *cidr);
  } else {
    FUZZ_CHECK(list.has_value() == ip.has_value());
    if (list) FUZZ_CHECK(list->size() == 1 && list->front() == (net::IPNet{*ip, ip->BitLen()}));
  }
  if (!list) FUZZ_CHECK(list.error().message() == "could not parse '" + std::string(text) + "'");
  return 0;
}
