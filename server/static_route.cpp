/*
 * Serves embedded assets over HTTP and puts caching and browser-protection headers on other
 * responses. EmbeddedFS adapts the asset lookups to the interface the file server reads from,
 * which is rooted at "static". The header layer is independent of it: it fills the response
 * headers, then passes the same request on.
 */
#include "server/static_route.h"

#include <memory>
#include <utility>

#include "platform/http/fileserver.h"
#include "server/assets.h"

namespace sso::server {
namespace {

namespace http = platform::http;

class EmbeddedFS : public http::MemoryFS {
 public:
  std::optional<http::MemoryFile> File(std::string_view name) const override {
    auto bytes = Asset(name);
    if (!bytes) return std::nullopt;
    auto info = AssetInfo(name);
    if (!info) return std::nullopt;
    return http::MemoryFile{*bytes, info->ModTime()};
  }

  std::optional<std::vector<http::MemoryDirEntry>> Dir(std::string_view name) const override {
    auto names = AssetDir(name);
    if (!names) return std::nullopt;
    std::vector<http::MemoryDirEntry> entries;
    entries.reserve(names->size());
    std::string prefix = name.empty() ? "" : std::string(name) + "/";
    for (std::string& entry : *names) {
      // A listed name with no asset of its own counts as a directory: listing "static" gives the
      // prefix "static/", and "static/js" is no asset, so "js" is one. This has to be worked out
      // before the next line moves entry away.
      bool is_dir = !Asset(prefix + entry);
      entries.push_back({std::move(entry), is_dir});
    }
    return entries;
  }
};

}  // namespace

http::Handler StaticFilesHandler() { return http::FileServer(std::make_shared<EmbeddedFS>(), "static"); }

http::Handler withDynamicHeaders(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    http::Header& h = w.Header();
    h.Set("Pragma", "no-cache");
    h.Set("Cache-Control", "no-store");
    h.Set("Expires", "-1");
    // Nothing here is meant to be framed; "DENY" is a value browsers act on.
    h.Set("X-Frame-Options", "DENY");
    h.Set("X-XSS-Protection", "1; mode=block");
    h.Set("X-Content-Type-Options", "nosniff");
    if (!h.Has("Content-Security-Policy")) h.Set("Content-Security-Policy", kDefaultContentSecurityPolicy);
    next(w, r);
  };
}

}  // namespace sso::server
