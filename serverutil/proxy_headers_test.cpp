/*
 * Runs requests through the proxy layer in memory and checks the remote address, scheme and host
 * that the wrapped handler receives. The wrapped handler copies those values into a local variable
 * of the test, which is compared once the call returns. The table covers which peers are believed,
 * which header decides and how a chain of addresses is walked; the second test feeds long and
 * broken headers, and the last a forwarder list that cannot be parsed. The peer is set on the
 * request before each call, since the layer judges trust by the remote address it finds there.
 */
#include "serverutil/proxy_headers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace sso::serverutil {
namespace {

namespace http = platform::http;

// The request fields the layer may rewrite, copied while the wrapped handler runs.
struct Seen {
  std::string remote_addr, scheme, host;
};

TEST(ProxyHeadersTest, Table) {
  // Captured by reference in the handler below, so it is declared first and outlives `h`.
  Seen seen;
  auto h = newProxyHeaders(
      [&](http::ResponseWriter&, http::Request& r) {
        seen = {r.remote_addr, r.scheme, r.host};
      },
      {"127.0.0.1", "10.0.0.0/8", "::1"});
  // The layer comes back as a Result, so the dereference in the loop relies on this check.
  ASSERT_TRUE(h) << h.error().message();

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // One request and its outcome. `peer` becomes the remote address exactly as written, with a
  // port, without one, or as text that is no address. `headers` is a list of pairs, not a map,
  // because a name may occur twice and the order of its lines matters.
  struct Case {
    const char* name;
    std::string peer;
    Headers headers;
    // A chosen address is expected as the header spelled it: "[2001:db8::7]:4711" keeps its
    // brackets and port, because the layer parses an entry only to judge it and then stores the
    // original text. An untouched request has scheme "http" and host "example.com".
    Seen want;
  } cases[] = {
      {"untrusted peer keeps everything",
       "192.0.2.1:1234",
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "evil"}},
       {"192.0.2.1:1234", "http", "example.com"}},
      {"trusted peer without headers", "127.0.0.1:5555", {}, {"127.0.0.1:5555", "http", "example.com"}},
      {"one entry", "127.0.0.1:5555", {{"X-Forwarded-For", "203.0.113.9"}}, {"203.0.113.9", "http", "example.com"}},
      // The left entry is whatever the client sent; the right one is what
      // the proxy saw.
      {"two entries",
       "127.0.0.1:5555",
       {{"X-Forwarded-For", "198.51.100.7, 203.0.113.9"}},
       {"203.0.113.9", "http", "example.com"}},
      {"trusted entries on the right are passed over",
       "127.0.0.1:5555",
       {{"X-Forwarded-For", "198.51.100.7, 203.0.113.9, 10.1.1.1,127.0.0.1"}},
       {"203.0.113.9", "http", "example.com"}},
      {"all trusted gives the leftmost",
       "127.0.0.1:5555",
       {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}},
       {"10.0.0.1", "http", "example.com"}},
      {"several header lines form one list",
       "127.0.0.1:5555",
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "198.51.100.7, 10.0.0.2"}},
       {"198.51.100.7", "http", "example.com"}},
      // An entry that is not an address where the client should be leaves
      // the client unknown, never the proxy's address nor an entry further
      // left, which the client may have written.
      {"an entry that is not an address makes the client unknown",
       "127.0.0.1:5555",
       {{"X-Forwarded-For", "198.51.100.7, unknown, <script>, 10.0.0.2"}},
       {"", "http", "example.com"}},
      {"a lone entry that is not an address",
       "127.0.0.1:5555",
       {{"X-Forwarded-For", "not-an-ip"}},
       {"", "http", "example.com"}},
      {"garbage left of the client is not looked at",
       "127.0.0.1:5555",
       {{"X-Forwarded-For", "garbage, 203.0.113.9"}},
       {"203.0.113.9", "http", "example.com"}},
      {"blank entries are no entries",
       "127.0.0.1:5555",
       {{"X-Forwarded-For", " , "}, {"X-Real-IP", "198.51.100.8"}},
       {"198.51.100.8", "http", "example.com"}},
      {"entries with ports",
       "127.0.0.1:5555",
       {{"X-Forwarded-For", "[2001:db8::7]:4711, 10.0.0.2:80"}},
       {"[2001:db8::7]:4711", "http", "example.com"}},
      {"X-Forwarded-For decides even when it gives no address",
       "127.0.0.1:5555",
       {{"X-Forwarded-For", "garbage"}, {"X-Real-IP", "198.51.100.8"}},
       {"", "http", "example.com"}},
      {"X-Real-IP as given", "[::1]:8080", {{"X-Real-IP", "10.0.0.9"}}, {"10.0.0.9", "http", "example.com"}},
      {"unparsable X-Real-IP", "127.0.0.1:5555", {{"X-Real-IP", "me"}}, {"", "http", "example.com"}},
      {"Forwarded for=unknown",
       "127.0.0.1:5555",
       {{"Forwarded", "for=unknown;proto=https"}},
       {"", "https", "example.com"}},
      {"Forwarded with quotes and IPv6",
       "127.0.0.1:5555",
       {{"Forwarded", "For=\"[2001:db8:cafe::17]:4711\";proto=HTTPS;by=10.0.0.1"}},
       {"[2001:db8:cafe::17]:4711", "https", "example.com"}},
      {"Forwarded walked from the right",
       "127.0.0.1:5555",
       {{"Forwarded", "for=198.51.100.7, for=203.0.113.9;proto=http, for=\"10.0.0.3\""}},
       {"203.0.113.9", "http", "example.com"}},
      {"Forwarded unquoted value ends at a blank",
       "127.0.0.1:5555",
       {{"Forwarded", "for=203.0.113.9 junk;proto=https"}},
       {"203.0.113.9", "https", "example.com"}},
      {"X-Forwarded-For wins over Forwarded",
       "127.0.0.1:5555",
       {{"Forwarded", "for=198.51.100.1"}, {"X-Forwarded-For", "198.51.100.2"}},
       {"198.51.100.2", "http", "example.com"}},
      {"scheme and host",
       "10.2.3.4:1",
       {{"X-Forwarded-Proto", "HTTPS"}, {"X-Forwarded-Host", "login.example.org"}},
       {"10.2.3.4:1", "https", "login.example.org"}},
      {"X-Forwarded-Scheme", "10.2.3.4:1", {{"X-Forwarded-Scheme", "https"}}, {"10.2.3.4:1", "https", "example.com"}},
      {"a scheme that is not a web scheme is ignored",
       "10.2.3.4:1",
       {{"X-Forwarded-Proto", "javascript"}, {"Forwarded", "proto=https"}},
       {"10.2.3.4:1", "https", "example.com"}},
      {"Forwarded proto other than http(s)",
       "10.2.3.4:1",
       {{"Forwarded", "proto=ftp"}},
       {"10.2.3.4:1", "http", "example.com"}},
      {"peer without a port",
       "127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.9"}},
       {"203.0.113.9", "http", "example.com"}},
      {"peer that is no address",
       "somewhere",
       {{"X-Forwarded-For", "203.0.113.9"}},
       {"somewhere", "http", "example.com"}},
      {"IPv4-mapped trusted peer",
       "[::ffff:127.0.0.1]:9",
       {{"X-Forwarded-For", "203.0.113.9"}},
       {"203.0.113.9", "http", "example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", "/x");
    // Replaces whatever address the request was created with. "somewhere" neither splits into host
    // and port nor parses as an address, so that case must leave the headers unread.
    r.remote_addr = c.peer;
    for (const auto& [name, value] : c.headers) r.header.Add(name, value);
    // Cleared so that a layer that failed to call the handler cannot pass on the previous case's
    // values; no case expects an empty scheme or host.
    seen = {};
    (*h)(w, r);
    // An empty address is a result of its own: the client is unknown, as opposed to being the
    // proxy.
    EXPECT_EQ(seen.remote_addr, c.want.remote_addr);
    EXPECT_EQ(seen.scheme, c.want.scheme);
    EXPECT_EQ(seen.host, c.want.host);
  }
}

// Hostile forwarding headers cost linear work and never break the layer.
TEST(ProxyHeadersTest, OversizedAndMalformedHeaders) {
  // Only the address is recorded, as it is the one field these headers can change.
  std::string seen;
  auto h = newProxyHeaders([&](http::ResponseWriter&, http::Request& r) { seen = r.remote_addr; }, {"127.0.0.1"});
  ASSERT_TRUE(h);
  std::string many;
  for (int i = 0; i < 50000; ++i) many += "10.0.0.1, ";
  // A quoted value without its closing quote: the parser must stop at the end of the line. The
  // value it yields opens a bracket that is never closed, hence no address.
  std::string unterminated = "for=\"" + std::string(100000, '[');
  // The other inputs reach different exits. A line of commas holds no entries, so the peer's
  // address stays. ";;;===,,,for" gives a nameless pair and a name without "=", so again no client
  // is named. A port of 100 digits exceeds the limit of 16 characters and makes its entry invalid,
  // which empties the address.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Forwarded-For", many + "203.0.113.9"},
           {"X-Forwarded-For", std::string(100000, ',')},
           {"Forwarded", unterminated},
           {"Forwarded", "for=\\"},
           {"Forwarded", ";;;===,,,for"},
           {"X-Forwarded-For", "[" + std::string(100, ':') + "]:1"},
           {"X-Forwarded-For", "1.2.3.4:" + std::string(100, '9')},
           {"X-Forwarded-For", "1.2.3.4" + std::string(100, '4')},
       }) {
    // The value is cut to 40 characters to keep failure output readable.
    SCOPED_TRACE(name + ": " + value.substr(0, 40));
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", "/x");
    // Has to be the trusted address: from another peer the headers would be skipped and the test
    // would pass without parsing them.
    r.remote_addr = "127.0.0.1:1";
    r.header.Add(name, value);
    (*h)(w, r);
    // The one address, the proxy's own when no header gave a client, or
    // unknown when one gave something that is not an address.
    EXPECT_TRUE(seen == "203.0.113.9" || seen == "127.0.0.1:1" || seen.empty()) << seen;
  }
}

// One bad entry fails the whole list, even after a valid network, and the message names that
// entry.
TEST(ProxyHeadersTest, UnparsableForwarderFails) {
  auto h = newProxyHeaders(http::NotFound, {"10.0.0.0/8", "proxy"});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "could not parse 'proxy'");
}

}  // namespace
}  // namespace sso::serverutil
