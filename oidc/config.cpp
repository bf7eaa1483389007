/*
 * Turns the provider's YAML into a Config, or into an error that points at the key at fault.
 * ParseConfig hands the document's root to DecodeConfig, which fills the fields and passes each
 * client to DecodeClient, whose URL lists go through DecodeURLs. The Check functions judge one
 * value and know nothing of keys; the decoders wrap their messages with the key's path. Rules that
 * span several keys run after the record is read, so the order of keys in the YAML does not
 * matter, and the first fault ends the parse.
 */
#include "oidc/config.h"

#include <set>

#include "oidc/client_secret.h"
#include "platform/net/net.h"
#include "platform/yaml/decode.h"
#include "sso/relying.h"

namespace sso::oidc {
namespace {

using platform::Error;
using platform::Fail;

// Bytes above 0x7f fail whether char is signed or not: they are then either negative, so below
// 0x21, or above 0x7e. Blanks and control characters fail too, and so does an empty string.
bool Visible(std::string_view s) {
  for (char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return !s.empty();
}

// The "host[:port]" of an http(s) URL, or "" when it has none or holds
// user information.
std::string_view Authority(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return {};
  return authority;
}

// A URL an application may be sent back to: https, or http to the loopback
// for an application on the user's own machine; absolute, without a
// fragment, printable ASCII only.
Result<void> CheckReturnURL(std::string_view url) {
  // It travels sealed, with the client's state and nonce, through the
  // login server's URLs: kept well inside what a URL may hold.
  if (url.size() > 1024) return Fail(Error::New("is longer than 1024 characters"));
  // Visible is also false for an empty URL, so that one is refused here. A relative one such as
  // "/login" passes this test and fails below for want of a host.
  if (!Visible(url) || url.find('#') != std::string_view::npos) {
    return Fail(Error::New("must be an absolute URL of printable characters without a fragment"));
  }
  std::string_view authority = Authority(url);
  if (authority.empty()) return Fail(Error::New("must name a host"));
  if (url.starts_with("https://")) return platform::Ok();
  // The host without port and brackets, as a browser would connect to it.
  auto split = platform::net::SplitHostPort(authority);
  // When the split fails, as for an authority without a port, the whole authority stands in for
  // the host. The next line then strips the brackets of a bare IPv6 address: "[::1]" becomes
  // "::1".
  std::string_view host = split ? split->host : authority;
  if (!split && host.size() > 2 && host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // The host is compared whole, so "127.0.0.1.example.com" does not count as the loopback although
  // it begins like it.
  if (url.starts_with("http://") && (host == "localhost" || host == "127.0.0.1" || host == "::1")) {
    return platform::Ok();
  }
  return Fail(Error::New("must be https (or http to localhost, 127.0.0.1 or [::1])"));
}

Result<void> CheckIssuer(std::string_view issuer) {
  if (!issuer.starts_with("https://")) return Fail(Error::New("not an https URL"));
  // ServiceOf adds a slash of its own, so an issuer ending in one would give a service name ending
  // in two.
  if (issuer.ends_with('/')) return Fail(Error::New("ends in /"));
  // The login server knows the provider by the service name the issuer
  // gives; one that is not a clean name could not be asked for tickets.
  if (auto ok = CheckServiceName(ServiceOf(issuer)); !ok) return Fail(ok.error());
  return platform::Ok();
}

using platform::yaml::Value;

// Reads the list first and then checks each URL, so that an error can carry the index of the
// faulty element.
Result<void> DecodeURLs(const Value& v, std::vector<std::string>* out) {
  if (auto r = v.Strings(out); !r) return r;
  for (size_t i = 0; i < out->size(); ++i) {
    if (auto ok = CheckReturnURL((*out)[i]); !ok) return Fail(v.Element(i).Invalid(ok.error().message()));
  }
  return platform::Ok();
}

// Reads one entry of the clients list, then checks the fields against each other. That has to wait
// until the whole record is read: whether secret_hash is required depends on public, which may
// come after it.
Result<void> DecodeClient(const Value& v, Client* client) {
  if (auto r = v.Record("Client",
                        {
                            {"client_id", [&](const Value& f) { return f.String(&client->id); }},
                            {"secret_hash", [&](const Value& f) { return f.String(&client->secret_hash); }},
                            {"public", [&](const Value& f) { return f.Bool(&client->is_public); }},
                            {"redirect_uris", [&](const Value& f) { return DecodeURLs(f, &client->redirect_uris); }},
                            {"post_logout_redirect_uris",
                             [&](const Value& f) { return DecodeURLs(f, &client->post_logout_redirect_uris); }},
                            {"groups",
                             [&](const Value& f) -> Result<void> {
                               // "groups:" without a list must not read as "no group is
                               // asked for", which admits every user.
                               if (f.IsAbsent())
                                 return Fail(f.Invalid("no groups listed; leave the key out to admit any user"));
                               // Gives the optional a vector to read into; dereferencing it while
                               // unset would be undefined. A client without the key keeps
                               // std::nullopt.
                               client->groups.emplace();
                               if (auto r = f.Strings(&*client->groups); !r) return r;
                               for (size_t i = 0; i < client->groups->size(); ++i) {
                                 const std::string& g = (*client->groups)[i];
                                 if (g.empty() || g.find(',') != std::string::npos) {
                                   return Fail(f.Element(i).Invalid("a group is empty or holds a comma"));
                                 }
                               }
                               return platform::Ok();
                             }},
                        });
      !r) {
    return r;
  }
  // Client ids travel in URLs, forms and HTTP Basic credentials; printable
  // ASCII keeps every one of them unambiguous.
  if (client->id.empty()) return Fail(v.Missing("client_id"));
  if (!Visible(client->id) || client->id.size() > 255) {
    return Fail(v.Member("client_id").Invalid("not printable ASCII of at most 255 characters"));
  }
  // A public client must have no hash and any other client must have one. That hash faces the same
  // check VerifyClientSecret makes, so one that could not verify any secret is reported at start
  // and not at the client's first request.
  if (client->is_public) {
    if (!client->secret_hash.empty()) return Fail(v.Member("secret_hash").Invalid("a public client has none"));
  } else if (client->secret_hash.empty()) {
    return Fail(v.Missing("secret_hash (the hash `sso-keygen -hash-client-secret` prints; or public: true)"));
  } else if (auto ok = CheckClientSecretHash(client->secret_hash); !ok) {
    return Fail(v.Member("secret_hash").Invalid(ok.error().message()));
  }
  // Only the login redirects are required; post_logout_redirect_uris may stay empty.
  if (client->redirect_uris.empty()) return Fail(v.Missing("redirect_uris"));
  return platform::Ok();
}

// Fills the fields from the root record, then checks them from top to bottom. An empty string
// counts as a missing key in the checks for required strings.
Result<void> DecodeConfig(const Value& root, Config* config) {
  auto keep_default = [](std::string* out) {
    // An absent key keeps the field's default.
    return [out](const Value& f) { return f.IsAbsent() ? platform::Ok() : f.String(out); };
  };
  if (auto r = root.Record(
          "Config",
          {
              {"listen", keep_default(&config->listen)},
              {"issuer", [&](const Value& f) { return f.String(&config->issuer); }},
              {"login_url", [&](const Value& f) { return f.String(&config->login_url); }},
              {"logout_url", [&](const Value& f) { return f.String(&config->logout_url); }},
              {"public_key_file", [&](const Value& f) { return f.String(&config->public_key_file); }},
              {"domain", [&](const Value& f) { return f.String(&config->domain); }},
              {"secrets_file", [&](const Value& f) { return f.String(&config->secrets_file); }},
              {"state_dir", [&](const Value& f) { return f.String(&config->state_dir); }},
              {"signing_key_files", [&](const Value& f) { return f.Strings(&config->signing_key_files); }},
              {"token_lifetime",
               [&](const Value& f) -> Result<void> {
                 if (f.IsAbsent()) return platform::Ok();
                 int64_t seconds = 0;
                 // A plain count of seconds from one minute to one day. Text with a unit, such as
                 // 1h, is refused; without the key the default of an hour stands.
                 if (auto r = f.IntInRange(60, 86400, "60 to 86400 seconds", &seconds); !r) return r;
                 config->token_lifetime = std::chrono::seconds(seconds);
                 return platform::Ok();
               }},
              {"clients", [&](const Value& f) { return f.List<Client>("[]Client", DecodeClient, &config->clients); }},
          });
      !r) {
    return r;
  }
  // Tested before CheckIssuer, which would call an empty issuer "not an https URL" instead of
  // missing.
  if (config->issuer.empty()) return Fail(root.Missing("issuer"));
  if (auto ok = CheckIssuer(config->issuer); !ok) return Fail(root.Member("issuer").Invalid(ok.error().message()));
  if (config->login_url.empty()) return Fail(root.Missing("login_url"));
  if (OriginOf(config->login_url).empty()) return Fail(root.Member("login_url").Invalid("not an http or https URL"));
  if (!config->login_url.ends_with('/')) return Fail(root.Member("login_url").Invalid("does not end in /"));
  if (config->logout_url.empty()) {
    config->logout_url = config->login_url + "logout";
  } else if (OriginOf(config->logout_url).empty()) {
    return Fail(root.Member("logout_url").Invalid("not an http or https URL"));
  }
  if (config->public_key_file.empty()) return Fail(root.Missing("public_key_file"));
  if (config->domain.empty()) return Fail(root.Missing("domain"));
  // Either source of the secrets is enough, and setting both is accepted.
  if (config->secrets_file.empty() && config->state_dir.empty()) {
    return Fail(root.Missing("secrets_file or state_dir"));
  }
  if (config->signing_key_files.empty()) return Fail(root.Missing("signing_key_files"));
  if (config->clients.empty()) {
    // Tells a key that is absent from one that is there with an empty list, so the message fits
    // what was written.
    return Fail(root.Member("clients").IsAbsent() ? root.Missing("clients")
                                                  : root.Member("clients").Invalid("no clients"));
  }
  std::set<std::string> ids;
  // insert reports false for an id already in the set, so the error points at the later of two
  // equal entries: with the same id at 0 and 1, it names clients[1].
  for (size_t i = 0; i < config->clients.size(); ++i) {
    if (!ids.insert(config->clients[i].id).second) {
      return Fail(root.Member("clients").Element(i).Member("client_id").Invalid("another client has the same id"));
    }
  }
  return platform::Ok();
}

}  // namespace

std::string ServiceOf(std::string_view issuer) {
  size_t start = issuer.find("://");
  return std::string(start == std::string_view::npos ? issuer : issuer.substr(start + 3)) + "/";
}

Result<Config> ParseConfig(std::string_view yaml) {
  Config config;
  // The decoder writes into the local config, so a failed parse drops the half-filled value and
  // the caller sees only the error.
  auto decoded = platform::yaml::Decode(yaml, [&config](const Value& root) { return DecodeConfig(root, &config); });
  if (!decoded) return Fail(decoded.error());
  return config;
}

}  // namespace sso::oidc
