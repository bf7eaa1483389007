/*
 * Serves files and directory listings from an in-memory file system over HTTP. The handler cleans
 * the request path, maps it under the root and asks for a file first, then for a directory; a
 * trailing slash that does not fit what was found leads to a redirect. For a file, preconditions
 * are settled before the Range header is looked at, because a 304 or 412 ends the response. Header
 * fields are set before the status is written, and the body comes last.
 */
#include "platform/http/fileserver.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/core/ascii.h"
#include "platform/http/date.h"
#include "platform/http/url.h"

namespace sso::platform::http {
namespace {

using Clock = std::chrono::system_clock;

std::string_view ContentTypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // The dot must come after the last slash: in "v1.2/README" it belongs to the directory, so the
  // file has no extension and gets the fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (ascii::EqualFold(e, ext)) return type;
    }
  }
  return "application/octet-stream";
}

std::string_view Base(std::string_view clean_path) {
  // Without this case the root would give an empty name, since nothing follows its only slash.
  if (clean_path == "/") return "/";
  return clean_path.substr(clean_path.rfind('/') + 1);
}

// A redirect relative to the request's own URL, as the handler does not
// know the prefix it is mounted under.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string location) {
  // The query is carried over, so "?v=2" survives the redirect.
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Validators compare whole seconds: that is all an HTTP date holds.
Clock::time_point Seconds(Clock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

// A default-constructed time, the clock's epoch, stands for "no modification time"; such a file
// gets no Last-Modified and its date conditions are not evaluated.
bool Known(Clock::time_point t) { return t > Clock::time_point(); }

// kNone means that no usable condition was sent, which lets the request proceed just as kTrue
// does.
enum class Cond { kNone, kTrue, kFalse };

// The validators of RFC 9110 section 13, for a resource without entity
// tags: "*" matches it, no tag does. True when the response is complete.
bool CheckPreconditions(ResponseWriter& w, const Request& r, Clock::time_point mod_time) {
  Cond match = Cond::kNone;
  // If-Match takes precedence: when it is present, If-Unmodified-Since is not even read. A date
  // that does not parse is ignored.
  if (r.header.Has("If-Match")) {
    match = r.header.Get("If-Match") == "*" ? Cond::kTrue : Cond::kFalse;
  } else if (auto since = ParseHTTPDate(r.header.Get("If-Unmodified-Since")); since && Known(mod_time)) {
    match = Seconds(mod_time) <= *since ? Cond::kTrue : Cond::kFalse;
  }
  if (match == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  bool not_modified = false;
  // If-None-Match likewise hides If-Modified-Since. Since no tag can match here, a value other
  // than "*" means the full response is due.
  if (r.header.Has("If-None-Match")) {
    if (r.header.Get("If-None-Match") != "*") return false;
    // The "*" condition fails because the resource exists; for methods other than GET and HEAD
    // that is a 412, not a 304.
    if (!IsGetOrHead(r)) {
      w.WriteHeader(412);
      return true;
    }
    not_modified = true;
  } else if (IsGetOrHead(r) && Known(mod_time)) {
    auto since = ParseHTTPDate(r.header.Get("If-Modified-Since"));
    // With the fraction cut, a file changed at 08:49:37.9 equals the 08:49:37 it was announced
    // with. Comparing the exact times would make it look newer for good.
    not_modified = since && Seconds(mod_time) <= *since;
  }
  if (!not_modified) return false;
  // A 304 has no body to describe. Last-Modified, which ServeFile sets before the check, stays.
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.WriteHeader(304);
  return true;
}

// If-Range with a date equal to the file's: the range still applies. A
// tag never matches.
bool RangeStillValid(const Request& r, Clock::time_point mod_time) {
  if (!r.header.Has("If-Range")) return true;
  auto date = ParseHTTPDate(r.header.Get("If-Range"));
  // Equality, not "no later than": a client may join a part to what it holds only if both come
  // from the same state of the file.
  return date && Known(mod_time) && Seconds(mod_time) == *date;
}

// An offset and a count, unlike the header, which names the first and last byte.
struct ByteRange {
  int64_t start;
  int64_t length;
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

std::optional<int64_t> ParseCount(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;  // 18 digits cannot overflow
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "12x" would pass as 12 without the
  // check on end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads a "bytes=" header over `size` bytes: the first satisfiable range
// and how many there are (only one is served, so no list is kept however
// long the header).
RangeError ParseRange(std::string_view header, int64_t size, ByteRange& first, size_t& satisfiable) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeError::kInvalid;
  header.remove_prefix(kUnit.size());
  satisfiable = 0;
  bool no_overlap = false;
  auto add = [&](int64_t start, int64_t length) {
    // All satisfiable ranges are counted, but only the first is stored; the caller needs the count
    // to tell one range from several.
    if (satisfiable++ == 0) first = {start, length};
  };
  while (true) {
    size_t comma = header.find(',');
    std::string_view range = ascii::TrimOWS(header.substr(0, comma));
    // Empty list elements, as in "bytes=0-1,,5-6", are skipped.
    if (!range.empty()) {
      size_t dash = range.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view from = ascii::TrimOWS(range.substr(0, dash));
      std::string_view to = ascii::TrimOWS(range.substr(dash + 1));
      if (from.empty()) {
        auto suffix = ParseCount(to);
        if (!suffix) return RangeError::kInvalid;
        if (*suffix == 0 || size == 0) {
          no_overlap = true;
        } else {
          int64_t n = std::min(*suffix, size);
          add(size - n, n);
        }
      } else {
        auto start = ParseCount(from);
        if (!start) return RangeError::kInvalid;
        std::optional<int64_t> end;
        if (!to.empty()) {
          end = ParseCount(to);
          if (!end || *end < *start) return RangeError::kInvalid;
        }
        // A start beyond the end is noted but is not yet an error, as a later range in the list
        // may still fit.
        if (*start >= size) {
          no_overlap = true;
        } else {
          // Both ends are inclusive. For "0-999" over 200 bytes, stop is 199 and the length 199 -
          // 0 + 1 = 200.
          int64_t stop = end ? std::min(*end, size - 1) : size - 1;
          add(*start, stop - *start + 1);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (satisfiable == 0 && no_overlap) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

void ServeFile(ResponseWriter& w, const Request& r, std::string_view name, const MemoryFile& file) {
  const int64_t size = static_cast<int64_t>(file.bytes.size());
  // Set ahead of the precondition check so that a 304 or 412 carries it as well.
  if (Known(file.mod_time)) w.Header().Set("Last-Modified", FormatHTTPDate(file.mod_time));
  if (CheckPreconditions(w, r, file.mod_time)) return;

  w.Header().Set("Content-Type", ContentTypeByExtension(name));
  w.Header().Set("Accept-Ranges", "bytes");
  std::string_view body = file.bytes;
  int status = 200;
  std::string range = r.header.Get("Range");
  // Ranges are defined for GET only (HEAD answers as GET would).
  if (!range.empty() && IsGetOrHead(r) && RangeStillValid(r, file.mod_time)) {
    ByteRange br{};
    size_t satisfiable = 0;
    RangeError err = ParseRange(range, size, br, satisfiable);
    if (err != RangeError::kNone) {
      w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
      Error(w, err == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range", 416);
      return;
    }
    // With several satisfiable ranges, or an empty list, the whole file is sent with status 200.
    if (satisfiable == 1) {
      status = 206;
      body = body.substr(static_cast<size_t>(br.start), static_cast<size_t>(br.length));
      w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
    }
  }
  // Taken from the body after any range cut: the length of the part for a 206, of the file for a
  // 200. HEAD announces the same length and sends no body.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") w.Write(body);
}

// The entries are taken by value because they are sorted in place.
void ServeListing(ResponseWriter& w, const Request& r, std::vector<MemoryDirEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const MemoryDirEntry& e : entries) {
    // The slash marks directories for the reader and makes the link lead straight to the listing,
    // without the redirect.
    std::string name = e.is_dir ? e.name + "/" : e.name;
    std::string href = EscapePath(name);
    // A first segment with a colon would read as a scheme.
    if (href.find(':') < href.find('/')) href = "./" + href;
    // The link is escaped twice for two readers: EscapePath for the URL, then HTMLEscape for the
    // attribute around it.
    body += fmt::format("<a href=\"{}\">{}</a>\n", HTMLEscape(href), HTMLEscape(name));
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(body);
}

}  // namespace

// The returned handler shares ownership of the file system, so it lives as long as the handler
// does. Trailing slashes are cut from the root because the cleaned path brings its own; a root of
// "/" becomes "".
Handler FileServer(std::shared_ptr<const MemoryFS> fs, std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  return [fs = std::move(fs), root = std::move(root)](ResponseWriter& w, Request& r) {
    std::string upath = r.path.starts_with('/') ? r.path : "/" + r.path;
    // The explicit length 2 keeps the NUL in the set; built from the literal alone, the view would
    // end before it.
    if (upath.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) return NotFound(w, r);
    std::string clean = CleanPath(upath);
    // With root "static", "/css/a.css" becomes "static/css/a.css" and "/" becomes "static"; with
    // an empty root the leading slash is dropped, giving "css/a.css".
    std::string name = clean == "/" ? root : (root.empty() ? clean.substr(1) : root + clean);
    const bool trailing_slash = upath.ends_with('/');
    if (auto file = fs->File(name)) {
      // Relative to "/a/b.txt/", the location "../b.txt" resolves to "/a/b.txt".
      if (trailing_slash) return LocalRedirect(w, r, "../" + EscapePath(Base(clean)));
      return ServeFile(w, r, name, *file);
    }
    if (auto entries = fs->Dir(name)) {
      // "/a/docs" is sent to "docs/", which resolves to "/a/docs/". The listing's links are
      // relative, so without the slash they would resolve against the parent directory.
      if (!trailing_slash) return LocalRedirect(w, r, EscapePath(Base(clean)) + "/");
      return ServeListing(w, r, std::move(*entries));
    }
    NotFound(w, r);
  };
}

}  // namespace sso::platform::http
