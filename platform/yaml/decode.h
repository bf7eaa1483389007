// Decoding YAML configuration files into plain structs, one field at a
// time, so that every mismatch names its key and line:
//
//   "yaml: line 3: cannot decode !!seq into string for key keystore.url"
//   "yaml: line 4: unknown key sesion_secrets (did you mean session_secrets?)"
//
// Error texts never include a value: a configuration file holds secrets.
// A decoder is a function from a Value to Result<void> that fills its
// record; Record() decodes a mapping with one handler per known key and
// refuses every other key, so a misspelt setting stops start-up instead of
// leaving its default in place.
//
// yaml-cpp stays inside this module: nothing here throws. Values are cheap
// to copy and only valid during Decode.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace YAML {
class Node;
}

namespace sso::platform::yaml {

class Value;

// Fills `*out` from one value.
template <typename T>
using Decoder = std::function<Result<void>(const Value&, T*)>;

// One known key of a record and what decodes its value.
struct Field {
  std::string_view key;
  std::function<Result<void>(const Value&)> decode;
};

class Value {
 public:
  // The key path of this value as errors name it ("http_server.tls.cert",
  // "allowed_services[1]"); "" for the document.
  const std::string& Path() const;
  // Its 1-based line, or 0 for a key that is absent.
  int Line() const;
  // Missing, or present without a value ("key:" or "key: null"). Decoders
  // leave their record at its defaults for an absent value.
  bool IsAbsent() const;
  bool IsList() const;
  bool IsRecord() const;

  // The scalar as written ("" for an absent value). A number or a boolean
  // is a string too, as written; a list or a mapping is not.
  [[nodiscard]] Result<void> String(std::string* out) const;
  // A decimal integer, not quoted (0 for an absent value).
  [[nodiscard]] Result<void> Int(int64_t* out) const;
  // Int, then refused with OutOfRange when outside [min, max]; `bound`
  // says what is accepted ("at most 315360000 seconds (10 years)").
  [[nodiscard]] Result<void> IntInRange(int64_t min, int64_t max, std::string_view bound, int64_t* out) const;
  // true/false (and YAML's other spellings), not quoted (false when absent).
  [[nodiscard]] Result<void> Bool(bool* out) const;
  // A list of strings (empty when absent).
  [[nodiscard]] Result<void> Strings(std::vector<std::string>* out) const;

  // A mapping: each key is decoded by the field of that name, in the
  // order of the file; a key that no field names fails with UnknownKey.
  // An absent value decodes nothing. `type` names the record in mismatch
  // errors ("BackendOptions").
  [[nodiscard]] Result<void> Record(std::string_view type, std::initializer_list<Field> fields) const;

  // A list whose elements `element` decodes (cleared first; empty when
  // absent). `type` names it in mismatch errors ("[]ExchangeRule").
  template <typename T>
  [[nodiscard]] Result<void> List(std::string_view type, const Decoder<T>& element, std::vector<T>* out) const {
    out->clear();
    if (IsAbsent()) return Ok();
    if (!IsList()) return Fail(Mismatch(type));
    for (size_t i = 0; i < Size(); ++i) {
      T value{};
      if (auto r = element(Element(i), &value); !r) return r;
      out->push_back(std::move(value));
    }
    return Ok();
  }

  // A record that may be left out: absent stays nullopt.
  template <typename T>
  [[nodiscard]] Result<void> Optional(const Decoder<T>& decode, std::optional<T>* out) const {
    out->reset();
    if (IsAbsent()) return Ok();
    T value{};
    if (auto r = decode(*this, &value); !r) return r;
    *out = std::move(value);
    return Ok();
  }

  // Errors about this value, in the same style as the decoder's own.
  // Callers check meanings the decoder cannot (an enumeration, a URL's
  // form); `why` must not quote the value.
  //   "yaml: line 3: cannot decode !!str into int for key ttl"
  Error Mismatch(std::string_view type) const;
  //   "yaml: line 3: value out of range for key ttl: at most 10 seconds"
  Error OutOfRange(std::string_view bound) const;
  //   "yaml: line 3: invalid value for key proxy: not nginx, caddy or traefik"
  Error Invalid(std::string_view why) const;
  //   "yaml: line 2: missing key sites[0].service" (the record's line)
  Error Missing(std::string_view key) const;

  // The elements of a list, and the value of a record's key (absent when
  // the record lacks it).
  size_t Size() const;
  Value Element(size_t i) const;
  Value Member(std::string_view key) const;

 private:
  struct Rep;
  friend Result<void> Decode(std::string_view text, const std::function<Result<void>(const Value&)>& decode,
                             std::map<std::string, int>* key_lines);
  explicit Value(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  // The value of `key` in this record, named and placed after it.
  Value MemberOf(const YAML::Node& key, const YAML::Node& value) const;
  std::shared_ptr<const Rep> rep_;
};

// Parses `text` and runs `decode` on its document. A syntax error reads
// "yaml: line 2, column 1: <the parser's words>"; an empty text is an
// absent document. When `key_lines` is given, it receives the line of
// every key by its path, for checks that come after decoding.
[[nodiscard]] Result<void> Decode(std::string_view text, const std::function<Result<void>(const Value&)>& decode,
                                  std::map<std::string, int>* key_lines = nullptr);

}  // namespace sso::platform::yaml
