/*
 * Decides which handler answers a front-end request. The router redirects unclean paths, then
 * passes static files straight to their handler, so they skip the session, CSRF and dynamic-header
 * layers. Everything else under the prefix gets the dynamic headers and goes to a dispatcher: the
 * home page and the exchange are called directly, while login, logout and unknown paths share one
 * mux, behind the CSRF check when secrets are configured.
 */
#include "server/routes.h"

#include <chrono>

#include "platform/core/log.h"
#include "platform/csrf/csrf.h"
#include "platform/http/mux.h"
#include "platform/http/url.h"
#include "server/login/login.h"
#include "server/metrics/frontend_metrics.h"
#include "server/pages/static_route.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace sso::server {

using platform::Logf;

void PathRouter::PathPrefix(std::string prefix, http::Handler handler) {
  routes_.push_back({std::move(prefix), false, std::move(handler)});
}

void PathRouter::StripPrefix(std::string prefix, http::Handler handler) {
  routes_.push_back({std::move(prefix), true, std::move(handler)});
}

std::string cleanRoutePath(std::string_view path) {
  std::string clean = http::CleanPath(path);
  // CleanPath drops a trailing slash, so it is put back: "/sso/./logout/" becomes "/sso/logout/".
  // The root already ends in one and must not get a second.
  if (path.size() > 1 && path.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

void PathRouter::operator()(http::ResponseWriter& w, http::Request& r) const {
  // The empty test comes first because front() on an empty string is undefined.
  if (r.path.empty() || r.path.front() != '/') {
    http::NotFound(w, r);
    return;
  }
  if (std::string clean = cleanRoutePath(r.path); clean != r.path) {
    // The Location is a path on this server: escaping keeps "\" from being
    // read by browsers as a second "/" (a host name would follow).
    std::string location = http::EscapePath(clean);
    // The query is still encoded, so it is appended as it stands; escaping it would encode its
    // percent signs again.
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    w.Header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  // The first match wins, so a narrower prefix has to be added before a wider one that contains
  // it.
  for (const Route& rt : routes_) {
    if (!r.path.starts_with(rt.prefix)) continue;
    if (rt.strip) {
      // With prefix "/sso/static/", "/sso/static/css/signin.css" becomes "css/signin.css", without
      // a leading slash.
      r.path.erase(0, rt.prefix.size());
      // The raw path no longer lines up with the decoded one; the file
      // server reads the decoded path only.
      r.raw_path.clear();
    }
    rt.handler(w, r);
    return;
  }
  http::NotFound(w, r);
}

namespace {

// `next`, its responses timed into sso_http_request_duration_seconds under
// `route` (once finished: an asynchronous handler's too).
http::Handler timed(std::string_view Route, http::Handler next) {
  // Looked up once when the handler is built, which spares each request the label lookup. The
  // lambda keeps a reference, so the series must outlive the handler.
  platform::metrics::HistogramVec::Series& series = metrics::frontendMetrics().requestDuration.WithLabelValues({Route});
  return [&series, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    next(w, r);
    // `start` is copied because this call may have returned before the callback runs. If `next`
    // throws, nothing is registered and the request is not timed.
    w.AfterResponse([&series, start] { series.Observe(metrics::SecondsSince(start)); });
  };
}

}  // namespace

http::Handler Frontend::Handler() const {
  PathRouter router;
  // Must be added before the catch-all route at the end, which would otherwise take these paths.
  router.StripPrefix(urlPrefix + "/static/", timed("static", pages::StaticFilesHandler()));

  http::ServeMux mux;
  // Anything else under the prefix: the 404 as a page for browsers.
  (void)mux.Handle(urlFor("/"), [this](http::ResponseWriter& w, http::Request& r) {
    respondError(w, r, "404 page not found", 404);
  });
  // The login handler stays owned by this Frontend, so the returned handler must not outlive it.
  const login::LoginHandler* flow = LoginHandler.get();
  (void)mux.Handle(urlFor("/login"), [flow](http::ResponseWriter& w, http::Request& r) { flow->ServeHTTP(w, r); });
  (void)mux.Handle(urlFor("/logout"),
                   withAuth([this](http::ResponseWriter& w, http::Request& r, AuthSession& s,
                                   session::Registry& sessions) { handleLogout(w, r, s, sessions); }));
  http::Handler inner = mux;
  if (!csrfSecrets.empty()) {
    platform::csrf::Options csrf;
    csrf.refuse = [this](http::ResponseWriter& w, http::Request& r, std::string_view message, int status) {
      // remote_addr is the peer's, or a trusted forwarder's word for it.
      Logf("csrf refusal: {}: {} {} client={}", message, platform::LogValue(r.method), platform::LogValue(r.path),
           r.remote_addr);
      // The error page links back to a service only if "r" names one that targetService accepts;
      // otherwise the service is empty and the page has no such link.
      respondError(w, r, message, status, targetService(r.FormValue("r")));
    };
    inner = platform::csrf::Protect(csrfSecrets, std::move(csrf))(std::move(inner));
  }

  http::Handler home =
      timed("home", withAuth([this](http::ResponseWriter& w, http::Request& r, AuthSession& s,
                                    session::Registry& sessions) { handleHomepage(w, r, s, sessions); },
                             [this](http::ResponseWriter& w, http::Request& r) { return admitToLogin(w, r); }));
  http::Handler exchange =
      timed("exchange", [this](http::ResponseWriter& w, http::Request& r) { handleExchange(w, r); });
  // One chain (CSRF, then the paths), timed by the path it serves.
  http::Handler login = timed("login", inner);
  http::Handler logout = timed("logout", inner);
  // The last use of `inner`, so it can be moved; login and logout above took copies.
  http::Handler other = timed("other", std::move(inner));
  const std::string homePath = urlFor("/");
  const std::string exchangePath = urlFor("/exchange");
  const std::string loginPath = urlFor("/login");
  const std::string logoutPath = urlFor("/logout");
  http::Handler dispatcher = [home = std::move(home), exchange = std::move(exchange), login = std::move(login),
                              logout = std::move(logout), other = std::move(other), homePath, exchangePath, loginPath,
                              logoutPath](http::ResponseWriter& w, http::Request& r) {
    // Other methods on the home path fall through to `other`, where the mux answers 404, or the
    // CSRF check 403 for a POST without a token.
    if (r.method == "GET" && r.path == homePath) {
      home(w, r);
    } else if (r.path == exchangePath) {
      exchange(w, r);
    } else if (r.path == loginPath) {
      login(w, r);
    } else if (r.path == logoutPath) {
      logout(w, r);
    } else {
      other(w, r);
    }
  };
  // Wrapping the whole dispatcher puts the headers on its 404s and CSRF refusals too. The router's
  // own redirects and 404s go out without them.
  router.PathPrefix(urlFor("/"), pages::withDynamicHeaders(std::move(dispatcher)));
  return router;
}

}  // namespace sso::server
