// The device manager: describes the device behind a login attempt for the
// auth server — a long-lived random identifier kept in the signed "_dev"
// cookie, the client's address and its country from GeoIP databases (or
// "onion" for requests to an onion service), and the parsed user agent.
//
// Built once at start-up and only read afterwards: GetDeviceInfoFromRequest
// may run on any number of threads at once, without a lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/protocol.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/net/net.h"
#include "server/device/options.h"

namespace sso::platform::geoip {
class Reader;
}
namespace sso::platform::session {
class Store;
}

namespace sso::server::device {

// The device cookie and its one value.
inline constexpr std::string_view kCookieName = "_dev";
inline constexpr std::string_view kIDKey = "id";
// The browser keeps the cookie for ten years (of 365 days)...
inline constexpr int aVeryLongTimeInSeconds = 315360000;
// ...but its signed value is accepted for 30 days after it was written, so
// a copied cookie stops naming the device after a month.
inline constexpr std::chrono::seconds kMaxCookieAge{2592000};

// Used when the configuration lists no GeoIP files.
const std::vector<std::string>& defaultGeoIPPaths();

// "no record found": no database could answer for an address.
extern const platform::Error errGeoNotFound;

// The GeoIP database set: open readers in the order of the configured list.
struct GeoIPDb {
  std::vector<std::unique_ptr<platform::geoip::Reader>> readers;

  GeoIPDb();
  ~GeoIPDb();
  GeoIPDb(GeoIPDb&&) noexcept;
  GeoIPDb& operator=(GeoIPDb&&) noexcept;

  // The country code from the first reader whose lookup completes ("" when
  // that database has no record); errGeoNotFound when every lookup fails.
  [[nodiscard]] platform::Result<std::string> getZoneForIP(const platform::net::IP& ip) const;
};

// Opens every file of `paths` (defaultGeoIPPaths() when empty), in order.
// The first file that does not open fails the whole set.
[[nodiscard]] platform::Result<GeoIPDb> newGeoIP(const std::vector<std::string>& paths);

// 8 bytes from the cryptographic random source as 16 lowercase hex digits.
std::string randomDeviceID();

// The client address of `req`: its remote_addr with or without a port
// ("192.0.2.1:80", "[2001:db8::1]:443", "192.0.2.1", "2001:db8::1");
// nullopt when that is not an address.
std::optional<platform::net::IP> getIPFromRequest(const platform::http::Request& req);

class Manager {
 public:
  // Never fails: a GeoIP file that cannot be opened logs
  // "Warning: GeoIP disabled: <reason>" and the manager works without
  // GeoIP. `clock` dates and checks the cookie's signed value; it must
  // outlive the manager.
  static std::unique_ptr<Manager> New(const Options& options, const platform::Clock& clock = platform::SystemClock());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The device that sent `req`. Sets the "_dev" cookie on `w` when it makes
  // a new identifier, so it must run before the response's headers are
  // written.
  auth::DeviceInfo GetDeviceInfoFromRequest(platform::http::ResponseWriter& w, platform::http::Request& req) const;

  bool GeoIPEnabled() const { return geodb_.has_value(); }

 private:
  Manager() = default;

  std::unique_ptr<platform::session::Store> store_;
  std::optional<GeoIPDb> geodb_;
  bool auth_key_empty_ = true;
};

}  // namespace sso::server::device
