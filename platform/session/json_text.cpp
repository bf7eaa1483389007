/*
 * Writes and reads the small part of JSON that session records need. The writers append to a
 * caller's string, and Reader moves pos_ through text_ one value at a time, skipping no
 * whitespace. Both directions run strings through the same UTF-8 check, so they refuse the same
 * malformed bytes. A false return means a miss: the output may then hold a partial value and must
 * be dropped.
 */
#include "platform/session/json_text.h"

#include <charconv>
#include <limits>

namespace sso::platform::session::json {

namespace {

// Length of the well-formed UTF-8 sequence at `p` (lead byte >= 0x80), or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t SequenceLength(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  // Tests the bound before the byte. The range can be narrowed for the second byte, which is where
  // overlong forms, surrogates and too large values show.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  // After e0 a second byte below a0 would encode a value under 0x800, which fits in two bytes.
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
  // ed a0 80 would be U+D800, the first surrogate, so the second byte stops at 9f.
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // f4 8f bf bf is U+10FFFF, the last code point.
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  // Reached by stray continuation bytes, by c0 and c1, which could only start overlong forms, and
  // by f5 and above.
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Three bytes are enough because the caller passes four hex digits at most and refuses surrogates.
// For example 0xe9 becomes c3 a9.
void AppendCodepoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

// Copies unescaped stretches in one append and breaks them only at a character that needs an
// escape. For s"t it appends s, then the escaped quote, then t.
bool AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t plain = 0;  // start of the run not yet copied
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = SequenceLength(p + i, n - i);
      // The opening quote and any earlier runs stay in out, so the caller must discard it.
      if (len == 0) return false;
      i += len;
      continue;
    }
    out.append(s.data() + plain, i - plain);
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\r':
        out.push_back('r');
        break;
      default:
        out += "u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
    plain = ++i;
  }
  out.append(s.data() + plain, n - plain);
  out.push_back('"');
  return true;
}

void AppendInt64(std::string& out, int64_t v) {
  // The longest value, the minimum int64_t, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

bool AppendStringArray(std::string& out, const std::vector<std::string>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (!AppendString(out, v[i])) return false;
  }
  out.push_back(']');
  return true;
}

// pos_ moves only on a match, so a caller can try one literal after another at the same place.
bool Reader::Literal(std::string_view literal) {
  if (text_.substr(pos_).starts_with(literal)) {
    pos_ += literal.size();
    return true;
  }
  return false;
}

bool Reader::String(std::string& out) {
  out.clear();
  if (!Literal("\"")) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t n = text_.size();
  size_t plain = pos_;
  while (pos_ < n) {
    const unsigned char c = p[pos_];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = SequenceLength(p + pos_, n - pos_);
      if (len == 0) return false;
      pos_ += len;
      continue;
    }
    // JSON allows control characters in a string only as escapes.
    if (c < 0x20) return false;
    out.append(text_.data() + plain, pos_ - plain);
    if (c == '"') {
      ++pos_;
      return true;
    }
    // A backslash.
    if (pos_ + 1 >= n) return false;
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        if (pos_ + 4 > n) return false;
        uint32_t cp = 0;
        for (size_t k = 0; k < 4; ++k) {
          const int h = HexValue(text_[pos_ + k]);
          if (h < 0) return false;
          cp = cp << 4 | static_cast<uint32_t>(h);
        }
        // Surrogate pairs never come from our writer; the DOM reads them.
        if (cp >= 0xd800 && cp <= 0xdfff) return false;
        pos_ += 4;
        AppendCodepoint(out, cp);
        break;
      }
      default:
        return false;
    }
    // The next run starts after the escape, whose decoded form is already in out.
    plain = pos_;
  }
  return false;  // unterminated
}

// Moves pos_ only on success. The digits are scanned first so that text JSON forbids or treats as
// a float, such as 01 or 1.5, is refused rather than read in part.
bool Reader::Int64(int64_t& out) {
  const size_t start = pos_;
  size_t i = pos_;
  if (i < text_.size() && text_[i] == '-') ++i;
  if (i >= text_.size() || text_[i] < '0' || text_[i] > '9') return false;
  // JSON has no leading zeros; a fraction or exponent makes a float.
  if (text_[i] == '0' && i + 1 < text_.size() && text_[i + 1] >= '0' && text_[i + 1] <= '9') return false;
  while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i;
  if (i < text_.size() && (text_[i] == '.' || text_[i] == 'e' || text_[i] == 'E')) return false;
  auto res = std::from_chars(text_.data() + start, text_.data() + i, out);
  // A value outside int64_t fails here through res.ec.
  if (res.ec != std::errc() || res.ptr != text_.data() + i) return false;
  pos_ = i;
  return true;
}

bool Reader::Bool(bool& out) {
  if (Literal("true")) {
    out = true;
    return true;
  }
  if (Literal("false")) {
    out = false;
    return true;
  }
  return false;
}

bool Reader::StringArray(std::vector<std::string>& out) {
  out.clear();
  if (!Literal("[")) return false;
  // The empty array needs its own test, since the loop demands a string first; for the same reason
  // a comma before the closing bracket fails.
  if (Literal("]")) return true;
  do {
    if (!String(out.emplace_back())) return false;
  } while (Literal(","));
  return Literal("]");
}

}  // namespace sso::platform::session::json
