// Forwarding headers behind the trusted-proxy layer. Fields
// (NUL-separated): the peer address, then pairs of (header selector byte,
// value). A request from an untrusted peer reaches the handler unchanged;
// from a trusted one, its scheme is "http" or "https", and its client
// address is the peer or one address-shaped entry taken from the headers.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/net/net.h"
#include "serverutil/proxy_headers.h"

using namespace sso;
using namespace sso::platform;

namespace {

constexpr const char* kHeaders[] = {"X-Forwarded-For",   "X-Real-IP",          "Forwarded",
                                    "X-Forwarded-Proto", "X-Forwarded-Scheme", "X-Forwarded-Host"};

struct Layer {
  http::Request seen;
  http::Handler handler;
  Layer() {
    handler = std::move(serverutil::newProxyHeaders([this](http::ResponseWriter&, http::Request& r) { seen = r; },
                                                    {"10.0.0.0/8", "::1", "192.168.1.0/24", "2001:db8::/32"})
                            .value());
  }
};

Layer& TheLayer() {
  static Layer* l = new Layer;
  return *l;
}

bool IsTrusted(std::string_view peer) {
  static const auto nets = net::parseIPNetList({"10.0.0.0/8", "::1", "192.168.1.0/24", "2001:db8::/32"}).value();
  for (std::string_view host : {peer, peer.substr(0, peer.rfind(':'))}) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (auto ip = net::ParseIP(host)) return net::matchIPNetList(*ip, nets);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sso::fuzz::Fields fields(data, size);
  http::Request r;
  r.method = "GET";
  r.remote_addr = std::string(fields.Next());
  r.host = "login.example.com";
  std::string all_values;
  while (!fields.Rest().empty()) {
    std::string_view sel = fields.Next();
    std::string_view value = fields.Next();
    const char* name = kHeaders[(sel.empty() ? 0 : static_cast<unsigned char>(sel[0])) % std::size(kHeaders)];
    r.header.Add(name, value);
    // A quoted "Forwarded" value may escape any character with '\'.
    for (char c : value)
      if (c != '\\') all_values += c;
    all_values += '\n';
  }
  const http::Request before = r;
  Layer& layer = TheLayer();
  http::ResponseRecorder rec;
  layer.seen = http::Request();
  layer.handler(rec, r);
  const http::Request& seen = layer.seen;
  FUZZ_CHECK(seen.method == "GET");
  if (!IsTrusted(before.remote_addr)) {
    FUZZ_CHECK(seen.remote_addr == before.remote_addr);
    FUZZ_CHECK(seen.scheme == before.scheme);
    FUZZ_CHECK(seen.host == before.host);
    return 0;
  }
  FUZZ_CHECK(seen.scheme == "http" || seen.scheme == "https");
  // A changed address is one the headers hold, or empty when they name
  // no address for the client.
  if (seen.remote_addr != before.remote_addr && !seen.remote_addr.empty()) {
    FUZZ_CHECK(all_values.find(seen.remote_addr) != std::string::npos);
    FUZZ_CHECK(seen.remote_addr.find_first_of(" \t,;\r\n") == std::string::npos);
  }
  return 0;
}
