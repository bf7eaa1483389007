#include "server/login_service.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "platform/core/ascii.h"
#include "platform/core/file.h"

namespace sso::server {

namespace {

using platform::Fail;

// Every service name must match this whole: a lower-case host name (or
// localhost), an optional port, an optional path, and a final slash. The
// final slash makes a prefix test of destinations stop at a boundary.
const re2::RE2& serviceRx() {
  static const re2::RE2 rx(R"(^(?:(?:[a-z0-9][-a-z0-9]*\.)+[a-z]{2,4}|localhost)(?::[0-9]{2,5})?(?:/.*)?/$)");
  return rx;
}

bool isValidService(std::string_view service) { return re2::RE2::FullMatch(service, serviceRx()); }

// A key file holds the key and nothing else, so nothing past the key's
// size is read; a longer file is a key of the wrong size. Errors name the
// configuration key (and its line) that gave the path.
Result<std::string> ReadKeyFile(const Config& config, std::string_view key, const std::string& path, size_t size) {
  auto bytes = platform::ReadFile(path, size);
  if (!bytes && Is(bytes.error(), platform::ErrFileTooLarge)) {
    return Fail(
        config.KeyError(key, fmt::format("{}: {} holds more than {} bytes", sso::ErrBadKeySize.message(), path, size)));
  }
  if (!bytes) return Fail(config.KeyError(key, bytes.error().message()));
  if (bytes->size() != size) {
    return Fail(config.KeyError(
        key, fmt::format("{}: {} holds {} bytes, want {}", sso::ErrBadKeySize.message(), path, bytes->size(), size)));
  }
  return bytes;
}

Result<std::unique_ptr<Signer>> newSignerFromConfig(const Config& config) {
  auto key = ReadKeyFile(config, "secret_key_file", config.SecretKeyFile, sso::kPrivateKeySize);
  if (!key) return Fail(key.error());
  return NewSigner(*key);
}

Result<std::unique_ptr<Validator>> newValidatorFromConfig(const Config& config, const platform::Clock& clock) {
  auto key = ReadKeyFile(config, "public_key_file", config.PublicKeyFile, sso::kPublicKeySize);
  if (!key) return Fail(key.error());
  return NewValidator(*key, config.Domain, clock);
}

// "." or ".." as a browser reads a path segment: in a URL the dots may
// also be written "%2e" (either case).
enum class DotSegment { kNone, kSingle, kDouble };

DotSegment ClassifySegment(std::string_view segment, bool percent_dots) {
  const auto is_dot = [&](std::string_view& s) {
    if (s.starts_with('.')) {
      s.remove_prefix(1);
      return true;
    }
    if (percent_dots && s.size() >= 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E')) {
      s.remove_prefix(3);
      return true;
    }
    return false;
  };
  std::string_view rest = segment;
  if (!is_dot(rest)) return DotSegment::kNone;
  if (rest.empty()) return DotSegment::kSingle;
  if (!is_dot(rest) || !rest.empty()) return DotSegment::kNone;
  return DotSegment::kDouble;
}

// The path a browser requests for `path`: "." and ".." segments resolved
// as a browser resolves them before sending (with "%2e" read as a dot when
// `percent_dots`), so that a destination under the service's path cannot
// climb out of it.
std::string ResolveDotSegments(std::string_view path, bool percent_dots) {
  std::vector<std::string_view> segments;
  bool trailing_slash = false;
  size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    trailing_slash = false;
    switch (ClassifySegment(segment, percent_dots)) {
      case DotSegment::kDouble:
        if (!segments.empty()) segments.pop_back();
        trailing_slash = true;
        break;
      case DotSegment::kSingle:
        trailing_slash = true;
        break;
      case DotSegment::kNone:
        segments.push_back(segment);
        break;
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
    if (ClassifySegment(path.substr(start, end - start), false) != DotSegment::kNone) return true;
    start = end + 1;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each "%" followed by two hex digits; any other "%" stays, as a
// browser leaves it.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A decoded host name that a service name could begin with: letters,
// digits and "-._~" only. Anything else (":" or "/" written as "%3A",
// "%2F") would let the host pose as a port or a path.
bool IsPlainHostName(std::string_view host) {
  return std::ranges::all_of(host, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// What the access check compares with a service name: the host (decoded,
// with its port as written) and the path the browser will request, decoded.
struct Destination {
  std::string host;
  std::string path;
};

// A destination read as a browser reads it (the WHATWG URL rules): blanks
// and controls around it and tabs and line ends within it are dropped; the
// scheme, the authority and the path are parsed strictly, the query and
// the fragment taken as they come.
Result<Destination> ParseDestination(std::string_view destination) {
  std::string text;
  text.reserve(destination.size());
  {
    std::string_view d = destination;
    while (!d.empty() && static_cast<unsigned char>(d.front()) <= 0x20) d.remove_prefix(1);
    while (!d.empty() && static_cast<unsigned char>(d.back()) <= 0x20) d.remove_suffix(1);
    for (char c : d) {
      if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
  }
  std::string_view rest = text;

  // Scheme: a letter, then letters, digits, "+", "-" or "."; without one
  // the destination is relative.
  size_t colon = 0;
  while (colon < rest.size() && (std::isalpha(static_cast<unsigned char>(rest[colon])) ||
                                 (colon > 0 && (std::isdigit(static_cast<unsigned char>(rest[colon])) ||
                                                rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')))) {
    ++colon;
  }
  if (colon == 0 || colon == rest.size() || rest[colon] != ':') return Fail(ErrBadDestinationScheme);
  if (!platform::ascii::EqualFold(rest.substr(0, colon), "https")) return Fail(ErrBadDestinationScheme);
  rest.remove_prefix(colon + 1);

  // A browser takes "https:host/", "https:/host/", "https:\\host/" and
  // "https:///host/" for "https://host/"; only the plain form is accepted,
  // so that what is checked is what the author of the link meant.
  if (!rest.starts_with("//") || (rest.size() > 2 && (rest[2] == '/' || rest[2] == '\\'))) {
    return Fail(ErrUnauthorizedDestination);
  }
  rest.remove_prefix(2);

  const size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  auto authority = boost::urls::parse_authority(rest.substr(0, authority_end));
  if (authority.has_error()) return Fail(Error::New(authority.error().message()));
  rest.remove_prefix(authority_end);

  Destination d;
  if (authority->host_type() == boost::urls::host_type::name) {
    // Decoding changes only text that holds a '%'.
    const std::string_view host = authority->encoded_host();
    if (host.find('%') == std::string_view::npos) {
      d.host = host;
    } else {
      d.host = authority->host();
      if (!IsPlainHostName(d.host)) return Fail(ErrUnauthorizedDestination);
    }
  } else {
    d.host = authority->encoded_host();  // an IP address: no service is named by one
  }
  if (authority->has_port()) {
    d.host += ':';
    d.host += authority->port();
  }

  // The path ends at the query or the fragment; a browser reads a
  // backslash in it as a slash, and an empty one as "/".
  std::string path(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
  std::ranges::replace(path, '\\', '/');
  if (path.empty()) path = "/";
  // The path the browser requests, then decoded, as the service reads it.
  d.path = PercentDecode(ResolveDotSegments(path, true));
  return d;
}

}  // namespace

SSO_DEFINE_ERROR(ErrBadService, "bad service");
SSO_DEFINE_ERROR(ErrBadDestinationScheme, "bad destination scheme");
SSO_DEFINE_ERROR(ErrUnauthorizedService, "unauthorized service");
SSO_DEFINE_ERROR(ErrUnauthorizedDestination, "unauthorized destination");
SSO_DEFINE_ERROR(ErrUnauthorized, "unauthorized");

LoginService::LoginService(std::unique_ptr<Signer> signer, std::unique_ptr<Validator> validator,
                           std::shared_ptr<const Config> config, const platform::Clock& clock)
    : signer(std::move(signer)), validator(std::move(validator)), config(std::move(config)), clock(clock) {}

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

Result<void> LoginService::validateServiceAccess(std::string_view service, std::string_view destination) const {
  if (auto allowed = CheckService(service); !allowed) return allowed;

  auto d = ParseDestination(destination);
  if (!d) return Fail(d.error());
  // Whether host + path begins with the service name, byte for byte.
  const auto under_service = [&](std::string_view path) {
    const std::string_view host = d->host;
    if (host.size() >= service.size()) return host.starts_with(service);
    return service.starts_with(host) && path.starts_with(service.substr(host.size()));
  };
  if (!under_service(d->path)) return Fail(ErrUnauthorizedDestination);
  // Decoding may have made dot segments ("%2F..%2F"): a server that
  // resolves them after decoding must still land under the service.
  if (HasDotSegment(d->path) && !under_service(ResolveDotSegments(d->path, false))) {
    return Fail(ErrUnauthorizedDestination);
  }
  return platform::Ok();
}

Result<void> LoginService::validateServiceExchange(std::string_view srcService, std::string_view dstService) const {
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
  Ticket ticket = NewTicket(std::string(username), std::string(service), config->Domain, std::string(nonce), groups,
                            config->getServiceTTL(service), clock);
  return signer->Sign(ticket);
}

Result<std::string> LoginService::Exchange(std::string_view curToken, std::string_view curService,
                                           std::string_view curNonce, std::string_view newService,
                                           std::string_view nonce) const {
  auto current = validator->Validate(curToken, curNonce, curService, std::nullopt);
  if (!current) return Fail(current.error());
  // The validator skips the nonce check for an empty nonce; here the caller
  // must prove it holds the ticket's nonce, so that a ticket leaked without
  // its nonce cannot be traded for tickets to other services.
  if (current->Nonce != curNonce) return Fail(sso::ErrBadNonce);
  if (auto valid = validateServiceExchange(curService, newService); !valid) return Fail(valid.error());

  const auto left = current->Expires - clock.Now();
  const std::chrono::seconds ttl = config->getServiceTTL(newService);
  Ticket ticket = NewTicket(current->User, std::string(newService), config->Domain, std::string(nonce), current->Groups,
                            ttl, clock);
  // When the configured lifetime would reach past the presented ticket, the
  // new one ends with it, to the second.
  if (ttl >= left) ticket.Expires = current->Expires;
  return signer->Sign(ticket);
}

std::vector<std::string> intersectGroups(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> shared;
  for (const std::string& group : a) {
    if (std::ranges::find(b, group) != b.end()) shared.push_back(group);
  }
  return shared;
}

}  // namespace sso::server
