// Serves every page with sample data, the static files, and two fake
// service logout endpoints, for looking at the pages in a browser:
//
//   pages_preview [addr]     (default 127.0.0.1:0; prints the bound address)
//
// Pages are under /sso/page/<view>, static files under /sso/static/, as the
// router mounts them with the prefix /sso.
#include <cstdio>
#include <map>
#include <string>

#include "platform/http/server.h"
#include "server/pages/pages.h"
#include "server/pages/static_route.h"

namespace {

namespace http = sso::platform::http;
using sso::server::pages::PageData;

constexpr std::string_view kPrefix = "/sso";
constexpr std::string_view kCSRF = R"(<input type="hidden" name="csrf_token" value="sample-token">)";

struct View {
  std::string template_name;
  PageData data;
};

// Builds the sample data by copying `base` and changing only the fields a view is about, so a view
// shows the prefix and CSRF input of `base` unless it overrides them. `origin` has to carry the
// scheme and the bound port, because the logout entries are absolute URLs back to this process.
std::map<std::string, View, std::less<>> Views(const std::string& origin) {
  PageData base;
  base.URLPrefix = kPrefix;
  base.CSRFField = kCSRF;
  std::map<std::string, View, std::less<>> views;
  PageData named = base;
  named.Target = "/sso/?s=wiki.example.com%2F&d=https%3A%2F%2Fwiki.example.com%2F&n=N";
  named.ServiceName = "wiki.example.com/";
  views["password"] = {"login_password.html", named};
  PageData expired = named;
  expired.Expired = true;
  views["password_expired"] = {"login_password.html", expired};
  PageData failed = base;
  failed.Error = true;
  failed.Username = "alice";
  views["password_error"] = {"login_password.html", failed};
  views["otp"] = {"login_otp.html", named};
  views["otp_error"] = {"login_otp.html", failed};
  PageData u2f = base;
  u2f.U2FSignRequest = sso::auth::u2f::SignRequest{"https://login.example.com",
                                                   "c2FtcGxlLWNoYWxsZW5nZQ",
                                                   {{"U2F_V2", "a2V5LWhhbmRsZQ", "https://login.example.com"}}};
  views["u2f"] = {"login_u2f.html", u2f};
  u2f.Error = true;
  views["u2f_error"] = {"login_u2f.html", u2f};
  // Built from `base`, not `u2f`, so the optional is unset and the frame carries neither the
  // request element nor the U2F scripts.
  views["u2f_no_request"] = {"login_u2f.html", base};
  PageData logout = base;
  logout.Services = {{origin + "/svc/ok/sso_logout", "wiki.example.com/"},
                     {origin + "/svc/fail/sso_logout", "mail.example.com/inbox/"}};
  views["logout_confirm"] = {"logout.html", logout};
  logout.IsPOST = true;
  logout.IncludeLogoutScripts = true;
  // The text is a snapshot, so it has to be made after `Services` is filled; a later change to the
  // list would not reach it.
  logout.ServicesJSON = sso::server::pages::ServicesJSONText(logout.Services);
  views["logout_progress"] = {"logout.html", logout};
  PageData empty = base;
  empty.IsPOST = true;
  empty.IncludeLogoutScripts = true;
  empty.ServicesJSON = sso::server::pages::ServicesJSONText({});
  views["logout_progress_empty"] = {"logout.html", empty};
  return views;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  // Static, like `views`, so that the handler below can use both without capturing them.
  static const sso::server::pages::Templates templates = sso::server::pages::parseEmbeddedTemplates();
  static std::map<std::string, View, std::less<>> views;
  http::Handler static_files = sso::server::pages::StaticFilesHandler();
  http::Handler pages = sso::server::pages::withDynamicHeaders([](http::ResponseWriter& w, http::Request& r) {
    constexpr std::string_view kPages = "/sso/page/";
    std::string_view path = r.path;
    if (path == "/svc/ok/sso_logout") return w.Write("logged out\n");
    if (path == "/svc/fail/sso_logout") return http::Error(w, "no session", 500);
    if (!path.starts_with(kPages)) return http::NotFound(w, r);
    // The map's std::less<> lets it search by string_view, so no key string is built. For
    // "/sso/page/otp" the key is "otp".
    auto it = views.find(path.substr(kPages.size()));
    if (it == views.end()) return http::NotFound(w, r);
    // withDynamicHeaders has set its default policy before this handler runs, so Set replaces it.
    // The default would confine images and connections to this server, while a logout list can
    // name other hosts.
    if (it->second.data.IsPOST) {
      // The policy of the logout handler's progress view.
      w.Header().Set("Content-Security-Policy",
                     "default-src 'none'; img-src * data:; script-src 'self'; style-src 'self'; connect-src *;");
    }
    auto page = templates.Render(it->second.template_name, it->second.data);
    // Render gives the whole page or an error, so no part of a page has been written when the 500
    // goes out.
    if (!page) return http::Error(w, page.error().message(), 500);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(*page);
  });
  http::Server server(
      [&](http::ResponseWriter& w, http::Request& r) {
        constexpr std::string_view kStatic = "/sso/static/";
        if (r.path.starts_with(kStatic)) {
          // StaticFilesHandler expects the path without the mount prefix: "/sso/static/js/u2f.js"
          // becomes "js/u2f.js". Static requests leave here, before `pages`, and so get none of
          // the dynamic headers.
          r.path.erase(0, kStatic.size());
          return static_files(w, r);
        }
        pages(w, r);
      },
      http::ServerOptions{});
  if (auto listen = server.Listen(addr); !listen) {
    std::fprintf(stderr, "%s\n", listen.error().String().c_str());
    return 1;
  }
  // Has to stand between Listen and Serve: with port 0 the real port is known only once the socket
  // is bound, and the handler reads the map without a lock, so it must be complete before requests
  // are served.
  views = Views("http://" + server.Addr());
  std::printf("%s\n", server.Addr().c_str());
  // Output to a pipe is buffered, and Serve blocks; without the flush a script waiting for the
  // address would not see it.
  std::fflush(stdout);
  auto served = server.Serve();
  if (!served) std::fprintf(stderr, "%s\n", served.error().String().c_str());
  return 1;
}
