// Test support: a temporary directory and its files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sso::testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` + "/" + `name`.
  std::string Path(std::string_view name) const;

  // Writes `content` to `name` (parent directories are created) with
  // `mode`, and returns its full path. Aborts the test process on failure.
  std::string WriteFile(std::string_view name, std::string_view content, uint32_t mode = 0644);

 private:
  std::string path_;
};

}  // namespace sso::testsupport
