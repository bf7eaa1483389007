// What the login server's serving layers are built from: server TLS with
// client certificates and its access list, the proxies trusted to name the
// client, the in-flight limit and the input budget. Plain values, filled by whoever knows
// the configuration and read once when the server is built. A
// default-constructed ServingOptions serves plain HTTP with none of the
// layers' restrictions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sso::serverutil {

// One entry of the access list. Both are RE2 expressions that must match
// the whole value: the request's decoded path, and the common name of one
// certificate of the client's verified chain.
struct TLSAccessRule {
  std::string Path;
  std::string CommonName;
};

// The access list: a request passes when any rule matches it. An empty
// list lets every client with a verified certificate through.
struct TLSAccessList {
  std::vector<TLSAccessRule> Allow;
};

// Server TLS. Clients must present a certificate that chains to `CA`; all
// three paths are required.
struct ServerTLSOptions {
  std::string Cert;  // PEM certificate file (with its chain) the server presents
  std::string Key;   // its PEM private key file
  std::string CA;    // PEM file of the authorities client certificates must chain to
  // Absent: any verified client may reach any path.
  std::optional<TLSAccessList> ACL;
};

struct ServingOptions {
  // Absent: plain HTTP.
  std::optional<ServerTLSOptions> TLS;
  // Requests served at once; beyond it a request is answered 503 at once.
  // Zero or negative: no limit.
  int64_t MaxInflightRequests = 0;
  // Addresses and networks ("10.0.0.0/8", "192.0.2.1") of the proxies whose
  // forwarding headers (Forwarded, X-Forwarded-*, X-Real-IP) name the
  // client, its scheme and host. Empty: those headers are ignored and the
  // peer's address is the client's.
  std::vector<std::string> TrustedForwarders;
  // The input held by all unfinished requests together, in bytes: beyond
  // it the connection holding the most is answered 431 or 413 and closed.
  // Zero or negative: the HTTP server's default (64 MiB).
  int64_t MaxUnfinishedInputBytes = 0;
};

}  // namespace sso::serverutil
