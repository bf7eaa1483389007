#include "oidc/config.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <set>

#include "oidc/client_secret.h"

namespace sso::oidc {
namespace {

using platform::Error;
using platform::Fail;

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
  if (!Visible(url) || url.find('#') != std::string_view::npos) {
    return Fail(Error::New("must be an absolute URL of printable characters without a fragment"));
  }
  std::string_view authority = Authority(url);
  if (authority.empty()) return Fail(Error::New("must name a host"));
  if (url.starts_with("https://")) return platform::Ok();
  std::string_view host = authority.substr(0, authority.rfind(':'));
  if (authority.starts_with('[')) host = authority.substr(0, authority.find(']') + 1);
  if (url.starts_with("http://") && (host == "localhost" || host == "127.0.0.1" || host == "[::1]")) {
    return platform::Ok();
  }
  return Fail(Error::New("must be https (or http to localhost, 127.0.0.1 or [::1])"));
}

Result<void> CheckIssuer(std::string_view issuer) {
  if (!issuer.starts_with("https://")) return Fail(Error::New("issuer must be an https URL"));
  std::string_view rest = issuer.substr(8);
  if (rest.empty() || rest.ends_with('/')) return Fail(Error::New("issuer must name a host and not end in /"));
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '/' ||
              c == '_';
    if (!ok) return Fail(Error::New("issuer may hold only a-z 0-9 . - : / _ after https://"));
  }
  if (rest.starts_with('/') || rest.find("//") != std::string_view::npos || rest.find("/./") != std::string_view::npos ||
      rest.find("/../") != std::string_view::npos || rest.ends_with("/.") || rest.ends_with("/..")) {
    return Fail(Error::New("issuer has an unclean path"));
  }
  return platform::Ok();
}

class Decoder {
 public:
  // A mapping whose keys must all be in `known`.
  static Result<void> CheckKeys(const YAML::Node& node, std::string_view where, const std::set<std::string>& known) {
    if (!node.IsMap()) return Fail(Error::Format("config: {} is not a mapping", where));
    for (const auto& item : node) {
      std::string key = item.first.IsScalar() ? item.first.Scalar() : "";
      if (!known.contains(key)) return Fail(Error::Format("config: {}: unknown key {}", where, key));
    }
    return platform::Ok();
  }

  static Result<void> String(const YAML::Node& node, const char* key, std::string& out) {
    const YAML::Node v = node[key];
    if (!v) return platform::Ok();
    if (!v.IsScalar()) return Fail(Error::Format("config: {} is not a string", key));
    out = v.Scalar();
    return platform::Ok();
  }

  static Result<std::vector<std::string>> List(const YAML::Node& v, const std::string& key) {
    if (!v.IsSequence()) return Fail(Error::Format("config: {} is not a list", key));
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.IsScalar()) return Fail(Error::Format("config: an entry of {} is not a string", key));
      out.push_back(item.Scalar());
    }
    return out;
  }
};

Result<Client> ParseClient(const YAML::Node& node, size_t index) {
  const std::string where = "clients[" + std::to_string(index) + "]";
  if (auto ok = Decoder::CheckKeys(node, where,
                                   {"client_id", "secret_hash", "public", "redirect_uris", "post_logout_redirect_uris",
                                    "groups"});
      !ok) {
    return Fail(ok.error());
  }
  Client client;
  if (auto ok = Decoder::String(node, "client_id", client.id); !ok) return Fail(ok.error());
  // Client ids travel in URLs, forms and HTTP Basic credentials; printable
  // ASCII keeps every one of them unambiguous.
  if (!Visible(client.id) || client.id.size() > 255) {
    return Fail(Error::Format("config: {}: client_id must be printable ASCII of at most 255 characters", where));
  }
  const std::string named = "client " + client.id;
  if (auto ok = Decoder::String(node, "secret_hash", client.secret_hash); !ok) return Fail(ok.error());
  if (const YAML::Node v = node["public"]) {
    if (!v.IsScalar() || (v.Scalar() != "true" && v.Scalar() != "false")) {
      return Fail(Error::Format("config: {}: public must be true or false", named));
    }
    client.is_public = v.Scalar() == "true";
  }
  if (client.is_public && !client.secret_hash.empty()) {
    return Fail(Error::Format("config: {}: a public client has no secret_hash", named));
  }
  if (!client.is_public) {
    if (client.secret_hash.empty()) {
      return Fail(Error::Format("config: {}: no secret_hash (the hash `sso-keygen -hash-client-secret` prints), and not public",
                                named));
    }
    if (auto ok = CheckClientSecretHash(client.secret_hash); !ok) {
      return Fail(Error::Format("config: {}: secret_hash: {}", named, ok.error().message()));
    }
  }
  for (auto [key, out] : {std::pair{"redirect_uris", &client.redirect_uris},
                          {"post_logout_redirect_uris", &client.post_logout_redirect_uris}}) {
    const YAML::Node v = node[key];
    if (!v) continue;
    auto list = Decoder::List(v, named + ": " + key);
    if (!list) return Fail(list.error());
    for (const std::string& url : *list) {
      if (auto ok = CheckReturnURL(url); !ok) {
        return Fail(Error::Format("config: {}: an entry of {} {}", named, key, ok.error().message()));
      }
    }
    *out = std::move(*list);
  }
  if (client.redirect_uris.empty()) return Fail(Error::Format("config: {}: no redirect_uris", named));
  if (const YAML::Node v = node["groups"]) {
    auto groups = Decoder::List(v, named + ": groups");
    if (!groups) return Fail(groups.error());
    for (const std::string& g : *groups) {
      if (g.empty() || g.find(',') != std::string::npos) {
        return Fail(Error::Format("config: {}: a group is empty or holds a comma", named));
      }
    }
    client.groups = std::move(*groups);
  }
  return client;
}

}  // namespace

std::string ServiceOf(std::string_view issuer) {
  size_t start = issuer.find("://");
  return std::string(start == std::string_view::npos ? issuer : issuer.substr(start + 3)) + "/";
}

Result<Config> ParseConfig(std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (auto ok = Decoder::CheckKeys(root, "the file",
                                     {"listen", "issuer", "login_url", "logout_url", "public_key_file", "domain",
                                      "secrets_file", "state_dir", "signing_key_files", "token_lifetime", "clients"});
        !ok) {
      return Fail(ok.error());
    }
    Config config;
    for (auto [key, out] : {std::pair{"listen", &config.listen}, {"issuer", &config.issuer},
                            {"login_url", &config.login_url}, {"logout_url", &config.logout_url},
                            {"public_key_file", &config.public_key_file}, {"domain", &config.domain},
                            {"secrets_file", &config.secrets_file}, {"state_dir", &config.state_dir}}) {
      if (auto ok = Decoder::String(root, key, *out); !ok) return Fail(ok.error());
    }
    if (auto ok = CheckIssuer(config.issuer); !ok) return Fail(Error::Format("config: {}", ok.error().message()));
    if (!config.login_url.starts_with("https://") && !config.login_url.starts_with("http://")) {
      return Fail(Error::New("config: login_url must be an http or https URL"));
    }
    if (!config.login_url.ends_with('/')) return Fail(Error::New("config: login_url must end in /"));
    if (config.logout_url.empty()) config.logout_url = config.login_url + "logout";
    if (!config.logout_url.starts_with("https://") && !config.logout_url.starts_with("http://")) {
      return Fail(Error::New("config: logout_url must be an http or https URL"));
    }
    if (config.public_key_file.empty()) return Fail(Error::New("config: no public_key_file"));
    if (config.domain.empty()) return Fail(Error::New("config: no domain"));
    if (config.secrets_file.empty() && config.state_dir.empty()) {
      return Fail(Error::New("config: neither secrets_file nor state_dir is set"));
    }
    if (const YAML::Node v = root["signing_key_files"]) {
      auto files = Decoder::List(v, "signing_key_files");
      if (!files) return Fail(files.error());
      config.signing_key_files = std::move(*files);
    }
    if (config.signing_key_files.empty()) return Fail(Error::New("config: no signing_key_files"));
    if (const YAML::Node v = root["token_lifetime"]) {
      int64_t seconds = 0;
      const std::string text = v.IsScalar() ? v.Scalar() : "";
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 60 || seconds > 86400) {
        return Fail(Error::New("config: token_lifetime must be a number of seconds from 60 to 86400"));
      }
      config.token_lifetime = std::chrono::seconds(seconds);
    }
    const YAML::Node clients = root["clients"];
    if (!clients || !clients.IsSequence() || clients.size() == 0) return Fail(Error::New("config: no clients list"));
    std::set<std::string> ids;
    for (size_t i = 0; i < clients.size(); ++i) {
      auto client = ParseClient(clients[i], i);
      if (!client) return Fail(client.error());
      if (!ids.insert(client->id).second) {
        return Fail(Error::Format("config: client {} appears twice", client->id));
      }
      config.clients.push_back(std::move(*client));
    }
    return config;
  } catch (const YAML::Exception& e) {
    return Fail(Error::Format("config: {}", e.what()));
  }
}

}  // namespace sso::oidc
