#include "platform/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace sso::platform {

SSO_DEFINE_ERROR(ErrNotRegularFile, "not a regular file");
SSO_DEFINE_ERROR(ErrFileTooLarge, "file too large");

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}


Result<std::string> ReadFile(std::string_view path_view, size_t max_size) {
  const std::string path(path_view);
  auto system_error = [&](std::string_view op, int err) {
    return Fail(Error::Format("{} {}: {}", op, path, std::system_category().message(err)));
  };
  auto too_large = [&] { return Fail(Error::Wrap(ErrFileTooLarge, "read {}: over {} bytes", path, max_size)); };
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It changes
  // nothing for the regular files that are read below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return system_error("open", errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return system_error("stat", errno);
  if (!S_ISREG(st.st_mode)) return Fail(Error::Wrap(ErrNotRegularFile, "read {}", path));
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_size) return too_large();

  std::string data;
  // The size is a hint (the file may change, /proc reports 0): read until
  // the end, but one byte past the bound at most to see that it is over.
  data.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : std::min<size_t>(max_size, 4096));
  size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (data.size() > max_size) return too_large();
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

}  // namespace sso::platform
