// What a backend client is built from: the service's URL, the client side
// of TLS and the few switches of a call. Plain values, filled by whoever
// knows the configuration (the login server decodes them from its file)
// and only read by NewBackend.
#pragma once

#include <optional>
#include <string>

namespace sso::clientutil {

// The client side of a backend's TLS: the certificate presented to it and
// the only authorities trusted for its certificate. All three paths are
// required; NewBackend refuses a record with one missing.
struct ClientTLSOptions {
  std::string Cert;  // PEM certificate file presented to the backend
  std::string Key;   // its PEM private key file
  std::string CA;    // PEM file of the authorities the backend's certificate must chain to
};

struct BackendOptions {
  // The service's base URL, with an explicit port ("https://ks.example:443/").
  // Calls go to paths under it.
  std::string URL;
  // Absent: plain HTTP and the system's authorities for an https URL,
  // without a client certificate.
  std::optional<ClientTLSOptions> TLS;
  // Whether each call names a shard, which becomes the first label of the
  // host ("s1.ks.example"). Default: one unsharded service.
  bool Sharded = false;
  // Logs each attempt and each change of the resolved targets, prefixed
  // with "backend HOST:PORT: ". Default: silent.
  bool Debug = false;
};

}  // namespace sso::clientutil
