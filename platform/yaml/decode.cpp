/*
 * Parses YAML text with yaml-cpp and gives the root to a caller's decoder as a Value. Each Value
 * shares an immutable Rep of node, key path and line; stepping into a member or an element builds
 * a new Rep with the path extended, which is how an error deep in a document can name its place.
 * The readers treat an absent value as success with a default and turn a wrong kind into an Error.
 * Decode is the entry point and the place where exceptions become Errors.
 */
#include "platform/yaml/decode.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

namespace sso::platform::yaml {

struct Value::Rep {
  YAML::Node node;
  std::string path;
  // The value's line; a key written without a value has its key's line,
  // since the parser marks the null at whatever token follows.
  int line;
};

namespace {

// The document has an empty path, so its keys stand alone: "" and "ttl" give "ttl", while
// "sites[0]" and "service" give "sites[0].service".
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// yaml-cpp counts lines from 0. The result 0 means unknown, and At() then leaves the line out.
// IsDefined() is asked first because Mark() throws on an invalid node.
int LineOf(const YAML::Node& n) { return n.IsDefined() ? n.Mark().line + 1 : 0; }

// yaml-cpp tags a plain scalar "?" and a quoted or block one "!". Int and Bool rely on this to
// refuse "10" or "true" in quotes.
bool IsQuoted(const YAML::Node& n) { return n.Tag() == "!"; }

// The YAML kind of a node, for error messages.
std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    // The order matters: whole numbers also decode as double, so int is tried first. 3 is !!int,
    // 3.5 is !!float, yes is !!bool, and a quoted "3" is !!str.
    case YAML::NodeType::Scalar: {
      if (IsQuoted(n)) return "!!str";
      int64_t i;
      if (YAML::convert<int64_t>::decode(n, i)) return "!!int";
      double d;
      if (YAML::convert<double>::decode(n, d)) return "!!float";
      bool b;
      if (YAML::convert<bool>::decode(n, b)) return "!!bool";
      return "!!str";
    }
    default:
      return "!!null";
  }
}

// "yaml: line N: " where the line is known.
std::string At(int line) { return line > 0 ? fmt::format("yaml: line {}: ", line) : "yaml: "; }

// The number of single-character insertions, deletions and substitutions
// that turn `a` into `b` (keys are short: the table is one row).
size_t EditDistance(std::string_view a, std::string_view b) {
  // After round i, row[j] is the distance from the first i characters of `a` to the first j of
  // `b`. It starts as the row for an empty `a`, where j insertions are needed.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Kept before row[j] is overwritten, since the next column needs the previous round's value
      // as its diagonal.
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A key no field of the record has, with the nearest known key when one is
// close. The key itself is named: keys are the file's structure, not its
// secrets.
Error UnknownKey(const YAML::Node& key, const std::string& path, std::initializer_list<Field> fields) {
  const std::string name = key.IsScalar() ? key.Scalar() : KindName(key);
  std::string_view nearest;
  // One above the largest distance accepted, as the test below is strict. A 14-character key such
  // as "sesion_secrets" may be 4 edits away, a 3-character key 2. On a tie the field listed first
  // stays.
  size_t best = std::max<size_t>(2, name.size() / 3) + 1;
  for (const Field& field : fields) {
    size_t d = EditDistance(name, field.key);
    if (d < best) {
      best = d;
      nearest = field.key;
    }
  }
  const std::string full = Join(path, name);
  if (nearest.empty()) return Error::Format("{}unknown key {}", At(LineOf(key)), full);
  return Error::Format("{}unknown key {} (did you mean {}?)", At(LineOf(key)), full, nearest);
}

// Walks the whole tree, known keys or not, and stores the key's own line, or the element's for a
// list. emplace keeps the first entry for a path. A key that is not a scalar has no path, so
// everything below it is left out.
void RecordKeyLines(const YAML::Node& n, const std::string& path, std::map<std::string, int>* lines) {
  if (n.IsMap()) {
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string key = Join(path, it->first.Scalar());
      lines->emplace(key, LineOf(it->first));
      RecordKeyLines(it->second, key, lines);
    }
  } else if (n.IsSequence()) {
    for (size_t i = 0; i < n.size(); ++i) {
      const std::string key = path + "[" + std::to_string(i) + "]";
      lines->emplace(key, LineOf(n[i]));
      RecordKeyLines(n[i], key, lines);
    }
  }
}

}  // namespace

const std::string& Value::Path() const { return rep_->path; }

int Value::Line() const { return rep_->line; }

bool Value::IsAbsent() const { return !rep_->node.IsDefined() || rep_->node.IsNull(); }

bool Value::IsList() const { return rep_->node.IsSequence(); }

bool Value::IsRecord() const { return rep_->node.IsMap(); }

size_t Value::Size() const { return rep_->node.IsSequence() ? rep_->node.size() : 0; }

Value Value::Element(size_t i) const {
  const YAML::Node& n = rep_->node;
  YAML::Node element = i < Size() ? n[i] : YAML::Node(YAML::NodeType::Undefined);
  const int line = LineOf(element);
  return Value(std::make_shared<const Rep>(Rep{element, rep_->path + "[" + std::to_string(i) + "]", line}));
}

// Compares keys as text and takes the first match. A missing key gives an absent value, so reading
// it yields defaults, not an error.
Value Value::Member(std::string_view key) const {
  const YAML::Node& n = rep_->node;
  if (n.IsMap()) {
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (it->first.IsScalar() && it->first.Scalar() == key) return MemberOf(it->first, it->second);
    }
  }
  return Value(std::make_shared<const Rep>(Rep{YAML::Node(YAML::NodeType::Undefined), Join(rep_->path, key), 0}));
}

// `key` must be a scalar, as its text becomes part of the path; both callers check that first.
Value Value::MemberOf(const YAML::Node& key, const YAML::Node& value) const {
  const int line = value.IsNull() ? LineOf(key) : LineOf(value);
  return Value(std::make_shared<const Rep>(Rep{value, Join(rep_->path, key.Scalar()), line}));
}

Result<void> Value::String(std::string* out) const {
  out->clear();
  if (IsAbsent()) return Ok();
  if (!rep_->node.IsScalar()) return Fail(Mismatch("string"));
  *out = rep_->node.Scalar();
  return Ok();
}

Result<void> Value::Int(int64_t* out) const {
  *out = 0;
  if (IsAbsent()) return Ok();
  const YAML::Node& n = rep_->node;
  // decode can leave a partial number in *out when it fails, for instance 12 from "12abc", hence
  // the reset below. An integer too large for int64_t fails here too and is reported as !!float.
  if (!n.IsScalar() || IsQuoted(n) || !YAML::convert<int64_t>::decode(n, *out)) {
    *out = 0;
    return Fail(Mismatch("int"));
  }
  return Ok();
}

Result<void> Value::IntInRange(int64_t min, int64_t max, std::string_view bound, int64_t* out) const {
  if (auto r = Int(out); !r) return r;
  // Both bounds are accepted. An absent value skips the check, so its 0 passes even when `min` is
  // 1. After a range error *out still holds the refused number.
  if (!IsAbsent() && (*out < min || *out > max)) return Fail(OutOfRange(bound));
  return Ok();
}

Result<void> Value::Bool(bool* out) const {
  *out = false;
  if (IsAbsent()) return Ok();
  const YAML::Node& n = rep_->node;
  if (!n.IsScalar() || IsQuoted(n) || !YAML::convert<bool>::decode(n, *out)) {
    *out = false;
    return Fail(Mismatch("bool"));
  }
  return Ok();
}

// An element without a value is absent, which String accepts, so [a, ~] gives "a" and "".
Result<void> Value::Strings(std::vector<std::string>* out) const {
  return List<std::string>(
      "[]string", [](const Value& v, std::string* s) { return v.String(s); }, out);
}

Result<void> Value::Record(std::string_view type, std::initializer_list<Field> fields) const {
  if (IsAbsent()) return Ok();
  const YAML::Node& n = rep_->node;
  if (!n.IsMap()) return Fail(Mismatch(type));
  // A key written twice would let the later one override the earlier
  // without a word, whichever of them the writer meant.
  std::map<std::string, int, std::less<>> seen;
  // Handlers run as the walk reaches their keys, and the first error ends it, so fields decoded
  // before it stay filled. Fields whose key does not occur are not called and keep their defaults.
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (it->first.IsScalar()) {
      auto [first, fresh] = seen.emplace(it->first.Scalar(), LineOf(it->first));
      if (!fresh) {
        return Fail(Error::Format("{}key {} already set at line {}", At(LineOf(it->first)),
                                  Join(rep_->path, it->first.Scalar()), first->second));
      }
    }
    const Field* match = nullptr;
    if (it->first.IsScalar()) {
      for (const Field& field : fields) {
        if (field.key == it->first.Scalar()) match = &field;
      }
    }
    // A key that is a list or a mapping can't match a field and ends up here as well.
    if (match == nullptr) return Fail(UnknownKey(it->first, rep_->path, fields));
    if (auto r = match->decode(MemberOf(it->first, it->second)); !r) return r;
  }
  return Ok();
}

Error Value::Mismatch(std::string_view type) const {
  // The document itself has no key to name, so that part is dropped.
  if (rep_->path.empty()) return Error::Format("{}cannot decode {} into {}", At(Line()), KindName(rep_->node), type);
  return Error::Format("{}cannot decode {} into {} for key {}", At(Line()), KindName(rep_->node), type, rep_->path);
}

Error Value::OutOfRange(std::string_view bound) const {
  return Error::Format("{}value out of range for key {}: {}", At(Line()), rep_->path, bound);
}

Error Value::Invalid(std::string_view why) const {
  return Error::Format("{}invalid value for key {}: {}", At(Line()), rep_->path, why);
}

Error Value::Missing(std::string_view key) const {
  // The document's line says nothing: its keys start anywhere.
  return Error::Format("{}missing key {}", At(rep_->path.empty() ? 0 : Line()), Join(rep_->path, key));
}

Result<void> Decode(std::string_view text, const std::function<Result<void>(const Value&)>& decode,
                    std::map<std::string, int>* key_lines) {
  // The decoder runs inside the try too, because yaml-cpp can also throw while nodes are read, not
  // just while text is parsed.
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (auto r = decode(Value(std::make_shared<const Value::Rep>(Value::Rep{root, "", LineOf(root)}))); !r) return r;
    // Reached only after decoding succeeded, so a failed decode adds nothing to the map. The map
    // is not cleared first, and entries already in it win.
    if (key_lines) RecordKeyLines(root, "", key_lines);
  } catch (const YAML::Exception& e) {
    // Some yaml-cpp exceptions carry no position. This handler has to precede the std::exception
    // one, which is a base class of YAML::Exception and would drop the line and column.
    if (e.mark.is_null()) return Fail(Error::Format("yaml: {}", e.msg));
    return Fail(Error::Format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(Error::Format("yaml: {}", e.what()));
  }
  return Ok();
}

}  // namespace sso::platform::yaml
