// Single logout: a confirmation view, then (on POST) the end of the
// session here and a page that calls every service's logout endpoint.
#include <string>
#include <vector>

#include "platform/core/log.h"
#include "platform/csrf/csrf.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace sso::server {

using platform::Logf;

namespace {

// The logout page calls other origins' logout endpoints and shows their
// answers as images; "data:" is for the frame's inline icon, which "*"
// does not cover.
constexpr std::string_view kLogoutContentSecurityPolicy =
    "default-src 'none'; img-src * data:; script-src 'self'; style-src 'self'; connect-src *;";

}  // namespace

void Server::handleLogout(http::ResponseWriter& w, http::Request& r, authSession& s,
                          session::Registry& sessions) const {
  PageData data;
  data.CSRFField = platform::csrf::TemplateField(r);
  data.URLPrefix = urlPrefix;
  data.Services.reserve(s.Services.size());
  for (const std::string& name : s.Services) data.Services.push_back({serviceLogoutCallback(name), name});
  data.IsPOST = false;

  if (r.method == "POST") {
    data.IsPOST = true;
    data.IncludeLogoutScripts = true;
    data.ServicesJSON = ServicesJSONText(data.Services);
    auto [cookie, err] = sessions.Get(*authSessionStore, internal::kAuthCookie);
    cookie->options.max_age = -1;
    (void)internal::saveSession(*authSessionStore, r, w, *cookie);
    // Asked for every user who logs out: the server keeps no record of
    // which stores it opened.
    if (keystore) {
      const std::string shard = s.UserInfo ? s.UserInfo->Shard : "";
      if (auto closed = keystore->Close(r.context, shard, s.Username); !closed) {
        Logf("failed to wipe keystore for user {}: {}", s.Username, closed.error().message());
      }
    }
    w.Header().Set("Content-Security-Policy", kLogoutContentSecurityPolicy);
  }

  auto page = tpl->Render("logout.html", data);
  if (!page) {
    // Rendering happens in memory, so nothing has been sent yet: say so
    // instead of answering an empty page.
    respondError(w, r, "Internal Server Error", 500);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*page);
}

}  // namespace sso::server
