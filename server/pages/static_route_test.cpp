/*
 * Checks the handler that serves the embedded static files and the wrapper that puts the
 * dynamic-page headers on a response. The static tests build a request whose path is already
 * stripped, run the handler against an in-memory recorder and compare status, headers and body
 * with the embedded assets, so file contents are not repeated here, while directory listings are
 * spelled out. The wrapper tests pass small lambdas as the inner handler and look at the headers
 * seen inside it and after it. Nothing is shared between tests.
 */
#include "server/pages/static_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/date.h"
#include "platform/http/fileserver.h"
#include "platform/http/recorder.h"
#include "server/pages/assets.h"

namespace sso::server::pages {
namespace {

namespace http = platform::http;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A request as the router hands it on: prefix + "/static/" already removed.
http::Request StaticRequest(std::string_view method, std::string_view rest) {
  http::Request r = http::NewRequest(method, "/sso/static/x");
  // The target above only has to parse. Assigning the path afterwards lets forms such as "" or a
  // backslash path reach the handler untouched by URL parsing.
  r.path = rest;
  return r;
}

// Takes the request by value, so a handler that edits it leaves the caller's copy alone.
http::ResponseRecorder Serve(http::Request r) {
  // The recorder does not see the request, so it has to be told here that it is a HEAD.
  http::ResponseRecorder w(r.method == "HEAD");
  StaticFilesHandler()(w, r);
  return w;
}

// A ".." that stays inside the directory resolves, while one that climbs out, a backslash path or
// the wrong letter case ends in the same plain 404 as a missing file.
TEST(StaticFiles, MapsPathsToTheStaticDirectoryOnly) {
  // The match is exact and the entries are sorted by name, so adding or removing a file under js
  // means changing this text.
  const std::string js_listing =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
      "<a href=\"bootstrap-4.0.0-beta.min.js\">bootstrap-4.0.0-beta.min.js</a>\n"
      "<a href=\"jquery-3.2.1.min.js\">jquery-3.2.1.min.js</a>\n"
      "<a href=\"logout.js\">logout.js</a>\n"
      "<a href=\"popper-1.11.0.min.js\">popper-1.11.0.min.js</a>\n"
      "<a href=\"u2f-api.js\">u2f-api.js</a>\n"
      "<a href=\"u2f.js\">u2f.js</a>\n</pre>\n";
  struct Case {
    std::string_view path;
    int status;
    std::string_view content_type;
    std::string body;  // "" when not checked
    // Compared on every row, so the default also asserts that the other rows do not redirect. The
    // targets are relative because the handler does not know the stripped prefix: from
    // "js/u2f.js/", "../u2f.js" leads to "js/u2f.js".
    std::string_view location = "";
  } cases[] = {
      {"css/signin.css", 200, "text/css; charset=utf-8", std::string(*Asset("static/css/signin.css"))},
      {"/js/u2f.js", 200, "text/javascript; charset=utf-8", std::string(*Asset("static/js/u2f.js"))},
      {"js/", 200, "text/html; charset=utf-8", js_listing},
      {"", 200, "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"css/\">css/</a>\n<a href=\"js/\">js/</a>\n</pre>\n"},
      {"js", 301, "", "", "js/"},
      {"js/u2f.js/", 301, "", "", "../u2f.js"},
      {"js/../css/signin.css", 200, "text/css; charset=utf-8", ""},
      {"page.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"templates/page.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"../templates/page.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"js/../../templates/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"..\\templates\\page.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"js\\u2f.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"CSS/signin.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = Serve(StaticRequest("GET", c.path));
    EXPECT_EQ(w.Code(), c.status);
    // The redirect rows leave the type empty, which skips the check; it does not assert that no
    // type is sent.
    if (!c.content_type.empty()) {
      EXPECT_EQ(w.ResultHeader().Get("Content-Type"), c.content_type);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body(), c.body);
    }
    EXPECT_EQ(w.ResultHeader().Get("Location"), c.location);
    // These belong to withDynamicHeaders and must be absent from static errors and redirects too.
    // X-Content-Type-Options is not in the list, so nothing is claimed about it.
    for (std::string_view dynamic :
         {"Pragma", "Expires", "Content-Security-Policy", "X-Frame-Options", "X-XSS-Protection"}) {
      EXPECT_FALSE(w.ResultHeader().Has(dynamic)) << dynamic;
    }
    // Only files carry a caching rule of their own: never "no-store".
    if (c.status == 200 && c.content_type != "text/html; charset=utf-8") {
      // Type is enough to tell files from listings here, since the two HTML rows with status 200
      // are both directories.
      EXPECT_EQ(w.ResultHeader().Get("Cache-Control"), "no-cache");
    } else {
      EXPECT_FALSE(w.ResultHeader().Has("Cache-Control"));
    }
  }
}

// The pinned libraries may be kept for a year; the own files are
// revalidated. A client that takes gzip gets the smaller form, the same
// bytes once decoded (the page's integrity values hold for those).
TEST(StaticFiles, CachingAndCompression) {
  struct Case {
    std::string path, accept_encoding;
    std::string cache_control;
    bool gzip;
  };
  // The rows exercise the header's weights: gzip is chosen even where br is rated higher, "q=0"
  // refuses it, and "x-gzip" counts as gzip.
  for (const Case& c : std::vector<Case>{
           {"css/bootstrap.min.css", "gzip, deflate, br", "public, max-age=31536000, immutable", true},
           {"js/jquery-3.2.1.min.js", "br;q=1.0, gzip;q=0.8, *;q=0.1", "public, max-age=31536000, immutable", true},
           {"css/signin.css", "gzip", "no-cache", true},
           {"css/signin.css", "", "no-cache", false},
           {"css/signin.css", "gzip;q=0", "no-cache", false},
           {"css/signin.css", "identity", "no-cache", false},
           {"js/u2f.js", "x-gzip", "no-cache", true},
       }) {
    SCOPED_TRACE(c.path + " / " + c.accept_encoding);
    http::Request r = StaticRequest("GET", c.path);
    // An empty entry means the header is not sent at all, rather than sent with an empty value.
    if (!c.accept_encoding.empty()) r.header.Set("Accept-Encoding", c.accept_encoding);
    auto w = Serve(r);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.ResultHeader().Get("Cache-Control"), c.cache_control);
    // Expected on uncompressed answers as well, so that a shared cache does not hand one client's
    // form to a client that asked for the other.
    EXPECT_EQ(w.ResultHeader().Get("Vary"), "Accept-Encoding");
    const std::string name = "static/" + c.path;
    if (c.gzip) {
      EXPECT_EQ(w.ResultHeader().Get("Content-Encoding"), "gzip");
      EXPECT_EQ(w.Body(), AssetDeliveryOf(name)->gzipped);
      // A gzip stream starts with these two bytes. The comparison above would still pass if the
      // stored form were not compressed; this one would not.
      EXPECT_TRUE(w.Body().starts_with("\x1f\x8b"));
      // For an asset of 1000 bytes the compressed form may have at most 499.
      EXPECT_LT(w.Body().size(), Asset(name)->size() / 2);
    } else {
      EXPECT_FALSE(w.ResultHeader().Has("Content-Encoding"));
      EXPECT_EQ(w.Body(), *Asset(name));
    }
  }
}

// The request is rebuilt for each step instead of edited, so no conditional or range header
// carries over into the next one.
TEST(StaticFiles, AnswersConditionalRangeAndHeadRequests) {
  const std::string css(*Asset("static/css/signin.css"));
  const auto mod_time = AssetInfo("static/css/signin.css")->ModTime();
  const std::string last_modified = http::FormatHTTPDate(mod_time);

  auto plain = Serve(StaticRequest("GET", "css/signin.css"));
  EXPECT_EQ(plain.ResultHeader().Get("Last-Modified"), last_modified);
  // No Accept-Encoding was sent, so the length is that of the uncompressed file.
  EXPECT_EQ(plain.ResultHeader().Get("Content-Length"), std::to_string(css.size()));

  auto r = StaticRequest("GET", "css/signin.css");
  r.header.Set("If-Modified-Since", last_modified);
  auto not_modified = Serve(r);
  EXPECT_EQ(not_modified.Code(), 304);
  EXPECT_EQ(not_modified.Body(), "");

  r = StaticRequest("GET", "css/signin.css");
  // HTTP dates count whole seconds, so one second earlier is the smallest step that makes the file
  // newer than the client's copy.
  r.header.Set("If-Modified-Since", http::FormatHTTPDate(mod_time - std::chrono::seconds(1)));
  EXPECT_EQ(Serve(r).Code(), 200);

  r = StaticRequest("GET", "css/signin.css");
  r.header.Set("Range", "bytes=4-9");
  auto part = Serve(r);
  EXPECT_EQ(part.Code(), 206);
  // Both ends of a byte range are inclusive: 4-9 is six bytes, hence substr(4, 6).
  EXPECT_EQ(part.Body(), css.substr(4, 6));
  EXPECT_EQ(part.ResultHeader().Get("Content-Range"), "bytes 4-9/" + std::to_string(css.size()));

  r = StaticRequest("GET", "css/signin.css");
  r.header.Set("Range", "bytes=" + std::to_string(css.size()) + "-");
  auto beyond = Serve(r);
  EXPECT_EQ(beyond.Code(), 416);
  EXPECT_EQ(beyond.ResultHeader().Get("Content-Range"), "bytes */" + std::to_string(css.size()));

  auto head = Serve(StaticRequest("HEAD", "css/signin.css"));
  EXPECT_EQ(head.Code(), 200);
  EXPECT_EQ(head.Body(), "");
  // HEAD reports the length a GET would have, although no body follows.
  EXPECT_EQ(head.ResultHeader().Get("Content-Length"), std::to_string(css.size()));
}

TEST(WithDynamicHeaders, SetsTheHeadersInOrderBeforeTheHandler) {
  std::string seen_csp;
  auto handler = withDynamicHeaders([&](http::ResponseWriter& w, http::Request&) {
    // Read inside the handler, which proves that the policy is in place before the handler runs
    // and not added afterwards.
    seen_csp = w.Header().Get("Content-Security-Policy");
    http::Error(w, "boom", 500);
  });
  http::ResponseRecorder w;
  // A value set beforehand must be replaced by "no-store", not kept or joined by a second one.
  w.Header().Set("Cache-Control", "public");
  auto r = http::NewRequest("GET", "/login");
  handler(w, r);
  EXPECT_EQ(seen_csp, kDefaultContentSecurityPolicy);
  std::vector<std::string> names;
  // The names are collected in field order, so the check covers order as well as presence.
  // Content-Type and Content-Length come last, as they arrive with the handler's reply.
  for (const auto& [name, value] : w.ResultHeader().Fields()) names.push_back(name);
  EXPECT_THAT(names,
              ElementsAre("Cache-Control", "Pragma", "Expires", "X-Frame-Options", "X-XSS-Protection",
                          "X-Content-Type-Options", "Content-Security-Policy", "Content-Type", "Content-Length"));
  const auto& h = w.ResultHeader();
  EXPECT_EQ(h.Get("Cache-Control"), "no-store");
  EXPECT_EQ(h.Get("Pragma"), "no-cache");
  EXPECT_EQ(h.Get("Expires"), "-1");
  EXPECT_EQ(h.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(h.Get("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(h.Values("X-Content-Type-Options").size(), 1u);
  EXPECT_EQ(w.Code(), 500);
}

TEST(WithDynamicHeaders, KeepsAPolicyAlreadySetAndLetsTheHandlerReplaceOne) {
  http::ResponseRecorder w;
  w.Header().Set("Content-Security-Policy", "default-src 'self'");
  auto r = http::NewRequest("GET", "/");
  withDynamicHeaders([](http::ResponseWriter& w, http::Request&) { w.Write("x"); })(w, r);
  EXPECT_EQ(w.ResultHeader().Get("Content-Security-Policy"), "default-src 'self'");

  // A fresh recorder is needed, as the first already holds a policy and a finished response.
  http::ResponseRecorder w2;
  withDynamicHeaders([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Security-Policy", "img-src *");
    w.Write("x");
  })(w2, r);
  // Values instead of Get, so a default policy left beside the handler's own would fail the test.
  EXPECT_THAT(w2.ResultHeader().Values("Content-Security-Policy"), ElementsAre("img-src *"));
}

}  // namespace
}  // namespace sso::server::pages
