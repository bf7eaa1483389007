/*
 * Converts text to and from its percent-encoded URL form and normalises paths purely as text. Both
 * decoders share one loop and differ only in how they treat "+". The encoders share one test for
 * the bytes left bare, to which paths add a few delimiters. Query encoding appends to the caller's
 * string, so a whole form is built in a single buffer.
 */
#include "platform/http/url.h"

#include <vector>

namespace sso::platform::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" has size
      // 3 and passes.
      if (i + 2 >= text.size()) return Fail(ErrInvalidEscape);
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Fail(ErrInvalidEscape);
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Decoded bytes are not scanned again, so "%2525" yields "%25" and not "%".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Takes an unsigned byte so that the shift gives a table index of 0 to 15: 0xE9 splits into 14 and
// 9, hence "%E9".
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

SSO_DEFINE_ERROR(ErrInvalidEscape, "invalid URL escape");

Result<std::string> PathUnescape(std::string_view text) { return Unescape(text, false); }
Result<std::string> QueryUnescape(std::string_view text) { return Unescape(text, true); }

std::string QueryEscape(std::string_view text) {
  std::string out;
  AppendQueryEscape(out, text);
  return out;
}

void AppendQueryEscape(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  // Runs of unreserved bytes are copied whole: most of a ticket or a URL.
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (IsUnreserved(c)) continue;
    out.append(text, plain, i - plain);
    if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
    plain = i + 1;
  }
  // When the last byte was escaped, `plain` equals text.size() and this appends nothing.
  out.append(text, plain);
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        out.push_back(static_cast<char>(c));
        // Continues the for loop, not the switch, so these bytes skip the escaping below.
        continue;
      default:
        break;
    }
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const std::multimap<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    // Even an empty key and value add "=", so `out` is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    AppendQueryEscape(out, k);
    out.push_back('=');
    AppendQueryEscape(out, v);
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // In "/a/../../b" the first ".." removes "a" and the second is dropped at the root, giving
      // "/b"; the relative "a/../../b" keeps the second and gives "../b".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += elems[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace sso::platform::http
