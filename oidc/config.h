// The provider's configuration: where it is reached, the login server it
// sends browsers to, its secrets and signing keys, and the applications
// (clients) registered with it. Plain values, parsed once at start.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace sso::oidc {

using platform::Result;

// An application that signs users in through the provider.
struct Client {
  std::string id;
  // The libsodium password hash of the client's secret (what
  // `sso-keygen -hash-client-secret` prints); empty for a public client.
  std::string secret_hash;
  // A public client (a single-page or native application) holds no
  // secret and must use PKCE.
  bool is_public = false;
  // Compared whole, byte for byte: no prefix, no other port, no path below.
  std::vector<std::string> redirect_uris;
  std::vector<std::string> post_logout_redirect_uris;
  // The groups the application asks the login server for (`g`); a user in
  // none of them is refused there. Absent: no groups asked for.
  std::optional<std::vector<std::string>> groups;
};

struct Config {
  std::string listen = "127.0.0.1:9092";
  // The provider's public https URL without a trailing slash
  // ("https://oidc.example.com"); the "iss" of its tokens. Its login
  // server service name is the URL without the scheme, plus "/".
  std::string issuer;
  // The login server's home page ("https://login.example.com/") and its
  // logout page (default: login_url + "logout").
  std::string login_url;
  std::string logout_url;
  // The login server's Ed25519 public key file and login domain, to check
  // tickets.
  std::string public_key_file;
  std::string domain;
  // Secrets of the sealed codes and tokens: secrets_file, or generated once
  // into state_dir/"oidc-secrets". Replicas must share the file.
  std::string secrets_file;
  std::string state_dir;
  // ID-token signing keys (PEM files, mode 0600): the first signs, all are
  // published.
  std::vector<std::string> signing_key_files;
  // Lifetime of the ID and access tokens.
  std::chrono::seconds token_lifetime = std::chrono::hours(1);
  std::vector<Client> clients;
};

// The configuration in `yaml`; an error names the key at fault (never a
// value: a secret hash stays out of logs).
[[nodiscard]] Result<Config> ParseConfig(std::string_view yaml);

// The login server service name of `issuer`: "https://host:port/path" gives
// "host:port/path/".
std::string ServiceOf(std::string_view issuer);

}  // namespace sso::oidc
