#include "platform/http/header.h"

#include <algorithm>
#include <utility>

namespace sso::platform::http {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string Header::SanitizeValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->second = SanitizeValue(value);
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const auto& f) { return EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  // Later fields keep the spelling of the first one, so Fields() shows one
  // name per header however callers spelled it.
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) {
      std::string spelling = f.first;  // f dies if the vector grows
      fields_.emplace_back(std::move(spelling), SanitizeValue(value));
      return;
    }
  }
  fields_.emplace_back(std::string(name), SanitizeValue(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

}  // namespace sso::platform::http
