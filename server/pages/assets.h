// The embedded file set: the page templates, the own style sheet and
// scripts, and the web library files, compiled into the program so the
// server needs no web files on disk. Names are relative paths under
// "static" and "templates" with "/" as separator, compared exactly.
//
// Everything here is read-only after static initialisation and safe to
// call from any thread; lookups are single map lookups and return views
// of memory that lives as long as the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/error.h"

namespace sso::server::pages {

// What AssetInfo tells about one embedded file.
class BindataFileInfo {
 public:
  BindataFileInfo(std::string_view name, int64_t size, std::chrono::system_clock::time_point mod_time)
      : name(name), size(size), modTime(mod_time) {}

  std::string_view Name() const { return name; }
  int64_t Size() const { return size; }
  uint32_t Mode() const { return mode; }
  std::chrono::system_clock::time_point ModTime() const { return modTime; }
  bool IsDir() const { return false; }
  const void* Sys() const { return nullptr; }

  std::string_view name;  // the full relative name
  int64_t size;
  uint32_t mode = 0644;
  std::chrono::system_clock::time_point modTime;  // whole seconds
};

// The file's bytes. Backslashes in `name` are read as slashes. A miss gives
// "Asset <name> not found", with the name as given.
[[nodiscard]] platform::Result<std::string_view> Asset(std::string_view name);

// The file's description, by the same lookup. A miss gives
// "AssetInfo <name> not found".
[[nodiscard]] platform::Result<BindataFileInfo> AssetInfo(std::string_view name);

// The entry names of a directory, bare names in sorted order; "" is the
// root ("static", "templates"). Backslashes are read as slashes. A missing
// or empty path component (so a leading, doubled or trailing slash), or a
// name of a file, gives "Asset <name> not found".
[[nodiscard]] platform::Result<std::vector<std::string>> AssetDir(std::string_view name);

// How a static file may be sent: its gzip form (empty when it has none
// smaller than itself), and whether it is a pinned library file, whose
// bytes never change under its name (its integrity value is fixed), so
// that browsers may keep it for long. nullopt for a name that is no file.
struct AssetDelivery {
  std::string_view gzipped;
  bool immutable = false;
};
std::optional<AssetDelivery> AssetDeliveryOf(std::string_view name);

// The JSON text of `value`, or "" when it cannot be serialised (a string
// that is not UTF-8).
std::string toJSON(const nlohmann::ordered_json& value);

}  // namespace sso::server::pages
