// Test support: MaxMind DB files written at test time by the Perl writer
// (testdata/write_mmdb.pl), in a temporary directory removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace sso::platform::geoip {

// A fresh directory under the system's temporary directory; removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `dir`/`name` as a country database of `ip_version` (4 or 6) with
// `records`, each "network=CODE" ("192.0.2.0/24=IT"; an empty CODE writes
// a record without a country). Gives the file's path.
[[nodiscard]] Result<std::string> WriteTestDatabase(const std::filesystem::path& dir, const std::string& name,
                                                    int ip_version, const std::vector<std::string>& records);

}  // namespace sso::platform::geoip
