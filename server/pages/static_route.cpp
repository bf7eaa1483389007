#include "server/pages/static_route.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/core/ascii.h"
#include "platform/http/fileserver.h"
#include "platform/http/url.h"
#include "server/pages/assets.h"

namespace sso::server::pages {
namespace {

namespace http = platform::http;

// The embedded files; with `gzipped`, a static file's gzip form in place of
// its bytes where it has one.
class EmbeddedFS : public http::MemoryFS {
 public:
  explicit EmbeddedFS(bool gzipped) : gzipped_(gzipped) {}

  std::optional<http::MemoryFile> File(std::string_view name) const override {
    auto bytes = Asset(name);
    if (!bytes) return std::nullopt;
    auto info = AssetInfo(name);
    if (!info) return std::nullopt;
    if (gzipped_) {
      if (auto delivery = AssetDeliveryOf(name); delivery && !delivery->gzipped.empty()) {
        return http::MemoryFile{delivery->gzipped, info->ModTime()};
      }
    }
    return http::MemoryFile{*bytes, info->ModTime()};
  }

  std::optional<std::vector<http::MemoryDirEntry>> Dir(std::string_view name) const override {
    auto names = AssetDir(name);
    if (!names) return std::nullopt;
    std::vector<http::MemoryDirEntry> entries;
    entries.reserve(names->size());
    std::string prefix = name.empty() ? "" : std::string(name) + "/";
    for (std::string& entry : *names) {
      bool is_dir = !Asset(prefix + entry);
      entries.push_back({std::move(entry), is_dir});
    }
    return entries;
  }

 private:
  const bool gzipped_;
};

// Whether the client takes gzip: a "gzip" (or "x-gzip", or "*") coding in
// Accept-Encoding whose quality is not zero.
bool AcceptsGzip(const http::Request& r) {
  const std::string accept = r.header.Get("Accept-Encoding");
  size_t start = 0;
  while (start < accept.size()) {
    size_t comma = accept.find(',', start);
    std::string_view item =
        std::string_view(accept).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? accept.size() : comma + 1;
    const std::string lower = platform::ascii::ToLower(platform::ascii::TrimOWS(item.substr(0, item.find(';'))));
    if (lower != "gzip" && lower != "x-gzip" && lower != "*") continue;
    size_t q = item.find("q=");
    if (q == std::string_view::npos) return true;
    std::string value(item.substr(q + 2));
    if (std::strtod(value.c_str(), nullptr) > 0) return true;
  }
  return false;
}

}  // namespace

http::Handler StaticFilesHandler() {
  auto plain = http::FileServer(std::make_shared<EmbeddedFS>(false), "static");
  auto gzipped = http::FileServer(std::make_shared<EmbeddedFS>(true), "static");
  return [plain = std::move(plain), gzipped = std::move(gzipped)](http::ResponseWriter& w, http::Request& r) {
    // The name the file server will look up (it cleans the path the same
    // way, so nothing above "static" is reachable).
    const std::string name = "static" + http::CleanPath("/" + r.path);
    auto delivery = AssetDeliveryOf(name);
    // A file's name with a trailing "/" is only redirected; the file server
    // takes a backslash as part of a name (no file has one).
    if (!delivery || r.path.ends_with('/') || name.find('\\') != std::string::npos) return plain(w, r);
    // A library file is pinned by its integrity value and never changes
    // under its name; the own files change with each release and are
    // revalidated (Last-Modified), so that a page never meets a stale one
    // whose integrity no longer matches.
    w.Header().Set("Cache-Control", delivery->immutable ? "public, max-age=31536000, immutable" : "no-cache");
    if (delivery->gzipped.empty()) return plain(w, r);
    w.Header().Set("Vary", "Accept-Encoding");
    if (!AcceptsGzip(r)) return plain(w, r);
    w.Header().Set("Content-Encoding", "gzip");
    gzipped(w, r);
  };
}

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

}  // namespace sso::server::pages
