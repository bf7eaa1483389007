// The certificate names of a TLS peer that access decisions may rely on.
// Both functions are safe to call from any thread; KeepPeerNamesOnResumption
// configures a context once, before it serves.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

namespace sso::platform::tls {

// The subject common names of the peer's verified chain: its own
// certificate first, then the intermediates that verification used to
// reach a trusted authority (the authority itself is not included).
// Certificates the peer sent that verification did not use are ignored:
// OpenSSL skips unrelated extras, so a peer could otherwise add a
// self-signed certificate with any name it likes.
//
// A resumed session has no chain of its own; it gets the names recorded
// in its ticket at the full handshake (see KeepPeerNamesOnResumption), or
// none when the context does not record them. Empty without a verified
// peer certificate.
std::vector<std::string> PeerCommonNames(SSL* ssl);

// Makes the server context `ctx` record the peer's names in every session
// ticket it issues (tickets are encrypted and authenticated with the
// context's own key, so a client cannot alter them), refuses to resume from
// a ticket without names, and turns off the server-side session cache,
// whose sessions would carry no names. False when OpenSSL refuses the
// callbacks.
bool KeepPeerNamesOnResumption(SSL_CTX* ctx);

}  // namespace sso::platform::tls
