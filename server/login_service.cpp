#include "server/login_service.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "platform/core/file.h"

namespace sso::server {

namespace {

using platform::Fail;

// Every service name must match this whole: a lower-case host name (or
// localhost), an optional port, an optional path, and a final slash. The
// final slash makes a prefix test of destinations stop at a boundary.
const re2::RE2& serviceRx() {
  static const re2::RE2 rx(
      R"(^(?:(?:[a-z0-9][-a-z0-9]*\.)+[a-z]{2,4}|localhost)(?::[0-9]{2,5})?(?:/.*)?/$)");
  return rx;
}

bool isValidService(std::string_view service) { return re2::RE2::FullMatch(service, serviceRx()); }

// A key file holds the key and nothing else, so nothing past the key's
// size is read; a longer file is a key of the wrong size.
Result<std::string> ReadKeyFile(const std::string& path, size_t size) {
  auto key = platform::ReadFile(path, size);
  if (!key && Is(key.error(), platform::ErrFileTooLarge)) return Fail(sso::ErrBadKeySize);
  return key;
}

Result<std::unique_ptr<Signer>> newSignerFromConfig(const Config& config) {
  auto key = ReadKeyFile(config.SecretKeyFile, sso::kPrivateKeySize);
  if (!key) return Fail(key.error());
  return NewSigner(*key);
}

Result<std::unique_ptr<Validator>> newValidatorFromConfig(const Config& config,
                                                         const platform::Clock& clock) {
  auto key = ReadKeyFile(config.PublicKeyFile, sso::kPublicKeySize);
  if (!key) return Fail(key.error());
  return NewValidator(*key, config.Domain, clock);
}

bool EqualsLower(std::string_view s, std::string_view lower) {
  return std::ranges::equal(
      s, lower, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The path a browser requests for `path` (decoded): "." and ".." segments
// resolved as a browser resolves them before sending, so that a destination
// under the service's path cannot climb out of it.
std::string ResolveDotSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  bool trailing_slash = false;
  size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    trailing_slash = false;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = true;
    } else if (segment == ".") {
      trailing_slash = true;
    } else {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string resolved;
  resolved.reserve(path.size());
  for (std::string_view segment : segments) {
    resolved += '/';
    resolved += segment;
  }
  if (trailing_slash || resolved.empty()) resolved += '/';
  return resolved;
}

bool HasDotSegment(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

SSO_DEFINE_ERROR(ErrBadService, "bad service");
SSO_DEFINE_ERROR(ErrBadDestinationScheme, "bad destination scheme");
SSO_DEFINE_ERROR(ErrUnauthorizedService, "unauthorized service");
SSO_DEFINE_ERROR(ErrUnauthorizedDestination, "unauthorized destination");
SSO_DEFINE_ERROR(ErrUnauthorized, "unauthorized");

LoginService::LoginService(std::unique_ptr<Signer> signer, std::unique_ptr<Validator> validator,
                           std::shared_ptr<const Config> config, const platform::Clock& clock)
    : signer(std::move(signer)),
      validator(std::move(validator)),
      config(std::move(config)),
      clock(clock) {}

Result<std::unique_ptr<LoginService>> NewLoginService(std::shared_ptr<const Config> config,
                                                      const platform::Clock& clock) {
  auto signer = newSignerFromConfig(*config);
  if (!signer) return Fail(signer.error());
  auto validator = newValidatorFromConfig(*config, clock);
  if (!validator) return Fail(validator.error());
  return std::unique_ptr<LoginService>(
      new LoginService(*std::move(signer), *std::move(validator), std::move(config), clock));
}

Result<void> LoginService::CheckService(std::string_view service) const {
  if (!isValidService(service)) return Fail(ErrBadService);
  if (!config->isServiceAllowed(service)) return Fail(ErrUnauthorizedService);
  return platform::Ok();
}

Result<void> LoginService::validateServiceAccess(std::string_view service,
                                                 std::string_view destination) const {
  if (auto allowed = CheckService(service); !allowed) return allowed;

  auto parsed = boost::urls::parse_uri_reference(destination);
  if (parsed.has_error()) return Fail(Error::New(parsed.error().message()));
  const boost::urls::url_view& url = *parsed;
  // A relative reference has no scheme and fails here too.
  if (!url.has_scheme() || !EqualsLower(url.scheme(), "https")) return Fail(ErrBadDestinationScheme);

  // What the browser will be sent to: host and port, then the decoded path.
  // Decoding changes only text that holds a '%', so the rest is taken as
  // sent, without the decoded copies.
  const std::string_view host = url.encoded_host();
  const std::string_view path = url.encoded_path();
  std::string target;
  target.reserve(host.size() + path.size() + 8);
  if (host.find('%') == std::string_view::npos) {
    target += host;
  } else {
    target += url.host();
  }
  if (url.has_port()) {
    target += ':';
    target += url.port();
  }
  std::string decoded;
  std::string_view browser_path = path;
  if (path.find('%') != std::string_view::npos) browser_path = decoded = url.path();
  if (HasDotSegment(browser_path)) {
    target += ResolveDotSegments(browser_path);
  } else {
    target += browser_path;
  }
  if (!std::string_view(target).starts_with(service)) return Fail(ErrUnauthorizedDestination);
  return platform::Ok();
}

Result<void> LoginService::validateServiceExchange(std::string_view srcService,
                                                   std::string_view dstService) const {
  if (!isValidService(srcService) || !isValidService(dstService)) return Fail(ErrBadService);
  if (!config->isServiceAllowed(srcService) || !config->isServiceAllowed(dstService)) {
    return Fail(ErrUnauthorizedService);
  }
  if (!config->isExchangeAllowed(srcService, dstService)) return Fail(ErrUnauthorized);
  return platform::Ok();
}

Result<std::string> LoginService::Authorize(std::string_view username, std::string_view service,
                                            std::string_view destination, std::string_view nonce,
                                            const std::vector<std::string>& groups) const {
  if (auto valid = validateServiceAccess(service, destination); !valid) return Fail(valid.error());
  Ticket ticket = NewTicket(std::string(username), std::string(service), config->Domain,
                            std::string(nonce), groups, config->getServiceTTL(service), clock);
  return signer->Sign(ticket);
}

Result<std::string> LoginService::Exchange(std::string_view curToken, std::string_view curService,
                                           std::string_view curNonce, std::string_view newService,
                                           std::string_view nonce) const {
  auto current = validator->Validate(curToken, curNonce, curService, std::nullopt);
  if (!current) return Fail(current.error());
  if (auto valid = validateServiceExchange(curService, newService); !valid) return Fail(valid.error());

  const auto left = current->Expires - clock.Now();
  const std::chrono::seconds ttl = config->getServiceTTL(newService);
  Ticket ticket = NewTicket(current->User, std::string(newService), config->Domain,
                            std::string(nonce), current->Groups, ttl, clock);
  // When the configured lifetime would reach past the presented ticket, the
  // new one ends with it, to the second.
  if (ttl >= left) ticket.Expires = current->Expires;
  return signer->Sign(ticket);
}

std::vector<std::string> intersectGroups(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  std::vector<std::string> shared;
  for (const std::string& group : a) {
    if (std::ranges::find(b, group) != b.end()) shared.push_back(group);
  }
  return shared;
}

}  // namespace sso::server
