#include "oidc/provider.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oidc/grants.h"
#include "platform/core/ascii.h"
#include "platform/core/base64.h"
#include "platform/core/expiring_keys.h"
#include "platform/core/log.h"
#include "platform/core/random.h"
#include "platform/http/url.h"

namespace sso::oidc {
namespace {

using platform::Error;
using platform::Fail;
using platform::LogValue;
using json = nlohmann::ordered_json;

// Longest state and nonce a client may send: they travel sealed through
// the login server's URLs and back, and into the ID token. With the
// configuration's bounds (a client id of 255 bytes, a redirect URI of
// 1024) a login in progress stays under 2.5 KiB, well inside what the
// seal's reader takes (kMaxSealedSize, in Base64).
constexpr size_t kMaxClientValue = 512;
// Client secrets verified at once, at most: each verify holds a password
// hash's memory (19 MiB) on a pool thread, so a flood of wrong secrets for
// a known client id is answered 503 beyond this instead of filling the pool
// and the memory.
constexpr int kMaxSecretChecks = 4;
constexpr std::string_view kScopes[] = {"openid", "profile", "groups"};

// Valid UTF-8 without control characters: what may go into JSON and a
// log line unchanged.
bool CleanText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size()) return false;
    uint32_t cp = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n;
  }
  return true;
}

// RFC 6749's VSCHAR: what state, nonce and the PKCE values may hold.
bool Visible(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t at = s.find(sep);
    if (at != 0) out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

bool HasScope(std::string_view scopes, std::string_view scope) {
  for (const auto& s : SplitOn(scopes, ' ')) {
    if (s == scope) return true;
  }
  return false;
}

// BASE64URL(SHA-256(verifier)) against the challenge, in constant time.
bool VerifierMatches(std::string_view verifier, std::string_view challenge) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  std::string computed = platform::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest),
                                                platform::Base64::kRawURL);
  return computed.size() == challenge.size() && sodium_memcmp(computed.data(), challenge.data(), computed.size()) == 0;
}

// RFC 7636: 43 to 128 characters of A-Z a-z 0-9 - . _ ~.
bool PkceSyntax(std::string_view s) {
  return s.size() >= 43 && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == '~';
         });
}

// A protocol request's parameters (a query or a form). Each may be given
// once; one sent empty counts as absent.
class Params {
 public:
  explicit Params(const std::multimap<std::string, std::string>& values) : values_(values) {
    for (auto it = values.begin(); it != values.end();) {
      auto next = values.upper_bound(it->first);
      if (std::distance(it, next) > 1 && duplicate_.empty()) duplicate_ = it->first;
      it = next;
    }
  }
  std::string Get(std::string_view name) const {
    auto it = values_.find(std::string(name));
    return it == values_.end() ? std::string() : it->second;
  }
  // The first parameter given more than once, or "".
  const std::string& duplicate() const { return duplicate_; }

 private:
  const std::multimap<std::string, std::string>& values_;
  std::string duplicate_;
};

// `uri` with `params` added to its query.
std::string WithQuery(std::string_view uri, const std::multimap<std::string, std::string>& params) {
  std::string out(uri);
  out += uri.find('?') == std::string_view::npos ? '?' : '&';
  out += http::EncodeQuery(params);
  return out;
}

void NoStore(http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
}

void WriteJson(http::ResponseWriter& w, int status, const json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body.dump(-1, ' ', false, json::error_handler_t::replace));
}

// An error of the token endpoint (RFC 6749 section 5.2).
void TokenError(http::ResponseWriter& w, int status, std::string_view error, std::string_view description) {
  providerMetrics().tokenRequests.WithLabelValues({error}).Inc();
  NoStore(w);
  WriteJson(w, status, json{{"error", error}, {"error_description", description}});
}

// The refusal of a request whose redirect URI cannot be trusted: the
// browser sees it, the application gets nothing.
void ErrorPage(http::ResponseWriter& w, int status, std::string_view message) {
  NoStore(w);
  http::Error(w, message, status);
}

// Cross-origin reads of what carries no cookie: the discovery document,
// the keys, the token and userinfo answers (a browser application reads
// them with fetch). True for a preflight, which is answered here.
bool Cors(http::ResponseWriter& w, const http::Request& r, std::string_view methods) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  if (r.method != "OPTIONS") return false;
  w.Header().Set("Access-Control-Allow-Methods", methods);
  w.Header().Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
  w.Header().Set("Access-Control-Max-Age", "600");
  w.WriteHeader(204);
  return true;
}

bool MethodIs(http::ResponseWriter& w, const http::Request& r, std::initializer_list<std::string_view> allowed) {
  for (std::string_view m : allowed) {
    if (r.method == m) return true;
  }
  std::string allow;
  for (std::string_view m : allowed) allow += (allow.empty() ? "" : ", ") + std::string(m);
  w.Header().Set("Allow", allow);
  http::Error(w, "Method Not Allowed", 405);
  return false;
}

bool IsForm(const http::Request& r) {
  std::string type = r.header.Get("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return platform::ascii::EqualFold(type, "application/x-www-form-urlencoded");
}

std::string RandomToken(size_t bytes) {
  return platform::Base64Encode(platform::RandomBytes(bytes), platform::Base64::kRawURL);
}

// The nonce cookie of `client_id`'s logins: one name per client, so that
// logins to two applications in one browser do not end each other's, and
// the same on every replica.
std::string NonceCookieName(std::string_view client_id) {
  unsigned char tag[8];
  crypto_generichash(tag, sizeof tag, reinterpret_cast<const unsigned char*>(client_id.data()), client_id.size(),
                     nullptr, 0);
  char hex[2 * sizeof tag + 1];
  sodium_bin2hex(hex, sizeof hex, tag, sizeof tag);
  return std::string("sso_oidc_") + hex;
}

struct ClientState {
  Client client;
  // The login server's side: the redirect with s, d, n and g, and the
  // ticket checked against this client's nonce cookie.
  RelyingService relying;
};

class Provider : public std::enable_shared_from_this<Provider> {
 public:
  Provider(const Config& config, std::map<std::string, ClientState, std::less<>> clients, ProviderDeps deps,
           const platform::Clock& clock)
      : issuer_(config.issuer),
        path_(config.issuer.substr(config.issuer.find('/', 8) == std::string::npos ? config.issuer.size()
                                                                                   : config.issuer.find('/', 8))),
        logout_url_(config.logout_url),
        token_lifetime_(config.token_lifetime.count()),
        sealer_(std::move(deps.sealer)),
        keys_(std::move(deps.signing_keys)),
        clock_(clock),
        clients_(std::move(clients)) {
    discovery_ =
        json{
            {"issuer", issuer_},
            {"authorization_endpoint", issuer_ + "/authorize"},
            {"token_endpoint", issuer_ + "/token"},
            {"userinfo_endpoint", issuer_ + "/userinfo"},
            {"jwks_uri", issuer_ + "/jwks.json"},
            {"end_session_endpoint", issuer_ + "/end_session"},
            {"response_types_supported", json::array({"code"})},
            {"response_modes_supported", json::array({"query"})},
            {"grant_types_supported", json::array({"authorization_code"})},
            {"subject_types_supported", json::array({"public"})},
            {"id_token_signing_alg_values_supported", keys_->algorithms()},
            {"token_endpoint_auth_methods_supported",
             json::array({"client_secret_basic", "client_secret_post", "none"})},
            {"code_challenge_methods_supported", json::array({"S256"})},
            {"scopes_supported", json::array({"openid", "profile", "groups"})},
            {"claims_supported", json::array({"iss", "sub", "aud", "exp", "iat", "auth_time", "nonce", "azp",
                                              "preferred_username", "groups"})},
            {"authorization_response_iss_parameter_supported", true},
            {"request_parameter_supported", false},
            {"request_uri_parameter_supported", false},
        }
            .dump();
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    std::string_view path = r.path;
    if (!path.starts_with(path_)) return http::NotFound(w, r);
    path.remove_prefix(path_.size());
    if (path == "/.well-known/openid-configuration") return Document(w, r, discovery_);
    if (path == "/jwks.json") return Document(w, r, keys_->jwks_json());
    if (path == "/authorize") return Authorize(w, r);
    if (path == "/sso_login") return SsoLogin(w, r);
    if (path == "/sso_logout") return SsoLogout(w, r);
    if (path == "/token") return Token(w, r);
    if (path == "/userinfo") return UserInfo(w, r);
    if (path == "/end_session") return EndSession(w, r);
    if (path == "/resume") {
      // Only the login server's return carries this URL, inside `d`.
      return ErrorPage(w, 400, "This address is part of a login in progress; start again at the application.");
    }
    http::NotFound(w, r);
  }

 private:
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  }

  const ClientState* FindClient(const std::string& id) const {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : &it->second;
  }

  void Document(http::ResponseWriter& w, const http::Request& r, const std::string& body) {
    if (Cors(w, r, "GET, HEAD")) return;
    if (!MethodIs(w, r, {"GET", "HEAD"})) return;
    // Short, so that clients see a new signing key soon after a roll-over.
    w.Header().Set("Cache-Control", "public, max-age=300");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(body);
  }

  // ---- /authorize ----

  static void Invalid(http::ResponseWriter& w, std::string_view message) {
    providerMetrics().authorizations.WithLabelValues({"invalid"}).Inc();
    ErrorPage(w, 400, message);
  }

  void Authorize(http::ResponseWriter& w, http::Request& r) {
    if (!MethodIs(w, r, {"GET", "POST"})) return;
    NoStore(w);
    const bool post = r.method == "POST";
    if (post && !IsForm(r)) return Invalid(w, "Invalid request: the form must be application/x-www-form-urlencoded.");
    Params params(post ? r.PostForm() : r.Query());
    // Until the client and its redirect URI are known good, an error goes
    // to the browser only: redirecting it would make us an open redirector.
    if (!params.duplicate().empty()) {
      return Invalid(w, "Invalid request: the parameter " + params.duplicate() + " is given more than once.");
    }
    const std::string client_id = params.Get("client_id");
    const ClientState* client = FindClient(client_id);
    if (!client) return Invalid(w, "Invalid request: unknown client.");
    const std::string redirect_uri = params.Get("redirect_uri");
    const auto& uris = client->client.redirect_uris;
    if (std::find(uris.begin(), uris.end(), redirect_uri) == uris.end()) {
      return Invalid(w, "Invalid request: the redirect_uri is not registered for this client.");
    }
    // Without openid this is no OpenID Connect request, and plain OAuth is
    // not offered: the application gets nothing back for it.
    const std::string scope_param = params.Get("scope");
    if (!HasScope(scope_param, "openid")) {
      return Invalid(w, "Invalid request: the scope must include openid.");
    }
    const std::string state = params.Get("state");
    auto refuse = [&](std::string_view error, std::string_view description) {
      std::multimap<std::string, std::string> reply{
          {"error", std::string(error)}, {"error_description", std::string(description)}, {"iss", issuer_}};
      // A state we cannot send back unchanged is not sent at all.
      if (!state.empty() && state.size() <= kMaxClientValue && Visible(state)) reply.emplace("state", state);
      platform::LogfDeferred("sso-oidc: authorization refused client={}: {}", LogValue(client_id), description);
      providerMetrics().authorizations.WithLabelValues({"refused"}).Inc();
      http::Redirect(w, r, WithQuery(redirect_uri, reply), 302);
    };
    if (!params.Get("request").empty()) return refuse("request_not_supported", "request objects are not supported");
    if (!params.Get("request_uri").empty()) {
      return refuse("request_uri_not_supported", "request_uri is not supported");
    }
    if (params.Get("response_type") != "code") {
      return refuse("unsupported_response_type", "only the authorization code flow (response_type=code) is offered");
    }
    if (std::string mode = params.Get("response_mode"); !mode.empty() && mode != "query") {
      return refuse("invalid_request", "only response_mode=query is offered");
    }
    std::vector<std::string> granted;
    for (std::string_view s : kScopes) {
      if (HasScope(scope_param, s)) granted.emplace_back(s);
    }
    const std::string nonce = params.Get("nonce");
    if (state.size() > kMaxClientValue || !Visible(state) || nonce.size() > kMaxClientValue || !Visible(nonce)) {
      return refuse("invalid_request", "state and nonce must be printable ASCII of at most 512 characters");
    }
    const std::string challenge = params.Get("code_challenge");
    const std::string method = params.Get("code_challenge_method");
    if (!challenge.empty() || !method.empty()) {
      if (method != "S256") return refuse("invalid_request", "code_challenge_method must be S256");
      if (!PkceSyntax(challenge)) return refuse("invalid_request", "the code_challenge is malformed");
    } else if (client->client.is_public) {
      return refuse("invalid_request", "a public client must use PKCE (code_challenge with S256)");
    }
    // The login server shows its login page when the user is not logged
    // in: a client asking for no page at all, or for a new login, cannot
    // be served.
    for (const auto& p : SplitOn(params.Get("prompt"), ' ')) {
      if (p == "none" || p == "login") {
        return refuse("login_required", "prompt=" + p + " is not offered: the login server decides when to ask");
      }
    }

    PendingLogin pending{
        client_id, redirect_uri, Join(granted, " "), state, nonce, challenge, Now() + kLoginLifetime.count()};
    const std::string sealed = SealPendingLogin(*sealer_, pending);
    providerMetrics().authorizations.WithLabelValues({"login"}).Inc();
    client->relying.StartLogin(w, r, issuer_ + "/resume?r=" + sealed);
  }

  // ---- /sso_login: the login server's return ----

  void SsoLogin(http::ResponseWriter& w, http::Request& r) {
    if (!MethodIs(w, r, {"GET"})) return;
    NoStore(w);
    // `d` is the URL we gave the login server, passed back through the
    // browser: only what our seal vouches for is believed.
    const std::string prefix = issuer_ + "/resume?r=";
    const std::string d = r.QueryValue("d");
    if (!d.starts_with(prefix)) return ErrorPage(w, 400, "Login failed: no login of this provider.");
    auto pending = ReadPendingLogin(*sealer_, std::string_view(d).substr(prefix.size()), Now());
    if (!pending) {
      return ErrorPage(w, 400,
                       platform::Is(pending.error(), ErrGrantExpired)
                           ? "Login failed: the login took too long; start again at the application."
                           : "Login failed: no login of this provider.");
    }
    const ClientState* client = FindClient(pending->client_id);
    if (!client) return ErrorPage(w, 400, "Login failed: the application is no longer registered.");
    // The ticket must carry the nonce of this client's cookie, so that only
    // the browser that started the login can finish it: a login URL sent to
    // someone else cannot sign them in to the sender's request.
    auto ticket = client->relying.FinishLogin(w, r);
    if (!ticket) {
      platform::LogfDeferred("sso-oidc: ticket rejected client={}: {}", LogValue(pending->client_id),
                             ticket.error().message());
      return;
    }
    std::vector<std::string> groups;
    for (auto& g : ticket->Groups) {
      if (!g.empty()) groups.push_back(std::move(g));
    }
    bool clean = !ticket->User.empty() && CleanText(ticket->User);
    for (const auto& g : groups) clean = clean && CleanText(g);
    if (!clean) return ErrorPage(w, 401, "Login failed: the ticket names a user or group that tokens cannot carry.");
    // A ticket makes one code: its nonce is fresh per login, so it names
    // the ticket (the nonce cookie is gone from the browser, but a copy of
    // it and of the URL must not make a second code).
    const int64_t now = Now();
    if (!used_.Put("ticket\n" + ticket->Nonce, 0, ticket->Expires.time_since_epoch().count() + 1, now)) {
      return ErrorPage(w, 401, "Login failed: the ticket was used already.");
    }
    Code code{RandomToken(16),
              pending->client_id,
              pending->redirect_uri,
              pending->scope,
              pending->nonce,
              pending->code_challenge,
              ticket->User,
              std::move(groups),
              now,
              now + kCodeLifetime.count()};
    platform::LogfDeferred("sso-oidc: code issued user={} client={}", LogValue(code.user), LogValue(code.client_id));
    providerMetrics().codesIssued.Inc();
    Answer(w, r, *pending, {{"code", SealCode(*sealer_, code)}});
  }

  // The redirect to the client with `reply`, the client's state and our
  // issuer (RFC 9207).
  void Answer(http::ResponseWriter& w, const http::Request& r, const PendingLogin& pending,
              std::multimap<std::string, std::string> reply) {
    reply.emplace("iss", issuer_);
    if (!pending.state.empty()) reply.emplace("state", pending.state);
    http::Redirect(w, r, WithQuery(pending.redirect_uri, reply), 302);
  }

  // ---- /sso_logout: the login server's logout page ----

  // The provider holds no session of its own: the answer only lets the
  // logout page show it signed out.
  void SsoLogout(http::ResponseWriter& w, http::Request& r) {
    NoStore(w);
    clients_.begin()->second.relying.Logout(w, r, {});
  }

  // ---- /token ----

  void Token(http::ResponseWriter& w, http::Request& r) {
    if (Cors(w, r, "POST")) return;
    if (!MethodIs(w, r, {"POST", "OPTIONS"})) return;
    if (!IsForm(r)) return TokenError(w, 400, "invalid_request", "the body must be application/x-www-form-urlencoded");
    Params params(r.PostForm());
    if (!params.duplicate().empty()) {
      return TokenError(w, 400, "invalid_request", "the parameter " + params.duplicate() + " is given more than once");
    }
    // Client authentication: HTTP Basic (client_secret_basic), the form
    // (client_secret_post), or the client id alone for a public client.
    std::string client_id = params.Get("client_id");
    std::optional<std::string> secret;
    if (std::string s = params.Get("client_secret"); !s.empty()) secret = std::move(s);
    const bool basic = r.header.Has("Authorization");
    if (basic) {
      auto credentials = BasicCredentials(r.header.Get("Authorization"));
      if (!credentials) return InvalidClient(w, true, "malformed HTTP Basic credentials");
      if (secret) return TokenError(w, 400, "invalid_request", "more than one client authentication method");
      if (!client_id.empty() && client_id != credentials->first) {
        return TokenError(w, 400, "invalid_request", "client_id differs from the authenticated client");
      }
      client_id = std::move(credentials->first);
      secret = std::move(credentials->second);
    }
    const ClientState* client = FindClient(client_id);
    if (!client) return InvalidClient(w, basic, "unknown client");
    if (params.Get("grant_type") != "authorization_code") {
      return TokenError(w, 400, "unsupported_grant_type", "only grant_type=authorization_code is offered");
    }
    if (params.Get("code").empty()) return TokenError(w, 400, "invalid_request", "no code");
    if (client->client.is_public) {
      if (secret) return InvalidClient(w, basic, "a public client has no secret");
      return Exchange(w, r, *client);
    }
    if (!secret) return InvalidClient(w, basic, "client authentication required");
    const std::string& hash = client->client.secret_hash;
    if (secrets_.Known(hash, *secret)) return Exchange(w, r, *client);

    // A secret not seen before costs a password hash: on the pool, never
    // on the loop. The request and the writer stay valid until Finish.
    if (secret_checks_.fetch_add(1) >= kMaxSecretChecks) {
      secret_checks_.fetch_sub(1);
      return Busy(w);
    }
    struct Check {
      std::optional<http::ResponseWriter::Pending> pending;
      bool ok = false;
    };
    auto check = std::make_shared<Check>();
    check->pending.emplace(w.Defer());
    bool started = http::Offload(
        r,
        [self = shared_from_this(), check, hash, secret = std::move(*secret)] {
          check->ok = self->secrets_.Verify(hash, secret);
          self->secret_checks_.fetch_sub(1);
        },
        [self = shared_from_this(), check, &w, &r, client, basic] {
          if (check->ok) {
            self->Exchange(w, r, *client);
          } else {
            self->InvalidClient(w, basic, "wrong client secret");
          }
          check->pending->Finish();
        });
    if (!started) {
      secret_checks_.fetch_sub(1);
      Busy(w);
      check->pending->Finish();
    }
  }

  static void Busy(http::ResponseWriter& w) {
    providerMetrics().tokenRequests.WithLabelValues({"busy"}).Inc();
    http::Unavailable(w);
  }

  // Client id and secret of an "Authorization: Basic" header, each
  // form-decoded (RFC 6749 section 2.3.1).
  static std::optional<std::pair<std::string, std::string>> BasicCredentials(std::string_view header) {
    if (!platform::ascii::HasPrefixFold(header, "Basic ")) return std::nullopt;
    auto decoded = platform::Base64Decode(header.substr(6), platform::Base64::kStd);
    if (!decoded) return std::nullopt;
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto id = http::QueryUnescape(std::string_view(*decoded).substr(0, colon));
    auto secret = http::QueryUnescape(std::string_view(*decoded).substr(colon + 1));
    if (!id || !secret || id->empty() || secret->empty()) return std::nullopt;
    return std::pair{std::move(*id), std::move(*secret)};
  }

  void InvalidClient(http::ResponseWriter& w, bool basic, std::string_view why) {
    platform::LogfDeferred("sso-oidc: client authentication failed: {}", why);
    if (basic) w.Header().Set("WWW-Authenticate", "Basic realm=\"" + issuer_ + "\"");
    TokenError(w, 401, "invalid_client", "client authentication failed");
  }

  // The exchange of a code by an authenticated client.
  void Exchange(http::ResponseWriter& w, http::Request& r, const ClientState& client) {
    Params params(r.PostForm());
    const int64_t now = Now();
    auto code = ReadCode(*sealer_, params.Get("code"), now);
    auto refuse = [&](std::string_view why) {
      platform::LogfDeferred("sso-oidc: code refused client={}: {}", LogValue(client.client.id), why);
      TokenError(w, 400, "invalid_grant", why);
    };
    if (!code) return refuse(platform::Is(code.error(), ErrGrantExpired) ? "the code has expired" : "not a valid code");
    if (code->client_id != client.client.id) return refuse("the code was issued to another client");
    if (params.Get("redirect_uri") != code->redirect_uri)
      return refuse("redirect_uri differs from the authorization request's");
    const std::string verifier = params.Get("code_verifier");
    if (code->code_challenge.empty()) {
      if (!verifier.empty()) return refuse("a code_verifier for a code issued without code_challenge");
    } else if (verifier.empty()) {
      return refuse("code_verifier required");
    } else if (!PkceSyntax(verifier) || !VerifierMatches(verifier, code->code_challenge)) {
      return refuse("the code_verifier does not match the code_challenge");
    }
    // Only a request that would succeed uses the code up, so that a thief
    // without the verifier or the secret cannot spoil it for its client.
    if (!used_.Put("code\n" + code->id, 0, code->expires + 1, now)) return refuse("the code was used already");

    json claims{
        {"iss", issuer_}, {"sub", code->user},           {"aud", client.client.id}, {"exp", now + token_lifetime_},
        {"iat", now},     {"auth_time", code->auth_time}};
    if (!code->nonce.empty()) claims["nonce"] = code->nonce;
    claims["azp"] = client.client.id;
    if (HasScope(code->scope, "profile")) claims["preferred_username"] = code->user;
    if (HasScope(code->scope, "groups")) claims["groups"] = code->groups;
    auto id_token = keys_->Sign(claims);
    if (!id_token) {
      platform::Logf("sso-oidc: signing an ID token: {}", id_token.error().message());
      return TokenError(w, 500, "server_error", "the ID token could not be signed");
    }
    AccessToken access{client.client.id, code->scope, code->user, code->groups, now + token_lifetime_};
    platform::LogfDeferred("sso-oidc: tokens issued user={} client={}", LogValue(code->user),
                           LogValue(client.client.id));
    providerMetrics().tokenRequests.WithLabelValues({"ok"}).Inc();
    NoStore(w);
    // The one answer on the hot path, written out: its values are base64url
    // (the access token), a JWS (base64url and dots), a number and scope
    // names of our own list, none of which JSON escapes; a document would
    // cost a tenth of the exchange to serialize.
    const std::string access_token = SealAccessToken(*sealer_, access);
    std::string body;
    body.reserve(access_token.size() + id_token->size() + code->scope.size() + 96);
    body += R"({"access_token":")";
    body += access_token;
    body += R"(","token_type":"Bearer","expires_in":)";
    body += std::to_string(token_lifetime_);
    body += R"(,"id_token":")";
    body += *id_token;
    body += R"(","scope":")";
    body += code->scope;
    body += R"("})";
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(body);
  }

  // ---- /userinfo ----

  void UserInfo(http::ResponseWriter& w, http::Request& r) {
    if (Cors(w, r, "GET, POST")) return;
    if (!MethodIs(w, r, {"GET", "POST", "OPTIONS"})) return;
    NoStore(w);
    auto refuse = [&](std::string_view error, std::string_view description) {
      std::string challenge = "Bearer realm=\"" + issuer_ + "\"";
      if (!error.empty())
        challenge += ", error=\"" + std::string(error) + "\", error_description=\"" + std::string(description) + "\"";
      w.Header().Set("WWW-Authenticate", challenge);
      if (error.empty()) return http::Error(w, "Unauthorized", 401);
      WriteJson(w, 401, json{{"error", error}, {"error_description", description}});
    };
    const std::string authorization = r.header.Get("Authorization");
    if (authorization.empty()) return refuse("", "");
    if (!platform::ascii::HasPrefixFold(authorization, "Bearer ")) {
      return refuse("invalid_request", "the access token must come as a Bearer token");
    }
    auto token = ReadAccessToken(*sealer_, std::string_view(authorization).substr(7), Now());
    if (!token) return refuse("invalid_token", "the access token is not valid or has expired");
    // An application removed from the configuration loses its tokens too.
    if (!FindClient(token->client_id)) return refuse("invalid_token", "the access token is not valid or has expired");
    json claims{{"sub", token->user}};
    if (HasScope(token->scope, "profile")) claims["preferred_username"] = token->user;
    if (HasScope(token->scope, "groups")) claims["groups"] = token->groups;
    WriteJson(w, 200, claims);
  }

  // ---- /end_session ----

  void EndSession(http::ResponseWriter& w, http::Request& r) {
    if (!MethodIs(w, r, {"GET", "POST"})) return;
    NoStore(w);
    const bool post = r.method == "POST";
    if (post && !IsForm(r))
      return ErrorPage(w, 400, "Logout failed: the form must be application/x-www-form-urlencoded.");
    Params params(post ? r.PostForm() : r.Query());
    if (!params.duplicate().empty()) {
      return ErrorPage(w, 400, "Logout failed: the parameter " + params.duplicate() + " is given more than once.");
    }
    const ClientState* client = nullptr;
    if (const std::string hint = params.Get("id_token_hint"); !hint.empty()) {
      // Our own signature makes the hint believable; an expired ID token
      // is still a good hint of who asks.
      auto claims = keys_->Verify(hint);
      if (!claims || !claims->is_object() || !claims->contains("iss") || (*claims)["iss"] != issuer_) {
        return ErrorPage(w, 400, "Logout failed: the id_token_hint is not an ID token of this provider.");
      }
      const auto aud = claims->find("aud");
      std::string audience;
      if (aud != claims->end() && aud->is_string()) audience = aud->get<std::string>();
      if (aud != claims->end() && aud->is_array() && aud->size() == 1 && (*aud)[0].is_string()) {
        audience = (*aud)[0].get<std::string>();
      }
      client = FindClient(audience);
      if (!client) return ErrorPage(w, 400, "Logout failed: the id_token_hint is for an unknown client.");
    }
    if (const std::string client_id = params.Get("client_id"); !client_id.empty()) {
      const ClientState* named = FindClient(client_id);
      if (!named) return ErrorPage(w, 400, "Logout failed: unknown client.");
      if (client && client != named)
        return ErrorPage(w, 400, "Logout failed: client_id differs from the id_token_hint's.");
      client = named;
    }
    if (const std::string uri = params.Get("post_logout_redirect_uri"); !uri.empty()) {
      if (!client) {
        return ErrorPage(w, 400, "Logout failed: a post_logout_redirect_uri needs an id_token_hint or a client_id.");
      }
      const auto& uris = client->client.post_logout_redirect_uris;
      if (std::find(uris.begin(), uris.end(), uri) == uris.end()) {
        return ErrorPage(w, 400, "Logout failed: the post_logout_redirect_uri is not registered for this client.");
      }
    }
    // The login server's logout page ends the single sign-on session (it
    // asks the user to confirm, so no other site can log the user out
    // through us) and every service's own.
    http::Redirect(w, r, logout_url_, 302);
  }

  const std::string issuer_;
  const std::string path_;  // the issuer's path, "" or "/oidc"
  const std::string logout_url_;
  const int64_t token_lifetime_;
  const std::shared_ptr<const Sealer> sealer_;
  const std::shared_ptr<const SigningKeys> keys_;
  const platform::Clock& clock_;
  const std::map<std::string, ClientState, std::less<>> clients_;
  std::string discovery_;
  ClientSecretCache secrets_;
  std::atomic<int> secret_checks_{0};  // verifies on the pool now
  platform::ExpiringKeys used_;        // codes exchanged and tickets turned into codes, until they expire
};

[[maybe_unused]] const ProviderMetrics& kRegisteredAtStart = providerMetrics();

}  // namespace

const ProviderMetrics& providerMetrics() {
  static const ProviderMetrics m = [] {
    using platform::metrics::MustRegister;
    auto& registry = platform::metrics::Registry::Default();
    ProviderMetrics made{
        MustRegister(registry.NewCounterVec(
            {"sso_oidc_authorizations_total", "Authorization requests, by outcome.", {}}, {"outcome"})),
        MustRegister(registry.NewCounter(
            {"sso_oidc_codes_issued_total", "Logins that ended with a code for an application.", {}})),
        MustRegister(
            registry.NewCounterVec({"sso_oidc_token_requests_total", "Token requests, by outcome.", {}}, {"outcome"})),
    };
    for (std::string_view outcome : {"login", "refused", "invalid"}) made.authorizations.WithLabelValues({outcome});
    for (std::string_view outcome : {"ok", "invalid_client", "invalid_grant", "invalid_request",
                                     "unsupported_grant_type", "server_error", "busy"}) {
      made.tokenRequests.WithLabelValues({outcome});
    }
    return made;
  }();
  return m;
}

Result<http::Handler> NewProvider(const Config& config, ProviderDeps deps, const platform::Clock& clock) {
  if (!deps.sealer || !deps.validator || !deps.signing_keys)
    return Fail(Error::New("provider: a dependency is missing"));
  if (config.clients.empty()) return Fail(Error::New("provider: no clients"));
  std::map<std::string, ClientState, std::less<>> clients;
  for (const Client& c : config.clients) {
    auto relying = RelyingService::New({.service = ServiceOf(config.issuer),
                                        .login_url = config.login_url,
                                        .groups = c.groups,
                                        .nonce_cookie = NonceCookieName(c.id)},
                                       deps.validator);
    if (!relying) return Fail(Error::Wrap(relying.error(), "provider"));
    clients.emplace(c.id, ClientState{c, std::move(*relying)});
  }
  auto provider = std::make_shared<Provider>(config, std::move(clients), std::move(deps), clock);
  return http::Handler([provider](http::ResponseWriter& w, http::Request& r) { provider->Serve(w, r); });
}

}  // namespace sso::oidc
