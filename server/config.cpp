/*
 * Turns the YAML text of the server's configuration into a MainConfig, checks it and answers rule
 * lookups on it. loadConfig reads the file and calls DecodeConfig, where one function per record
 * maps keys to members while the decoder notes the line of each key in keyLines. Compile has to
 * follow: it runs valid, then turns the patterns into RE2 objects that the lookups search with.
 * Pattern errors and some of valid's go through KeyError, which finds the line again in keyLines.
 */
#include "server/config.h"

#include <re2/re2.h>

#include <limits>

#include "platform/core/file.h"
#include "platform/core/log.h"
#include "platform/core/random.h"
#include "platform/yaml/decode.h"

namespace sso::server {

namespace {

using platform::Fail;
using platform::Ok;

// ---- Decoding -------------------------------------------------------------

using platform::yaml::Value;

// A duration in seconds of at most ten years: larger values would overflow
// the time arithmetic that uses them, or are plainly a mistake. Zero and
// negative values keep the meaning their key gives them.
Result<void> DecodeSeconds(const Value& v, int64_t* out) {
  // The lower bound is the smallest int64, so only the upper end can refuse a value: -5 passes,
  // 315360000 passes and 315360001 does not.
  return v.IntInRange(std::numeric_limits<int64_t>::min(), kMaxDurationSeconds,
                      fmt::format("at most {} seconds (10 years)", kMaxDurationSeconds), out);
}

// A size in bytes that must be at least 1 when given; absent stays 0.
Result<void> DecodeByteCount(const Value& v, int64_t* out) {
  // Since a written 0 is refused, a 0 left by decoding can only mean that no value was given.
  return v.IntInRange(1, std::numeric_limits<int64_t>::max(), "at least 1 byte", out);
}

// Patterns are kept as plain text here. A malformed one is noticed only in Compile, which also
// fills srcRx and dstRx.
Result<void> DecodeExchangeRule(const Value& v, ExchangeRule* r) {
  return v.Record("ExchangeRule", {
                                      {"src_regexp", [&](const Value& f) { return f.String(&r->SrcRegexp); }},
                                      {"dst_regexp", [&](const Value& f) { return f.String(&r->DstRegexp); }},
                                  });
}

// A rule without ttl keeps 0, and getServiceTTL returns that 0 for a match instead of falling back
// to defaultServiceTTL.
Result<void> DecodeServiceTTLRule(const Value& v, ServiceTTLRule* r) {
  return v.Record("ServiceTTLRule", {
                                        {"regexp", [&](const Value& f) { return f.String(&r->Regexp); }},
                                        {"ttl", [&](const Value& f) { return DecodeSeconds(f, &r->TTLSeconds); }},
                                    });
}

// The first argument of Record is the name shown in kind errors, so it can differ from the C++
// type, here device::Options.
Result<void> DecodeDeviceOptions(const Value& v, device::Options* r) {
  return v.Record("DeviceOptions",
                  {
                      {"auth_key", [&](const Value& f) { return f.String(&r->AuthKey); }},
                      {"geo_ip_data_files", [&](const Value& f) { return f.Strings(&r->GeoIPDataFiles); }},
                  });
}

Result<void> DecodeClientTLSOptions(const Value& v, clientutil::ClientTLSOptions* r) {
  return v.Record("ClientTLSOptions", {
                                          {"cert", [&](const Value& f) { return f.String(&r->Cert); }},
                                          {"key", [&](const Value& f) { return f.String(&r->Key); }},
                                          {"ca", [&](const Value& f) { return f.String(&r->CA); }},
                                      });
}

// DecodeMainConfig also passes this function for keystore::client::Options, so a pointer to that
// type must stay usable as a BackendOptions pointer.
Result<void> DecodeBackendOptions(const Value& v, clientutil::BackendOptions* r) {
  return v.Record(
      "BackendOptions",
      {
          {"url", [&](const Value& f) { return f.String(&r->URL); }},
          {"tls",
           [&](const Value& f) { return f.Optional<clientutil::ClientTLSOptions>(DecodeClientTLSOptions, &r->TLS); }},
          {"sharded", [&](const Value& f) { return f.Bool(&r->Sharded); }},
          {"debug", [&](const Value& f) { return f.Bool(&r->Debug); }},
      });
}

Result<void> DecodeTLSAccessRule(const Value& v, serverutil::TLSAccessRule* r) {
  return v.Record("TLSAccessRule", {
                                       {"path", [&](const Value& f) { return f.String(&r->Path); }},
                                       {"cn", [&](const Value& f) { return f.String(&r->CommonName); }},
                                   });
}

Result<void> DecodeTLSAccessList(const Value& v, serverutil::TLSAccessList* r) {
  return v.Record("TLSAccessList", {
                                       {"allow",
                                        [&](const Value& f) {
                                          // The first argument describes the wanted list in kind
                                          // errors, "[]" followed by the element's name; the
                                          // element type itself comes from the template argument.
                                          return f.List<serverutil::TLSAccessRule>("[]TLSAccessRule",
                                                                                   DecodeTLSAccessRule, &r->Allow);
                                        }},
                                   });
}

// The optional acl keeps "not given" apart from "given": without the key, ACL holds no value at
// all rather than an empty list.
Result<void> DecodeServerTLSOptions(const Value& v, serverutil::ServerTLSOptions* r) {
  return v.Record(
      "ServerTLSOptions",
      {
          {"cert", [&](const Value& f) { return f.String(&r->Cert); }},
          {"key", [&](const Value& f) { return f.String(&r->Key); }},
          {"ca", [&](const Value& f) { return f.String(&r->CA); }},
          {"acl", [&](const Value& f) { return f.Optional<serverutil::TLSAccessList>(DecodeTLSAccessList, &r->ACL); }},
      });
}

// The two limits differ in what they accept: max_inflight_requests takes any integer, while
// max_unfinished_input_bytes must be at least 1 when it is given.
Result<void> DecodeServingOptions(const Value& v, serverutil::ServingOptions* r) {
  return v.Record(
      "ServingOptions",
      {
          {"tls",
           [&](const Value& f) { return f.Optional<serverutil::ServerTLSOptions>(DecodeServerTLSOptions, &r->TLS); }},
          {"max_inflight_requests", [&](const Value& f) { return f.Int(&r->MaxInflightRequests); }},
          {"trusted_forwarders", [&](const Value& f) { return f.Strings(&r->TrustedForwarders); }},
          {"max_unfinished_input_bytes",
           [&](const Value& f) { return DecodeByteCount(f, &r->MaxUnfinishedInputBytes); }},
      });
}

// This table is the full set of top-level keys, and a key that is not in it stops decoding, so a
// new setting needs an entry here as well as a member. Nothing is required at this stage; missing
// keys are found later by valid.
Result<void> DecodeMainConfig(const Value& v, MainConfig* r) {
  return v.Record(
      "MainConfig",
      {
          {"secret_key_file", [&](const Value& f) { return f.String(&r->SecretKeyFile); }},
          {"public_key_file", [&](const Value& f) { return f.String(&r->PublicKeyFile); }},
          {"domain", [&](const Value& f) { return f.String(&r->Domain); }},
          {"allowed_services", [&](const Value& f) { return f.Strings(&r->AllowedServices); }},
          {"allowed_exchanges",
           [&](const Value& f) {
             return f.List<ExchangeRule>("[]ExchangeRule", DecodeExchangeRule, &r->AllowedExchanges);
           }},
          {"service_ttls",
           [&](const Value& f) {
             return f.List<ServiceTTLRule>("[]ServiceTTLRule", DecodeServiceTTLRule, &r->ServiceTTLs);
           }},
          {"auth_session_lifetime", [&](const Value& f) { return DecodeSeconds(f, &r->AuthSessionLifetimeSeconds); }},
          {"session_secrets", [&](const Value& f) { return f.Strings(&r->SessionSecrets); }},
          {"csrf_secret",
           [&](const Value& f) {
             // One secret, or a list of them for a rotation.
             if (f.IsList()) return f.Strings(&r->CSRFSecrets);
             // A single secret is read into a temporary first, so that an absent value or ''
             // leaves the list empty instead of adding an empty key. In the list form an empty
             // entry is kept, and valid refuses it.
             std::string one;
             if (auto d = f.String(&one); !d) return d;
             r->CSRFSecrets.clear();
             if (!one.empty()) r->CSRFSecrets.push_back(std::move(one));
             return Ok();
           }},
          {"auth_service", [&](const Value& f) { return f.String(&r->AuthService); }},
          {"u2f_app_id", [&](const Value& f) { return f.String(&r->U2FAppID); }},
          {"url_path_prefix", [&](const Value& f) { return f.String(&r->URLPrefix); }},
          {"device_manager",
           [&](const Value& f) { return f.Optional<device::Options>(DecodeDeviceOptions, &r->DeviceManager); }},
          {"keystore",
           [&](const Value& f) { return f.Optional<keystore::client::Options>(DecodeBackendOptions, &r->KeyStore); }},
          {"keystore_enable_groups", [&](const Value& f) { return f.Strings(&r->KeyStoreEnableGroups); }},
          {"http_server",
           [&](const Value& f) {
             return f.Optional<serverutil::ServingOptions>(DecodeServingOptions, &r->HTTPServer);
           }},
      });
}

// ---- Regular expressions --------------------------------------------------

Result<std::shared_ptr<const re2::RE2>> CompileRx(const std::string& pattern) {
  // RE2 logs malformed patterns by default. That is switched off because the caller receives the
  // error text and adds the key and line to it.
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto rx = std::make_shared<const re2::RE2>(pattern, options);
  if (!rx->ok()) return Fail(Error::New(rx->error()));
  return rx;
}

// A null rx, as in a rule that has not been compiled, matches nothing. PartialMatch looks for the
// pattern anywhere in the text, so a pattern has to be anchored with ^ and $ to cover the whole
// name.
bool Search(const std::shared_ptr<const re2::RE2>& rx, std::string_view text) {
  return rx && re2::RE2::PartialMatch(text, *rx);
}

// Sizes in bytes. Their order matters in valid, which stores the authentication key first and the
// encryption key second.
constexpr size_t kGeneratedAuthKeySize = 64;
constexpr size_t kGeneratedEncryptionKeySize = 32;

}  // namespace

// Not a pure check: once everything else has passed it may fill SessionSecrets. The messages for
// empty required members carry no line, since a key that was left out has none.
Result<void> Config::valid() {
  if (SecretKeyFile.empty()) return Fail(Error::New("secret_key_file is empty"));
  if (PublicKeyFile.empty()) return Fail(Error::New("public_key_file is empty"));
  if (Domain.empty()) return Fail(Error::New("domain is empty"));
  if (AllowedServices.empty()) return Fail(Error::New("the list of allowed services is empty"));
  if (AuthService.empty()) return Fail(Error::New("auth_service is empty"));
  // An empty entry would be an HMAC key anyone can sign with.
  // Keys that are present name their line.
  for (size_t i = 0; i < CSRFSecrets.size(); ++i) {
    // List elements have entries in keyLines, so the second item of [new, ''] is reported as
    // csrf_secret[1] with its line.
    if (CSRFSecrets[i].empty()) return Fail(KeyError(fmt::format("csrf_secret[{}]", i), "is empty"));
  }
  if (!U2FAppID.empty() && !U2FAppID.starts_with("https://")) {
    return Fail(KeyError("u2f_app_id", "does not start with https://"));
  }
  // Without the test for empty, an unset prefix would be refused, because the first character of
  // an empty string reads as a null character and not as '/'.
  if (!URLPrefix.empty() && URLPrefix[0] != '/') {
    return Fail(KeyError("url_path_prefix", "does not start with /"));
  }
  // The generated secrets live only in this record, so each newly decoded configuration gets
  // others. A second call finds the list filled and leaves it alone.
  if (SessionSecrets.empty()) {
    platform::Log("Warning: session_secrets unset, generating temporary random session secrets");
    SessionSecrets.push_back(platform::RandomBytes(kGeneratedAuthKeySize));
    SessionSecrets.push_back(platform::RandomBytes(kGeneratedEncryptionKeySize));
  }
  return Ok();
}

// The order is fixed: valid, service_ttls, allowed_exchanges, allowed_services. The first failure
// stops the run and leaves the expressions compiled so far in place, so a record whose Compile
// failed is only partly ready and must not be used for lookups.
Result<void> Config::Compile() {
  if (auto r = valid(); !r) return r;
  // A bad expression names its key and line ("service_ttls[0].regexp").
  auto compile = [this](const std::string& pattern, const std::string& key) -> Result<std::shared_ptr<const re2::RE2>> {
    auto rx = CompileRx(pattern);
    if (!rx) return Fail(KeyError(key, "bad regular expression: " + std::string(rx.error().message())));
    return rx;
  };
  for (size_t i = 0; i < ServiceTTLs.size(); ++i) {
    auto rx = compile(ServiceTTLs[i].Regexp, fmt::format("service_ttls[{}].regexp", i));
    if (!rx) return Fail(rx.error());
    ServiceTTLs[i].rx = *std::move(rx);
  }
  for (size_t i = 0; i < AllowedExchanges.size(); ++i) {
    ExchangeRule& rule = AllowedExchanges[i];
    // The source pattern is compiled before the destination, so when both are malformed the
    // message names src_regexp.
    auto src = compile(rule.SrcRegexp, fmt::format("allowed_exchanges[{}].src_regexp", i));
    if (!src) return Fail(src.error());
    rule.srcRx = *std::move(src);
    auto dst = compile(rule.DstRegexp, fmt::format("allowed_exchanges[{}].dst_regexp", i));
    if (!dst) return Fail(dst.error());
    rule.dstRx = *std::move(dst);
  }
  // The rule loops above assign to a member of each rule, but this list is appended to; without
  // the clear, a repeated Compile would double it.
  allowedServicesRx.clear();
  for (size_t i = 0; i < AllowedServices.size(); ++i) {
    auto rx = compile(AllowedServices[i], fmt::format("allowed_services[{}]", i));
    if (!rx) return Fail(rx.error());
    allowedServicesRx.push_back(*std::move(rx));
  }
  return Ok();
}

// With no compiled expressions, as before Compile, nothing is allowed. The order of the entries
// has no effect here, since one match is enough.
bool Config::isServiceAllowed(std::string_view service) const {
  for (const auto& rx : allowedServicesRx) {
    if (Search(rx, service)) return true;
  }
  return false;
}

// Here the order of the entries decides: with '^short\.' at 60 ahead of 'example\.com' at 600,
// short.example.com/ gets 60 seconds. Specific patterns therefore have to come before general
// ones.
std::chrono::seconds Config::getServiceTTL(std::string_view service) const {
  for (const ServiceTTLRule& rule : ServiceTTLs) {
    if (Search(rule.rx, service)) return std::chrono::seconds(rule.TTLSeconds);
  }
  return defaultServiceTTL;
}

// Both patterns must match within one entry. Given the rules a to b and c to d, an exchange from a
// to d is refused.
bool Config::isExchangeAllowed(std::string_view src, std::string_view dst) const {
  for (const ExchangeRule& rule : AllowedExchanges) {
    if (Search(rule.srcRx, src) && Search(rule.dstRx, dst)) return true;
  }
  return false;
}

// 0 is also what a key left out leaves behind, so it selects the default. This differs from
// getServiceTTL, which passes zero and negative values on.
std::chrono::seconds Config::AuthSessionLifetime() const {
  if (AuthSessionLifetimeSeconds <= 0) return defaultAuthSessionLifetime;
  return std::chrono::seconds(AuthSessionLifetimeSeconds);
}

// Trims a copy, so URLPrefix stays as written. The loop's test for empty is what ends it for
// "///", where every character is removed.
std::string Config::URLPathPrefix() const {
  std::string prefix = URLPrefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

// The lookup needs the path exactly as the decoder spells it, such as "service_ttls[0].regexp".
// For a path that is not in the map the line is simply left out of the message.
Error Config::KeyError(std::string_view key, std::string_view message) const {
  std::string where = SourceFile.empty() ? "" : SourceFile + ": ";
  // The map's default comparison takes only std::string keys, hence the copy of the view.
  if (auto it = keyLines.find(std::string(key)); it != keyLines.end()) {
    return Error::Format("{}line {}: {}: {}", where, it->second, key, message);
  }
  return Error::Format("{}{}: {}", where, key, message);
}

// The record and its line map are filled in the same pass, and both are dropped if decoding fails.
// Success says nothing about required keys: empty text decodes too, and only Compile refuses the
// result.
Result<MainConfig> DecodeConfig(std::string_view yaml) {
  MainConfig config;
  auto decoded = platform::yaml::Decode(
      yaml, [&config](const Value& root) { return DecodeMainConfig(root, &config); }, &config.keyLines);
  if (!decoded) return Fail(decoded.error());
  return config;
}

Result<MainConfig> loadConfig(const std::string& path) {
  auto data = platform::ReadFile(path, kMaxConfigSize);
  if (!data) return Fail(data.error());
  auto config = DecodeConfig(*data);
  if (!config) return Fail(Error::Format("{}: {}", path, config.error().message()));
  // Set only now, as the decoding error above gets the path by hand. From here on KeyError puts it
  // in front of its messages.
  config->SourceFile = path;
  return config;
}

}  // namespace sso::server
