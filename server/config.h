// The server's configuration: the records decoded from the YAML file, the
// checks and defaults applied by Compile, and the rule lookups the login
// service asks of it.
//
// A record is filled once at start-up (loadConfig, then Compile) and is
// read-only afterwards, so any number of threads may call the lookups at
// the same time. Records are copyable: compiled expressions are shared.
//
// The modules below the server own their settings (serverutil's serving
// options, the key store client's, the device manager's); this record
// holds them as they are and only says which keys of the file fill them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/client/options.h"
#include "platform/core/error.h"
#include "server/device/options.h"
#include "serverutil/options.h"

namespace re2 {
class RE2;
}

namespace sso::server {

using platform::Error;
using platform::Result;

// Lifetime of tickets for services that no service_ttls entry matches.
inline constexpr std::chrono::seconds defaultServiceTTL{300};
// Lifetime of an authenticated session when auth_session_lifetime is not positive.
inline constexpr std::chrono::seconds defaultAuthSessionLifetime{20 * 3600};

// The longest ttl and auth_session_lifetime accepted: ten years of 365
// days. Larger values are refused when the file is decoded.
inline constexpr int64_t kMaxDurationSeconds = int64_t{10} * 365 * 24 * 3600;

// One entry of allowed_exchanges.
struct ExchangeRule {
  std::string SrcRegexp;                  // src_regexp: the service holding the current ticket
  std::string DstRegexp;                  // dst_regexp: the service the new ticket is for
  std::shared_ptr<const re2::RE2> srcRx;  // filled by Compile
  std::shared_ptr<const re2::RE2> dstRx;  // filled by Compile
};

// One entry of service_ttls.
struct ServiceTTLRule {
  std::string Regexp;                  // regexp
  int64_t TTLSeconds = 0;              // ttl
  std::shared_ptr<const re2::RE2> rx;  // filled by Compile
};

struct Config {
  std::string SecretKeyFile;                          // secret_key_file
  std::string PublicKeyFile;                          // public_key_file
  std::string Domain;                                 // domain
  std::vector<std::string> AllowedServices;           // allowed_services
  std::vector<ExchangeRule> AllowedExchanges;         // allowed_exchanges
  std::vector<ServiceTTLRule> ServiceTTLs;            // service_ttls
  int64_t AuthSessionLifetimeSeconds = 0;             // auth_session_lifetime
  std::vector<std::string> SessionSecrets;            // session_secrets, raw bytes
  std::vector<std::string> CSRFSecrets;               // csrf_secret: one, or a list (the first signs,
                                                      // all verify); none: no CSRF layer
  std::string AuthService;                            // auth_service
  std::string U2FAppID;                               // u2f_app_id
  std::string URLPrefix;                              // url_path_prefix, as written
  std::optional<device::Options> DeviceManager;       // device_manager; absent reads as empty
  std::optional<keystore::client::Options> KeyStore;  // keystore; absent: no key store
  std::vector<std::string> KeyStoreEnableGroups;      // keystore_enable_groups

  std::vector<std::shared_ptr<const re2::RE2>> allowedServicesRx;  // filled by Compile

  // Where the record came from, for messages: the file (loadConfig), and
  // the line of each key by its path ("allowed_services[1]",
  // "service_ttls[0].regexp"; DecodeConfig).
  std::string SourceFile;
  std::map<std::string, int> keyLines;

  // `message` about `key`, naming the file and the key's line where known:
  // "/etc/sso/server.yml: line 4: allowed_services[1]: bad regular
  // expression: ...".
  Error KeyError(std::string_view key, std::string_view message) const;

  // The required-key checks, in a fixed order, stopping at the first
  // failure. Generates a temporary pair of session secrets (and logs a
  // warning) when none are configured.
  [[nodiscard]] Result<void> valid();

  // valid(), then compiles every expression; the first error, or none.
  // Call once, before any lookup.
  [[nodiscard]] Result<void> Compile();

  // Whether any allowed_services expression matches somewhere in `service`.
  bool isServiceAllowed(std::string_view service) const;
  // The ttl of the first service_ttls entry matching `service`, unchanged
  // even when not positive; defaultServiceTTL when none matches.
  std::chrono::seconds getServiceTTL(std::string_view service) const;
  // Whether one allowed_exchanges entry matches both `src` and `dst`.
  bool isExchangeAllowed(std::string_view src, std::string_view dst) const;

  // auth_session_lifetime, or defaultAuthSessionLifetime when not positive.
  std::chrono::seconds AuthSessionLifetime() const;
  // url_path_prefix without trailing slashes ("" for the root).
  std::string URLPathPrefix() const;
};

// The whole file: Config's keys at the top level, plus http_server.
struct MainConfig : Config {
  std::optional<serverutil::ServingOptions> HTTPServer;  // http_server; absent: plain HTTP
};

// Decodes YAML text into a new MainConfig. An unknown key, or a value of the
// wrong kind, is an error naming the key and its line ("yaml: line 3:
// unknown key sesion_secrets (did you mean session_secrets?)"), as is a
// syntax error ("yaml: line 2, column 1: ..."). Empty text gives an empty
// record.
[[nodiscard]] Result<MainConfig> DecodeConfig(std::string_view yaml);

// No configuration comes near this; a larger file is refused unread.
inline constexpr size_t kMaxConfigSize = 16 << 20;

// Reads and decodes the regular file at `path` (platform::ReadFile). Read
// errors name the file; decoding errors are DecodeConfig's after the path
// and ": ".
[[nodiscard]] Result<MainConfig> loadConfig(const std::string& path);

}  // namespace sso::server
