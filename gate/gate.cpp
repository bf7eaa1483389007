#include "gate/gate.h"

#include <charconv>
#include <utility>

#include "platform/core/ascii.h"
#include "platform/core/expiring_keys.h"
#include "platform/core/log.h"
#include "platform/core/secrets_file.h"
#include "platform/http/cookie.h"
#include "platform/http/url.h"
#include "platform/net/net.h"
#include "platform/session/securecookie.h"
#include "platform/yaml/decode.h"
#include "sso/relying.h"

namespace sso::gate {
namespace {

using platform::Error;
using platform::Fail;
using platform::Ok;
namespace net = platform::net;
namespace session = platform::session;

using platform::kMinSecretSize;
constexpr std::string_view kVerifyPath = "/_sso_gate/verify";
constexpr std::string_view kStartPath = "/_sso_gate/start";

[[maybe_unused]] const GateMetrics& kRegisteredAtStart = gateMetrics();

void CountVerification(std::string_view outcome) { gateMetrics().verifications.WithLabelValues({outcome}).Inc(); }

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text.empty()) return Fail(Error::New("empty duration"));
  int64_t unit = 1;
  switch (text.back()) {
    case 's':
      unit = 1;
      text.remove_suffix(1);
      break;
    case 'm':
      unit = 60;
      text.remove_suffix(1);
      break;
    case 'h':
      unit = 3600;
      text.remove_suffix(1);
      break;
    default:
      break;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0 || n > 366 * 24 * 3600 / unit) {
    return Fail(Error::New("not a positive duration such as 3600, 90m or 8h"));
  }
  return std::chrono::seconds(n * unit);
}

// The peer's address of "ip:port" or "[v6]:port".
std::optional<net::IP> PeerIP(std::string_view remote) {
  auto split = net::SplitHostPort(remote);
  return net::ParseIP(split ? split->host : remote);
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

struct Identity {
  int64_t issued_us = 0;  // when the gate made the session, in microseconds
  std::string user;
  std::vector<std::string> groups;
  int64_t expires = 0;
};

// "_sso_gate" and the site's path as a cookie name: sites on one host share
// its cookies, and the path keeps them apart ("_sso_gate_app" for "/app/").
std::string CookieName(std::string_view service) {
  std::string label;
  // A checked name holds only a-z 0-9 . - : / _ (CheckServiceName).
  for (char c : service.substr(service.find('/'))) label += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
  while (!label.empty() && label.back() == '_') label.pop_back();
  return "_sso_gate" + label;
}

struct SiteState {
  Site site;
  // The login redirect, sso_login's ticket check and sso_logout's answer.
  RelyingService relying;
  std::string host;  // "host[:port]"
  std::string path;  // "/path/"
  std::string cookie;
  session::SecureCookie codec;
};

class Gate {
 public:
  // `relying` holds one service per site of `config`, in order.
  Gate(const Config& config, std::vector<RelyingService> relying, std::vector<session::KeyPair> keys,
       std::vector<net::IPNet> trusted, const platform::Clock& clock)
      : forward_auth_(config.proxy != Proxy::kNginx), trusted_(std::move(trusted)), clock_(clock) {
    for (size_t i = 0; i < config.sites.size(); ++i) {
      const Site& site = config.sites[i];
      session::SecureCookie codec(keys, clock);
      codec.SetMaxAge(site.session_lifetime);
      std::string host = relying[i].host(), path = relying[i].path();
      sites_.push_back(std::make_unique<SiteState>(SiteState{
          site, std::move(relying[i]), std::move(host), std::move(path), CookieName(site.service), std::move(codec)}));
    }
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    const bool trusted = IsTrusted(r.remote_addr);
    auto forwarded = [&](std::string_view name) { return trusted ? r.header.Get(name) : std::string(); };
    std::string host = forwarded("X-Forwarded-Host");
    if (host.empty()) host = r.host;
    host = platform::ascii::ToLower(host.substr(0, host.find(',')));

    if (r.path == kVerifyPath) return Verify(w, r, host, forwarded);
    if (r.path == kStartPath) {
      // Only nginx sends browsers here; behind another proxy a client could
      // set X-Original-URI itself.
      if (forward_auth_) return Unauthorized(w);
      const SiteState* site = nullptr;
      std::string uri = forwarded("X-Original-URI");
      if (uri.starts_with('/')) site = FindSite(host, uri);
      if (!site) return Unauthorized(w);
      return site->relying.StartLogin(w, r, "https://" + host + uri);
    }
    const SiteState* site = FindSite(host, r.raw_path);
    if (!site) return http::NotFound(w, r);
    std::string_view rest = std::string_view(r.raw_path).substr(site->path.size());
    if (rest == "sso_login") return Login(w, r, *site);
    if (rest == "sso_logout") return Logout(w, r, *site);
    http::NotFound(w, r);
  }

 private:
  bool IsTrusted(std::string_view remote) const {
    auto ip = PeerIP(remote);
    return ip && net::matchIPNetList(*ip, trusted_);
  }

  // The site whose host is `host` and whose path starts `uri` (the longest
  // such path), for a clean path only: "/app/../other" belongs to no site.
  const SiteState* FindSite(std::string_view host, std::string_view uri) const {
    std::string_view raw = uri.substr(0, uri.find_first_of("?#"));
    auto decoded = CleanTargetPath(uri);
    if (!decoded) return nullptr;
    const SiteState* best = nullptr;
    for (const auto& s : sites_) {
      if (s->host == host && raw.starts_with(s->path) && decoded->starts_with(s->path) &&
          (!best || s->path.size() > best->path.size())) {
        best = s.get();
      }
    }
    return best;
  }

  std::optional<Identity> Current(const http::Request& r, const SiteState& site) const {
    auto value = r.Cookie(site.cookie);
    if (!value || value->empty()) return std::nullopt;
    auto payload = site.codec.Decode(site.cookie, *value);
    if (!payload) return std::nullopt;
    // service, issue time, expiry, user, then the groups, one per line.
    std::vector<std::string> lines = Split(*payload, '\n');
    if (lines.size() < 4 || lines[0] != site.site.service) return std::nullopt;
    Identity id{0, lines[3], {lines.begin() + 4, lines.end()}, 0};
    auto number = [](const std::string& text, int64_t& out) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      return ec == std::errc() && end == text.data() + text.size();
    };
    if (!number(lines[1], id.issued_us) || !number(lines[2], id.expires)) return std::nullopt;
    if (Unix() >= id.expires || id.user.empty()) return std::nullopt;
    // A logout of the user at this site ends every session issued before it.
    if (auto ended = ended_.Get(EndedKey(site, id.user), Unix()); ended && id.issued_us <= *ended) {
      return std::nullopt;
    }
    return id;
  }

  static std::string EndedKey(const SiteState& site, std::string_view user) {
    return site.site.service + "\n" + std::string(user);
  }

  int64_t UnixMicros() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now().time_since_epoch()).count();
  }

  int64_t Unix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  }

  // The session cookie; a `max_age` of 0 or less deletes it.
  void SetSessionCookie(http::ResponseWriter& w, const SiteState& site, std::string value, int64_t max_age) const {
    http::Cookie cookie;
    cookie.name = site.cookie;
    cookie.value = std::move(value);
    cookie.path = site.path;
    cookie.max_age = max_age > 0 ? max_age : -1;
    cookie.http_only = true;
    cookie.secure = true;
    cookie.same_site = http::SameSite::kLax;
    http::SetCookie(w, cookie);
  }

  static void Unauthorized(http::ResponseWriter& w) { http::Error(w, "Unauthorized", 401); }

  template <typename Forwarded>
  void Verify(http::ResponseWriter& w, http::Request& r, const std::string& host, Forwarded& forwarded) {
    // Caddy and Traefik name the request in X-Forwarded-Uri and pass our
    // answer to the browser; nginx names it in X-Original-URI and wants 401.
    // Each sets its own header over whatever the client sent, but nginx
    // passes a client's X-Forwarded-Uri on: only the configured proxy's
    // header is read.
    const bool forward_auth = forward_auth_;
    std::string uri = forwarded(forward_auth ? "X-Forwarded-Uri" : "X-Original-URI");
    const SiteState* site = uri.starts_with('/') ? FindSite(host, uri) : nullptr;
    if (!site) {
      CountVerification("unknown_site");
      return Unauthorized(w);
    }
    if (auto id = Current(r, *site)) {
      CountVerification("ok");
      // Groups holding a comma cannot be told apart in the list: left out.
      std::vector<std::string> groups;
      for (const auto& g : id->groups) {
        if (!g.empty() && g.find(',') == std::string::npos) groups.push_back(g);
      }
      w.Header().Set("X-Remote-User", id->user);
      w.Header().Set("X-Remote-Groups", Join(groups, ","));
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
      return;
    }
    CountVerification("no_session");
    std::string method = forwarded("X-Forwarded-Method");
    if (!forward_auth || (!method.empty() && method != "GET" && method != "HEAD")) return Unauthorized(w);
    site->relying.StartLogin(w, r, "https://" + host + uri);
  }

  // True for a clean https URL of `site` and of no site nested below it, so
  // that a redirect to it cannot leave the site.
  bool IsSiteURL(std::string_view url, const SiteState& site) const {
    if (!site.relying.IsOwnURL(url)) return false;
    return FindSite(site.host, url.substr(("https://" + site.host).size())) == &site;
  }

  void Login(http::ResponseWriter& w, http::Request& r, const SiteState& site) {
    auto ticket = site.relying.FinishLogin(w, r);
    if (!ticket) {
      if (ticket.error() != ErrLoginMethod && ticket.error() != ErrNoLogin) {
        platform::Logf("sso-gate {}: ticket rejected: {}", site.site.service, ticket.error().message());
      }
      return;
    }
    std::vector<std::string> groups;
    for (auto& g : ticket->Groups) {
      if (!g.empty()) groups.push_back(std::move(g));
    }
    bool clean = !ticket->User.empty() && !HasControl(ticket->User);
    for (const auto& g : groups) clean = clean && !HasControl(g);
    if (!clean) return http::Error(w, "Login failed: the ticket names a user or group the gate cannot pass on", 403);
    // A ticket makes one session: replayed with its nonce within its
    // lifetime it would mint sessions at will. Remembered until it expires.
    const int64_t ticket_expires = ticket->Expires.time_since_epoch().count();
    std::string ticket_key =
        site.site.service + "\n" + ticket->Nonce + "\n" + ticket->User + "\n" + std::to_string(ticket_expires);
    if (!used_tickets_.Put(ticket_key, 0, ticket_expires, Unix())) {
      platform::Logf("sso-gate {}: ticket rejected: used already", site.site.service);
      return http::Error(w, "Login failed: the ticket was used already", 403);
    }

    const int64_t lifetime = site.site.session_lifetime.count();
    std::string payload = site.site.service + "\n" + std::to_string(UnixMicros()) + "\n" +
                          std::to_string(Unix() + lifetime) + "\n" + ticket->User;
    for (const auto& g : groups) payload += "\n" + g;
    auto value = site.codec.Encode(site.cookie, payload);
    if (!value) {
      platform::Logf("sso-gate {}: session cookie: {}", site.site.service, value.error().message());
      return http::Error(w, "Internal Server Error", 500);
    }
    SetSessionCookie(w, site, *value, lifetime);
    gateMetrics().sessionsStarted.Inc();
    platform::Logf("sso-gate {}: login of {}", site.site.service, ticket->User);
    std::string destination = r.QueryValue("d");
    if (!IsSiteURL(destination, site)) destination = "https://" + site.site.service;
    http::Redirect(w, r, destination, 302);
  }

  // The login server's logout page calls this from the browser.
  void Logout(http::ResponseWriter& w, http::Request& r, const SiteState& site) {
    site.relying.Logout(w, r, [&] {
      // The cookie is the session: remember that the user's sessions at
      // this site issued until now are ended, so that a copy kept elsewhere
      // stops working too. One entry per user, not per session, so that no
      // one can push another's ended session out by ending many of their
      // own; it is kept until every session it ends would have expired
      // anyway.
      if (auto id = Current(r, site)) {
        ended_.Put(EndedKey(site, id->user), UnixMicros(), Unix() + site.site.session_lifetime.count(), Unix());
        gateMetrics().sessionsEnded.Inc();
      }
      if (r.Cookie(site.cookie)) SetSessionCookie(w, site, "", 0);
    });
  }

  const bool forward_auth_;  // Caddy or Traefik rather than nginx
  const std::vector<net::IPNet> trusted_;
  const platform::Clock& clock_;
  std::vector<std::unique_ptr<SiteState>> sites_;
  platform::ExpiringKeys ended_;         // site and user: sessions issued up to then are ended
  platform::ExpiringKeys used_tickets_;  // tickets that made a session, until they expire
};

}  // namespace

const GateMetrics& gateMetrics() {
  static const GateMetrics m = [] {
    auto& registry = platform::metrics::Registry::Default();
    GateMetrics made{
        platform::metrics::MustRegister(registry.NewCounterVec(
            {"sso_gate_verifications_total", "The proxy's checks of a request, by outcome.", {}}, {"outcome"})),
        platform::metrics::MustRegister(registry.NewCounter(
            {"sso_gate_sessions_started_total", "Sessions started with a ticket at a site's sso_login.", {}})),
        platform::metrics::MustRegister(
            registry.NewCounter({"sso_gate_sessions_ended_total", "Sessions ended at a site's sso_logout.", {}})),
    };
    // Every outcome is listed from the start, at 0.
    for (std::string_view outcome : {"ok", "no_session", "unknown_site"}) made.verifications.WithLabelValues({outcome});
    return made;
  }();
  return m;
}

namespace {

using platform::yaml::Value;

Result<void> DecodeSite(const Value& v, Site* site) {
  std::string lifetime;
  if (auto r = v.Record("Site",
                        {
                            {"service", [&](const Value& f) { return f.String(&site->service); }},
                            {"groups",
                             [&](const Value& f) -> Result<void> {
                               // "groups:" without a list must not read as
                               // "no group is asked for", which admits everyone.
                               if (f.IsAbsent())
                                 return Fail(f.Invalid("no groups listed; leave the key out to admit any user"));
                               site->groups.emplace();
                               return f.Strings(&*site->groups);
                             }},
                            {"session_lifetime", [&](const Value& f) { return f.String(&lifetime); }},
                        });
      !r) {
    return r;
  }
  if (site->service.empty()) return Fail(v.Missing("service"));
  if (auto ok = CheckServiceName(site->service); !ok) return Fail(v.Member("service").Invalid(ok.error().message()));
  if (!lifetime.empty()) {
    auto d = ParseDuration(lifetime);
    if (!d) return Fail(v.Member("session_lifetime").Invalid(d.error().message()));
    site->session_lifetime = *d;
  }
  return Ok();
}

Result<void> DecodeConfig(const Value& root, Config* config) {
  std::string proxy;
  auto keep_default = [](std::string* out) {
    // An absent key keeps the field's default.
    return [out](const Value& f) { return f.IsAbsent() ? Ok() : f.String(out); };
  };
  if (auto r =
          root.Record("Config",
                      {
                          {"listen", keep_default(&config->listen)},
                          {"proxy", [&](const Value& f) { return f.String(&proxy); }},
                          {"login_url", [&](const Value& f) { return f.String(&config->login_url); }},
                          {"public_key_file", [&](const Value& f) { return f.String(&config->public_key_file); }},
                          {"domain", [&](const Value& f) { return f.String(&config->domain); }},
                          {"secrets_file", [&](const Value& f) { return f.String(&config->secrets_file); }},
                          {"state_dir", [&](const Value& f) { return f.String(&config->state_dir); }},
                          {"trusted_proxies", [&](const Value& f) { return f.Strings(&config->trusted_proxies); }},
                          {"sites", [&](const Value& f) { return f.List<Site>("[]Site", DecodeSite, &config->sites); }},
                      });
      !r) {
    return r;
  }
  if (proxy.empty() || proxy == "nginx") {
    config->proxy = Proxy::kNginx;
  } else if (proxy == "caddy") {
    config->proxy = Proxy::kCaddy;
  } else if (proxy == "traefik") {
    config->proxy = Proxy::kTraefik;
  } else {
    return Fail(root.Member("proxy").Invalid("not nginx, caddy or traefik"));
  }
  if (config->login_url.empty()) return Fail(root.Missing("login_url"));
  if (!config->login_url.starts_with("https://") && !config->login_url.starts_with("http://")) {
    return Fail(root.Member("login_url").Invalid("not an http or https URL"));
  }
  if (!config->login_url.ends_with('/')) return Fail(root.Member("login_url").Invalid("does not end in /"));
  if (config->public_key_file.empty()) return Fail(root.Missing("public_key_file"));
  if (config->domain.empty()) return Fail(root.Missing("domain"));
  if (config->secrets_file.empty() && config->state_dir.empty()) {
    return Fail(root.Missing("secrets_file or state_dir"));
  }
  if (auto nets = net::parseIPNetList(config->trusted_proxies); !nets) {
    return Fail(root.Member("trusted_proxies").Invalid(nets.error().message()));
  }
  if (config->sites.empty())
    return Fail(root.Member("sites").IsAbsent() ? root.Missing("sites") : root.Member("sites").Invalid("no sites"));
  for (size_t i = 0; i < config->sites.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (config->sites[j].service == config->sites[i].service) {
        return Fail(root.Member("sites").Element(i).Member("service").Invalid("another site has the same service"));
      }
    }
  }
  return Ok();
}

}  // namespace

Result<Config> ParseConfig(std::string_view yaml) {
  Config config;
  auto decoded = platform::yaml::Decode(yaml, [&config](const Value& root) { return DecodeConfig(root, &config); });
  if (!decoded) return Fail(decoded.error());
  return config;
}

Result<std::vector<std::string>> LoadSecrets(const Config& config) {
  if (!config.secrets_file.empty()) return platform::LoadSecretsFile(config.secrets_file);
  return platform::LoadOrCreateSecrets(config.state_dir, "cookie-secrets");
}

Result<http::Handler> NewHandler(const Config& config, const std::vector<std::string>& secrets,
                                 std::shared_ptr<const Validator> validator, const platform::Clock& clock) {
  if (config.sites.empty()) return Fail(Error::New("no sites"));
  std::vector<RelyingService> relying;
  for (const Site& site : config.sites) {
    auto made = RelyingService::New({site.service, config.login_url, site.groups, CookieName(site.service) + "_nonce"},
                                    validator);
    if (!made) return Fail(made.error());
    relying.push_back(std::move(*made));
  }
  if (secrets.empty()) return Fail(Error::New("no cookie secret"));
  std::vector<session::KeyPair> keys;
  for (const auto& s : secrets) {
    if (s.size() < kMinSecretSize)
      return Fail(Error::Format("a cookie secret is shorter than {} bytes", kMinSecretSize));
    keys.push_back(session::KeyPair{s, ""});
  }
  // Each secret authenticates and, through a derived key, encrypts.
  keys = session::WithDerivedEncryptionKeys(std::move(keys));
  if (auto ok = session::CheckKeyPairs(keys); !ok) return std::unexpected(ok.error());
  auto trusted = net::parseIPNetList(config.trusted_proxies);
  if (!trusted) return std::unexpected(trusted.error());
  auto gate = std::make_shared<Gate>(config, std::move(relying), std::move(keys), std::move(*trusted), clock);
  return http::Handler([gate](http::ResponseWriter& w, http::Request& r) { gate->Serve(w, r); });
}

}  // namespace sso::gate
