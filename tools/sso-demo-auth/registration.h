// The demo's key registration page, served by sso-demo-auth over plain
// HTTP on loopback behind the login server's TLS front (the demo's nginx
// routes the page's path there), so that the page has the login server's
// origin and its keys are made for the login server's host.
//
// Under `path` ("/demo-keys/"):
//   GET  ""             the page, GET register.js its script
//   POST options        user name, password and (for a user with one) the
//                       one-time code: checked as at login, answered with a
//                       registration challenge (JSON)
//   POST register       the new credential: the user name, its id, client
//                       data, authenticator data and public key (DER
//                       SubjectPublicKeyInfo), all web-safe base64; checked
//                       (challenge, type, origin, relying party, user
//                       presence), written to the keys file, then used
// Refusals answer JSON {"error": text} with 4xx (500 when the keys file
// cannot be written). Without attestation nothing of the new credential is
// signed: the password and the challenge it earned authorise the key, and
// the checks of client and authenticator data catch an answer made for
// another site.
//
// The handler is thread-safe: registrations are serialised by a mutex.
#pragma once

#include <string>

#include "platform/http/handler.h"
#include "tools/sso-demo-auth/demo_auth.h"
#include "tools/sso-demo-auth/keys.h"

namespace sso::demoauth {

struct RegistrationOptions {
  // The relying party id keys are made for: the login server's host name.
  std::string rp_id;
  // The page's path, ending in "/".
  std::string path = "/demo-keys/";
};

// New keys go to `file` first, then to `keys`. `authenticator`, `keys` and
// `file` must outlive the handler.
platform::http::Handler NewRegistrationHandler(Authenticator& authenticator, KeyStore& keys, KeysFile& file,
                                               RegistrationOptions options);

}  // namespace sso::demoauth
