/*
 * Keeps header fields in one ordered vector and matches names without regard to case. While there
 * are fewer than kIndexFrom fields, lookups scan the vector; from then on they go through a map
 * from lower-case name to positions. An empty index_ is the signal to scan, so code that shifts
 * positions has to rebuild or clear the map before the next lookup. Public writes blank CR, LF and
 * NUL first and then pass the value to SetSanitized or AddSanitized.
 */
#include "platform/http/header.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/core/ascii.h"

namespace sso::platform::http {

using ascii::EqualFold;

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '*':
      case '+':
      case '-':
      case '.':
      case '^':
      case '_':
      case '`':
      case '|':
      case '~':
        // Applies to the for loop, not the switch: the byte is allowed, so go on to the next one.
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string Header::SanitizeValue(std::string_view value) {
  std::string out(value);
  SanitizeInPlace(out);
  return out;
}

void Header::SanitizeInPlace(std::string& out) {
  // One memchr scan per byte to blank, as such bytes are rare and values
  // long (cookies, policies, on every response): much faster than
  // testing each byte in a loop, which the compiler does not vectorise.
  for (char bad : {'\r', '\n', '\0'}) {
    char* end = out.data() + out.size();
    // Blanking never changes the length, so `end` stays valid. After a match in the last byte, p
    // equals end and the zero-length memchr returns null, which ends the scan.
    for (char* p = out.data(); (p = static_cast<char*>(std::memchr(p, bad, end - p))) != nullptr; ++p) *p = ' ';
  }
}

const Header::Positions* Header::Find(std::string_view name) const {
  auto it = index_.find(ascii::ToLower(name));
  return it == index_.end() ? nullptr : &it->second;
}

void Header::Reindex() {
  index_.clear();
  // Leaves the index empty when a removal brings the count from 16 to 15, which sends lookups back
  // to scanning.
  if (fields_.size() < kIndexFrom) return;
  for (size_t i = 0; i < fields_.size(); ++i)
    index_[ascii::ToLower(fields_[i].first)].push_back(static_cast<uint32_t>(i));
}

std::string Header::Get(std::string_view name) const {
  if (!index_.empty()) {
    const Positions* p = Find(name);
    // Positions are appended in field order, so the front one is the first value.
    return p ? fields_[p->front()].second : std::string();
  }
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  if (!index_.empty()) {
    if (const Positions* p = Find(name)) {
      for (uint32_t i : *p) out.push_back(fields_[i].second);
    }
    return out;
  }
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  if (!index_.empty()) return Find(name) != nullptr;
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) { SetSanitized(name, SanitizeValue(value)); }

void Header::SetOwned(std::string_view name, std::string value) {
  SanitizeInPlace(value);
  SetSanitized(name, std::move(value));
}

void Header::Add(std::string_view name, std::string_view value) { AddSanitized(name, SanitizeValue(value)); }

void Header::AddOwned(std::string_view name, std::string value) {
  SanitizeInPlace(value);
  AddSanitized(name, std::move(value));
}

void Header::SetSanitized(std::string_view name, std::string value) {
  if (!index_.empty()) {
    const Positions* p = Find(name);
    if (p == nullptr) return AddSanitized(name, std::move(value));
    // With a single field nothing has to be erased and no position moves, so the index stays
    // right. Several fields fall through to the scan below.
    if (p->size() == 1) {
      fields_[p->front()].second = std::move(value);
      return;
    }
  }
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) return AddSanitized(name, std::move(value));
  first->second = std::move(value);
  // Starts after the first match so that the replaced field survives: setting "a" to 4 in A=1,
  // B=2, a=3 gives A=4, B=2.
  auto rest = std::remove_if(first + 1, fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
  if (rest != fields_.end()) {
    fields_.erase(rest, fields_.end());
    Reindex();
  }
}

void Header::AddSanitized(std::string_view name, std::string value) {
  // A response carries about a dozen fields; growing one by one would move
  // them all four times.
  if (fields_.capacity() == 0) fields_.reserve(kIndexFrom);
  // Later fields keep the spelling of the first one, so Fields() shows one
  // name per header however callers spelled it.
  auto position = static_cast<uint32_t>(fields_.size());
  if (!index_.empty()) {
    auto [it, added] = index_.try_emplace(ascii::ToLower(name));
    // A newly added entry has no positions yet, so front() may be read only when the name was
    // already there.
    std::string spelling = added ? std::string(name) : fields_[it->second.front()].first;
    fields_.emplace_back(std::move(spelling), std::move(value));
    it->second.push_back(position);
    return;
  }
  std::string spelling(name);
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) {
      spelling = f.first;
      break;
    }
  }
  fields_.emplace_back(std::move(spelling), std::move(value));
  // The sixteenth field builds the whole index once; later additions append to it in the branch
  // above.
  if (fields_.size() >= kIndexFrom) Reindex();
}

void Header::Del(std::string_view name) {
  // Erasing shifts later positions, so an index in use is rebuilt, but only if something was
  // removed.
  if (std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); }) > 0 && !index_.empty()) {
    Reindex();
  }
}

}  // namespace sso::platform::http
