/*
 * Runs the static-file handler against a small in-memory file set and checks status, headers and
 * body. A request helper builds a new handler over the same four files, calls it once and returns
 * the recorder, so cases share nothing but the two constants. Tables cover the validators and the
 * byte ranges of one ten-byte file; the remaining tests cover other methods, listings, redirects
 * and names that must answer 404.
 */
#include "platform/http/fileserver.h"

#include <map>

#include <gtest/gtest.h>

#include "platform/http/date.h"
#include "platform/http/recorder.h"

namespace sso::platform::http {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// The 700 ms matter: an HTTP date holds whole seconds, so a comparison that kept the fraction
// would find the file newer than the very date it was sent with, and the "modified since equal"
// case would answer 200 instead of 304.
const Clock::time_point kModTime = Clock::from_time_t(1500000000) + std::chrono::milliseconds(700);
// The digit at offset n is n, so a range's body spells out the offsets served. It has static
// storage because MemoryFile holds only a view of it.
const std::string kDigits = "0123456789";

// Files by full name; directories are the names' prefixes.
class FakeFS : public MemoryFS {
 public:
  std::map<std::string, MemoryFile> files;

  std::optional<MemoryFile> File(std::string_view name) const override {
    auto it = files.find(std::string(name));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::vector<MemoryDirEntry>> Dir(std::string_view name) const override {
    // The added slash keeps siblings apart: "www/" does not match a file "www2/x". The top
    // directory "" gets an empty prefix, which matches every file.
    std::string prefix = name.empty() ? "" : std::string(name) + "/";
    std::map<std::string, bool> entries;
    for (const auto& [file, _] : files) {
      if (!file.starts_with(prefix)) continue;
      std::string rest = file.substr(prefix.size());
      size_t slash = rest.find('/');
      // Without a slash, find gives npos, so substr takes the whole rest and the entry is a file.
      // With one, only the first segment is kept: "a&<b>/c:d.css" yields "a&<b>" as a directory.
      // Several files below one directory fall on the same key, so it is listed once.
      entries[rest.substr(0, slash)] = slash != std::string::npos;
    }
    // A directory exists only through the files below it. A file's own name therefore gives
    // nullopt too, as nothing starts with "www/digits.txt/".
    if (entries.empty()) return std::nullopt;
    std::vector<MemoryDirEntry> out;
    // Reversed, to show that the listing sorts.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back({it->first, it->second});
    return out;
  }
};

// The files are picked for their edge cases: one has no known time, one directory needs escaping
// in both URLs and HTML, and "c:d.css" looks like a URL with a scheme. "secret.txt" lies outside
// the root, so a path that did climb would find something.
Handler NewServer() {
  auto fs = std::make_shared<FakeFS>();
  fs->files["www/digits.txt"] = {kDigits, kModTime};
  fs->files["www/blob.bin"] = {"xyz", Clock::time_point()};
  fs->files["www/a&<b>/c:d.css"] = {"c", kModTime};
  fs->files["secret.txt"] = {"s", kModTime};
  return FileServer(fs, "www/");
}

// The path is set after the request is built, so names such as "a&<b>" or one with a backslash
// reach the handler exactly as written, while the query "q=1" comes from the target.
ResponseRecorder Get(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>> header = {}) {
  Request r = NewRequest(method, "/x?q=1");
  r.path = path;
  for (auto& [k, v] : header) r.header.Set(k, v);
  ResponseRecorder w(method == "HEAD");
  NewServer()(w, r);
  return w;
}

TEST(FileServer, ValidatorsDecideBetweenTheFile304And412) {
  const std::string same = FormatHTTPDate(kModTime);
  // One second is the smallest step an HTTP date can express, so these two sit directly on either
  // side of equality.
  const std::string before = FormatHTTPDate(kModTime - seconds(1));
  const std::string after = FormatHTTPDate(kModTime + seconds(1));
  // The server has no entity tags, so a concrete tag never matches: it fails If-Match with 412,
  // and under If-None-Match it yields 200 even though the date beside it would give 304. A star
  // matches the existing file, which means 304 for GET but 412 for PUT.
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
  } cases[] = {
      {"none", "GET", {}, 200},
      {"modified since equal", "GET", {{"If-Modified-Since", same}}, 304},
      {"modified since later", "GET", {{"If-Modified-Since", after}}, 304},
      {"modified since earlier", "GET", {{"If-Modified-Since", before}}, 200},
      {"modified since on POST", "POST", {{"If-Modified-Since", same}}, 200},
      {"modified since unreadable", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"modified since RFC 850", "HEAD", {{"If-Modified-Since", "Friday, 14-Jul-17 02:40:00 GMT"}}, 304},
      {"modified since asctime", "GET", {{"If-Modified-Since", "Fri Jul 14 02:40:00 2017"}}, 304},
      {"none-match tag wins over date", "GET", {{"If-None-Match", "\"t\""}, {"If-Modified-Since", same}}, 200},
      {"none-match star", "GET", {{"If-None-Match", "*"}}, 304},
      {"none-match star on PUT", "PUT", {{"If-None-Match", "*"}}, 412},
      {"match tag", "GET", {{"If-Match", "\"t\""}}, 412},
      {"match star", "GET", {{"If-Match", "*"}}, 200},
      {"unmodified since earlier", "GET", {{"If-Unmodified-Since", before}}, 412},
      {"unmodified since equal", "GET", {{"If-Unmodified-Since", same}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Get(c.method, "digits.txt", c.header);
    EXPECT_EQ(w.Code(), c.status);
    // The only HEAD case expects 304, so this comparison never meets a reply without its body.
    if (c.status == 200) {
      EXPECT_EQ(w.Body(), kDigits);
    }
    if (c.status == 304) {
      EXPECT_EQ(w.Body(), "");
      EXPECT_FALSE(w.ResultHeader().Has("Content-Type"));
      EXPECT_EQ(w.ResultHeader().Get("Last-Modified"), "Fri, 14 Jul 2017 02:40:00 GMT");
    }
  }
}

TEST(FileServer, ServesOneByteRange) {
  const std::string same = FormatHTTPDate(kModTime);
  // With ten bytes, "-3" starts at 10 - 3 = 7, "-30" is held at 0, and the end of "8-100" is held
  // at 9. A readable range past the end and an unreadable one both answer 416, with different
  // messages. In "10-,2-3" the first range misses the file and drops out, leaving a single range
  // to serve; two ranges that both fit give the whole file.
  struct Case {
    std::string range;
    std::string if_range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=0-0", "", 206, "0", "bytes 0-0/10"},
      {"bytes=3-", "", 206, "3456789", "bytes 3-9/10"},
      {"bytes=8-100", "", 206, "89", "bytes 8-9/10"},
      {"bytes=-3", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", "", 206, kDigits, "bytes 0-9/10"},
      {"bytes= 2-4 ", "", 206, "234", "bytes 2-4/10"},
      {"bytes=10-", "", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", "", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-4", "", 416, "invalid range\n", "bytes */10"},
      {"bytes=x-1", "", 416, "invalid range\n", "bytes */10"},
      {"bytes=99999999999999999999-", "", 416, "invalid range\n", "bytes */10"},
      {"items=0-1", "", 416, "invalid range\n", "bytes */10"},
      {"bytes=10-,2-3", "", 206, "23", "bytes 2-3/10"},
      {"bytes=0-1,4-5", "", 200, kDigits, ""},
      {"bytes=0-1", same, 206, "01", "bytes 0-1/10"},
      {"bytes=0-1", FormatHTTPDate(kModTime - seconds(5)), 200, kDigits, ""},
      {"bytes=0-1", "\"tag\"", 200, kDigits, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range + " / " + c.if_range);
    std::vector<std::pair<std::string, std::string>> header = {{"Range", c.range}};
    // Only a date equal to the file's keeps the range in force. An earlier date or a tag turns the
    // reply into a 200 with all ten bytes.
    if (!c.if_range.empty()) header.emplace_back("If-Range", c.if_range);
    auto w = Get("GET", "digits.txt", header);
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.ResultHeader().Get("Content-Range"), c.content_range);
    // The length is that of the part sent, so 2 for "bytes=8-100", not the file's 10.
    if (c.status != 416) {
      EXPECT_EQ(w.ResultHeader().Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST(FileServer, IgnoresRangesOfOtherMethods) {
  auto w = Get("POST", "digits.txt", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), kDigits);
  // HEAD reports what GET would send, status 206 and length 2, without the bytes.
  auto head = Get("HEAD", "digits.txt", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(head.Code(), 206);
  EXPECT_EQ(head.Body(), "");
  EXPECT_EQ(head.ResultHeader().Get("Content-Length"), "2");
}

TEST(FileServer, ListsRedirectsAndStaysBelowTheRoot) {
  auto listing = Get("GET", "/");
  EXPECT_EQ(listing.Code(), 200);
  // The link is escaped twice, the text once: in the href "<" becomes %3C for the URL and "&" then
  // becomes &amp; for HTML, while the visible name has HTML escapes only.
  EXPECT_EQ(listing.Body(),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a&amp;%3Cb%3E/\">a&amp;&lt;b&gt;/</a>\n"
            "<a href=\"blob.bin\">blob.bin</a>\n<a href=\"digits.txt\">digits.txt</a>\n</pre>\n");
  auto sub = Get("GET", "a&<b>/");
  // Without the "./" a browser would read "c:" as a scheme.
  EXPECT_NE(sub.Body().find("<a href=\"./c:d.css\">c:d.css</a>"), std::string::npos);

  auto dir = Get("GET", "a&<b>");
  EXPECT_EQ(dir.Code(), 301);
  // Only the last segment is sent, so the redirect holds under a mount point, and the request's
  // query is carried over. The "&" stays plain because a header is not HTML.
  EXPECT_EQ(dir.ResultHeader().Get("Location"), "a&%3Cb%3E/?q=1");

  auto unknown = Get("GET", "blob.bin");
  EXPECT_EQ(unknown.ResultHeader().Get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(unknown.ResultHeader().Has("Last-Modified"));

  // The first two clean to "/secret.txt", which below the root means "www/secret.txt" and does not
  // exist. The last one treats a file as a directory.
  for (std::string_view path : {"../secret.txt", "/../../secret.txt", "digits.txt\\", "nope", "digits.txt/x"}) {
    SCOPED_TRACE(path);
    auto w = Get("GET", path);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Body(), "404 page not found\n");
  }
}

}  // namespace
}  // namespace sso::platform::http
