// sso-demo-auth: a stand-in auth server for the demo and the integration
// tests.
//
//   sso-demo-auth -socket PATH -users FILE   serve the users in FILE
//       [-origin https://login.example.com]  the login server's origin, for keys
//       [-keys FILE -register-addr ADDR]     keys registered through the page
//                                            served on ADDR (registration.h)
//   sso-demo-auth hash                       read a password on standard
//                                            input, print its crypt(3) hash
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "auth/codec.h"
#include "platform/core/flags.h"
#include "platform/core/log.h"
#include "platform/http/server.h"
#include "serverutil/frame.h"
#include "tools/sso-demo-auth/demo_auth.h"
#include "tools/sso-demo-auth/demo_auth_server.h"
#include "tools/sso-demo-auth/keys.h"
#include "tools/sso-demo-auth/registration.h"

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

struct KeyFlags {
  std::string origin;
  std::string keys_file;
  std::string register_addr;
};

// The host of an origin "https://host[:port]"; empty when it is none.
std::string OriginHost(const std::string& origin) {
  constexpr std::string_view kScheme = "https://";
  if (!origin.starts_with(kScheme)) return "";
  std::string host = origin.substr(kScheme.size());
  if (host.find_first_of("/?#@") != std::string::npos) return "";
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.back() != ']') host.resize(colon);
  return host;
}

int Serve(const std::string& socket_path, const std::string& users_file, const KeyFlags& key_flags) {
  auto users = sso::demoauth::LoadUsers(users_file);
  if (!users) {
    Log(users.error().message());
    return 1;
  }
  std::vector<sso::demoauth::UserKey> registered;
  if (!key_flags.keys_file.empty()) {
    auto loaded = sso::demoauth::LoadKeys(key_flags.keys_file);
    if (!loaded) {
      Logf("{}: {}", key_flags.keys_file, loaded.error().message());
      return 1;
    }
    registered = std::move(*loaded);
  }
  bool users_have_keys = !registered.empty();
  for (const auto& u : *users) users_have_keys = users_have_keys || !u.keys.empty();
  const std::string rp_id = OriginHost(key_flags.origin);
  if (!key_flags.origin.empty() && rp_id.empty()) {
    Log("-origin must be an origin, https://host[:port]");
    return 2;
  }
  // A key's answer names the origin it was given to: without the login
  // server's, no answer could be checked.
  if ((users_have_keys || !key_flags.register_addr.empty()) && key_flags.origin.empty()) {
    Log("users with security keys, and the registration page, need -origin");
    return 2;
  }
  if (!key_flags.register_addr.empty() && key_flags.keys_file.empty()) {
    Log("-register-addr needs -keys, the file that keeps registered keys");
    return 2;
  }

  size_t count = users->size();
  std::unique_ptr<sso::demoauth::KeysFile> keys_file;
  if (!key_flags.keys_file.empty()) {
    keys_file = std::make_unique<sso::demoauth::KeysFile>(key_flags.keys_file, registered);
  }
  std::unique_ptr<sso::demoauth::KeyStore> keys;
  if (!key_flags.origin.empty()) {
    // The counters of the keys file's keys outlive a restart; those of the
    // users file's keys live in memory only.
    auto keep_counter = [&keys_file](const std::string& user, const sso::demoauth::Key& key) {
      if (!keys_file) return;
      if (auto saved = keys_file->SetCounter(user, key); !saved) {
        Logf("auth: user={:?}: keeping the key's counter: {}", user, saved.error());
      }
    };
    keys = std::make_unique<sso::demoauth::KeyStore>(key_flags.origin, sso::platform::SystemClock(), keep_counter);
  }
  for (const auto& [user, key] : registered) {
    if (std::none_of(users->begin(), users->end(), [&](const auto& u) { return u.name == user; })) {
      Logf("{}: a key of {}, who is not in {}", key_flags.keys_file, user, users_file);
      return 1;
    }
    keys->Add(user, key);
  }
  sso::demoauth::Authenticator authenticator(std::move(*users), std::chrono::system_clock::now, keys.get());

  auto server = sso::demoauth::Server::Listen(socket_path, authenticator, sso::auth::DefaultCodec());
  if (!server) {
    Log(server.error().message());
    return 1;
  }
  Logf("sso-demo-auth: serving {} users on {}", count, socket_path);
  std::thread serving([&] { (*server)->Serve(); });
  // The socket is served until the frame returns, so that the page's
  // running requests can still reach the authenticator while they drain;
  // then it is shut down and its file removed.
  struct StopSocket {
    std::unique_ptr<sso::demoauth::Server>& server;
    std::thread& serving;
    ~StopSocket() {
      server->Shutdown();
      serving.join();
      server.reset();
    }
  } stop_socket{*server, serving};

  if (key_flags.register_addr.empty()) {
    sso::serverutil::WaitForTerminationSignal();
    return 0;
  }
  sso::serverutil::FrameOptions frame;
  frame.server.event_loops = 1;
  frame.server.read_timeout = std::chrono::seconds(10);
  frame.server.idle_timeout = std::chrono::seconds(60);
  frame.server.max_body_bytes = 64 << 10;
  frame.server.max_header_bytes = 64 << 10;
  frame.listening = [&key_flags](sso::platform::http::Server& page) {
    Logf("sso-demo-auth: key registration page on http://{}/demo-keys/ for {}", page.Addr(), key_flags.origin);
  };
  auto handler =
      sso::demoauth::NewRegistrationHandler(authenticator, *keys, *keys_file, {.rp_id = rp_id, .path = "/demo-keys/"});
  if (auto served = sso::serverutil::ServeUntilSignal(std::move(handler), key_flags.register_addr, std::move(frame));
      !served) {
    Logf("listen {}: {}", key_flags.register_addr, served.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Termination signals go to the serving frame, not to their default
  // action, so the socket file is removed on the way out.
  sso::serverutil::BlockTerminationSignals();
  sso::platform::FlagSet flags("sso-demo-auth");
  std::string socket_path;
  std::string users_file;
  flags.String(&socket_path, "socket", "/run/auth/socket", "UNIX socket `path` to listen on");
  flags.String(&users_file, "users", "users.yml", "YAML `file` with the users");
  KeyFlags key_flags;
  flags.String(&key_flags.origin, "origin", "",
               "the login server's `origin` (https://host[:port]), the only one accepted in security keys' answers");
  flags.String(&key_flags.keys_file, "keys", "", "YAML `file` of the keys registered through the registration page");
  flags.String(&key_flags.register_addr, "register-addr", "",
               "serve the key registration page on `host:port` (plain HTTP, for a TLS proxy on the login origin)");
  flags.Describe(
      "sso-demo-auth: a stand-in auth server for the demo and the tests, on a UNIX socket.\n"
      "  sso-demo-auth -socket PATH -users FILE   serve the users in FILE\n"
      "  sso-demo-auth hash                       print the crypt(3) hash of a password read on\n"
      "                                           standard input",
      "The users file and the key registration page are described in README.md,\n"
      "\"The demo auth server\".");
  flags.ParseOrExit(argc, argv);

  const auto& args = flags.Args();
  if (args.size() == 1 && args[0] == "hash") return Hash();
  if (!args.empty()) {
    std::cerr << "usage: sso-demo-auth [-socket path] [-users file] [-origin origin] [-keys file -register-addr addr]"
                 " | sso-demo-auth hash\n"
              << flags.Usage();
    return 2;
  }
  return Serve(socket_path, users_file, key_flags);
}
