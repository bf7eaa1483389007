// sso-gate-bench-cookie: a valid session cookie of a gate configuration,
// for load tests of the verify endpoint. Logs in through the gate's own
// handler with a ticket signed by `-secret-key`, and prints "name=value".
#include <iostream>
#include <memory>

#include "gate/gate.h"
#include "platform/core/file.h"
#include "platform/core/flags.h"
#include "platform/http/recorder.h"
#include "sso/ticket.h"

// Plays both the browser and the login server against an in-process gate to obtain a session
// cookie. It loads the configuration, secrets and keys, asks the start endpoint for a nonce
// cookie, signs a ticket over that nonce, and presents both at the login path. The order matters,
// because the ticket must carry the nonce the gate has just issued. Any failure goes to standard
// error with exit status 1, so standard output holds nothing but the cookie.
int main(int argc, char** argv) {
  sso::platform::FlagSet flags("sso-gate-bench-cookie");
  std::string config_file, secret_key, user;
  flags.String(&config_file, "config", "", "the gate's YAML configuration `file`");
  flags.String(&secret_key, "secret-key", "", "the login server's secret key `file` (64 bytes)");
  flags.String(&user, "user", "bench", "the `user` of the session");
  flags.ParseOrExit(argc, argv);
  auto fail = [](std::string_view what) {
    std::cerr << "sso-gate-bench-cookie: " << what << "\n";
    return 1;
  };
  auto text = sso::platform::ReadFile(config_file, 1 << 20);
  if (!text) return fail(text.error().message());
  auto config = sso::gate::ParseConfig(*text);
  if (!config) return fail(config.error().message());
  auto secrets = sso::gate::LoadSecrets(*config);
  if (!secrets) return fail(secrets.error().message());
  auto public_key = sso::platform::ReadFile(config->public_key_file, 4096);
  auto private_key = sso::platform::ReadFile(secret_key, 4096);
  if (!public_key || !private_key) return fail("cannot read the key files");
  auto validator = sso::NewValidator(*public_key, config->domain);
  auto signer = sso::NewSigner(*private_key);
  if (!validator || !signer) return fail("bad key files");
  // The requests below name their host through X-Forwarded-Host, so the configured proxy list is
  // replaced by one address, in this process only.
  config->trusted_proxies = {"192.0.2.1"};
  auto handler = sso::gate::NewHandler(*config, *secrets, std::move(*validator));
  if (!handler) return fail(handler.error().message());

  const auto& site = config->sites.front();
  // Splits at the first slash: "app.test/app/" gives host "app.test" and path "/app/".
  const std::string host = site.service.substr(0, site.service.find('/'));
  const std::string path = site.service.substr(host.size());
  namespace http = sso::platform::http;
  auto start = http::NewRequest("GET", "/_sso_gate/start");
  start.header.Set("X-Forwarded-Host", host);
  start.header.Set("X-Original-URI", path);
  http::ResponseRecorder started;
  (*handler)(started, start);
  std::string nonce_cookie = started.ResultHeader().Get("Set-Cookie");
  nonce_cookie = nonce_cookie.substr(0, nonce_cookie.find(';'));
  // Cuts at the first equals sign, so a value that contains one stays whole.
  std::string nonce = nonce_cookie.substr(nonce_cookie.find('=') + 1);
  // Carries the groups the site lists, or none if it has no list. Sixty seconds suffice because
  // the ticket is used at once.
  auto ticket =
      (*signer)->Sign(sso::NewTicket(user, site.service, config->domain, nonce,
                                     site.groups.value_or(std::vector<std::string>{}), std::chrono::seconds(60)));
  if (!ticket) return fail(ticket.error().message());
  auto login = http::NewRequest("GET", path + "sso_login?t=" + *ticket);
  login.header.Set("X-Forwarded-Host", host);
  login.header.Set("Cookie", nonce_cookie);
  http::ResponseRecorder logged_in;
  (*handler)(logged_in, login);
  for (const auto& v : logged_in.ResultHeader().Values("Set-Cookie")) {
    std::string pair = v.substr(0, v.find(';'));
    // The response may also set the nonce cookie, so that one is passed over and the first other
    // pair is printed.
    if (pair.find("_nonce=") == std::string::npos) {
      std::cout << pair << "\n";
      return 0;
    }
  }
  return fail("no session cookie: " + logged_in.Body());
}
