/*
 * Turns tickets from the login server into local sessions and shows a page for them. Serve routes
 * by the path below the service's own. A page request looks up the session cookie and, finding no
 * live session, starts a login; the browser comes back with a ticket, which becomes a stored
 * session, a cookie and a redirect to the page first asked for. Logout removes both session and
 * cookie. The relying-service helper does the ticket and nonce work, while the session store,
 * guarded by its own mutex, is the state that requests share.
 */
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
#include "sso/relying.h"

namespace sso::demoservice {
namespace {

using platform::Error;
using platform::Fail;
using platform::Ok;

// What is kept of a ticket after login. `expires` is set once at creation and using the session
// does not extend it.
struct Session {
  std::string user;
  std::vector<std::string> groups;
  std::chrono::system_clock::time_point expires;
};

// Sessions by id. Bounded: the oldest session is dropped when full.
class SessionStore {
 public:
  SessionStore(size_t max, const platform::Clock& clock) : max_(max), clock_(clock) {}

  // Stores the session under a new random id of 32 bytes, 43 characters in unpadded base64url,
  // which goes into the cookie as it is.
  std::string Create(Session s) {
    std::string id = platform::Base64Encode(platform::RandomBytes(32), platform::Base64::kRawURL);
    std::lock_guard lock(mu_);
    // Ids of ended sessions stay in `order_` until here: drop them once
    // they outnumber the live ones, so that churn cannot grow it.
    if (order_.size() >= 2 * max_) {
      // At most max_ ids are live, so at 2 * max_ at least half are dead and a sweep leaves max_
      // or fewer. The next sweep is then at least max_ logins away, which keeps the cost per login
      // low.
      std::erase_if(order_, [&](const std::string& old) { return !sessions_.contains(old); });
    }
    // The front id may belong to a session that has already ended. Erasing it then does nothing,
    // and the loop goes on to the next until a live one makes room.
    while (sessions_.size() >= max_ && !order_.empty()) {
      sessions_.erase(order_.front());
      order_.pop_front();
    }
    sessions_.emplace(id, std::move(s));
    order_.push_back(id);
    return id;
  }

  // Returns a copy, which stays valid after the lock is released even if another request deletes
  // the session. Expired sessions are removed here, on lookup; until then they count towards the
  // limit.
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

// Services on one host share its cookies across ports: the path in the
// name keeps each one's apart ("demo_app_session" for ".../app/").
std::string CookiePrefix(std::string_view service) {
  std::string label;
  // A checked name holds only a-z 0-9 . - : / _ (CheckServiceName).
  for (char c : service.substr(service.find('/'))) label += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
  while (!label.empty() && label.back() == '_') label.pop_back();
  // For "localhost:8443/app/" the path "/app/" becomes "_app_", loses its trailing underscore and
  // gives "demo_app". The root path "/" is stripped to nothing and gives plain "demo".
  return "demo" + label;
}
std::string SessionCookie(std::string_view service) { return CookiePrefix(service) + "_session"; }
std::string NonceCookie(std::string_view service) { return CookiePrefix(service) + "_nonce"; }

class Service {
 public:
  Service(Options options, RelyingService relying, const platform::Clock& clock)
      : options_(std::move(options)),
        relying_(std::move(relying)),
        clock_(clock),
        sessions_(options_.max_sessions, clock) {}

  void Serve(http::ResponseWriter& w, http::Request& r) {
    // Set before routing, so that redirects and errors carry these headers too. What a URL returns
    // depends on the session, so a cached copy could show a page after logout.
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("Referrer-Policy", "same-origin");
    const std::string& path = relying_.path();
    // "/app" lacks the final slash and would fail the prefix test below with a 404, so it is
    // caught first and sent to "/app/".
    if (r.path + "/" == path) return http::Redirect(w, r, "https://" + options_.service, 301);
    if (!r.path.starts_with(path)) return http::NotFound(w, r);
    std::string_view rest = std::string_view(r.path).substr(path.size());
    if (rest == "sso_login") return HandleLogin(w, r);
    if (rest == "sso_logout") return HandleLogout(w, r);
    HandlePage(w, r);
  }

 private:
  // The session cookie must reach us on the logout page's cross-site
  // request, hence SameSite=None (which browsers accept only with Secure).
  // A `max_age` of -1 deletes it; 0 keeps it for the browser's session.
  void SetSessionCookie(http::ResponseWriter& w, std::string value, int64_t max_age) const {
    http::Cookie cookie;
    cookie.name = SessionCookie(options_.service);
    cookie.value = std::move(value);
    cookie.path = relying_.path();
    cookie.max_age = max_age;
    cookie.http_only = true;
    cookie.secure = true;
    cookie.same_site = http::SameSite::kNone;
    http::SetCookie(w, cookie);
  }

  // A missing cookie, an empty one, an unknown id and an expired session all give nullopt, and the
  // caller treats them alike.
  std::optional<Session> CurrentSession(const http::Request& r) {
    auto id = r.Cookie(SessionCookie(options_.service));
    if (!id || id->empty()) return std::nullopt;
    return sessions_.Get(*id);
  }

  void HandlePage(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      return http::Error(w, "Method Not Allowed", 405);
    }
    if (auto session = CurrentSession(r)) return WritePage(w, r, *session);

    // No session of ours: send the browser to the login server.
    std::string destination = "https://" + relying_.host() + r.raw_path;
    if (!r.raw_query.empty()) destination += "?" + r.raw_query;
    relying_.StartLogin(w, r, destination);
  }

  // User, groups, service name and login URL are all escaped before they enter the HTML. The
  // policy 'none' fits because the page loads no script, style or image.
  void WritePage(http::ResponseWriter& w, const http::Request& r, const Session& session) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Content-Security-Policy", "default-src 'none'");
    std::string service = http::HTMLEscape(options_.service);
    std::string groups = session.groups.empty() ? "(none)" : http::HTMLEscape(Join(session.groups, ", "));
    std::string body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + service +
                       "</title></head>\n<body>\n<h1>Demo service " + service +
                       "</h1>\n<p>Logged in as <strong id=\"user\">" + http::HTMLEscape(session.user) +
                       "</strong>.</p>\n<p>Groups: <span id=\"groups\">" + groups +
                       "</span></p>\n<p><a id=\"logout\" href=\"" + http::HTMLEscape(options_.login_url) +
                       "logout\">Log out of every service</a></p>\n</body>\n</html>\n";
    // A HEAD answer states the length that GET would send, so the body is built in both cases and
    // written only for GET.
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    if (r.method != "HEAD") w.Write(body);
  }

  void HandleLogin(http::ResponseWriter& w, http::Request& r) {
    // On failure the helper has already written the error answer, so the code below only decides
    // whether to log. The two errors left out of the log are not ticket rejections.
    auto ticket = relying_.FinishLogin(w, r);
    if (!ticket) {
      if (ticket.error() != ErrLoginMethod && ticket.error() != ErrNoLogin) {
        platform::Logf("sso-demo-service {}: ticket rejected: {}", options_.service, ticket.error().message());
      }
      return;
    }
    std::vector<std::string> groups;
    for (auto& g : ticket->Groups) {
      if (!g.empty()) groups.push_back(std::move(g));
    }
    // The session's lifetime counts from now and does not depend on when the ticket expires.
    std::string id = sessions_.Create(Session{ticket->User, groups, clock_.Now() + options_.session_lifetime});
    // The cookie is a response header and must be set before Redirect sends the headers.
    SetSessionCookie(w, id, 0);
    platform::Logf("sso-demo-service {}: login of {}", options_.service, ticket->User);
    http::Redirect(w, r, relying_.Destination(r), 302);
  }

  void HandleLogout(http::ResponseWriter& w, http::Request& r) {
    // The callback captures locals by reference, so it is valid only while Logout runs. It deletes
    // the stored session as well as the cookie, so a kept copy of the cookie no longer works.
    relying_.Logout(w, r, [&] {
      if (auto id = r.Cookie(SessionCookie(options_.service)); id && !id->empty()) {
        sessions_.Delete(*id);
        SetSessionCookie(w, "", -1);
      }
    });
  }

  // Order matters: members are built in the order declared, and sessions_ takes its limit from
  // options_, since the constructor's own argument has been moved from by then.
  const Options options_;
  const RelyingService relying_;
  const platform::Clock& clock_;
  SessionStore sessions_;
};

}  // namespace

Result<http::Handler> NewHandler(Options options, std::shared_ptr<const Validator> validator,
                                 const platform::Clock& clock) {
  // Copies the fields it needs from `options`, which is moved only later, once this check has
  // passed.
  auto relying = RelyingService::New({options.service, options.login_url, options.groups, NonceCookie(options.service)},
                                     std::move(validator));
  if (!relying) return Fail(relying.error());
  if (options.max_sessions == 0) options.max_sessions = 1;
  // Copies of the returned handler share this one Service and therefore its sessions; it is freed
  // with the last copy.
  auto service = std::make_shared<Service>(std::move(options), std::move(*relying), clock);
  return http::Handler([service](http::ResponseWriter& w, http::Request& r) { service->Serve(w, r); });
}

}  // namespace sso::demoservice
