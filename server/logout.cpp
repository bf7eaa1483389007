// Single logout: a confirmation view, then (on POST) the end of the
// session here and a page that calls every service's logout endpoint.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/log.h"
#include "platform/csrf/csrf.h"
#include "server/metrics/frontend_metrics.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace sso::server {

using platform::Logf;
using platform::LogfDeferred;

namespace {

// The logout page calls other origins' logout endpoints and shows their
// answers as images; "data:" is for the frame's inline icon, which "*"
// does not cover.
constexpr std::string_view kLogoutContentSecurityPolicy =
    "default-src 'none'; img-src * data:; script-src 'self'; style-src 'self'; connect-src *;";

}  // namespace

void Frontend::handleLogout(http::ResponseWriter& w, http::Request& r, AuthSession& s,
                            session::Registry& sessions) const {
  pages::PageData data;
  data.CSRFField = platform::csrf::TemplateField(r);
  data.URLPrefix = urlPrefix;
  data.Services.reserve(s.Services.size());
  for (const std::string& name : s.Services) data.Services.push_back({serviceLogoutCallback(name), name});
  data.IsPOST = false;

  auto render = [this, &w, &r](const pages::PageData& data) {
    auto page = tpl->Render("logout.html", data);
    if (!page) {
      // Rendering happens in memory, so nothing has been sent yet: say so
      // instead of answering an empty page.
      respondError(w, r, "Internal Server Error", 500);
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(*page);
  };
  if (r.method != "POST") return render(data);

  data.IsPOST = true;
  data.IncludeLogoutScripts = true;
  data.ServicesJSON = pages::ServicesJSONText(data.Services);
  // The session ends here: its cookie is deleted, and the page may call
  // other origins.
  const http::Header before = w.Header();
  auto [cookie, err] = sessions.Get(*authSessionStore, internal::kAuthCookie);
  cookie->options.max_age = -1;
  (void)internal::saveSession(*authSessionStore, r, w, *cookie);
  w.Header().Set("Content-Security-Policy", kLogoutContentSecurityPolicy);
  std::string services;
  for (const std::string& name : s.Services) services += (services.empty() ? "" : ",") + name;
  metrics::frontendMetrics().logouts.Inc();
  LogfDeferred("logout: user={} services={} client={}", platform::LogValue(s.Username),
               services.empty() ? "-" : platform::LogValue(services), r.remote_addr.empty() ? "-" : r.remote_addr);
  if (!keystore) return render(data);

  // Asked for every user who logs out: the server keeps no record of which
  // stores it opened. The call is libcurl, which blocks, so it runs on the
  // pool, and the page is written once it answered. With the pool full the
  // browser keeps its session and is told to retry, so that no logout ends
  // without the wipe.
  auto pending = std::make_shared<http::ResponseWriter::Pending>(w.Defer());
  bool started = http::Offload(
      r,
      [this, ctx = r.context, shard = s.UserInfo ? s.UserInfo->Shard : "", user = s.Username] {
        const auto start = std::chrono::steady_clock::now();
        auto closed = keystore->Close(ctx, shard, user);
        metrics::frontendMetrics().keystoreDuration.WithLabelValues({"close"}).Observe(metrics::SecondsSince(start));
        if (!closed) {
          Logf("failed to wipe keystore for user {}: {}", user, closed.error().message());
        }
      },
      [render, data = std::move(data), pending]() mutable {
        render(data);
        pending->Finish();
      });
  if (!started) {
    w.Header() = before;
    http::Unavailable(w);
    pending->Finish();
  }
}

}  // namespace sso::server
