#include "tools/sso-demo-service/demo_service.h"

#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "platform/core/random.h"
#include "platform/http/cookie.h"
#include "platform/http/handler.h"
#include "platform/http/url.h"

namespace sso::demoservice {
namespace {

using platform::Error;
using platform::Fail;
using platform::Ok;

constexpr std::chrono::seconds kNonceLifetime{600};
// The logout answer: a 1x1 transparent GIF, so that the endpoint also works
// as the source of an image.
constexpr std::string_view kPixel(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
    43);

struct Session {
  std::string user;
  std::vector<std::string> groups;
  std::chrono::system_clock::time_point expires;
};

// Sessions by id. Bounded: the oldest session is dropped when full.
class SessionStore {
 public:
  SessionStore(size_t max, const platform::Clock& clock) : max_(max), clock_(clock) {}

  std::string Create(Session s) {
    std::string id = platform::Base64Encode(platform::RandomBytes(32), platform::Base64::kRawURL);
    std::lock_guard lock(mu_);
    // Ids of ended sessions stay in `order_` until here: drop them once
    // they outnumber the live ones, so that churn cannot grow it.
    if (order_.size() >= 2 * max_) {
      std::erase_if(order_, [&](const std::string& old) { return !sessions_.contains(old); });
    }
    while (sessions_.size() >= max_ && !order_.empty()) {
      sessions_.erase(order_.front());
      order_.pop_front();
    }
    sessions_.emplace(id, std::move(s));
    order_.push_back(id);
    return id;
  }

  std::optional<Session> Get(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    if (clock_.Now() >= it->second.expires) {
      sessions_.erase(it);
      return std::nullopt;
    }
    return it->second;
  }

  void Delete(const std::string& id) {
    std::lock_guard lock(mu_);
    sessions_.erase(id);
  }

 private:
  const size_t max_;
  const platform::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;
  std::deque<std::string> order_;
};


std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (item.empty()) continue;
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// "https://host:port" of a URL, or "" when it has no https or http origin.
std::string OriginOf(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view scheme = url.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http") return "";
  size_t host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string_view origin = url.substr(0, host_end);
  if (origin.size() == scheme_end + 3) return "";
  return std::string(origin);
}

class Service {
 public:
  Service(Options options, std::shared_ptr<const Validator> validator, const platform::Clock& clock)
      : options_(std::move(options)),
        validator_(std::move(validator)),
        clock_(clock),
        sessions_(options_.max_sessions, clock) {
    size_t slash = options_.service.find('/');
    host_ = options_.service.substr(0, slash);
    path_ = options_.service.substr(slash);
    // Services on one host share its cookies across ports: the path in the
    // name keeps each one's cookies apart.
    std::string label;
    for (char c : path_) label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    while (!label.empty() && label.back() == '_') label.pop_back();
    cookie_prefix_ = "demo" + label;
    login_origin_ = OriginOf(options_.login_url);
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("Referrer-Policy", "same-origin");
    if (r.path + "/" == path_) return http::Redirect(w, r, "https://" + options_.service, 301);
    if (!r.path.starts_with(path_)) return http::NotFound(w, r);
    std::string_view rest = std::string_view(r.path).substr(path_.size());
    if (rest == "sso_login") return HandleLogin(w, r);
    if (rest == "sso_logout") return HandleLogout(w, r);
    HandlePage(w, r);
  }

 private:
  std::string CookieName(std::string_view what) const { return cookie_prefix_ + "_" + std::string(what); }

  // The attributes every cookie of ours carries. The session cookie must
  // reach us on the logout page's cross-site request, hence SameSite=None
  // (which browsers accept only with Secure).
  // `max_age` as http::Cookie's: 0 lasts the browser session, negative
  // deletes.
  void SetCookie(http::ResponseWriter& w, std::string name, std::string value, int64_t max_age,
                 http::SameSite same_site) const {
    http::SetCookie(w, {.name = std::move(name),
                        .value = std::move(value),
                        .path = path_,
                        .max_age = max_age,
                        .http_only = true,
                        .secure = true,
                        .same_site = same_site});
  }

  std::optional<Session> CurrentSession(const http::Request& r) {
    auto id = r.Cookie(CookieName("session"));
    if (!id || id->empty()) return std::nullopt;
    return sessions_.Get(*id);
  }

  // True for an https URL of this service, in clean form, so that a
  // redirect to it cannot leave the service.
  bool IsOwnURL(std::string_view url) const {
    std::string prefix = "https://" + host_;
    if (!url.starts_with(prefix)) return false;
    std::string_view rest = url.substr(prefix.size());
    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    if (!path.starts_with(path_)) return false;
    for (char c : rest) {
      if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == 0x7f) return false;
    }
    auto decoded = http::PathUnescape(path);
    if (!decoded) return false;
    std::string clean = http::CleanPath(*decoded);
    if (decoded->ends_with('/') && !clean.ends_with('/')) clean += '/';
    return clean == *decoded && decoded->starts_with(path_);
  }

  void HandlePage(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      return http::Error(w, "Method Not Allowed", 405);
    }
    if (auto session = CurrentSession(r)) return WritePage(w, r, *session);

    // No session of ours: send the browser to the login server with a
    // fresh nonce, which the ticket must carry back.
    std::string nonce = platform::Base64Encode(platform::RandomBytes(18), platform::Base64::kRawURL);
    SetCookie(w, CookieName("nonce"), nonce, kNonceLifetime.count(), http::SameSite::kLax);
    std::string destination = "https://" + host_ + r.raw_path;
    if (!r.raw_query.empty()) destination += "?" + r.raw_query;
    std::multimap<std::string, std::string> query{{"s", options_.service}, {"d", destination}, {"n", nonce}};
    if (options_.groups) query.emplace("g", Join(*options_.groups, ","));
    http::Redirect(w, r, options_.login_url + "?" + http::EncodeQuery(query), 302);
  }

  void WritePage(http::ResponseWriter& w, const http::Request& r, const Session& session) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Content-Security-Policy", "default-src 'none'");
    std::string service = http::HTMLEscape(options_.service);
    std::string groups = session.groups.empty() ? "(none)" : http::HTMLEscape(Join(session.groups, ", "));
    std::string body =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + service +
        "</title></head>\n<body>\n<h1>Demo service " + service + "</h1>\n<p>Logged in as <strong id=\"user\">" +
        http::HTMLEscape(session.user) + "</strong>.</p>\n<p>Groups: <span id=\"groups\">" + groups +
        "</span></p>\n<p><a id=\"logout\" href=\"" + http::HTMLEscape(options_.login_url) +
        "logout\">Log out of every service</a></p>\n</body>\n</html>\n";
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    if (r.method != "HEAD") w.Write(body);
  }

  void HandleLogin(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") {
      w.Header().Set("Allow", "GET");
      return http::Error(w, "Method Not Allowed", 405);
    }
    // Without our nonce cookie the ticket cannot be tied to a login this
    // browser started (an empty nonce would skip the check altogether).
    auto nonce = r.Cookie(CookieName("nonce"));
    if (!nonce || nonce->empty()) {
      return http::Error(w, "Login failed: no login in progress (cookie missing or expired); start again at https://" +
                                options_.service,
                         400);
    }
    SetCookie(w, CookieName("nonce"), "", -1, http::SameSite::kLax);
    auto ticket = validator_->Validate(r.QueryValue("t"), *nonce, options_.service, options_.groups);
    if (!ticket) {
      platform::Logf("sso-demo-service {}: ticket rejected: {}", options_.service, ticket.error().message());
      return http::Error(w, "Login failed: " + std::string(ticket.error().message()), 403);
    }
    std::vector<std::string> groups;
    for (auto& g : ticket->Groups) {
      if (!g.empty()) groups.push_back(std::move(g));
    }
    std::string id = sessions_.Create(Session{ticket->User, groups, clock_.Now() + options_.session_lifetime});
    SetCookie(w, CookieName("session"), id, 0, http::SameSite::kNone);
    platform::Logf("sso-demo-service {}: login of {}", options_.service, ticket->User);
    std::string destination = r.QueryValue("d");
    if (!IsOwnURL(destination)) destination = "https://" + options_.service;
    http::Redirect(w, r, destination, 302);
  }

  // Called by the login server's logout page from the browser: a GET with
  // credentials from the login server's origin, or an image request.
  void HandleLogout(http::ResponseWriter& w, http::Request& r) {
    std::string origin = r.header.Get("Origin");
    bool cors = !login_origin_.empty() && origin == login_origin_;
    if (cors) {
      w.Header().Set("Access-Control-Allow-Origin", origin);
      w.Header().Set("Access-Control-Allow-Credentials", "true");
    }
    w.Header().Set("Vary", "Origin");
    if (r.method == "OPTIONS") {
      if (cors) {
        w.Header().Set("Access-Control-Allow-Methods", "GET");
        w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
        w.Header().Set("Access-Control-Max-Age", "600");
      }
      w.WriteHeader(204);
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD, OPTIONS");
      return http::Error(w, "Method Not Allowed", 405);
    }
    if (auto id = r.Cookie(CookieName("session")); id && !id->empty()) {
      sessions_.Delete(*id);
      SetCookie(w, CookieName("session"), "", -1, http::SameSite::kNone);
    }
    w.Header().Set("Content-Type", "image/gif");
    w.Header().Set("Content-Length", std::to_string(kPixel.size()));
    w.WriteHeader(200);
    if (r.method != "HEAD") w.Write(kPixel);
  }

  const Options options_;
  const std::shared_ptr<const Validator> validator_;
  const platform::Clock& clock_;
  std::string host_;
  std::string path_;
  std::string cookie_prefix_;
  std::string login_origin_;
  SessionStore sessions_;
};

}  // namespace

Result<void> CheckServiceName(std::string_view service) {
  size_t slash = service.find('/');
  if (slash == std::string_view::npos || slash == 0 || !service.ends_with('/')) {
    return Fail(Error::Format("service name \"{}\" is not host[:port]/path/", service));
  }
  for (char c : service) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' ||
              c == '/' || c == '_';
    if (!ok) return Fail(Error::Format("service name \"{}\" holds a character other than a-z 0-9 . - : / _", service));
  }
  return Ok();
}

Result<http::Handler> NewHandler(Options options, std::shared_ptr<const Validator> validator,
                                 const platform::Clock& clock) {
  if (auto r = CheckServiceName(options.service); !r) return std::unexpected(r.error());
  if (!options.login_url.starts_with("https://") && !options.login_url.starts_with("http://")) {
    return Fail(Error::New("the login URL must be an http or https URL"));
  }
  if (!options.login_url.ends_with('/')) return Fail(Error::New("the login URL must end in /"));
  if (!validator) return Fail(Error::New("no ticket validator"));
  if (options.max_sessions == 0) options.max_sessions = 1;
  auto service = std::make_shared<Service>(std::move(options), std::move(validator), clock);
  return http::Handler([service](http::ResponseWriter& w, http::Request& r) { service->Serve(w, r); });
}

}  // namespace sso::demoservice
