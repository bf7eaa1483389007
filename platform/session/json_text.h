// Hand-written JSON text for the session records read and written on every
// request, without building a DOM. The writer gives byte for byte what
// nlohmann's dump() gives for the same values (no whitespace, members in
// the order the caller writes them, which must be nlohmann's sorted order);
// the reader takes that form only (no whitespace, no floats, no surrogate
// escapes) and reports anything else as a miss, after which the caller
// falls back to the DOM. Plain functions and a cursor over one string:
// thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sso::platform::session::json {

// Appends `s` as a JSON string ("..." with nlohmann's escapes). False when
// `s` is not UTF-8, which nlohmann refuses too; `out` then holds a partial
// string and must be dropped.
[[nodiscard]] bool AppendString(std::string& out, std::string_view s);
void AppendInt64(std::string& out, int64_t v);
[[nodiscard]] bool AppendStringArray(std::string& out, const std::vector<std::string>& v);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  // Consumes `literal` when the text continues with it.
  bool Literal(std::string_view literal);
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // A JSON string: the escapes nlohmann reads, except \u escapes of
  // surrogates; raw bytes must be well-formed UTF-8 and not control
  // characters.
  bool String(std::string& out);
  // An integer in JSON's form that fits int64_t.
  bool Int64(int64_t& out);
  bool Bool(bool& out);
  bool StringArray(std::vector<std::string>& out);

  // {"key":value,...}: `member(key)` reads the value after the colon and
  // returns false to stop. The key is valid only during the call.
  template <class F>
  bool Object(F&& member) {
    if (!Literal("{")) return false;
    if (Literal("}")) return true;
    std::string key;
    do {
      if (!String(key) || !Literal(":") || !member(std::string_view(key))) return false;
    } while (Literal(","));
    return Literal("}");
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace sso::platform::session::json
