/*
 * Reads whole files under a size bound and writes files that appear at their destination complete.
 * Reading opens first and checks type, mode and size on the descriptor, so the checks apply to the
 * very file whose content is read. Writing goes through a temporary file: Write fills and syncs
 * it, then Commit moves it to its path. Between the two temp_ holds its name, which tells the
 * destructor what to remove.
 */
#include "platform/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace sso::platform {

SSO_DEFINE_ERROR(ErrNotRegularFile, "not a regular file");
SSO_DEFINE_ERROR(ErrFileTooLarge, "file too large");
SSO_DEFINE_ERROR(ErrFileExists, "file exists");
SSO_DEFINE_ERROR(ErrFileNotPrivate, "file open to group or others");

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Result<std::string> Read(std::string_view path_view, size_t max_size, bool private_only) {
  const std::string path(path_view);
  auto system_error = [&](std::string_view op, int err) {
    return Fail(Error::Format("{} {}: {}", op, path, std::system_category().message(err)));
  };
  auto too_large = [&] { return Fail(Error::Wrap(ErrFileTooLarge, "read {}: over {} bytes", path, max_size)); };
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It changes
  // nothing for the regular files that are read below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return system_error("open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error("stat", errno);
  if (!S_ISREG(st.st_mode)) return Fail(Error::Wrap(ErrNotRegularFile, "read {}", path));
  if (private_only && (st.st_mode & 077) != 0) {
    return Fail(Error::Wrap(ErrFileNotPrivate, "read {}: mode {:04o}", path, st.st_mode & 07777));
  }
  // An early refusal that saves reading; the loop below still enforces the bound for files that
  // report less than they hold.
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_size) return too_large();

  std::string data;
  // The size is a hint (the file may change, /proc reports 0): read until
  // the end, but one byte past the bound at most to see that it is over.
  data.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : std::min<size_t>(max_size, 4096));
  size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (data.size() > max_size) return too_large();
      // With a bound of 8 and a reported size of 0 the buffer starts at 8 bytes and grows to 9,
      // not 16; a ninth byte proves the file too large, while end of file at 8 is fine.
      data.resize(std::min(max_size + 1, std::max<size_t>(2 * data.size(), 4096)));
    }
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("read", errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > max_size) return too_large();
  data.resize(used);
  return data;
}

}  // namespace

Result<std::string> ReadFile(std::string_view path, size_t max_size) { return Read(path, max_size, false); }

Result<std::string> ReadPrivateFile(std::string_view path, size_t max_size) { return Read(path, max_size, true); }

namespace {

Error SysError(const std::string& path, int err) { return Error::Format("{}: {}", path, std::strerror(err)); }

// "/a/f" gives "/a", "/f" gives "/" and "f" gives ".".
std::string Dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

PendingFile::~PendingFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> PendingFile::Write(std::string_view data) {
  // Beside the destination, since rename and link do not work across file systems.
  std::string name = path_ + ".XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return Fail(SysError(path_, errno));
  // Set before anything else can fail, so the destructor removes a half-written file.
  temp_ = name;
  Error err;
  if (::fchmod(fd, mode_) != 0) err = SysError(temp_, errno);
  for (size_t done = 0; !err && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = SysError(temp_, errno);
    else
      done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = SysError(temp_, errno);
  // Closed even after an error, but the first error is the one reported.
  if (::close(fd) != 0 && !err) err = SysError(temp_, errno);
  if (err) return Fail(err);
  return Ok();
}

Result<void> PendingFile::Commit(bool replace) {
  if (replace) {
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return Fail(SysError(path_, errno));
  } else {
    // link() fails when the destination exists, which rename() would replace.
    if (::link(temp_.c_str(), path_.c_str()) != 0) {
      // temp_ stays set here, so the caller can still commit with replace, or let the destructor
      // clean up.
      if (errno == EEXIST) return Fail(Error::Wrap(ErrFileExists, "{}", path_));
      return Fail(SysError(path_, errno));
    }
    ::unlink(temp_.c_str());
  }
  temp_.clear();
  committed_ = true;
  // Make the new directory entry durable too; failure here loses nothing yet.
  const int dir = ::open(Dir(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Ok();
}

// Does nothing before a successful Commit or on a second call. Content that Commit replaced does
// not come back.
void PendingFile::Revoke() {
  if (committed_) ::unlink(path_.c_str());
  committed_ = false;
}

}  // namespace sso::platform
