/*
 * Makes temporary directories for tests and fills them with databases by running the Perl writer
 * as a child process and waiting for it to exit.
 */
#include "platform/geoip/geoip_testing.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace sso::platform::geoip {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "sso-geoip-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern must be a writable string and holds
  // the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp: %s\n", std::strerror(errno));
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing from the destructor; the
  // result is ignored.
  std::filesystem::remove_all(path_, ec);
}

Result<std::string> WriteTestDatabase(const std::filesystem::path& dir, const std::string& name, int ip_version,
                                      const std::vector<std::string>& records) {
  const std::string output = (dir / name).string();
  std::vector<std::string> args = {"perl", SSO_GEOIP_WRITER, output, std::to_string(ip_version)};
  args.insert(args.end(), records.begin(), records.end());
  // These pointers refer into the strings of args, which must not change until the spawn call
  // returns.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (int e = posix_spawnp(&pid, "perl", nullptr, nullptr, argv.data(), environ); e != 0) {
    return Fail(Error::Format("spawn perl: {}", std::strerror(e)));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::Format("waitpid: {}", std::strerror(errno)));
  }
  // Death by a signal counts as failure too. The number reported is the raw wait status: on Linux,
  // exit code 1 shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Error::Format("{} failed with status {}", SSO_GEOIP_WRITER, status));
  }
  return output;
}

}  // namespace sso::platform::geoip
