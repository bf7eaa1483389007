/*
 * Converts bytes to base64 text and back, three bytes to four six-bit symbols. Encoding indexes an
 * alphabet string; decoding uses the reverse tables, built from the same two strings at compile
 * time, so the directions cannot drift apart. The decoder works one group at a time and returns an
 * error at the first bad input, never partial output.
 */
#include "platform/core/base64.h"

#include <array>
#include <cstdint>

namespace sso::platform {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;

using DecodeMap = std::array<uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(std::string_view alphabet) {
  DecodeMap map{};
  for (auto& v : map) v = kInvalid;
  // The cast keeps bytes above 0x7f from becoming negative indexes where char is signed.
  for (size_t i = 0; i < alphabet.size(); ++i) map[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return map;
}

constexpr DecodeMap kStdMap = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLMap = MakeDecodeMap(kURLAlphabet);

Error CorruptInput(size_t offset) { return Error::Format("illegal base64 data at input byte {}", offset); }

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view data, Base64 encoding) {
  const std::string_view alphabet = encoding == Base64::kStd ? kStdAlphabet : kURLAlphabet;
  const bool pad = encoding == Base64::kStd;
  std::string out;
  // Exact with padding, an upper bound without: one byte reserves 4, though the raw form writes 2.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Without the casts, a signed char would sign-extend over its neighbours. Bytes fb ff bf give
    // 0xfbffbf, which splits into 62, 63, 62, 63.
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out += alphabet[v >> 18 & 0x3f];
    out += alphabet[v >> 12 & 0x3f];
    out += alphabet[v >> 6 & 0x3f];
    out += alphabet[v & 0x3f];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  // The missing bytes count as zero bits: "f" (0x66) yields 25 and 32, so "Zg", then "==" if
  // padded.
  uint32_t v = static_cast<uint8_t>(data[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
  out += alphabet[v >> 18 & 0x3f];
  out += alphabet[v >> 12 & 0x3f];
  if (rest == 2) {
    out += alphabet[v >> 6 & 0x3f];
  } else if (pad) {
    out += '=';
  }
  if (pad) out += '=';
  return out;
}

Result<std::string> Base64Decode(std::string_view src, Base64 encoding) {
  const DecodeMap& map = encoding == Base64::kStd ? kStdMap : kURLMap;
  const bool padded = encoding == Base64::kStd;
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  // Each round decodes one quantum of up to four symbols.
  while (si < src.size()) {
    std::array<uint8_t, 4> quantum{};
    size_t len = 4;  // symbols in this quantum
    bool finished = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Reached when only line breaks followed the last full group, which is a valid end.
        if (j == 0) return out;
        // One symbol holds six bits, too few for a byte.
        if (j == 1 || padded) return Fail(CorruptInput(si - j));
        len = j;
        finished = true;
        break;
      }
      const char in = src[si++];
      const uint8_t value = map[static_cast<uint8_t>(in)];
      if (value != kInvalid) {
        quantum[j] = value;
        continue;
      }
      if (IsLineBreak(in)) {
        // Cancels the loop's increment so the break takes no slot; at j == 0 the unsigned wrap is
        // undone by ++j.
        --j;
        continue;
      }
      if (!padded || in != '=') return Fail(CorruptInput(si - 1));
      // Padding: only after two or three symbols, and "==" after two.
      if (j < 2) return Fail(CorruptInput(si - 1));
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return Fail(CorruptInput(src.size()));
        if (src[si] != '=') return Fail(CorruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return Fail(CorruptInput(si));  // data after padding
      // Two symbols give one byte, three give two.
      len = j;
      finished = true;
      break;
    }
    const uint32_t v =
        uint32_t{quantum[0]} << 18 | uint32_t{quantum[1]} << 12 | uint32_t{quantum[2]} << 6 | uint32_t{quantum[3]};
    out += static_cast<char>(v >> 16 & 0xff);
    if (len >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (len == 4) out += static_cast<char>(v & 0xff);
    if (finished) break;
  }
  return out;
}

}  // namespace sso::platform
