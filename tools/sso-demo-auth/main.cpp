// sso-demo-auth: a stand-in auth server for the demo and the integration
// tests.
//
//   sso-demo-auth -socket PATH -users FILE   serve the users in FILE
//   sso-demo-auth hash                       read a password on standard
//                                            input, print its crypt(3) hash
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "auth/codec.h"
#include "platform/core/flags.h"
#include "platform/core/log.h"
#include "tools/sso-demo-auth/demo_auth.h"
#include "tools/sso-demo-auth/demo_auth_server.h"

namespace {

using sso::platform::Log;
using sso::platform::Logf;

std::string ReadPassword() {
  bool tty = ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs("Password: ", stderr);
  }
  std::string password;
  if (tty) {
    std::getline(std::cin, password);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  } else {
    password.assign(std::istreambuf_iterator<char>(std::cin), {});
  }
  // One trailing line end belongs to the input, not to the password.
  if (password.ends_with('\n')) password.pop_back();
  if (password.ends_with('\r')) password.pop_back();
  return password;
}

int Hash() {
  auto hash = sso::demoauth::HashPassword(ReadPassword());
  if (!hash) {
    Log(hash.error().message());
    return 1;
  }
  std::cout << *hash << "\n";
  return 0;
}

int Serve(const std::string& socket_path, const std::string& users_file) {
  auto users = sso::demoauth::LoadUsers(users_file);
  if (!users) {
    Log(users.error().message());
    return 1;
  }
  size_t count = users->size();
  sso::demoauth::Authenticator authenticator(std::move(*users));

  // Termination signals go to a waiting thread, not to their default action,
  // so the socket file is removed on the way out.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = sso::demoauth::Server::Listen(socket_path, authenticator, sso::auth::DefaultCodec());
  if (!server) {
    Log(server.error().message());
    return 1;
  }
  Logf("sso-demo-auth: serving {} users on {}", count, socket_path);
  std::thread serving([&] { (*server)->Serve(); });
  int sig = 0;
  sigwait(&signals, &sig);
  Logf("sso-demo-auth: signal {}, shutting down", sig);
  (*server)->Shutdown();
  serving.join();
  server->reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sso::platform::FlagSet flags("sso-demo-auth");
  std::string socket_path;
  std::string users_file;
  flags.String(&socket_path, "socket", "/run/auth/socket", "UNIX socket `path` to listen on");
  flags.String(&users_file, "users", "users.yml", "YAML `file` with the users");
  flags.ParseOrExit(argc, argv);

  const auto& args = flags.Args();
  if (args.size() == 1 && args[0] == "hash") return Hash();
  if (!args.empty()) {
    std::cerr << "usage: sso-demo-auth [-socket path] [-users file] | sso-demo-auth hash\n"
              << flags.Usage();
    return 2;
  }
  return Serve(socket_path, users_file);
}
