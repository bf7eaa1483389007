/*
 * Runs the address helpers over tables of literal inputs: splitting and joining host and port,
 * parsing addresses and networks, and matching an address against one network or a list. The table
 * loops tag the current row with SCOPED_TRACE so that a failure names its input, and the ASSERT
 * lines end a test before it reads a result that is absent. The containment and list tests build
 * their operands with the parsers tested before them, so a parser fault shows up there too.
 */
#include "platform/net/net.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace sso::platform::net {
namespace {

// The table also fixes which error wins when text is wrong in more than one way. A bracketed host
// ends at the first ']' and a ':' must follow, so "[a]]:80" is a missing port rather than a stray
// bracket, while "[a]:8]0" gets past that point and fails on the bracket in its port.
TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view host, port, error;  // error: the text after "address IN: "
  } cases[] = {
      {"ks.example.com:443", "ks.example.com", "443", ""},
      {"192.0.2.1:80", "192.0.2.1", "80", ""},
      {"[2001:db8::7]:443", "2001:db8::7", "443", ""},
      {"[::1]:", "::1", "", ""},
      {":4141", "", "4141", ""},
      {"host:http", "host", "http", ""},
      {"[host]:80", "host", "80", ""},  // brackets are removed, whatever they hold
      {"[]:80", "", "80", ""},
      {"ks.example.com", "", "", "missing port in address"},
      {"", "", "", "missing port in address"},
      {"[2001:db8::7]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"2001:db8::7:443", "", "", "too many colons in address"},
      {"[::1]:80:90", "", "", "too many colons in address"},
      {"[::1:443", "", "", "missing ']' in address"},
      {"a]:80", "", "", "unexpected ']' in address"},
      {"a]b:443", "", "", "unexpected ']' in address"},
      {"a[:80", "", "", "unexpected '[' in address"},
      {"[a[b]:80", "", "", "unexpected '[' in address"},
      {"[a]]:80", "", "", "missing port in address"},
      {"[a]:8]0", "", "", "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    // The error column alone tells success from failure, since a good row may have an empty host
    // or port, as ":4141" and "[::1]:" do.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r);
      // The message repeats the input unchanged, so "a]:80" gives "address a]:80: unexpected ']'
      // in address".
      EXPECT_EQ(r.error().message(), "address " + std::string(c.in) + ": " + std::string(c.error));
    }
  }
}

// A colon in the host is what calls for brackets; without them "2001:db8::7" and "443" would join
// into text that SplitHostPort refuses for too many colons. A zone such as "%eth0" passes through
// both ways untouched.
TEST(JoinHostPortTest, BracketsIPv6AndSplitsBack) {
  struct Case {
    std::string_view host, port, want;
  } cases[] = {
      {"ks.example.com", "443", "ks.example.com:443"},
      {"2001:db8::7", "443", "[2001:db8::7]:443"},
      {"", "4141", ":4141"},
      {"fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string joined = JoinHostPort(c.host, c.port);
    EXPECT_EQ(joined, c.want);
    auto split = SplitHostPort(joined);
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

TEST(ParseIPTest, AddressesAndTheirCanonicalText) {
  struct Case {
    std::string_view in;
    bool v4;
    std::string_view text;
  } cases[] = {
      {"192.0.2.1", true, "192.0.2.1"},
      {"0.0.0.0", true, "0.0.0.0"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"::ffff:192.0.2.10", true, "192.0.2.10"},  // mapped: held and printed as IPv4
      {"::FFFF:c000:20a", true, "192.0.2.10"},
      {"2001:db8::1", false, "2001:db8::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", false, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", false, "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", false, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:0:0:2:0:0:0:3", false, "1:0:0:2::3"},                 // the longer run wins
      {"::", false, "::"},
      {"::1", false, "::1"},
      {"1::", false, "1::"},
      {"::1.2.3.4", false, "::102:304"},  // IPv4-compatible is plain IPv6
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", false, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->v4, c.v4);
    EXPECT_EQ(ip->BitLen(), c.v4 ? 32 : 128);
    EXPECT_EQ(ip->String(), c.text);
    // Canonical text is a fixed point: parsing it again gives an equal address. A failed second
    // parse also fails here, because ip is known to hold a value.
    EXPECT_EQ(ParseIP(ip->String()), ip);
  }
}

TEST(ParseIPTest, RefusesAnythingElse) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of each literal. Converted from a plain char pointer,
  // "::1\0" would end at the NUL and become the valid "::1".
  for (std::string_view bad : {
           ""sv,
           "garbage"sv,
           "example.com"sv,
           "1.2.3"sv,
           "1.2.3.4.5"sv,
           "256.0.0.1"sv,
           "01.2.3.4"sv,  // leading zeros (octal to some parsers)
           "192.0.2.010"sv,
           " 192.0.2.1"sv,
           "192.0.2.1 "sv,
           "192.0.2.1:80"sv,
           "[::1]"sv,
           "[::1]:80"sv,
           "fe80::1%eth0"sv,
           "1:2:3:4:5:6:7:8:9"sv,
           "::ffff:1.2.3"sv,
           "2001:db8::g"sv,
           // inet_pton would stop at the NUL and accept what stands before.
           "192.0.2.1\0evil"sv,
           "::1\0"sv,
           // Longer than any address text.
           "0000:0000:0000:0000:0000:0000:0000:0000:0000"sv,
       }) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(ParseIP(bad));
  }
}

TEST(ParseCIDRTest, NetworksAndErrors) {
  struct Case {
    std::string_view in, net;  // net empty: an error
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.0.2.7/32", "192.0.2.7/32"},
      {"192.0.2.255/25", "192.0.2.128/25"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8:1:2::5/33", "2001:db8::/33"},
      {"::1/128", "::1/128"},
      {"::/0", "::/0"},
      {"::ffff:172.16.9.9/108", "172.16.0.0/12"},
      {"::ffff:10.0.0.1/128", "10.0.0.1/32"},
      {"::ffff:10.0.0.1/95", ""},  // would cover more than IPv4
      {"10.0.0.0/33", ""},
      {"::1/129", ""},
      {"10.0.0.0/", ""},
      {"10.0.0.0/8x", ""},
      {"10.0.0.0/-1", ""},
      {"10.0.0.0/0008", ""},
      {"10.0.0.0", ""},
      {"/8", ""},
      {"example.com/8", ""},
      {"fe80::1%eth0/64", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto net = ParseCIDR(c.in);
    if (c.net.empty()) {
      ASSERT_FALSE(net);
      // One message serves for a bad address, a bad prefix length and a missing slash alike.
      EXPECT_EQ(net.error().message(), "invalid CIDR address: " + std::string(c.in));
    } else {
      ASSERT_TRUE(net) << net.error().message();
      EXPECT_EQ(net->String(), c.net);
    }
  }
}

TEST(IPNetTest, Contains) {
  struct Case {
    std::string_view net, ip;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.128/25", "192.0.2.128", true},
      {"192.0.2.128/25", "192.0.2.255", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},  // mapped counts as IPv4
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"10.0.0.0/8", "::a00:1", false},  // IPv4-compatible, not mapped
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // families never mix
      {"::/0", "192.0.2.1", false},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"192.0.2.7/32", "192.0.2.7", true},
      {"192.0.2.7/32", "192.0.2.6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.net) + " " + std::string(c.ip));
    auto net = ParseCIDR(c.net);
    ASSERT_TRUE(net) << net.error().message();
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(net->Contains(*ip), c.want);
  }
}

TEST(IPNetListTest, NetworksAddressesAndErrors) {
  // A bare address stands for a network of its full length, /32 or /128, and an empty entry is
  // skipped, so these six entries give five networks in the order listed.
  auto nets =
      parseIPNetList({"10.1.2.3/8", "192.0.2.7", "", "2001:db8::1", "2001:db8:1:2::5/33", "::ffff:172.16.9.9/108"});
  ASSERT_TRUE(nets) << nets.error().message();
  std::vector<std::string> texts;
  for (const IPNet& net : *nets) texts.push_back(net.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.7/32", "2001:db8::1/128", "2001:db8::/33",
                                             "172.16.0.0/12"}));
  for (auto [ip, want] : {std::pair{"10.9.9.9", true},
                          {"192.0.2.7", true},
                          {"192.0.2.8", false},
                          {"2001:db8::1", true},
                          {"2001:db8::2", true},
                          {"2001:db8:8000::1", false},
                          {"::ffff:172.31.0.1", true},
                          {"172.32.0.1", false}}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(matchIPNetList(*ParseIP(ip), *nets), want);
  }
  // An empty list matches no address; it does not mean "allow everything".
  EXPECT_FALSE(matchIPNetList(*ParseIP("10.0.0.1"), {}));

  for (const char* bad : {"proxy.example.com", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.1:80",
                          "[::1]", "fe80::1%eth0", "1.2.3", "01.2.3.4", " 10.0.0.1"}) {
    SCOPED_TRACE(bad);
    // The good first entry shows that one bad entry fails the whole list, and that the message
    // quotes the bad entry and not the first.
    auto r = parseIPNetList({"127.0.0.1", bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("could not parse '") + bad + "'");
  }
}

}  // namespace
}  // namespace sso::platform::net
