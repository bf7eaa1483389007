/*
 * Follows the configuration from YAML text to the answers of its lookups. Most tests share two
 * steps: Decode, which expects the text to decode, and CompileLogged, which runs Compile and
 * returns its error text with the captured log lines. The lookup tests use Compiled, which joins
 * decoding and compiling on top of a minimal valid text. Files on disk come in only for
 * loadConfig, through a temporary directory.
 */
#include "server/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/core/log.h"
#include "platform/testing/temp_dir.h"

namespace sso::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kMinimal = R"(
secret_key_file: /k/secret
public_key_file: /k/public
domain: example.com
allowed_services: ['^app\.example\.com/$']
auth_service: sso
)";

// kMinimal with its allowed_services line left empty (so that the lines
// keep their numbers), for cases that list services of their own: a key
// may be written once.
std::string WithoutServices() {
  std::string text(kMinimal);
  const size_t at = text.find("allowed_services:");
  return text.erase(at, text.find('\n', at) - at);
}

// Uses EXPECT because a fatal ASSERT needs a function returning void. After a failure the caller
// goes on with an empty record, so its later checks may fail as well; the first message is the one
// to read.
MainConfig Decode(std::string_view yaml) {
  auto config = DecodeConfig(yaml);
  EXPECT_TRUE(config.has_value()) << config.error().message();
  return config.value_or(MainConfig{});
}

// Compiles and returns the error text ("" for success) and the log lines.
std::pair<std::string, std::vector<std::string>> CompileLogged(MainConfig& config) {
  // Declared before the capture and so destroyed after it, because the capture's callback writes
  // into this vector.
  std::vector<std::string> lines;
  platform::ScopedLogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
  auto compiled = config.Compile();
  return {platform::ErrorOf(compiled).String(), lines};
}

// The early cases add one required key at a time, so the reported message moves on to the next
// check. Giving public_key_file and domain without secret_key_file must still name the first
// missing one.
TEST(ConfigValid, ChecksInOrder) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // An empty want means that Compile succeeds. The texts are decoded without a file, so messages
  // begin with the line and no path. A lone empty csrf_secret passes because the decoder drops it,
  // whereas an empty entry in a list is kept and refused.
  const std::vector<Case> cases = {
      {"", "secret_key_file is empty"},
      {"domain: example.com", "secret_key_file is empty"},
      {"public_key_file: p\ndomain: d", "secret_key_file is empty"},
      {"secret_key_file: s", "public_key_file is empty"},
      {"secret_key_file: s\npublic_key_file: p", "domain is empty"},
      {"secret_key_file: s\npublic_key_file: p\ndomain: d\nauth_service: a", "the list of allowed services is empty"},
      {"secret_key_file: s\npublic_key_file: p\ndomain: d\nallowed_services: []\nauth_service: a",
       "the list of allowed services is empty"},
      {"secret_key_file: s\npublic_key_file: p\ndomain: d\nallowed_services: [x]", "auth_service is empty"},
      {std::string(kMinimal) + "u2f_app_id: HTTPS://example.com", "line 7: u2f_app_id: does not start with https://"},
      {std::string(kMinimal) + "u2f_app_id: http://example.com", "line 7: u2f_app_id: does not start with https://"},
      {std::string(kMinimal) + "u2f_app_id: https://example.com\nurl_path_prefix: sso/",
       "line 8: url_path_prefix: does not start with /"},
      {std::string(kMinimal) + "u2f_app_id: https://example.com", ""},
      {std::string(kMinimal) + "url_path_prefix: /", ""},
      {std::string(kMinimal) + "url_path_prefix: /sso//", ""},
      {std::string(kMinimal) + "csrf_secret: [new, '']", "line 7: csrf_secret[1]: is empty"},
      {std::string(kMinimal) + "csrf_secret: [new, old]", ""},
      {std::string(kMinimal) + "csrf_secret: ''", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    MainConfig config = Decode(c.yaml);
    // Only the error matters here. The cases that succeed also log the warning about
    // session_secrets, which is captured and ignored.
    EXPECT_EQ(CompileLogged(config).first, c.want);
  }
}

// One secret, or a list for a rotation; an empty one means no CSRF layer.
TEST(ConfigDecode, CSRFSecretOneOrList) {
  struct Case {
    std::string yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"csrf_secret: one", {"one"}},
      {"csrf_secret: [new, old]", {"new", "old"}},
      {"csrf_secret: ''", {}},
      {"csrf_secret:", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Looks at the record before Compile, so what is tested is the decoder's choice between the
    // two forms and not the later check for empty entries.
    EXPECT_EQ(Decode(std::string(kMinimal) + c.yaml).CSRFSecrets, c.want);
  }
}

TEST(ConfigValid, GeneratesSessionSecretsWhenNoneConfigured) {
  // Leaving the key out, giving an empty list and giving no value must all count as unset.
  for (std::string extra : {"", "session_secrets: []\n", "session_secrets:\n"}) {
    SCOPED_TRACE(extra);
    MainConfig config = Decode(std::string(kMinimal) + extra);
    auto [err, lines] = CompileLogged(config);
    ASSERT_EQ(err, "");
    EXPECT_THAT(lines, ElementsAre("Warning: session_secrets unset, generating temporary random "
                                   "session secrets"));
    // An ASSERT, since the lines below index both entries.
    ASSERT_EQ(config.SessionSecrets.size(), 2u);
    EXPECT_EQ(config.SessionSecrets[0].size(), 64u);
    EXPECT_EQ(config.SessionSecrets[1].size(), 32u);
    // The two secrets differ in length, so comparing them whole would prove nothing. Comparing the
    // first 32 bytes shows that the second is not just the start of the first.
    EXPECT_NE(config.SessionSecrets[0].substr(0, 32), config.SessionSecrets[1]);
  }

  // Two records compiled from the same text must end up with different secrets, which a constant
  // or a value derived from the configuration would not give.
  MainConfig a = Decode(kMinimal), b = Decode(kMinimal);
  (void)CompileLogged(a);
  (void)CompileLogged(b);
  EXPECT_NE(a.SessionSecrets, b.SessionSecrets);
}

// Even a three-byte secret is kept as it is: configured values are neither padded nor replaced,
// and the warning does not appear.
TEST(ConfigValid, KeepsConfiguredSessionSecretsAsWritten) {
  MainConfig config = Decode(std::string(kMinimal) + "session_secrets: ['0123456789abcdef', 'xyz']\n");
  auto [err, lines] = CompileLogged(config);
  ASSERT_EQ(err, "");
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_THAT(config.SessionSecrets, ElementsAre("0123456789abcdef", "xyz"));
}

TEST(ConfigDecode, EmptyOrNullDocumentIsAnEmptyRecord) {
  // Covers text with nothing in it, a comment alone, a document marker with no content and an
  // explicit null.
  for (std::string_view yaml : {"", "\n# only a comment\n", "---\n", "~\n"}) {
    SCOPED_TRACE(yaml);
    MainConfig config = Decode(yaml);
    EXPECT_EQ(config.SecretKeyFile, "");
    EXPECT_THAT(config.AllowedServices, IsEmpty());
    // The optional records must hold no value rather than a default one, because for http_server
    // and keystore absence has a meaning of its own: plain HTTP and no key store.
    EXPECT_FALSE(config.HTTPServer.has_value());
    EXPECT_FALSE(config.KeyStore.has_value());
    EXPECT_FALSE(config.DeviceManager.has_value());
  }
}

// These messages come from DecodeConfig, before any check by valid, so the texts can leave out the
// required keys.
TEST(ConfigDecode, WrongKindsNameKeyAndLine) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"domain: example.com\nsecret_key_file: [a, b]\n",
       "yaml: line 2: cannot decode !!seq into string for key secret_key_file"},
      {"domain:\n  a: b\n", "yaml: line 2: cannot decode !!map into string for key domain"},
      {"allowed_services: '^x$'\n", "yaml: line 1: cannot decode !!str into []string for key allowed_services"},
      {"allowed_services:\n  - ok\n  - [nested]\n",
       "yaml: line 3: cannot decode !!seq into string for key allowed_services[1]"},
      {"auth_session_lifetime: forever\n", "yaml: line 1: cannot decode !!str into int for key auth_session_lifetime"},
      {"auth_session_lifetime: '60'\n", "yaml: line 1: cannot decode !!str into int for key auth_session_lifetime"},
      {"auth_session_lifetime: 1.5\n", "yaml: line 1: cannot decode !!float into int for key auth_session_lifetime"},
      {"auth_session_lifetime: 99999999999999999999999\n",
       "yaml: line 1: cannot decode !!float into int for key auth_session_lifetime"},
      {"service_ttls:\n  - regexp: a\n    ttl: [1]\n",
       "yaml: line 3: cannot decode !!seq into int for key service_ttls[0].ttl"},
      {"allowed_exchanges:\n  src_regexp: a\n",
       "yaml: line 2: cannot decode !!map into []ExchangeRule for key allowed_exchanges"},
      {"keystore:\n  url: https://ks:443\n  sharded: maybe\n",
       "yaml: line 3: cannot decode !!str into bool for key keystore.sharded"},
      {"keystore: https://ks:443\n", "yaml: line 1: cannot decode !!str into BackendOptions for key keystore"},
      {"http_server:\n  tls:\n    acl:\n      allow:\n        - path: /\n          cn: [x]\n",
       "yaml: line 6: cannot decode !!seq into string for key http_server.tls.acl.allow[0].cn"},
      {"http_server:\n  max_inflight_requests: lots\n",
       "yaml: line 2: cannot decode !!str into int for key http_server.max_inflight_requests"},
      {"device_manager:\n  geo_ip_data_files: /a.mmdb\n",
       "yaml: line 2: cannot decode !!str into []string for key device_manager.geo_ip_data_files"},
      {"just a string\n", "yaml: line 1: cannot decode !!str into MainConfig"},
      {"- a\n- b\n", "yaml: line 1: cannot decode !!seq into MainConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = DecodeConfig(c.yaml);
    // A successful result has no error to read, so the test must stop here instead of going on to
    // the message.
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.want);
  }
}

// Lifetimes up to ten years pass; beyond that the expiry arithmetic would
// overflow (or tickets would never expire), so the key and line are named.
// Zero and negative values keep their meaning: the session default, an
// expired ticket.
TEST(ConfigDecode, LifetimesAreBoundedByTenYears) {
  struct Case {
    std::string yaml;
    std::string want;  // empty: accepted
  };
  // 315360000 is 10 * 365 * 24 * 3600, the last value accepted. 0x7fffffffffffffff is the largest
  // int64 and gets the range message. 9223372036854775808 is one more than that, no longer fits
  // and is reported as a float. At the other end the smallest int64 passes for both keys.
  const std::vector<Case> cases = {
      {"auth_session_lifetime: 315360000\n", ""},
      {"auth_session_lifetime: 1\n", ""},
      {"auth_session_lifetime: 0\n", ""},
      {"auth_session_lifetime: -9223372036854775808\n", ""},
      {"auth_session_lifetime: 315360001\n",
       "yaml: line 1: value out of range for key auth_session_lifetime: at most 315360000 seconds (10 years)"},
      {"auth_session_lifetime: 9223372036854775807\n",
       "yaml: line 1: value out of range for key auth_session_lifetime: at most 315360000 seconds (10 years)"},
      {"domain: d\nauth_session_lifetime: 0x7fffffffffffffff\n",
       "yaml: line 2: value out of range for key auth_session_lifetime: at most 315360000 seconds (10 years)"},
      {"auth_session_lifetime: 9223372036854775808\n",
       "yaml: line 1: cannot decode !!float into int for key auth_session_lifetime"},
      {"service_ttls:\n  - {regexp: a, ttl: 315360000}\n  - {regexp: b, ttl: -9223372036854775808}\n", ""},
      {"service_ttls:\n  - {regexp: a, ttl: 1}\n  - regexp: b\n    ttl: 9223372036854775807\n",
       "yaml: line 4: value out of range for key service_ttls[1].ttl: at most 315360000 seconds (10 years)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = DecodeConfig(c.yaml);
    if (c.want.empty()) {
      EXPECT_TRUE(config.has_value()) << config.error().message();
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), c.want);
    }
  }
}

// A budget of nothing would refuse every request; left empty, the
// server's default holds.
TEST(ConfigDecode, InputBudgetIsAtLeastOneByte) {
  // When error is set the want member is not looked at, so its 0 in those cases is only a filler.
  struct Case {
    std::string yaml;
    int64_t want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http_server:\n  max_unfinished_input_bytes: 1\n", 1, ""},
      {"http_server:\n  max_unfinished_input_bytes:\n", 0, ""},
      {"http_server:\n  max_unfinished_input_bytes: 0\n", 0,
       "yaml: line 2: value out of range for key http_server.max_unfinished_input_bytes: at least 1 byte"},
      {"http_server:\n  max_unfinished_input_bytes: -1\n", 0,
       "yaml: line 2: value out of range for key http_server.max_unfinished_input_bytes: at least 1 byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = DecodeConfig(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value()) << config.error().message();
      // HTTPServer can be dereferenced even in the case with an empty value: the record itself is
      // given, and only its member keeps the default 0.
      EXPECT_EQ(config->HTTPServer->MaxUnfinishedInputBytes, c.want);
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
}

// The key takes a list, so a plain string is a kind error. The search is for a part of the value
// only, so a shortened quotation of it would be caught as well.
TEST(ConfigDecode, WrongKindNeverShowsTheValue) {
  auto config = DecodeConfig("session_secrets: hunter2-secret\n");
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error().String(), ::testing::Not(HasSubstr("hunter2")));
}

// Syntax errors give a line and a column but no key path, unlike the errors raised while a parsed
// value is being decoded.
TEST(ConfigDecode, SyntaxErrorsGiveTheParserMessage) {
  struct Case {
    std::string yaml, want;
  };
  const std::vector<Case> cases = {
      {"domain: [unclosed\n", "yaml: line 2, column 1: end of sequence flow not found"},
      {"a: b\n c: d\n  - e\n", "yaml: line 2, column 3: illegal map value"},
      {"a: b: c\n", "yaml: line 1, column 5: illegal map value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = DecodeConfig(c.yaml);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.want);
  }
}

// A misspelt key would leave its setting at the default without a word.
TEST(ConfigDecode, UnknownKeysStopDecodingWithTheNearestKnownOne) {
  struct Case {
    std::string yaml, want;
  };
  // A suggestion comes from the keys of the same record: cart inside tls is matched with cert.
  // Nothing is near enough to frobnicate, so it gets none. Names are case-sensitive, which makes
  // Domain unknown. A key that is itself a list has no name to print, so its tag !!seq stands in.
  const std::vector<Case> cases = {
      {"domain: d\nsesion_secrets: [a, b]\n",
       "yaml: line 2: unknown key sesion_secrets (did you mean session_secrets?)"},
      {"allowed_service: ['^a/$']\n", "yaml: line 1: unknown key allowed_service (did you mean allowed_services?)"},
      {"Domain: d\n", "yaml: line 1: unknown key Domain (did you mean domain?)"},
      {"frobnicate: 1\n", "yaml: line 1: unknown key frobnicate"},
      {"http_server:\n  tls:\n    cert: c\n    cart: k\n",
       "yaml: line 4: unknown key http_server.tls.cart (did you mean cert?)"},
      {"service_ttls:\n  - regexp: a\n    tll: 5\n",
       "yaml: line 3: unknown key service_ttls[0].tll (did you mean ttl?)"},
      {"device_manager: {auth_key: k, geoip_data_files: [a]}\n",
       "yaml: line 1: unknown key device_manager.geoip_data_files (did you mean geo_ip_data_files?)"},
      {"? [a, b]\n: c\n", "yaml: line 1: unknown key !!seq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = DecodeConfig(c.yaml);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.want);
  }
}

TEST(LoadConfig, DecodingErrorsAndLaterChecksNameTheFileAndLine) {
  testsupport::TempDir dir;
  const std::string path = dir.WriteFile("server.yml", "domain: d\nsesion_secrets: [a, b]\n");
  auto misspelt = loadConfig(path);
  ASSERT_FALSE(misspelt.has_value());
  EXPECT_EQ(misspelt.error().message(),
            path + ": yaml: line 2: unknown key sesion_secrets (did you mean session_secrets?)");

  dir.WriteFile("server.yml", std::string(kMinimal) + "allowed_exchanges:\n  - {src_regexp: a, dst_regexp: '(b'}\n");
  auto loaded = loadConfig(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(CompileLogged(*loaded).first,
            path + ": line 8: allowed_exchanges[0].dst_regexp: bad regular expression: missing ): (b");
  // The same call gives a line for domain, which is in the file, and none for keystore, which is
  // not.
  EXPECT_EQ(loaded->KeyError("domain", "x").message(), path + ": line 4: domain: x");
  EXPECT_EQ(loaded->KeyError("keystore", "x").message(), path + ": keystore: x");
}

TEST(ConfigDecode, EveryKeyIncludingNestedRecords) {
  MainConfig c = Decode(R"(
secret_key_file: /etc/sso/secret.key
public_key_file: /etc/sso/public.key
domain: example.com
allowed_services:
  - '^app\.example\.com/$'
  - '\.example\.org/'
allowed_exchanges:
  - src_regexp: '^a/$'
    dst_regexp: '^b/$'
service_ttls:
  - regexp: app
    ttl: -5
  - {regexp: other, ttl: 0x10}
auth_session_lifetime: 3600
session_secrets: [one, two, three]
csrf_secret: csrf
auth_service: sso-login
u2f_app_id: https://login.example.com
url_path_prefix: /sso/
device_manager:
  auth_key: devkey
  geo_ip_data_files: [/a.mmdb, /b.mmdb]
keystore:
  url: https://keystore:5006
  sharded: yes
  debug: false
  tls: {cert: c.pem, key: k.pem, ca: ca.pem}
keystore_enable_groups: [admins]
http_server:
  max_inflight_requests: 100
  max_unfinished_input_bytes: 1048576
  trusted_forwarders: [127.0.0.1, 10.0.0.0/8]
  tls:
    cert: server.pem
    key: server.key
    ca: clients.pem
    acl:
      allow:
        - path: /exchange
          cn: 'svc-.*'
        - {path: '.*', cn: admin}
)");
  EXPECT_EQ(c.SecretKeyFile, "/etc/sso/secret.key");
  EXPECT_EQ(c.PublicKeyFile, "/etc/sso/public.key");
  EXPECT_EQ(c.Domain, "example.com");
  EXPECT_THAT(c.AllowedServices, ElementsAre(R"(^app\.example\.com/$)", R"(\.example\.org/)"));
  // The sizes are checked with ASSERT throughout, as are the optional records, because the lines
  // that follow index or dereference them.
  ASSERT_EQ(c.AllowedExchanges.size(), 1u);
  EXPECT_EQ(c.AllowedExchanges[0].SrcRegexp, "^a/$");
  EXPECT_EQ(c.AllowedExchanges[0].DstRegexp, "^b/$");
  ASSERT_EQ(c.ServiceTTLs.size(), 2u);
  EXPECT_EQ(c.ServiceTTLs[0].Regexp, "app");
  // The negative ttl must come through decoding unchanged; it is not turned into 0 or the default.
  EXPECT_EQ(c.ServiceTTLs[0].TTLSeconds, -5);
  EXPECT_EQ(c.ServiceTTLs[1].TTLSeconds, 16);
  EXPECT_EQ(c.AuthSessionLifetimeSeconds, 3600);
  EXPECT_THAT(c.SessionSecrets, ElementsAre("one", "two", "three"));
  EXPECT_THAT(c.CSRFSecrets, ElementsAre("csrf"));
  EXPECT_EQ(c.AuthService, "sso-login");
  EXPECT_EQ(c.U2FAppID, "https://login.example.com");
  EXPECT_EQ(c.URLPrefix, "/sso/");
  ASSERT_TRUE(c.DeviceManager.has_value());
  EXPECT_EQ(c.DeviceManager->AuthKey, "devkey");
  EXPECT_THAT(c.DeviceManager->GeoIPDataFiles, ElementsAre("/a.mmdb", "/b.mmdb"));
  ASSERT_TRUE(c.KeyStore.has_value());
  EXPECT_EQ(c.KeyStore->URL, "https://keystore:5006");
  EXPECT_TRUE(c.KeyStore->Sharded);
  EXPECT_FALSE(c.KeyStore->Debug);
  ASSERT_TRUE(c.KeyStore->TLS.has_value());
  EXPECT_EQ(c.KeyStore->TLS->Cert, "c.pem");
  EXPECT_EQ(c.KeyStore->TLS->Key, "k.pem");
  EXPECT_EQ(c.KeyStore->TLS->CA, "ca.pem");
  EXPECT_THAT(c.KeyStoreEnableGroups, ElementsAre("admins"));
  ASSERT_TRUE(c.HTTPServer.has_value());
  EXPECT_EQ(c.HTTPServer->MaxInflightRequests, 100);
  EXPECT_EQ(c.HTTPServer->MaxUnfinishedInputBytes, 1048576);
  EXPECT_THAT(c.HTTPServer->TrustedForwarders, ElementsAre("127.0.0.1", "10.0.0.0/8"));
  ASSERT_TRUE(c.HTTPServer->TLS.has_value());
  EXPECT_EQ(c.HTTPServer->TLS->Cert, "server.pem");
  EXPECT_EQ(c.HTTPServer->TLS->Key, "server.key");
  EXPECT_EQ(c.HTTPServer->TLS->CA, "clients.pem");
  ASSERT_TRUE(c.HTTPServer->TLS->ACL.has_value());
  ASSERT_EQ(c.HTTPServer->TLS->ACL->Allow.size(), 2u);
  EXPECT_EQ(c.HTTPServer->TLS->ACL->Allow[0].Path, "/exchange");
  EXPECT_EQ(c.HTTPServer->TLS->ACL->Allow[0].CommonName, "svc-.*");
  EXPECT_EQ(c.HTTPServer->TLS->ACL->Allow[1].Path, ".*");
  EXPECT_EQ(c.HTTPServer->TLS->ACL->Allow[1].CommonName, "admin");

  // Comes after the field checks, so they see the record exactly as decoded. With three session
  // secrets configured, Compile has none to generate.
  ASSERT_EQ(platform::ErrorOf(c.Compile()).String(), "");
  EXPECT_EQ(c.URLPathPrefix(), "/sso");
  EXPECT_EQ(c.AuthSessionLifetime(), std::chrono::seconds(3600));
}

// Leaves out optional parts at two depths, tls inside keystore and acl inside http_server.tls, and
// checks that the enclosing records are present all the same. The numeric limits stay 0, which
// stands for not given.
TEST(ConfigDecode, OptionalRecordsWithoutTheirOptionalParts) {
  MainConfig c = Decode("keystore:\n  url: https://ks:1\nhttp_server:\n  tls:\n    cert: c\n");
  ASSERT_TRUE(c.KeyStore.has_value());
  EXPECT_FALSE(c.KeyStore->TLS.has_value());
  EXPECT_FALSE(c.KeyStore->Sharded);
  ASSERT_TRUE(c.HTTPServer && c.HTTPServer->TLS);
  EXPECT_FALSE(c.HTTPServer->TLS->ACL.has_value());
  EXPECT_EQ(c.HTTPServer->MaxInflightRequests, 0);
  EXPECT_EQ(c.HTTPServer->MaxUnfinishedInputBytes, 0);
}

TEST(ConfigAccessors, LifetimeAndPrefixDefaults) {
  // A bare Config is enough, because these two accessors read plain members and need neither
  // decoding nor Compile.
  Config c;
  // Zero and a negative value both select the default of 20 * 3600 seconds; chrono compares it
  // with 20 hours directly.
  for (int64_t seconds : {0, -5}) {
    c.AuthSessionLifetimeSeconds = seconds;
    EXPECT_EQ(c.AuthSessionLifetime(), std::chrono::hours(20));
  }
  c.AuthSessionLifetimeSeconds = 1;
  EXPECT_EQ(c.AuthSessionLifetime(), std::chrono::seconds(1));

  // Only slashes at the end are cut: the one inside "/a/b/" stays, and a prefix made of nothing
  // but slashes becomes empty, the same as no prefix.
  for (auto [prefix, want] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"/", ""}, {"///", ""}, {"/sso", "/sso"}, {"/sso//", "/sso"}, {"/a/b/", "/a/b"}}) {
    c.URLPrefix = prefix;
    EXPECT_EQ(c.URLPathPrefix(), want) << prefix;
  }
}

// The order tested is the one in which Compile works: service_ttls, then allowed_exchanges with
// the source before the destination, then allowed_services.
TEST(ConfigCompile, SyntaxErrorsInFileOrder) {
  struct Case {
    std::string extra;
    std::string bad_pattern;
    std::string where;  // the key and its line
  };
  const std::vector<Case> cases = {
      {"service_ttls: [{regexp: 'a(b', ttl: 1}]\nallowed_services: ['[z']\n", "a(b", "line 7: service_ttls[0].regexp"},
      {"allowed_exchanges: [{src_regexp: 'ok', dst_regexp: 'c)d'}]\nallowed_services: ['[z']\n", "c)d",
       "line 7: allowed_exchanges[0].dst_regexp"},
      {"allowed_exchanges: [{src_regexp: '(s', dst_regexp: 'c)d'}]\nallowed_services: [fine]\n", "(s",
       "line 7: allowed_exchanges[0].src_regexp"},
      {"service_ttls: [{regexp: ok, ttl: 1}]\nallowed_services: [fine, 'x**', '[z']\n", "x**",
       "line 8: allowed_services[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    MainConfig config = Decode(WithoutServices() + c.extra);
    // The malformed patterns are deliberate, so RE2 is kept from logging them.
    re2::RE2::Options quiet;
    quiet.set_log_errors(false);
    // The expected wording is taken from RE2 itself, so the test does not depend on how the
    // library phrases its errors.
    re2::RE2 reference(c.bad_pattern, quiet);
    // Guards the test data: if RE2 accepted the pattern, there would be no error text to compare
    // with.
    ASSERT_FALSE(reference.ok());
    EXPECT_EQ(CompileLogged(config).first, c.where + ": bad regular expression: " + reference.error());
  }
}

// The one key given has a malformed pattern, yet the missing secret_key_file is reported, because
// valid runs before any expression is compiled.
TEST(ConfigCompile, RulesAreNotCheckedBeforeValid) {
  MainConfig config = Decode("allowed_services: ['(']\n");
  EXPECT_EQ(CompileLogged(config).first, "secret_key_file is empty");
}

// Gives a session secret of its own so that Compile neither generates any nor logs the warning.
// When extra brings its own allowed_services, the base text is used without that line, since a key
// written twice is an error.
MainConfig Compiled(const std::string& extra) {
  const bool services = extra.find("allowed_services:") != std::string::npos;
  MainConfig config = Decode((services ? WithoutServices() : std::string(kMinimal)) + "session_secrets: [s]\n" + extra);
  EXPECT_EQ(platform::ErrorOf(config.Compile()).String(), "");
  return config;
}

TEST(ConfigLookups, ServiceAllowedIsASearch) {
  // Neither the raw string nor YAML's single quotes treat a backslash as special, so \. reaches
  // RE2 as an escaped dot. The third pattern leaves its first dot unescaped on purpose.
  MainConfig c = Compiled(R"(
allowed_services: ['app\.example\.com/', '^only\.example\.com/$', 'dot.example.net/']
)");
  struct Case {
    std::string service;
    bool want;
  };
  // The three patterns contrast a search without anchors, which accepts text before and after the
  // name, with an anchored one that accepts the exact name alone. The empty service matches none
  // of them.
  for (const Case& t : std::vector<Case>{
           {"app.example.com/", true},
           {"evil.app.example.com/", true},  // no anchors: any containing name
           {"app.example.com/sub/", true},
           {"only.example.com/", true},
           {"x.only.example.com/", false},
           {"only.example.com/x/", false},
           {"dotXexample.net/", true},  // an unescaped dot matches anything
           {"other.example.com/", false},
           {"", false},
       }) {
    EXPECT_EQ(c.isServiceAllowed(t.service), t.want) << t.service;
  }
}

TEST(ConfigLookups, FirstMatchingTTLWins) {
  // short.example.com/ matches the first three entries and must get 60 from the first.
  // veryshort.org/ misses the first because of its anchor and the second by name, so it gets 5
  // from the third.
  MainConfig c = Compiled(R"(
service_ttls:
  - {regexp: '^short\.', ttl: 60}
  - {regexp: 'example\.com', ttl: 600}
  - {regexp: 'short', ttl: 5}
  - {regexp: '^dead\.', ttl: -5}
  - {regexp: '^zero\.', ttl: 0}
)");
  EXPECT_EQ(c.getServiceTTL("short.example.com/"), std::chrono::seconds(60));
  EXPECT_EQ(c.getServiceTTL("app.example.com/"), std::chrono::seconds(600));
  EXPECT_EQ(c.getServiceTTL("veryshort.org/"), std::chrono::seconds(5));
  // A ttl of zero or below still counts as a match, so neither of these two may fall through to
  // the default of 300.
  EXPECT_EQ(c.getServiceTTL("dead.org/"), std::chrono::seconds(-5));
  EXPECT_EQ(c.getServiceTTL("zero.org/"), std::chrono::seconds(0));
  EXPECT_EQ(c.getServiceTTL("other.org/"), defaultServiceTTL);
  EXPECT_EQ(defaultServiceTTL, std::chrono::seconds(300));
  EXPECT_EQ(Compiled("").getServiceTTL("any/"), std::chrono::seconds(300));
}

TEST(ConfigLookups, ExchangeNeedsOneRuleMatchingBoth) {
  MainConfig c = Compiled(R"(
allowed_exchanges:
  - {src_regexp: '^a\.', dst_regexp: '^b\.'}
  - {src_regexp: '^c\.', dst_regexp: '^d\.'}
)");
  EXPECT_TRUE(c.isExchangeAllowed("a.example.com/", "b.example.com/"));
  EXPECT_TRUE(c.isExchangeAllowed("c.example.com/", "d.example.com/"));
  EXPECT_FALSE(c.isExchangeAllowed("a.example.com/", "d.example.com/"));  // halves of two rules
  EXPECT_FALSE(c.isExchangeAllowed("b.example.com/", "a.example.com/"));  // direction matters
  // Without any allowed_exchanges entry no exchange is allowed, even though the services
  // themselves may be.
  EXPECT_FALSE(Compiled("").isExchangeAllowed("a.example.com/", "b.example.com/"));
}

TEST(ConfigCopies, ShareCompiledExpressions) {
  MainConfig c = Compiled("service_ttls: [{regexp: app, ttl: 7}]\n");
  // The copy is never compiled. It can answer because copying the record copies its shared
  // pointers to the expressions that already exist.
  MainConfig copy = c;
  EXPECT_TRUE(copy.isServiceAllowed("app.example.com/"));
  EXPECT_EQ(copy.getServiceTTL("app.example.com/"), std::chrono::seconds(7));
}

TEST(LoadConfig, ReadErrorsNameTheFile) {
  auto missing = loadConfig("/nonexistent/dir/server.yml");
  ASSERT_FALSE(missing.has_value());
  // The path appears once: loadConfig passes read errors on as they are and puts the path only in
  // front of decoding errors.
  EXPECT_EQ(missing.error().message(), "open /nonexistent/dir/server.yml: No such file or directory");

  testsupport::TempDir dir;
  const std::string fifo = dir.Path("fifo");
  // Opening a FIFO for reading normally waits until someone writes, and nobody does here. The load
  // must therefore recognise that this is no regular file without getting stuck on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sparse: its size alone refuses it, before any byte is read.
  const std::string huge = dir.WriteFile("huge.yml", "");
  // One byte over the limit of 16 << 20, which is the 16777216 in the expected message.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{kMaxConfigSize} + 1), 0);
  struct Case {
    std::string path, want;
  };
  // Besides the oversized file these are a directory, a device that yields bytes without end and a
  // pipe. The first three must be turned down for what they are, as the size check could not be
  // relied on for them.
  const std::vector<Case> cases = {
      {"/", "read /: not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {fifo, "read " + fifo + ": not a regular file"},
      {huge, "read " + huge + ": over 16777216 bytes: file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = loadConfig(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }

  // At the limit the file is read (and decoded: a YAML comment).
  const std::string largest =
      dir.WriteFile("largest.yml", "domain: d\n#" + std::string(kMaxConfigSize - 12, 'x') + "\n");
  // The text around the filler takes 12 bytes: 10 for "domain: d" with its line break, one for the
  // # and one for the last line break. The file is thus exactly kMaxConfigSize long, which shows
  // that the limit itself is still accepted.
  auto read = loadConfig(largest);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->Domain, "d");
}

}  // namespace
}  // namespace sso::server
