// Helpers for process-level tests: run a built binary as a child process,
// capture what it writes, wait for it with a timeout, signal it.
//
// A Process is used from one test thread; its captured output is gathered
// by background threads and may be read at any time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "platform/testing/temp_dir.h"

namespace sso::integration {

using platform::Error;
using platform::Result;

// Generous default for a process to start, answer or end. Only a hang
// should ever hit it.
inline constexpr std::chrono::seconds kDefaultTimeout{30};

// `line` without the timestamp our programs' log puts first when standard
// error is not the journal ("2027-01-02T04:40:00.123456Z "); other lines
// unchanged.
std::string_view WithoutLogTime(std::string_view line);

struct ProcessOptions {
  // Arguments after the program name.
  std::vector<std::string> args;
  // Variables set (or replaced) in the child's environment.
  std::map<std::string, std::string> env;
  // Start from an empty environment instead of this process's.
  bool clear_env = false;
  // Working directory of the child; empty keeps ours.
  std::string cwd;
  // Written to the child's standard input, which is then closed. Without
  // it standard input is /dev/null.
  std::optional<std::string> stdin_data;
};

// How a process ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` is valid
  int code = -1;
  int signal = 0;  // the terminating signal when !exited

  bool Exited(int want) const { return exited && code == want; }
  std::string String() const;  // "exit status 1", "signal 9"
};

class Process {
 public:
  // Starts `path` with `options`. Fails when the program cannot be run.
  [[nodiscard]] static Result<std::unique_ptr<Process>> Start(const std::string& path, ProcessOptions options = {});

  // Kills (SIGKILL) and reaps a child that is still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the child to end and for its output to be read to the end.
  // Empty when it is still running after `timeout`.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends `sig` to a running child.
  [[nodiscard]] Result<void> Signal(int sig);

  // SIGTERM, then Wait(timeout), then SIGKILL if it is still running.
  ExitStatus Stop(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Everything captured so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Stderr split into lines, without line feeds and without the time the
  // log puts first (WithoutLogTime).
  std::vector<std::string> StderrLines() const;

  // Waits until the captured stream contains `text`, or the stream has
  // ended, or `timeout` passes. True when the text was seen.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout = kDefaultTimeout);
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = kDefaultTimeout);

  // Asks `ready` every 20 ms until it says yes (true), or the child has
  // ended, or `timeout` passes (false): a server that answers, say.
  bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kDefaultTimeout);

 private:
  struct Stream {
    std::string data;
    bool closed = false;
  };

  Process() = default;
  void ReadLoop(int fd, Stream* stream);
  bool WaitFor(const Stream& stream, std::string_view text, std::chrono::milliseconds timeout);
  std::optional<ExitStatus> Reap(bool block);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Stream out_, err_;
  std::thread out_reader_, err_reader_, stdin_writer_;
};

// Temporary directories come from the shared test library.
using testsupport::TempDir;

// A TCP port on 127.0.0.1 that was free a moment ago, for a child to
// listen on; taken from below the ephemeral range where it can, so that no
// outgoing connection takes it before the child binds.
[[nodiscard]] Result<uint16_t> PickFreePort();

}  // namespace sso::integration
