// HTTP header fields: case-insensitive names, each with one or more values
// in the order received or added. Not thread-safe; a Header belongs to one
// request or response.
//
// Fields are kept in order and, once there are more than a few, also
// indexed by their lower-case name, so building a header of n fields and
// looking names up costs O(n), whatever a client sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sso::platform::http {

class Header {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces all values of `name` with `value`, at the place of the first
  // existing field of that name (or at the end).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  // The same, keeping `value`'s storage instead of copying it (long
  // values written on every response: cookies, redirect targets).
  void SetOwned(std::string_view name, std::string value);
  void AddOwned(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Fields in insertion order, names as first added.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

  // Values are stored with CR, LF and NUL replaced by spaces, so no value a
  // handler copies from its input can split or end a header on the wire.
  static std::string SanitizeValue(std::string_view value);

 private:
  // Below this many fields a scan is cheaper than an index.
  static constexpr size_t kIndexFrom = 16;

  // Positions in fields_ of every field of one name, in order.
  using Positions = std::vector<uint32_t>;

  // The positions of `name`, or nullptr; only while indexed.
  const Positions* Find(std::string_view name) const;
  void Reindex();
  static void SanitizeInPlace(std::string& value);
  // Set and Add of a value already sanitised.
  void SetSanitized(std::string_view name, std::string value);
  void AddSanitized(std::string_view name, std::string value);

  std::vector<std::pair<std::string, std::string>> fields_;
  // Lower-case name -> positions; empty while fields_ is small.
  std::unordered_map<std::string, Positions> index_;
};

// Whether `s` is a non-empty HTTP token, as header names, cookie names and
// methods must be.
bool IsToken(std::string_view s);

}  // namespace sso::platform::http
