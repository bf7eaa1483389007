#include "auth/codec.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/core/base64.h"

namespace sso::auth {

using platform::Base64;
using platform::Result;

SSO_DEFINE_ERROR(ErrEOF, "EOF");

bool shouldEscapeString(std::string_view s) {
  // Plain characters are the code points 0x21..0x7F except '"'. Every byte
  // from 0x80 up is either part of a code point above 0x7F or not valid
  // UTF-8 at all, so testing bytes is the same as testing code points.
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7f || u == '"') return true;
  }
  return false;
}

namespace {

// The state of one Decode call.
struct InputScanner {
  std::string_view b;
  size_t pos = 0;

  void skipWhitespace() {
    while (pos < b.size() && b[pos] == ' ') ++pos;
  }

  // Bytes up to `sep`, which is consumed; a missing `sep` is end of input.
  Result<std::string_view> parseUntil(char sep) {
    const size_t at = b.find(sep, pos);
    if (at == std::string_view::npos) {
      pos = b.size();
      return platform::Fail(ErrEOF);
    }
    const std::string_view s = b.substr(pos, at - pos);
    pos = at + 1;
    return s;
  }

  // Bytes up to `sep`, which stays unread, or to the end.
  std::string_view parseUntilOrEOF(char sep) {
    const size_t at = std::min(b.find(sep, pos), b.size());
    const std::string_view s = b.substr(pos, at - pos);
    pos = at;
    return s;
  }

  Result<char> nextByte() {
    if (pos >= b.size()) return platform::Fail(ErrEOF);
    return b[pos++];
  }

  void ungetc() { --pos; }

  // Everything up to the next "="; nullopt when there is none.
  std::optional<std::string_view> parseKey() {
    auto key = parseUntil('=');
    if (!key) return std::nullopt;
    return *key;
  }

  Result<std::string> parseQuotedString() {
    auto s = parseUntil('"');
    if (!s) return platform::Fail(s.error());
    return std::string(*s);
  }

  Result<std::string> parseBase64String() { return platform::Base64Decode(parseUntilOrEOF(' '), Base64::kRawURL); }

  Result<std::string> parseValue() {
    auto c = nextByte();
    if (!c) return platform::Fail(c.error());
    if (*c == '"') return parseQuotedString();
    ungetc();
    return parseBase64String();
  }

  // One key and its value; nullopt when no pair is left to read. The value
  // is read before the key is judged, so a bad value after an empty key is
  // still reported.
  Result<std::optional<std::pair<std::string_view, std::string>>> parseAssignment() {
    skipWhitespace();
    auto key = parseKey();
    if (!key) return std::nullopt;
    auto value = parseValue();
    if (!value) return platform::Fail(value.error());
    if (key->empty()) return std::nullopt;
    return std::make_pair(*key, std::move(*value));
  }
};

Result<void> decodeMap(std::string_view b, FlatMap& out) {
  InputScanner scanner{b};
  for (;;) {
    auto pair = scanner.parseAssignment();
    if (!pair) return platform::Fail(pair.error());
    if (!*pair) return platform::Ok();
    auto& [key, value] = **pair;
    out.insert_or_assign(std::string(key), std::move(value));
  }
}

std::string encodeMap(const FlatMap& m) {
  size_t size = 0;
  for (const auto& [key, value] : m) size += key.size() + value.size() / 3 * 4 + 8;
  std::string out;
  out.reserve(size);
  for (const auto& [key, value] : m) {
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    if (shouldEscapeString(value)) {
      out += platform::Base64Encode(value, Base64::kRawURL);
    } else {
      out += '"';
      out += value;
      out += '"';
    }
  }
  return out;
}

class KvCodec final : public Codec {
 public:
  std::string Encode(const FlatMap& m) const override { return encodeMap(m); }

  std::string Encode(const MapEncodable& obj) const override {
    FlatMap m;
    obj.EncodeToMap(m, "");
    return encodeMap(m);
  }

  Result<void> Decode(std::string_view text, FlatMap& out) const override { return decodeMap(text, out); }

  Result<void> Decode(std::string_view text, MapDecodable& obj) const override {
    FlatMap m;
    if (auto decoded = decodeMap(text, m); !decoded) return decoded;
    obj.DecodeFromMap(m, "");
    return platform::Ok();
  }
};

}  // namespace

const Codec& DefaultCodec() {
  static constinit const KvCodec codec;
  return codec;
}

}  // namespace sso::auth
