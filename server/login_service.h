// The login service: the server's authorization policy and its only issuer
// of tickets. It decides which services may receive tickets, whether a
// destination URL belongs to the service, how long tickets live and which
// exchanges are allowed, then creates and signs the tickets.
//
// Built once at start-up and read-only afterwards: Authorize and Exchange
// may be called from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "server/config.h"
#include "sso/ticket.h"

namespace sso::server {

// Shared errors, compared by identity. They are distinct from the ticket
// library's errors of similar names.
extern const Error ErrBadService;               // "bad service"
extern const Error ErrBadDestinationScheme;     // "bad destination scheme"
extern const Error ErrUnauthorizedService;      // "unauthorized service"
extern const Error ErrUnauthorizedDestination;  // "unauthorized destination"
extern const Error ErrUnauthorized;             // "unauthorized"

class LoginService {
 public:
  // A signed ticket for `username` at `service`, provided the service is a
  // well-formed, allowed name and `destination` is an https URL under it.
  // `groups` go into the ticket unchanged.
  [[nodiscard]] Result<std::string> Authorize(std::string_view username, std::string_view service,
                                              std::string_view destination, std::string_view nonce,
                                              const std::vector<std::string>& groups) const;

  // Whether `service` is a well-formed name that may receive tickets:
  // ErrBadService or ErrUnauthorizedService otherwise. Lets the front end
  // refuse a service before anyone signs in for it.
  [[nodiscard]] Result<void> CheckService(std::string_view service) const;

  // Trades `curToken`, held by `curService` (and carrying `curNonce` unless
  // that is empty), for a ticket for `newService` with `nonce`. The new
  // ticket keeps user and groups and never outlives the presented one.
  [[nodiscard]] Result<std::string> Exchange(std::string_view curToken, std::string_view curService,
                                             std::string_view curNonce, std::string_view newService,
                                             std::string_view nonce) const;

 private:
  friend Result<std::unique_ptr<LoginService>> NewLoginService(std::shared_ptr<const Config> config,
                                                               const platform::Clock& clock);

  LoginService(std::unique_ptr<Signer> signer, std::unique_ptr<Validator> validator,
               std::shared_ptr<const Config> config, const platform::Clock& clock);

  [[nodiscard]] Result<void> validateServiceAccess(std::string_view service, std::string_view destination) const;
  [[nodiscard]] Result<void> validateServiceExchange(std::string_view srcService, std::string_view dstService) const;

  const std::unique_ptr<Signer> signer;
  const std::unique_ptr<Validator> validator;
  const std::shared_ptr<const Config> config;
  const platform::Clock& clock;
};

// Reads the key files named by `config`, which must be compiled and
// non-null. Read errors name the file; a key of the wrong length gives
// "bad key size". Tickets are issued and checked on `clock`, which must
// outlive the service.
[[nodiscard]] Result<std::unique_ptr<LoginService>> NewLoginService(
    std::shared_ptr<const Config> config, const platform::Clock& clock = platform::SystemClock());

// The elements of `a`, in order and with repetitions, that also occur in `b`.
std::vector<std::string> intersectGroups(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace sso::server
