// Reading a whole file, safely: only a regular file is read (a device, a
// FIFO or a directory is refused without waiting on it), and never more
// than the caller's bound, so a wrong path can neither hang the process
// nor exhaust its memory.
#pragma once

#include <sys/types.h>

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
extern const Error ErrFileExists;      // "file exists"
extern const Error ErrFileNotPrivate;  // "file open to group or others"

// The content of the regular file at `path`, at most `max_size` bytes.
// Errors name the file: "open PATH: No such file or directory", "read PATH:
// not a regular file", "read PATH: over N bytes: file too large"; the last
// two match their sentinel with Is(). Files that do not know their size
// (those of /proc) are read up to the bound.
[[nodiscard]] Result<std::string> ReadFile(std::string_view path, size_t max_size);

// ReadFile for a file holding a secret (a private key): it must grant
// nothing to group or others, as modes 0600 and 0400 do, else "read PATH:
// mode 0644: file open to group or others", Is ErrFileNotPrivate. The mode
// is taken from the descriptor the content is read through, so a file
// swapped in between cannot slip past.
[[nodiscard]] Result<std::string> ReadPrivateFile(std::string_view path, size_t max_size);

// A file written beside its destination and then moved into place, so that
// the destination only ever holds a complete file: the old one or the new.
// An uncommitted file is removed with its owner.
class PendingFile {
 public:
  PendingFile(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  const std::string& path() const { return path_; }

  // Writes `data` to a new temporary file (created 0600, so a secret is
  // never readable by others, then given the mode) and syncs it.
  [[nodiscard]] Result<void> Write(std::string_view data);
  // Moves the file into place. Without `replace` the refusal to overwrite
  // is atomic: it fails ("PATH: file exists", Is ErrFileExists) when the
  // destination exists.
  [[nodiscard]] Result<void> Commit(bool replace);
  // Removes a committed file again, when its partner could not be written.
  void Revoke();

 private:
  std::string path_;
  mode_t mode_;
  std::string temp_;
  bool committed_ = false;
};

}  // namespace sso::platform
