/*
 * Creates a uniquely named directory, writes files into it and deletes the whole tree at
 * destruction. Setup failures abort the process, so a test never runs on with missing files.
 */
#include "platform/testing/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace sso::testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sso-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::WriteFile(std::string_view name, std::string_view content, uint32_t mode) {
  std::string full = Path(name);
  std::error_code ec;
  // An error here is not checked; it surfaces as a failing open below.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  size_t off = 0;
  while (ok && off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  // The umask would trim a mode given to open, so the exact mode is set afterwards on the
  // descriptor.
  if (fd >= 0) ok = (::fchmod(fd, static_cast<mode_t>(mode)) == 0) && ok;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "write %s: %s\n", full.c_str(), std::strerror(errno));
    std::abort();
  }
  return full;
}

}  // namespace sso::testsupport
