/*
 * Hands the text to promtool through a temporary file and a shell, and collects its output and
 * exit code.
 */
#include "platform/metrics/promtool_testing.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace sso::platform::metrics {

PromtoolResult CheckWithPromtool(std::string_view exposition) {
  PromtoolResult result;
  char path[] = "/tmp/promtool_input_XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return result;
  // A short write counts as failure, so promtool never judges a truncated text.
  bool written = ::write(fd, exposition.data(), exposition.size()) == static_cast<ssize_t>(exposition.size());
  ::close(fd);
  if (written) {
    std::string cmd = std::string(PROMTOOL) + " check metrics < " + path + " 2>&1";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) result.output.append(buf, n);
      int status = ::pclose(p);
      // If a signal ended the shell there is no exit code, and -1 stays.
      if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    }
  }
  ::unlink(path);
  return result;
}

}  // namespace sso::platform::metrics
