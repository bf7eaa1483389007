// sso-gate: single sign-on in front of any web application, through the
// reverse proxy's forward-auth hook. Serves plain HTTP to the proxy, with the
// serving frame's "/health", "/metrics", readiness and drain on SIGTERM.
//
//   sso-gate -config /etc/sso-gate/gate.yml
#include <chrono>
#include <iostream>
#include <memory>

#include "gate/gate.h"
#include "platform/core/file.h"
#include "platform/core/flags.h"
#include "platform/core/log.h"
#include "platform/http/server.h"
#include "serverutil/frame.h"
#include "sso/ticket.h"

namespace {

using sso::platform::Log;
using sso::platform::Logf;

// Each step needs the result of the one before: the configuration names the key file and domain,
// and the handler takes the validator and secrets. The first failure is logged and returns 1, so
// nothing listens until everything has loaded.
int Run(const std::string& config_file) {
  auto text = sso::platform::ReadFile(config_file, 1 << 20);
  if (!text) {
    Log(text.error().message());
    return 1;
  }
  auto config = sso::gate::ParseConfig(*text);
  if (!config) {
    // The parser sees only the text, so the file name is added here.
    Logf("{}: {}", config_file, config.error().message());
    return 1;
  }
  auto public_key = sso::platform::ReadFile(config->public_key_file, 4096);
  if (!public_key) {
    Log(public_key.error().message());
    return 1;
  }
  auto validator = sso::NewValidator(*public_key, config->domain);
  if (!validator) {
    Logf("{}: {}", config->public_key_file, validator.error().message());
    return 1;
  }
  auto secrets = sso::gate::LoadSecrets(*config);
  if (!secrets) {
    Log(secrets.error().message());
    return 1;
  }
  // The validator is moved into the handler; the configuration is not, as its site count and
  // listen address are still needed below.
  auto handler = sso::gate::NewHandler(*config, *secrets, std::move(*validator));
  if (!handler) {
    Log(handler.error().message());
    return 1;
  }

  sso::serverutil::FrameOptions frame;
  frame.server.event_loops = 2;
  frame.server.read_timeout = std::chrono::seconds(10);
  frame.server.idle_timeout = std::chrono::seconds(120);
  // 16 << 10 is 16384 and 64 << 10 is 65536.
  frame.server.max_body_bytes = 16 << 10;
  frame.server.max_header_bytes = 64 << 10;
  // Copied so that the callback holds no reference to the configuration.
  const size_t sites = config->sites.size();
  frame.listening = [sites](sso::platform::http::Server& server) {
    Logf("sso-gate: serving {} sites on {}", sites, server.Addr());
  };
  // Handler and frame are moved from here on and must not be used again. Success, and so exit
  // status 0, comes only once serving has ended.
  if (auto served = sso::serverutil::ServeUntilSignal(std::move(*handler), config->listen, std::move(frame)); !served) {
    Logf("listen {}: {}", config->listen, served.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must precede any thread creation, because new threads inherit the signal mask of their
  // creator.
  sso::serverutil::BlockTerminationSignals();
  sso::platform::FlagSet flags("sso-gate");
  std::string config;
  flags.String(&config, "config", "", "the gate's YAML configuration `file`");
  flags.Describe(
      "sso-gate: single sign-on in front of any web application, through a reverse proxy's\n"
      "forward-auth hook (nginx auth_request, Caddy forward_auth, Traefik forwardAuth). Serves plain\n"
      "HTTP to the proxy.",
      "Endpoints: /_sso_gate/verify and /_sso_gate/start for the proxy, SITE/sso_login and\n"
      "SITE/sso_logout for browsers, and /health and /metrics (Prometheus) for the operator.\n"
      "SIGINT or SIGTERM drain it: /health answers 503 from the signal on.\n"
      "\n"
      "Its YAML configuration and the proxy setups are described in README.md,\n"
      "\"Protecting any application: sso-gate\".");
  flags.ParseOrExit(argc, argv);
  // Stray arguments are refused too: "sso-gate gate.yml" without the flag ends here. Status 2
  // marks wrong usage, 1 a failure in Run.
  if (!flags.Args().empty() || config.empty()) {
    std::cerr << "sso-gate: -config is required\n" << flags.Usage();
    return 2;
  }
  return Run(config);
}
