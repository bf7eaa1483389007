#include "tests/integration/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

extern char** environ;

namespace sso::integration {

namespace {

using platform::Fail;
using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) { return std::system_category().message(err); }

// Pipes are close-on-exec so that no other child inherits them; dup2 onto
// the child's standard streams clears the flag there.
bool MakePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// Resetting to -1 makes a second call harmless, which close_all relies on once single ends have
// been closed or given away.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// A default ExitStatus, as Stop returns when nothing could be reaped, reads "signal 0".
std::string ExitStatus::String() const {
  if (exited) return "exit status " + std::to_string(code);
  return "signal " + std::to_string(signal);
}

Result<std::unique_ptr<Process>> Process::Start(const std::string& path, ProcessOptions options) {
  std::unique_ptr<Process> p(new Process());

  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &in[0], &in[1]}) CloseFd(*fd);
  };
  if (!MakePipe(out) || !MakePipe(err) || (options.stdin_data && !MakePipe(in))) {
    // Saved first, because the closes below may overwrite errno.
    int e = errno;
    close_all();
    return Fail(Error::Format("pipe: {}", ErrnoText(e)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The change of directory happens before the program is executed, so a relative `path` is looked
  // up from `cwd`.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // The child starts with default signal dispositions and an empty mask,
  // whatever the test process has changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals stay ignored across exec; without this the child would inherit the SIGPIPE
  // setting made further down.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::map<std::string, std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      // Split at the first '=' only: "A=b=c" becomes the name "A" and the value "b=c".
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  // Assignment replaces an inherited value, and the map leaves one entry for each name.
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers lead into env_strings, so it must be complete by now; growing it later could move
  // the strings. The same holds for arg_strings and argv.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings{path};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // posix_spawn returns the error number itself, hence ErrnoText(rc) and not errno.
  int rc = posix_spawn(&p->pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends must be closed here too: while this process held a write end, the readers
  // would never see the end of the output.
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(in[0]);
  if (rc != 0) {
    close_all();
    // After a failed spawn the pid is unspecified; -1 keeps the destructor from signalling some
    // other process.
    p->pid_ = -1;
    return Fail(Error::Format("spawn {}: {}", path, ErrnoText(rc)));
  }

  // The threads hold a plain pointer. It stays valid because the object lives on the heap and its
  // destructor joins them.
  Process* self = p.get();
  int out_fd = out[0], err_fd = err[0];
  // The reader threads own these descriptors from here on; ReadLoop closes them.
  out[0] = err[0] = -1;
  p->out_reader_ = std::thread([self, out_fd] { self->ReadLoop(out_fd, &self->out_); });
  p->err_reader_ = std::thread([self, err_fd] { self->ReadLoop(err_fd, &self->err_); });
  if (options.stdin_data) {
    int in_fd = in[1];
    in[1] = -1;
    // A pipe holds a limited amount, so writing from Start itself could block until the child
    // reads.
    p->stdin_writer_ = std::thread([in_fd, data = std::move(*options.stdin_data)] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(in_fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A write may be partial: if 65536 of 100000 bytes are taken, the next round offers the
        // other 34464.
        off += static_cast<size_t>(n);
      }
      ::close(in_fd);
    });
  }
  return p;
}

void Process::ReadLoop(int fd, Stream* stream) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream; a read error is treated as the end as well.
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    stream->data.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  stream->closed = true;
  changed_.notify_all();
}

// A child can be collected only once, so the status is kept for later calls. Without `block`, an
// empty result means it is still running or waitpid failed.
std::optional<ExitStatus> Process::Reap(bool block) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return std::nullopt;
  ExitStatus s;
  if (WIFEXITED(wstatus)) {
    s.exited = true;
    s.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.signal = WTERMSIG(wstatus);
  }
  status_ = s;
  return status_;
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::optional<ExitStatus> status;
  for (;;) {
    status = Reap(false);
    // The child is checked before the clock, so even a zero timeout notices one that has ended.
    if (status || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!status) return std::nullopt;
  // The output is complete once both pipes are at their end; a grandchild
  // still holding them must not make Wait hang past its deadline.
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return out_.closed && err_.closed; });
  return status;
}

Result<void> Process::Signal(int sig) {
  // Once the child is reaped, the kernel may give its pid to another process, so nothing is sent
  // any more.
  if (status_ || pid_ < 0) return Fail(Error::New("process already finished"));
  if (::kill(pid_, sig) != 0) return Fail(Error::Format("kill: {}", ErrnoText(errno)));
  return platform::Ok();
}

ExitStatus Process::Stop(std::chrono::milliseconds timeout) {
  if (!status_) (void)Signal(SIGTERM);
  if (auto status = Wait(timeout)) return *status;
  (void)Signal(SIGKILL);
  return Reap(true).value_or(ExitStatus{});
}

Process::~Process() {
  if (pid_ >= 0 && !status_) {
    ::kill(pid_, SIGKILL);
    (void)Reap(true);
  }
  // Readers end when the last writer of each pipe goes away; that is the
  // child unless it left a grandchild running, which would be a test bug.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  // With no reader left on the pipe, a blocked write fails with EPIPE and the thread ends.
  if (stdin_writer_.joinable()) stdin_writer_.join();
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_.data;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_.data;
}

std::string_view WithoutLogTime(std::string_view line) {
  // "2027-01-02T04:40:00.123456Z ": 28 characters.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  if (line.size() < kShape.size()) return line;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return line;
  }
  return line.substr(kShape.size());
}

std::vector<std::string> Process::StderrLines() const {
  std::string text = Stderr();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(WithoutLogTime(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

bool Process::WaitFor(const Stream& stream, std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return stream.data.find(text) != std::string::npos || stream.closed; });
  return stream.data.find(text) != std::string::npos;
}

bool Process::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor(out_, text, timeout);
}

bool Process::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor(err_, text, timeout);
}

bool Process::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    // Serves both as the pause between two calls of `ready` and as the check that the child still
    // runs.
    if (Wait(std::chrono::milliseconds(20))) return false;
  }
  return false;
}

namespace {
// Writing to a child that has closed its standard input must give EPIPE,
// not end the test binary.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

namespace {

// Binds a TCP socket to 127.0.0.1:`port` (0: any) and gives the port bound.
Result<uint16_t> BindLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Format("socket: {}", ErrnoText(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Format("bind: {}", ErrnoText(e)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The first port of the kernel's ephemeral range, from which outgoing
// connections take their local ports.
unsigned EphemeralLow() {
  unsigned low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

}  // namespace

Result<uint16_t> PickFreePort() {
  // A port from the ephemeral range can be taken by any outgoing
  // connection (other tests' clients) between this check and the child's
  // bind, so the pick comes from below it, at random, so that tests
  // running at once rarely pick the same one.
  constexpr unsigned kLowest = 10000;
  unsigned low = EphemeralLow();
  if (low > kLowest + 1000) {
    static std::mutex mu;
    static std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> in_range(kLowest, low - 1);
    for (int attempt = 0; attempt < 50; ++attempt) {
      uint16_t candidate;
      {
        std::lock_guard lock(mu);
        candidate = static_cast<uint16_t>(in_range(pick));
      }
      if (auto port = BindLoopback(candidate)) return port;
    }
  }
  return BindLoopback(0);
}

}  // namespace sso::integration
