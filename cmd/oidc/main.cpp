// sso-oidc: the OpenID Connect provider in front of the login server.
// Serves plain HTTP to the TLS proxy that publishes it at the issuer URL.
//
//   sso-oidc -config /etc/sso-oidc/oidc.yml
#include <chrono>
#include <iostream>
#include <memory>

#include "oidc/config.h"
#include "oidc/provider.h"
#include "oidc/seal.h"
#include "oidc/signing_keys.h"
#include "platform/core/file.h"
#include "platform/core/flags.h"
#include "platform/core/log.h"
#include "platform/core/secrets_file.h"
#include "platform/http/server.h"
#include "serverutil/frame.h"
#include "sso/ticket.h"

namespace {

using sso::platform::Log;
using sso::platform::Logf;

// The provider's handler from the configuration file, or nullopt after
// logging why not.
std::optional<sso::platform::http::Handler> NewHandler(const std::string& config_file, sso::oidc::Config& config) {
  auto text = sso::platform::ReadFile(config_file, 1 << 20);
  if (!text) {
    Log(text.error().message());
    return std::nullopt;
  }
  auto parsed = sso::oidc::ParseConfig(*text);
  if (!parsed) {
    Logf("{}: {}", config_file, parsed.error().message());
    return std::nullopt;
  }
  // The caller's config is filled here, before the later steps, so it holds parsed values even
  // when one of them fails; Run reads it only after a handler comes back.
  config = std::move(*parsed);
  auto public_key = sso::platform::ReadFile(config.public_key_file, 4096);
  if (!public_key) {
    Log(public_key.error().message());
    return std::nullopt;
  }
  // The validator gets the key's bytes and not its path, so the error below is logged with the
  // file name in front.
  auto validator = sso::NewValidator(*public_key, config.domain);
  if (!validator) {
    Logf("{}: {}", config.public_key_file, validator.error().message());
    return std::nullopt;
  }
  // Only an empty secrets_file leads to the call that may create secrets, kept in state_dir under
  // the name "oidc-secrets"; a configured path is only loaded.
  auto secrets = config.secrets_file.empty() ? sso::platform::LoadOrCreateSecrets(config.state_dir, "oidc-secrets")
                                             : sso::platform::LoadSecretsFile(config.secrets_file);
  if (!secrets) {
    Log(secrets.error().message());
    return std::nullopt;
  }
  auto sealer = sso::oidc::Sealer::New(*secrets);
  if (!sealer) {
    Log(sealer.error().message());
    return std::nullopt;
  }
  auto keys = sso::oidc::SigningKeys::Load(config.signing_key_files);
  if (!keys) {
    Log(keys.error().message());
    return std::nullopt;
  }
  // The sealer, validator and keys are moved into the provider, so the locals must not be used
  // after this call. config is passed without a move because Run still needs its issuer, clients
  // and listen address.
  auto handler = sso::oidc::NewProvider(
      config, {std::make_shared<const sso::oidc::Sealer>(std::move(*sealer)), std::move(*validator),
               std::make_shared<const sso::oidc::SigningKeys>(std::move(*keys))});
  if (!handler) {
    Log(handler.error().message());
    return std::nullopt;
  }
  return std::move(*handler);
}

// Returns the process's exit status: 1 when set-up or serving fails, 0 once serving has ended
// without an error.
int Run(const std::string& config_file) {
  sso::oidc::Config config;
  auto handler = NewHandler(config_file, config);
  if (!handler) return 1;
  sso::serverutil::FrameOptions frame;
  frame.server.event_loops = 2;
  frame.server.read_timeout = std::chrono::seconds(10);
  frame.server.idle_timeout = std::chrono::seconds(120);
  // Bodies are limited to 16 << 10 = 16384 bytes and headers to 64 << 10 = 65536.
  frame.server.max_body_bytes = 16 << 10;
  frame.server.max_header_bytes = 64 << 10;
  // Holds config by reference, which works because config is a local of Run and outlives the
  // ServeUntilSignal call below. The address comes from the server because it can differ from
  // config.listen, for instance when port 0 is asked for.
  frame.listening = [&config](sso::platform::http::Server& server) {
    Logf("sso-oidc: serving {} for {} clients on {}", config.issuer, config.clients.size(), server.Addr());
  };
  if (auto served = sso::serverutil::ServeUntilSignal(std::move(*handler), config.listen, std::move(frame)); !served) {
    Logf("listen {}: {}", config.listen, served.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Threads inherit the signal mask of the thread that creates them, so this comes before anything
  // that could start one.
  sso::serverutil::BlockTerminationSignals();
  sso::platform::FlagSet flags("sso-oidc");
  std::string config;
  flags.String(&config, "config", "", "the provider's YAML configuration `file`");
  flags.Describe(
      "sso-oidc: an OpenID Connect provider for applications, on top of the login server's tickets.\n"
      "Serves plain HTTP to the TLS proxy that publishes it at its issuer URL.",
      "Its YAML configuration and how to register an application are described in README.md,\n"
      "\"OpenID Connect for applications: sso-oidc\".");
  flags.ParseOrExit(argc, argv);
  // Stray arguments are refused too: "sso-oidc oidc.yml" leaves one argument and an empty config.
  // Status 2 tells a usage error from Run's 1.
  if (!flags.Args().empty() || config.empty()) {
    std::cerr << "sso-oidc: -config is required\n" << flags.Usage();
    return 2;
  }
  return Run(config);
}
