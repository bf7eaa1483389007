/*
 * Supplies what handlers use to answer: plain-text errors, redirects, HTML escaping, reason
 * phrases and a way to move blocking work off the event loop. Error is the base that NotFound and
 * Unavailable build on. A redirect resolves and cleans its location, builds its body, sets the
 * headers, and only then writes status and body. Offload carries work to the loop's pool and
 * brings the continuation back to the loop.
 */
#include "platform/http/handler.h"

#include <algorithm>
#include <exception>

#include <string>

#include "platform/core/blocking.h"
#include "platform/core/log.h"
#include "platform/http/url.h"

namespace sso::platform::http {

namespace {

// True when `location` has a scheme ("https:") or starts with an
// authority ("//host"), i.e. must not be resolved against the request.
// "///x" has neither and is cleaned to "/x", which browsers cannot read as
// a host.
bool HasSchemeOrHost(std::string_view location) {
  if (location.starts_with("//")) return !location.starts_with("///");
  for (size_t i = 0; i < location.size(); ++i) {
    char c = location[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

// The escapers below copy the runs of bytes that stay as they are in one
// append each rather than byte by byte: a redirect's URL is long and
// mostly plain, and it is written on every ticket issued.

std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative: without the cast they would pass as
    // ASCII, and the shift below would give a bad index.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) continue;
    out.append(s, plain, i - plain);
    // For 0xC3 the halves are 12 and 3, giving "%C3".
    const char escaped[] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(escaped, sizeof escaped);
    plain = i + 1;
  }
  out.append(s, plain);
  return out;
}

}  // namespace

namespace {

// Appends to the caller's string, so Redirect can write an escaped URL into the middle of its body
// without a temporary. Input is read once and entities are not looked at again, so "&amp;" becomes
// "&amp;amp;".
void AppendHTMLEscape(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view entity;
    switch (s[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&#34;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        // Goes on with the for loop and leaves the plain run open; the cases above use break to
        // reach the copying below.
        continue;
    }
    out.append(s, plain, i - plain);
    out += entity;
    plain = i + 1;
  }
  out.append(s, plain);
}

}  // namespace

std::string HTMLEscape(std::string_view s) {
  std::string out;
  AppendHTMLEscape(out, s);
  return out;
}

SSO_DEFINE_ERROR(ErrBusy, "server busy");

bool Offload(Request& r, std::move_only_function<void()> work, std::move_only_function<void()> then) {
  if (r.loop == nullptr) {
    work();
    then();
    return true;
  }
  // The job captures the loop pointer by itself, because r must not be touched from the pool's
  // thread.
  platform::EventLoop* loop = r.loop;
  std::move_only_function<void()> job = [loop, work = std::move(work), then = std::move(then)]() mutable {
    // `then` must run, on the loop, whatever `work` did: it holds the
    // response, which may only be finished or abandoned there.
    try {
      work();
    } catch (const std::exception& e) {
      platform::Logf("http: blocking work failed: {}", e.what());
    }
    loop->Post(std::move(then));
  };
  return loop->Blocking().TrySubmit(job);
}

void Unavailable(ResponseWriter& w) {
  // Set before Error, which sends the status and body; Error changes only other fields, so this
  // one survives.
  w.Header().Set("Retry-After", "1");
  Error(w, "Service Unavailable", 503);
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  http::Header& h = w.Header();
  // A length set for the reply the handler had planned would not fit the message written here.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  std::string url(location);
  if (!HasSchemeOrHost(url)) {
    if (url.empty() || url.front() != '/') {
      // Keeps the path up to its last slash: "/a/b" gives "/a/", so "c" becomes "/a/c". If the
      // path has no slash, npos + 1 wraps to 0 and the prefix is empty.
      std::string_view old_path = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
      url = std::string(old_path.substr(0, old_path.rfind('/') + 1)) + url;
    }
    std::string query;
    // The query is cut off before cleaning, so dots and double slashes inside it survive:
    // "/p?a=../b//c" stays as it is.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = url.ends_with('/');
    url = CleanPath(url);
    // The second test keeps a bare "/" from turning into "//", which would read as the start of a
    // host.
    if (trailing && !url.ends_with('/')) url.push_back('/');
    url += query;
  }
  http::Header& h = w.Header();
  // Must be read before this function sets the header itself, since both the body and the type
  // depend on the handler's own choice.
  bool had_content_type = h.Has("Content-Type");
  // A body makes no sense for HEAD and is unexpected after a POST.
  std::string body;
  // Built before the URL is moved into the Location header below; afterwards url could no longer
  // be read.
  if (!had_content_type && r.method == "GET") {
    const std::string_view text = StatusText(status);
    // The fixed markup takes 18 bytes, so 24 covers it. Escapes that lengthen the URL only make
    // the string grow.
    body.reserve(url.size() + text.size() + 24);
    body += "<a href=\"";
    AppendHTMLEscape(body, url);
    body += "\">";
    body += text;
    body += "</a>.\n\n";
  }
  // A plain ASCII URL, the usual case, can be moved into the header without a copy.
  const bool ascii = std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  h.SetOwned("Location", ascii ? std::move(url) : HexEscapeNonASCII(url));
  if (!had_content_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!body.empty()) w.Write(body);
}

// The views point at string literals and stay valid for the whole run. For a code not listed, a
// redirect's link has empty text.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace sso::platform::http
