/*
 * Tests ParseConfig on one full configuration and on a table of faulty ones, with ServiceOf
 * checked along the way. Head and Confidential together make a small valid YAML text. The tests
 * append to it or replace a piece of it, so each faulty case differs from a valid configuration in
 * one place. The refusals are matched by a part of their message.
 */
#include "oidc/config.h"

#include <gtest/gtest.h>

#include <string>

#include "oidc/client_secret.h"

namespace sso::oidc {
namespace {

// Made once and kept: hashing is slow, and its random salt would give a different string on a
// second call. The tests rely on getting the same text back, both to compare it with the parsed
// field and to find it in the YAML for replacing.
const std::string& Hash() {
  static const std::string hash = *HashClientSecret("a secret of the application");
  return hash;
}

// The required top-level keys except clients. It ends in a newline, so more keys can be appended
// directly.
std::string Head() {
  return "issuer: https://oidc.example.com\n"
         "login_url: https://login.example.com/\n"
         "public_key_file: /etc/sso/public.key\n"
         "domain: example.com\n"
         "state_dir: /var/lib/sso-oidc\n"
         "signing_key_files: [/etc/sso-oidc/signing.pem]\n";
}

// Ends inside the first client's entry, so the indentation of appended text decides where it
// belongs: four blanks add a key to this client, "  - " starts another client, and no indentation
// adds a top-level key.
std::string Confidential() {
  return "clients:\n"
         "  - client_id: grafana\n"
         "    secret_hash: \"" +
         Hash() +
         "\"\n"
         "    redirect_uris: [https://grafana.example.com/login/generic_oauth]\n";
}

// The second client covers the loopback forms that may use http: an IPv4 address, an IPv6 address
// with and without a port, and localhost.
TEST(OidcConfigTest, ReadsAWholeConfiguration) {
  auto config =
      ParseConfig(Head() + "token_lifetime: 900\n" + Confidential() +
                  "    post_logout_redirect_uris: [https://grafana.example.com/login]\n"
                  "    groups: [admins, editors]\n"
                  "  - client_id: cli\n"
                  "    public: true\n"
                  "    redirect_uris: [\"http://127.0.0.1:8250/cb\", \"http://[::1]:8250/cb\", \"http://[::1]/cb\",\n"
                  "                    \"http://localhost/cb\"]\n");
  // ASSERT ends the test here, since reading the fields of a failed result below would make no
  // sense.
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->listen, "127.0.0.1:9092");
  EXPECT_EQ(config->issuer, "https://oidc.example.com");
  EXPECT_EQ(config->logout_url, "https://login.example.com/logout") << "the login server's by default";
  EXPECT_EQ(config->token_lifetime, std::chrono::seconds(900));
  // Also an ASSERT, because the lines below index both clients.
  ASSERT_EQ(config->clients.size(), 2u);
  const Client& grafana = config->clients[0];
  EXPECT_EQ(grafana.id, "grafana");
  EXPECT_EQ(grafana.secret_hash, Hash());
  EXPECT_FALSE(grafana.is_public);
  EXPECT_EQ(grafana.post_logout_redirect_uris, std::vector<std::string>{"https://grafana.example.com/login"});
  EXPECT_EQ(grafana.groups, (std::vector<std::string>{"admins", "editors"}));
  EXPECT_TRUE(config->clients[1].is_public);
  // No groups key must stay distinct from an empty list, so this compares with std::nullopt and
  // not with an empty vector.
  EXPECT_EQ(config->clients[1].groups, std::nullopt);
  EXPECT_EQ(ServiceOf("https://oidc.example.com"), "oidc.example.com/");
  EXPECT_EQ(ServiceOf("https://example.com:8443/oidc"), "example.com:8443/oidc/");
}

TEST(OidcConfigTest, RefusalsNameTheKeyNotTheValue) {
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    // Catches a case whose search text no longer occurs in the valid YAML. Only the first
    // occurrence is replaced, and with none the replace below throws std::out_of_range.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string good = Head() + Confidential();
  // In each case, error is a part of the expected message, with the key's path where that matters.
  // Some values are built to cross a limit closely: the long URI has 48 characters before its 1000
  // x's, so 1048 against a limit of 1024, and a lifetime of 59 is one second short.
  struct Case {
    const char* name;
    std::string yaml;
    const char* error;
  } cases[] = {
      {"a typo", good + "token_lifetme: 60\n", "unknown key token_lifetme"},
      {"a client's typo", good + "    redirect_uri: [https://x.example.com/]\n",
       "unknown key clients[0].redirect_uri (did you mean redirect_uris?)"},
      {"http issuer", replace(good, "https://oidc.example.com", "http://oidc.example.com"),
       "invalid value for key issuer: not an https URL"},
      {"issuer ending in /", replace(good, "https://oidc.example.com", "https://oidc.example.com/"),
       "invalid value for key issuer: ends in /"},
      {"issuer upper case", replace(good, "https://oidc.example.com", "https://OIDC.example.com"),
       "invalid value for key issuer: service \"OIDC.example.com/\" holds a character"},
      {"issuer unclean", replace(good, "https://oidc.example.com", "https://oidc.example.com/a/../b"), "unclean path"},
      {"no signing key", replace(good, "signing_key_files: [/etc/sso-oidc/signing.pem]\n", ""),
       "missing key signing_key_files"},
      {"no secrets", replace(good, "state_dir: /var/lib/sso-oidc\n", ""), "missing key secrets_file or state_dir"},
      {"short lifetime", good + "token_lifetime: 59\n", "value out of range for key token_lifetime"},
      {"lifetime with a unit", good + "token_lifetime: 1h\n", "for key token_lifetime"},
      {"no clients", Head(), "missing key clients"},
      {"twice", good + "  - client_id: grafana\n    public: true\n    redirect_uris: [https://b.example.com/]\n",
       "clients[1].client_id: another client has the same id"},
      {"no secret hash", replace(good, "    secret_hash: \"" + Hash() + "\"\n", ""),
       "missing key clients[0].secret_hash"},
      {"the secret itself", replace(good, Hash(), "hunter2-hunter2"), "secret_hash"},
      {"a public client with a secret", replace(good, "    redirect_uris", "    public: true\n    redirect_uris"),
       "key clients[0].secret_hash: a public client has none"},
      {"no redirect URIs", replace(good, "    redirect_uris: [https://grafana.example.com/login/generic_oauth]\n", ""),
       "missing key clients[0].redirect_uris"},
      {"http redirect", replace(good, "https://grafana", "http://grafana"), "must be https"},
      {"http to a host that only begins like the loopback",
       replace(good, "https://grafana.example.com", "http://127.0.0.1.example.com:80"), "must be https"},
      {"http to the loopback behind a port that is not one",
       replace(good, "[https://grafana.example.com/login/generic_oauth]", "[\"http://[::1]x:80/cb\"]"),
       "must be https"},
      {"a long URI", replace(good, "generic_oauth]", "generic_oauth/" + std::string(1000, 'x') + "]"),
       "longer than 1024"},
      {"a fragment", replace(good, "generic_oauth]", "generic_oauth#x]"), "without a fragment"},
      {"user information", replace(good, "https://grafana", "https://user@grafana"), "must name a host"},
      {"a relative URI", replace(good, "https://grafana.example.com/login/generic_oauth", "/login"),
       "must name a host"},
      {"a group with a comma", good + "    groups: [\"a,b\"]\n", "comma"},
      {"groups without a list", good + "    groups:\n", "no groups listed"},
      {"client id with a blank", replace(good, "client_id: grafana", "client_id: \"graf ana\""), "printable ASCII"},
      {"not YAML", "[unclosed", "yaml: line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = ParseConfig(c.yaml);
    // An accepted configuration has no error to read below, so the test stops there, and the case
    // name in the trace tells which one it was.
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().message().find(c.error), std::string_view::npos) << config.error().message();
    // The text stands in for a secret pasted where its hash belongs. One case contains it, but the
    // check runs on all of them.
    EXPECT_EQ(config.error().message().find("hunter2"), std::string_view::npos) << "no value in the error";
  }
}

}  // namespace
}  // namespace sso::oidc
