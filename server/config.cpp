#include "server/config.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <functional>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <system_error>

#include "platform/core/file.h"
#include "platform/core/log.h"
#include "platform/core/random.h"

namespace sso::server {

namespace {

using platform::Fail;
using platform::Ok;

// ---- YAML decoding --------------------------------------------------------
//
// The decoder walks the node tree by hand so that each mismatch can name its
// key. Error texts never include the offending value: it may be a secret.

int LineOf(const YAML::Node& n) { return n.Mark().line + 1; }

bool IsQuoted(const YAML::Node& n) { return n.Tag() == "!"; }

// The YAML kind of a node, for error messages.
std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Scalar: {
      if (IsQuoted(n)) return "!!str";
      int64_t i;
      if (YAML::convert<int64_t>::decode(n, i)) return "!!int";
      double d;
      if (YAML::convert<double>::decode(n, d)) return "!!float";
      bool b;
      if (YAML::convert<bool>::decode(n, b)) return "!!bool";
      return "!!str";
    }
    default:
      return "!!null";
  }
}

Error Mismatch(const YAML::Node& n, std::string_view type, const std::string& path) {
  if (path.empty()) {
    return Error::Format("yaml: line {}: cannot decode {} into {}", LineOf(n), KindName(n), type);
  }
  return Error::Format("yaml: line {}: cannot decode {} into {} for key {}", LineOf(n), KindName(n),
                       type, path);
}

// A null node (key present without a value) leaves every field at its zero.
bool IsAbsent(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

Result<void> DecodeString(const YAML::Node& n, const std::string& path, std::string* out) {
  if (IsAbsent(n)) {
    out->clear();
    return Ok();
  }
  if (!n.IsScalar()) return Fail(Mismatch(n, "string", path));
  *out = n.Scalar();
  return Ok();
}

Result<void> DecodeInt(const YAML::Node& n, const std::string& path, int64_t* out) {
  if (IsAbsent(n)) {
    *out = 0;
    return Ok();
  }
  if (!n.IsScalar() || IsQuoted(n) || !YAML::convert<int64_t>::decode(n, *out)) {
    return Fail(Mismatch(n, "int", path));
  }
  return Ok();
}

// A duration in seconds that must not pass `max`: larger values would
// overflow the time arithmetic that uses them, or are plainly a mistake.
// Zero and negative values keep the meaning their key gives them.
Result<void> DecodeSeconds(const YAML::Node& n, const std::string& path, int64_t max, int64_t* out) {
  if (auto r = DecodeInt(n, path, out); !r) return r;
  if (*out > max) {
    return Fail(Error::Format("yaml: line {}: value out of range for key {}: at most {} seconds (10 years)",
                              LineOf(n), path, max));
  }
  return Ok();
}

// A size in bytes that must be at least 1 when given; absent stays 0.
Result<void> DecodeByteCount(const YAML::Node& n, const std::string& path, int64_t* out) {
  if (auto r = DecodeInt(n, path, out); !r) return r;
  if (!IsAbsent(n) && *out < 1) {
    return Fail(Error::Format("yaml: line {}: value out of range for key {}: at least 1 byte", LineOf(n), path));
  }
  return Ok();
}

Result<void> DecodeBool(const YAML::Node& n, const std::string& path, bool* out) {
  if (IsAbsent(n)) {
    *out = false;
    return Ok();
  }
  if (!n.IsScalar() || IsQuoted(n) || !YAML::convert<bool>::decode(n, *out)) {
    return Fail(Mismatch(n, "bool", path));
  }
  return Ok();
}

template <typename T>
using ElementDecoder = std::function<Result<void>(const YAML::Node&, const std::string&, T*)>;

template <typename T>
Result<void> DecodeList(const YAML::Node& n, const std::string& path, std::string_view type,
                 const ElementDecoder<T>& element, std::vector<T>* out) {
  out->clear();
  if (IsAbsent(n)) return Ok();
  if (!n.IsSequence()) return Fail(Mismatch(n, type, path));
  for (size_t i = 0; i < n.size(); ++i) {
    T value{};
    if (auto r = element(n[i], path + "[" + std::to_string(i) + "]", &value); !r) return r;
    out->push_back(std::move(value));
  }
  return Ok();
}

Result<void> DecodeStrings(const YAML::Node& n, const std::string& path, std::vector<std::string>* out) {
  return DecodeList<std::string>(n, path, "[]string", DecodeString, out);
}

struct FieldSpec {
  std::string_view key;
  std::function<Result<void>(const YAML::Node&, const std::string&)> decode;
};

// The number of single-character insertions, deletions and substitutions
// that turn `a` into `b` (keys are short: the table is one row).
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A key no field of the record has. A misspelt key would otherwise leave
// its setting at the default without a word ("sesion_secrets" starts the
// server with throwaway secrets), so it stops start-up, with the nearest
// known key when one is close.
Error UnknownKey(const YAML::Node& key, const std::string& path, std::initializer_list<FieldSpec> fields) {
  const std::string name = key.IsScalar() ? key.Scalar() : KindName(key);
  const std::string full = path.empty() ? name : path + "." + name;
  std::string_view nearest;
  size_t best = std::max<size_t>(2, name.size() / 3) + 1;
  for (const FieldSpec& field : fields) {
    size_t d = EditDistance(name, field.key);
    if (d < best) {
      best = d;
      nearest = field.key;
    }
  }
  if (nearest.empty()) return Error::Format("yaml: line {}: unknown key {}", LineOf(key), full);
  return Error::Format("yaml: line {}: unknown key {} (did you mean {}?)", LineOf(key), full, nearest);
}

// Fills a record from a mapping, one handler per known key; any other key
// is an error (UnknownKey). A null node leaves the record as it is.
Result<void> DecodeRecord(const YAML::Node& n, const std::string& path, std::string_view type,
                   std::initializer_list<FieldSpec> fields) {
  if (IsAbsent(n)) return Ok();
  if (!n.IsMap()) return Fail(Mismatch(n, type, path));
  for (auto it = n.begin(); it != n.end(); ++it) {
    const FieldSpec* match = nullptr;
    if (it->first.IsScalar()) {
      for (const FieldSpec& field : fields) {
        if (field.key == it->first.Scalar()) match = &field;
      }
    }
    if (match == nullptr) return Fail(UnknownKey(it->first, path, fields));
    const std::string& key = it->first.Scalar();
    if (auto r = match->decode(it->second, path.empty() ? key : path + "." + key); !r) return r;
  }
  return Ok();
}

// The line of every key in the document, by its path as the decoder names
// it ("http_server.tls.cert", "allowed_services[1]"), for the checks that
// come after decoding.
void RecordKeyLines(const YAML::Node& n, const std::string& path, std::map<std::string, int>* lines) {
  if (n.IsMap()) {
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string key = path.empty() ? it->first.Scalar() : path + "." + it->first.Scalar();
      lines->emplace(key, LineOf(it->first));
      RecordKeyLines(it->second, key, lines);
    }
  } else if (n.IsSequence()) {
    for (size_t i = 0; i < n.size(); ++i) {
      const std::string key = path + "[" + std::to_string(i) + "]";
      lines->emplace(key, LineOf(n[i]));
      RecordKeyLines(n[i], key, lines);
    }
  }
}

// An optional record: absent or null stays absent.
template <typename T>
Result<void> DecodeOptional(const YAML::Node& n, const std::string& path, const ElementDecoder<T>& decode,
                     std::optional<T>* out) {
  out->reset();
  if (IsAbsent(n)) return Ok();
  T value{};
  if (auto r = decode(n, path, &value); !r) return r;
  *out = std::move(value);
  return Ok();
}

Result<void> DecodeExchangeRule(const YAML::Node& n, const std::string& path, ExchangeRule* r) {
  return DecodeRecord(
      n, path, "ExchangeRule",
      {
          {"src_regexp", [&](auto& v, auto& p) { return DecodeString(v, p, &r->SrcRegexp); }},
          {"dst_regexp", [&](auto& v, auto& p) { return DecodeString(v, p, &r->DstRegexp); }},
      });
}

Result<void> DecodeServiceTTLRule(const YAML::Node& n, const std::string& path, ServiceTTLRule* r) {
  return DecodeRecord(
      n, path, "ServiceTTLRule",
      {
          {"regexp", [&](auto& v, auto& p) { return DecodeString(v, p, &r->Regexp); }},
          {"ttl", [&](auto& v, auto& p) { return DecodeSeconds(v, p, kMaxDurationSeconds, &r->TTLSeconds); }},
      });
}

Result<void> DecodeDeviceOptions(const YAML::Node& n, const std::string& path, device::Options* r) {
  return DecodeRecord(
      n, path, "DeviceOptions",
      {
          {"auth_key", [&](auto& v, auto& p) { return DecodeString(v, p, &r->AuthKey); }},
          {"geo_ip_data_files",
           [&](auto& v, auto& p) { return DecodeStrings(v, p, &r->GeoIPDataFiles); }},
      });
}

Result<void> DecodeClientTLSOptions(const YAML::Node& n, const std::string& path, clientutil::ClientTLSOptions* r) {
  return DecodeRecord(n, path, "ClientTLSOptions",
                      {
                          {"cert", [&](auto& v, auto& p) { return DecodeString(v, p, &r->Cert); }},
                          {"key", [&](auto& v, auto& p) { return DecodeString(v, p, &r->Key); }},
                          {"ca", [&](auto& v, auto& p) { return DecodeString(v, p, &r->CA); }},
                      });
}

Result<void> DecodeBackendOptions(const YAML::Node& n, const std::string& path, clientutil::BackendOptions* r) {
  return DecodeRecord(
      n, path, "BackendOptions",
      {
          {"url", [&](auto& v, auto& p) { return DecodeString(v, p, &r->URL); }},
          {"tls",
           [&](auto& v, auto& p) {
             return DecodeOptional<clientutil::ClientTLSOptions>(v, p, DecodeClientTLSOptions, &r->TLS);
           }},
          {"sharded", [&](auto& v, auto& p) { return DecodeBool(v, p, &r->Sharded); }},
          {"debug", [&](auto& v, auto& p) { return DecodeBool(v, p, &r->Debug); }},
      });
}

Result<void> DecodeTLSAccessRule(const YAML::Node& n, const std::string& path, serverutil::TLSAccessRule* r) {
  return DecodeRecord(
      n, path, "TLSAccessRule",
      {
          {"path", [&](auto& v, auto& p) { return DecodeString(v, p, &r->Path); }},
          {"cn", [&](auto& v, auto& p) { return DecodeString(v, p, &r->CommonName); }},
      });
}

Result<void> DecodeTLSAccessList(const YAML::Node& n, const std::string& path, serverutil::TLSAccessList* r) {
  return DecodeRecord(n, path, "TLSAccessList",
                      {
                          {"allow",
                           [&](auto& v, auto& p) {
                             return DecodeList<serverutil::TLSAccessRule>(v, p, "[]TLSAccessRule", DecodeTLSAccessRule,
                                                           &r->Allow);
                           }},
                      });
}

Result<void> DecodeServerTLSOptions(const YAML::Node& n, const std::string& path, serverutil::ServerTLSOptions* r) {
  return DecodeRecord(n, path, "ServerTLSOptions",
                      {
                          {"cert", [&](auto& v, auto& p) { return DecodeString(v, p, &r->Cert); }},
                          {"key", [&](auto& v, auto& p) { return DecodeString(v, p, &r->Key); }},
                          {"ca", [&](auto& v, auto& p) { return DecodeString(v, p, &r->CA); }},
                          {"acl",
                           [&](auto& v, auto& p) {
                             return DecodeOptional<serverutil::TLSAccessList>(v, p, DecodeTLSAccessList, &r->ACL);
                           }},
                      });
}

Result<void> DecodeServingOptions(const YAML::Node& n, const std::string& path, serverutil::ServingOptions* r) {
  return DecodeRecord(
      n, path, "ServingOptions",
      {
          {"tls",
           [&](auto& v, auto& p) {
             return DecodeOptional<serverutil::ServerTLSOptions>(v, p, DecodeServerTLSOptions, &r->TLS);
           }},
          {"max_inflight_requests",
           [&](auto& v, auto& p) { return DecodeInt(v, p, &r->MaxInflightRequests); }},
          {"trusted_forwarders",
           [&](auto& v, auto& p) { return DecodeStrings(v, p, &r->TrustedForwarders); }},
          {"max_unfinished_input_bytes",
           [&](auto& v, auto& p) { return DecodeByteCount(v, p, &r->MaxUnfinishedInputBytes); }},
      });
}

Result<void> DecodeMainConfig(const YAML::Node& n, MainConfig* r) {
  return DecodeRecord(
      n, "", "MainConfig",
      {
          {"secret_key_file",
           [&](auto& v, auto& p) { return DecodeString(v, p, &r->SecretKeyFile); }},
          {"public_key_file",
           [&](auto& v, auto& p) { return DecodeString(v, p, &r->PublicKeyFile); }},
          {"domain", [&](auto& v, auto& p) { return DecodeString(v, p, &r->Domain); }},
          {"allowed_services",
           [&](auto& v, auto& p) { return DecodeStrings(v, p, &r->AllowedServices); }},
          {"allowed_exchanges",
           [&](auto& v, auto& p) {
             return DecodeList<ExchangeRule>(v, p, "[]ExchangeRule", DecodeExchangeRule,
                                             &r->AllowedExchanges);
           }},
          {"service_ttls",
           [&](auto& v, auto& p) {
             return DecodeList<ServiceTTLRule>(v, p, "[]ServiceTTLRule", DecodeServiceTTLRule,
                                               &r->ServiceTTLs);
           }},
          {"auth_session_lifetime",
           [&](auto& v, auto& p) {
             return DecodeSeconds(v, p, kMaxDurationSeconds, &r->AuthSessionLifetimeSeconds);
           }},
          {"session_secrets",
           [&](auto& v, auto& p) { return DecodeStrings(v, p, &r->SessionSecrets); }},
          {"csrf_secret",
           [&](auto& v, auto& p) {
             // One secret, or a list of them for a rotation.
             if (v.IsSequence()) return DecodeStrings(v, p, &r->CSRFSecrets);
             std::string one;
             if (auto d = DecodeString(v, p, &one); !d) return d;
             r->CSRFSecrets.clear();
             if (!one.empty()) r->CSRFSecrets.push_back(std::move(one));
             return Ok();
           }},
          {"auth_service", [&](auto& v, auto& p) { return DecodeString(v, p, &r->AuthService); }},
          {"u2f_app_id", [&](auto& v, auto& p) { return DecodeString(v, p, &r->U2FAppID); }},
          {"url_path_prefix", [&](auto& v, auto& p) { return DecodeString(v, p, &r->URLPrefix); }},
          {"device_manager",
           [&](auto& v, auto& p) {
             return DecodeOptional<device::Options>(v, p, DecodeDeviceOptions, &r->DeviceManager);
           }},
          {"keystore",
           [&](auto& v, auto& p) {
             return DecodeOptional<keystore::client::Options>(v, p, DecodeBackendOptions, &r->KeyStore);
           }},
          {"keystore_enable_groups",
           [&](auto& v, auto& p) { return DecodeStrings(v, p, &r->KeyStoreEnableGroups); }},
          {"http_server",
           [&](auto& v, auto& p) {
             return DecodeOptional<serverutil::ServingOptions>(v, p, DecodeServingOptions, &r->HTTPServer);
           }},
      });
}

// ---- Regular expressions --------------------------------------------------

Result<std::shared_ptr<const re2::RE2>> CompileRx(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto rx = std::make_shared<const re2::RE2>(pattern, options);
  if (!rx->ok()) return Fail(Error::New(rx->error()));
  return rx;
}

bool Search(const std::shared_ptr<const re2::RE2>& rx, std::string_view text) {
  return rx && re2::RE2::PartialMatch(text, *rx);
}

constexpr size_t kGeneratedAuthKeySize = 64;
constexpr size_t kGeneratedEncryptionKeySize = 32;

}  // namespace

Result<void> Config::valid() {
  if (SecretKeyFile.empty()) return Fail(Error::New("secret_key_file is empty"));
  if (PublicKeyFile.empty()) return Fail(Error::New("public_key_file is empty"));
  if (Domain.empty()) return Fail(Error::New("domain is empty"));
  if (AllowedServices.empty()) return Fail(Error::New("the list of allowed services is empty"));
  if (AuthService.empty()) return Fail(Error::New("auth_service is empty"));
  // An empty entry would be an HMAC key anyone can sign with.
  // Keys that are present name their line.
  for (size_t i = 0; i < CSRFSecrets.size(); ++i) {
    if (CSRFSecrets[i].empty()) return Fail(KeyError(fmt::format("csrf_secret[{}]", i), "is empty"));
  }
  if (!U2FAppID.empty() && !U2FAppID.starts_with("https://")) {
    return Fail(KeyError("u2f_app_id", "does not start with https://"));
  }
  if (!URLPrefix.empty() && URLPrefix[0] != '/') {
    return Fail(KeyError("url_path_prefix", "does not start with /"));
  }
  if (SessionSecrets.empty()) {
    platform::Log("Warning: session_secrets unset, generating temporary random session secrets");
    SessionSecrets.push_back(platform::RandomBytes(kGeneratedAuthKeySize));
    SessionSecrets.push_back(platform::RandomBytes(kGeneratedEncryptionKeySize));
  }
  return Ok();
}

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
    auto src = compile(rule.SrcRegexp, fmt::format("allowed_exchanges[{}].src_regexp", i));
    if (!src) return Fail(src.error());
    rule.srcRx = *std::move(src);
    auto dst = compile(rule.DstRegexp, fmt::format("allowed_exchanges[{}].dst_regexp", i));
    if (!dst) return Fail(dst.error());
    rule.dstRx = *std::move(dst);
  }
  allowedServicesRx.clear();
  for (size_t i = 0; i < AllowedServices.size(); ++i) {
    auto rx = compile(AllowedServices[i], fmt::format("allowed_services[{}]", i));
    if (!rx) return Fail(rx.error());
    allowedServicesRx.push_back(*std::move(rx));
  }
  return Ok();
}

bool Config::isServiceAllowed(std::string_view service) const {
  for (const auto& rx : allowedServicesRx) {
    if (Search(rx, service)) return true;
  }
  return false;
}

std::chrono::seconds Config::getServiceTTL(std::string_view service) const {
  for (const ServiceTTLRule& rule : ServiceTTLs) {
    if (Search(rule.rx, service)) return std::chrono::seconds(rule.TTLSeconds);
  }
  return defaultServiceTTL;
}

bool Config::isExchangeAllowed(std::string_view src, std::string_view dst) const {
  for (const ExchangeRule& rule : AllowedExchanges) {
    if (Search(rule.srcRx, src) && Search(rule.dstRx, dst)) return true;
  }
  return false;
}

std::chrono::seconds Config::AuthSessionLifetime() const {
  if (AuthSessionLifetimeSeconds <= 0) return defaultAuthSessionLifetime;
  return std::chrono::seconds(AuthSessionLifetimeSeconds);
}

std::string Config::URLPathPrefix() const {
  std::string prefix = URLPrefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

Error Config::KeyError(std::string_view key, std::string_view message) const {
  std::string where = SourceFile.empty() ? "" : SourceFile + ": ";
  if (auto it = keyLines.find(std::string(key)); it != keyLines.end()) {
    return Error::Format("{}line {}: {}: {}", where, it->second, key, message);
  }
  return Error::Format("{}{}: {}", where, key, message);
}

Result<MainConfig> DecodeConfig(std::string_view yaml) {
  MainConfig config;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (auto r = DecodeMainConfig(root, &config); !r) return Fail(r.error());
    RecordKeyLines(root, "", &config.keyLines);
  } catch (const YAML::Exception& e) {
    // In the decoder's style, so that every message about the file reads
    // alike.
    if (e.mark.is_null()) return Fail(Error::Format("yaml: {}", e.msg));
    return Fail(Error::Format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(Error::Format("yaml: {}", e.what()));
  }
  return config;
}

Result<MainConfig> loadConfig(const std::string& path) {
  auto data = platform::ReadFile(path, kMaxConfigSize);
  if (!data) return Fail(data.error());
  auto config = DecodeConfig(*data);
  if (!config) return Fail(Error::Format("{}: {}", path, config.error().message()));
  config->SourceFile = path;
  return config;
}

}  // namespace sso::server
