// sso-server: the login server. Reads its options and configuration, builds
// every component once, and hands the front end to the serving frame.
#include <memory>
#include <string>
#include <thread>

#include "auth/client/client.h"
#include "auth/codec.h"
#include "platform/core/error.h"
#include "platform/core/flags.h"
#include "platform/core/log.h"
#include "platform/http/handler.h"
#include "platform/useragent/useragent.h"
#include "server/config.h"
#include "server/login_service.h"
#include "server/server.h"
#include "serverutil/debug.h"
#include "serverutil/memory.h"
#include "serverutil/serverutil.h"
#include "tracing/tracing.h"

namespace {

using sso::platform::Fail;
using sso::platform::Result;

struct Options {
  std::string addr;
  std::string config;
  std::string auth_socket;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  sso::platform::FlagSet flags(argc > 0 ? argv[0] : "sso-server");
  flags.String(&options.addr, "addr", ":4141", "tcp `address` to listen on");
  flags.String(&options.config, "config", "/etc/sso/server.yml", "configuration `file`");
  flags.String(&options.auth_socket, "auth-socket", std::string(sso::auth::client::DefaultSocketPath),
               "authentication socket `path`");
  flags.Describe(
      "sso-server: the login server for web single sign-on. It logs users in against the auth server\n"
      "(a UNIX socket), keeps their session in an encrypted cookie and gives each relying service a\n"
      "short-lived ticket signed with Ed25519.",
      "Environment:\n"
      "  TRACING_ENABLE   request tracing on unless empty, \"0\" or \"false\"\n"
      "  TRACING_CONFIG   tracing settings, JSON with report_url (default /etc/tracing/client.conf)\n"
      "  TRACING_SERVICE  the service name in the spans (default: the program's name)\n"
      "  JOURNAL_STREAM   set by systemd: log lines then carry no timestamp of their own\n"
      "\n"
      "Endpoints (under the configured url_path_prefix):\n"
      "  /           ticket issuing: services send browsers here with s, d, n (and g)\n"
      "  /login      the login pages; /logout single logout; /exchange ticket exchange\n"
      "  /static/    the pages' style sheets and scripts\n"
      "and at the root: /health, /metrics (Prometheus), /debug/vars and /debug/pprof/.\n"
      "\n"
      "The configuration file's keys are described in README.md, \"The configuration file\".");
  flags.ParseOrExit(argc, argv);
  return options;
}

// The composition root: builds each component in order. Everything built
// here lives until the process ends; the first error ends start-up.
Result<void> Run(const Options& options) {
  auto loaded = sso::server::loadConfig(options.config);
  if (!loaded) return Fail(loaded.error());
  auto config = std::make_shared<sso::server::MainConfig>(*std::move(loaded));
  if (auto compiled = config->Compile(); !compiled) return compiled;

  auto login_service = sso::server::NewLoginService(config);
  if (!login_service) return Fail(login_service.error());

  // Does not connect: the socket is first used by a login attempt.
  std::shared_ptr<sso::auth::client::AuthClient> auth_client =
      sso::auth::client::New(options.auth_socket, sso::auth::DefaultCodec());

  auto front_end = sso::server::Server::New(**login_service, *auth_client, *config);
  if (!front_end) return Fail(front_end.error());
  sso::platform::http::Handler handler = (*front_end)->Handler();

  // The user-agent expression sets are most of start-up's work (about
  // 35 ms, reading their YAML and compiling two RE2 sets): they are built
  // once the socket listens, on a thread of their own, so that "/health"
  // answers without waiting for them. A login that comes first waits on
  // its loop thread for that one build (the parser's one-time
  // initialisation) rather than starting another. Then the memory start-up
  // used and freed (the YAML tree above all) goes back to the system.
  std::thread after_start;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{after_start};
  const sso::serverutil::ServingOptions serving = config->HTTPServer.value_or(sso::serverutil::ServingOptions{});
  return sso::serverutil::Serve(std::move(handler), serving, options.addr, [&after_start] {
    after_start = std::thread([] {
      (void)sso::platform::useragent::DefaultParser();
      if (auto allocator = sso::serverutil::SystemAllocator(); allocator.release) allocator.release();
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and
  // termination signals reach only the serving frame's shutdown task.
  sso::serverutil::BlockTerminationSignals();
  // Tracing is decided from the environment before the command line, so
  // that nothing the options set up can run before it.
  sso::tracing::Init(argc, argv);
  // Log lines carry no prefix of any kind; platform::Log writes them bare.
  const Options options = ParseOptions(argc, argv);
  // After a fall in connections or requests, the freed pages go back to the
  // system from this thread rather than staying with the allocator.
  auto releaser = sso::serverutil::MemoryReleaser::Start(sso::serverutil::SystemAllocator());
  if (auto allocator = sso::serverutil::SystemAllocator(); allocator.heap_profile) {
    sso::serverutil::EnableHeapProfile(std::move(allocator.heap_profile));
  }
  if (auto ran = Run(options); !ran) {
    sso::platform::Log(ran.error().message());
    return 1;
  }
  return 0;
}
