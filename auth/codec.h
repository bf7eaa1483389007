// The auth protocol's key=value text codec. A text is pairs separated by
// single spaces; a value made only of plain characters (UTF-8 code points
// 0x21..0x7F except '"') travels quoted ("ok"), any other value as URL-safe
// unpadded Base64. Decode reports only "EOF" and
// "illegal base64 data at input byte N".
//
// Stateless and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace sso::auth {

using platform::Error;

using FlatMap = std::map<std::string, std::string>;

// A message that writes its fields into a flat map under `prefix`.
class MapEncodable {
 public:
  virtual ~MapEncodable() = default;
  virtual void EncodeToMap(FlatMap& m, const std::string& prefix) const = 0;
  // No state: lets messages default their own comparison.
  bool operator==(const MapEncodable&) const = default;
};

// A message that reads its fields from a flat map under `prefix`.
class MapDecodable {
 public:
  virtual ~MapDecodable() = default;
  virtual void DecodeFromMap(const FlatMap& m, const std::string& prefix) = 0;
  bool operator==(const MapDecodable&) const = default;
};

// Decode's end-of-input error: the text ends right after "=", or a quoted
// value has no closing quote. Compared by identity.
extern const Error ErrEOF;

class Codec {
 public:
  virtual ~Codec() = default;
  virtual std::string Encode(const FlatMap& m) const = 0;
  virtual std::string Encode(const MapEncodable& obj) const = 0;
  // Fills `out` in place; pairs stored before a failure stay.
  [[nodiscard]] virtual platform::Result<void> Decode(std::string_view text, FlatMap& out) const = 0;
  // On failure `obj` is left unchanged.
  [[nodiscard]] virtual platform::Result<void> Decode(std::string_view text, MapDecodable& obj) const = 0;
};

// The process-wide codec.
const Codec& DefaultCodec();

// True when `s` holds a character that is not plain, so it takes the Base64 form.
bool shouldEscapeString(std::string_view s);

}  // namespace sso::auth
