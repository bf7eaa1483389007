// HTTP header fields: case-insensitive names, each with one or more values
// in the order received or added.
#pragma once

#include <string>
#include <string_view>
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
  // Replaces all values of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Fields in insertion order, names as first added.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace sso::platform::http
