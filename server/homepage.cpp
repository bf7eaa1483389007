// Ticket issuing at the home page, and the start of an authenticated
// session when a login succeeds.
#include <string>
#include <vector>

#include "platform/core/log.h"
#include "server/login/login.h"
#include "server/login_service.h"
#include "server/metrics/frontend_metrics.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace sso::server {

using platform::Logf;
using platform::LogfDeferred;

namespace {

// Splits at commas and keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty input gives
// one empty string. The caller tests for an empty parameter first, so that last case does not
// arise there.
std::vector<std::string> splitGroups(std::string_view g) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = g.find(',', start);
    out.emplace_back(g.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

void Frontend::handleHomepage(http::ResponseWriter& w, http::Request& r, AuthSession& s,
                              session::Registry& sessions) const {
  const std::string service = r.QueryValue("s");
  const std::string destination = r.QueryValue("d");
  const std::string nonce = r.QueryValue("n");
  const std::string g = r.QueryValue("g");

  std::vector<std::string> groups;
  if (!g.empty() && s.UserInfo) {
    groups = intersectGroups(splitGroups(g), s.UserInfo->Groups);
    if (groups.empty()) {
      respondError(w, r, "Forbidden", 403, service);
      return;
    }
  }

  auto ticket = loginService->Authorize(s.Username, service, destination, nonce, groups);
  if (!ticket) {
    Logf("auth error: {}: user={} service={} destination={} nonce={} groups={}", ticket.error().message(),
         platform::LogValue(s.Username), platform::LogValue(service), platform::LogValue(destination),
         platform::LogValue(nonce), platform::LogValue(g));
    // Only a service that may have tickets is worth a link back.
    respondError(w, r, ticket.error().message(), 400, loginService->CheckService(service) ? service : "");
    return;
  }

  // Before the session records the service: a refused request changes nothing.
  const std::string target = serviceLoginCallback(service, destination, *ticket);
  if (target.size() > internal::kMaxRedirectLength) return internal::uriTooLong(w);
  s.AddService(service);
  if (auto saved = internal::saveAll(sessions, w); !saved) {
    Logf("error saving session: {}", saved.error().message());
  }
  metrics::frontendMetrics().ticketsIssued.Inc();
  http::Redirect(w, r, target, 302);
}

bool Frontend::admitToLogin(http::ResponseWriter& w, http::Request& r) const {
  const std::string service = r.QueryValue("s");
  if (auto allowed = loginService->CheckService(service); !allowed) {
    Logf("login refused: {}: service={}", allowed.error().message(), platform::LogValue(service));
    respondError(w, r, allowed.error().message(), 400);
    return false;
  }
  return true;
}

void Frontend::loginCallback(http::ResponseWriter& w, http::Request& r, const std::string& username,
                             const std::string& password, const std::optional<auth::UserInfo>& userinfo,
                             std::move_only_function<void(Result<void>)> done) const {
  auto finish = [this, &w, &r, username, userinfo](Result<bool> unlocked,
                                                   std::move_only_function<void(Result<void>)>& done) {
    if (!unlocked) {
      Logf("failed to unlock keystore for user {}: {}", username, unlocked.error().message());
      return done(platform::Fail(login::backendUnavailable(unlocked.error())));
    }
    // The service is the one the login form was for (its "r"); the client
    // address is the peer's, or a trusted forwarder's word for it.
    const std::string service = targetService(r.FormValue("r"));
    LogfDeferred("successful login for user {}{} service={} client={}", username, *unlocked ? " (key unlocked)" : "",
                 service.empty() ? "-" : platform::LogValue(service), r.remote_addr.empty() ? "-" : r.remote_addr);
    // A stale or foreign cookie is simply replaced, services and all.
    session::Session cookie = authSessionStore->New(internal::kAuthCookie);
    cookie.values.Set(std::string(internal::kAuthKey), newAuthSession(authSessionLifetime, username, userinfo, *clock));
    done(internal::saveSession(*authSessionStore, r, w, cookie));
  };
  // Without a key store there is nothing to wait for.
  if (!keystore) return finish(false, done);
  // The key store call is libcurl, which blocks: it runs on the pool, and
  // the login goes on on the loop once it answered.
  struct Unlock {
    Result<bool> unlocked = false;
    std::move_only_function<void(Result<void>)> done;
  };
  auto unlock = std::make_shared<Unlock>();
  unlock->done = std::move(done);
  bool started = http::Offload(
      r,
      [this, unlock, ctx = r.context, username, password, userinfo] {
        unlock->unlocked = maybeUnlockKeystore(ctx, username, password, userinfo);
      },
      [unlock, finish = std::move(finish)]() mutable { finish(std::move(unlock->unlocked), unlock->done); });
  if (!started) unlock->done(platform::Fail(http::ErrBusy));
}

}  // namespace sso::server
