// Token exchanges against a running sso-oidc: the CPU the provider process
// spends per exchange, over HTTP on kept-alive connections, beside the
// CPU it spends per "/health" in the same run (the serving frame's floor).
//
//   taskset -c 12 build-release/bin/token_load [-requests N] [-connections C] [-alg EdDSA] [-core 13]
//
// It writes a configuration with one confidential client into a temporary
// directory, starts build-release/bin/sso-oidc (beside this program)
// pinned to -core, and reads the provider's user and system CPU time from
// /proc before and after each phase. Its log goes into a pipe that this
// program drains, as under a service manager. The codes are sealed here
// with the provider's secrets before the timed phase, so the exchanges
// cost the client nothing but the requests.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oidc/client_secret.h"
#include "oidc/grants.h"
#include "oidc/jwt.h"
#include "oidc/seal.h"
#include "platform/core/base64.h"
#include "platform/core/flags.h"
#include "platform/core/random.h"
#include "platform/http/url.h"
#include "platform/testing/net.h"
#include "tests/integration/process.h"

namespace {

using sso::integration::Process;
using sso::integration::ProcessOptions;

constexpr char kSecret[] = "wiki-client-secret-3f9c1d2b7a5e8d40";
constexpr char kRedirect[] = "https://wiki.example.com/oauth2/callback";
constexpr char kVerifier[] = "verifier-of-the-app-0123456789-abcdefghijklmnop";
constexpr char kChallenge[] = "tQEW0NVO1THe-sPklyiN1t1t_vBUDHkp-u3Z3hhDH5U";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "token_load: %s\n", why.c_str());
  std::exit(1);
}

// User plus system CPU time of `pid`, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sends every request of `requests` on `connections` kept-alive
// connections at once; the number answered with `want`.
size_t Drive(uint16_t port, const std::vector<std::string>& requests, int connections, int want) {
  std::atomic<size_t> next{0}, good{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      sso::testsupport::RawConn conn("127.0.0.1:" + std::to_string(port));
      if (!conn.connected()) return;
      for (size_t i; (i = next.fetch_add(1)) < requests.size();) {
        if (!conn.Send(requests[i])) return;
        auto response = conn.Read();
        if (!response) return;
        if (response->status == want) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  return good.load();
}

}  // namespace

int main(int argc, char** argv) {
  std::string requests_flag = "20000", connections_flag = "4", alg_name = "ES256", core = "13", oidc_path;
  sso::platform::FlagSet flags("token_load");
  flags.String(&requests_flag, "requests", requests_flag, "`n` token exchanges (and as many /health requests)");
  flags.String(&connections_flag, "connections", connections_flag, "`n` kept-alive connections at once");
  flags.String(&alg_name, "alg", alg_name, "the signing key's `algorithm`: ES256 or EdDSA");
  flags.String(&core, "core", core, "the `cpu` sso-oidc is pinned to");
  flags.String(&oidc_path, "oidc", "", "the sso-oidc `program` (default: the one beside this program)");
  bool log_to_null = false;
  flags.Bool(&log_to_null, "log-to-null", false, "send the provider's log to /dev/null instead of a pipe");
  flags.ParseOrExit(argc, argv);
  const size_t n = std::stoul(requests_flag);
  const int connections = std::stoi(connections_flag);
  auto alg = sso::oidc::AlgorithmNamed(alg_name);
  if (!alg) Die("-alg must be ES256 or EdDSA");
  if (oidc_path.empty()) oidc_path = (std::filesystem::canonical("/proc/self/exe").parent_path() / "sso-oidc").string();

  sso::integration::TempDir dir;
  auto port = sso::integration::PickFreePort();
  if (!port) Die(port.error().String());
  const std::string secret = sso::platform::RandomBytes(32);
  const std::string secret_text = sso::platform::Base64Encode(secret, sso::platform::Base64::kRawURL);
  dir.WriteFile("secrets", secret_text + "\n", 0600);
  dir.WriteFile("public.key", sso::platform::RandomBytes(32));  // no ticket comes in here
  dir.WriteFile("signing.pem", sso::oidc::JwsKey::Generate(*alg).value().PrivatePem().value(), 0600);
  const std::string issuer = "https://oidc.example.com";
  dir.WriteFile("oidc.yml",
                "listen: 127.0.0.1:" + std::to_string(*port) + "\nissuer: " + issuer +
                    "\nlogin_url: https://login.example.com/\npublic_key_file: " + dir.Path("public.key") +
                    "\ndomain: example.com\nsecrets_file: " + dir.Path("secrets") + "\nsigning_key_files: [" +
                    dir.Path("signing.pem") + "]\nclients:\n  - client_id: wiki\n    secret_hash: \"" +
                    sso::oidc::HashClientSecret(kSecret).value() + "\"\n    redirect_uris: [" + kRedirect + "]\n");

  ProcessOptions options;
  options.args = {"-c",
                  "exec \"$0\" \"$@\"" + std::string(log_to_null ? " 2>/dev/null" : ""),
                  "/usr/bin/taskset",
                  "-c",
                  core,
                  oidc_path,
                  "-config",
                  dir.Path("oidc.yml")};
  auto oidc = Process::Start("/bin/sh", options);
  if (!oidc) Die(oidc.error().String());
  const std::string health = "GET /health HTTP/1.1\r\nHost: oidc.example.com\r\n\r\n";
  if (!(*oidc)->WaitUntil([&] { return Drive(*port, {health}, 1, 200) == 1; }))
    Die("sso-oidc did not start: " + (*oidc)->Stderr());

  auto sealer = sso::oidc::Sealer::New({secret_text}).value();
  const std::string authorization =
      "Basic " + sso::platform::Base64Encode(std::string("wiki:") + kSecret, sso::platform::Base64::kStd);
  auto exchange = [&] {
    const int64_t now = std::time(nullptr);
    sso::oidc::Code code{sso::platform::Base64Encode(sso::platform::RandomBytes(16), sso::platform::Base64::kRawURL),
                         "wiki",
                         kRedirect,
                         "openid profile groups",
                         "n-0S6_WzA2Mj",
                         kChallenge,
                         "alice",
                         {"admins", "developers", "ops"},
                         now - 5,
                         now + 60};
    const std::string body = sso::platform::http::EncodeQuery({{"grant_type", "authorization_code"},
                                                               {"code", sso::oidc::SealCode(sealer, code)},
                                                               {"redirect_uri", kRedirect},
                                                               {"code_verifier", kVerifier}});
    return "POST /token HTTP/1.1\r\nHost: oidc.example.com\r\nAuthorization: " + authorization +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  // The first exchange verifies the client secret (milliseconds); the
  // rest find it in the cache, as a client's exchanges do after its first.
  if (Drive(*port, {exchange()}, 1, 200) != 1) Die("the first exchange failed: " + (*oidc)->Stderr());

  std::vector<std::string> healths(n, health), exchanges;
  exchanges.reserve(n);
  for (size_t i = 0; i < n; ++i) exchanges.push_back(exchange());

  const pid_t pid = (*oidc)->pid();
  double before = CpuSeconds(pid);
  size_t ok_health = Drive(*port, healths, connections, 200);
  double health_cpu = CpuSeconds(pid) - before;
  before = CpuSeconds(pid);
  size_t ok_tokens = Drive(*port, exchanges, connections, 200);
  double token_cpu = CpuSeconds(pid) - before;
  (*oidc)->Stop();
  if (ok_health != n || ok_tokens != n) {
    Die("answered " + std::to_string(ok_health) + " /health and " + std::to_string(ok_tokens) + " /token of " +
        std::to_string(n) + " each");
  }
  std::printf("sso-oidc on cpu %s, %s, log to %s, %zu requests each on %d connections\n", core.c_str(),
              alg_name.c_str(), log_to_null ? "/dev/null" : "a pipe", n, connections);
  std::printf("/health  %7.1f us CPU per request\n", health_cpu * 1e6 / static_cast<double>(n));
  std::printf("/token   %7.1f us CPU per exchange\n", token_cpu * 1e6 / static_cast<double>(n));
  return 0;
}
