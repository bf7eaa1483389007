// Reading a whole file, safely: only a regular file is read (a device, a
// FIFO or a directory is refused without waiting on it), and never more
// than the caller's bound, so a wrong path can neither hang the process
// nor exhaust its memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace sso::platform {

// Owns a file descriptor and closes it on every return path (for a socket,
// that also ends an exchange still under way).
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

extern const Error ErrNotRegularFile;  // "not a regular file"
extern const Error ErrFileTooLarge;    // "file too large"

// The content of the regular file at `path`, at most `max_size` bytes.
// Errors name the file: "open PATH: No such file or directory", "read PATH:
// not a regular file", "read PATH: over N bytes: file too large"; the last
// two match their sentinel with Is(). Files that do not know their size
// (those of /proc) are read up to the bound.
[[nodiscard]] Result<std::string> ReadFile(std::string_view path, size_t max_size);

}  // namespace sso::platform
