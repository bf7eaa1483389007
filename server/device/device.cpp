#include "server/device/device.h"

#include <netinet/in.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/core/random.h"
#include "platform/geoip/geoip.h"
#include "platform/session/session.h"
#include "platform/useragent/useragent.h"

namespace sso::server::device {

namespace http = platform::http;
namespace session = platform::session;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

constexpr std::string_view kOnionSuffix = ".onion";

sockaddr_storage ToSockaddr(const platform::net::IP& ip) {
  sockaddr_storage ss{};
  if (ip.v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, ip.bytes.data(), 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, ip.bytes.data(), 16);
  }
  return ss;
}

std::unique_ptr<session::Store> newStore(const std::string& auth_key, const platform::Clock& clock) {
  session::CookieOptions options;
  options.path = "/";
  options.max_age = aVeryLongTimeInSeconds;
  options.secure = true;
  options.http_only = true;
  // Signed, not encrypted: the identifier is no secret, only its
  // authenticity matters.
  auto store =
      std::make_unique<session::Store>(std::vector<session::KeyPair>{session::KeyPair{auth_key, ""}}, options, clock);
  store->SetMaxAgeAccepted(kMaxCookieAge);
  return store;
}

}  // namespace

SSO_DEFINE_ERROR(errGeoNotFound, "no record found");

const std::vector<std::string>& defaultGeoIPPaths() {
  static const std::vector<std::string> paths = {"/var/lib/GeoIP/GeoLite2-Country.mmdb"};
  return paths;
}

std::optional<platform::net::IP> getIPFromRequest(const http::Request& req) {
  // The connection's peer, or the client a trusted proxy named (the proxy
  // layer replaced it then), with or without a port.
  const std::string_view addr = req.remote_addr;
  auto split = platform::net::SplitHostPort(addr);
  return platform::net::ParseIP(split ? split->host : addr);
}

std::string randomDeviceID() {
  // RandomBytes ends the process if the system generator fails: no
  // identifier can be made and no login should go on without one.
  const std::string raw = platform::RandomBytes(8);
  std::string out;
  out.reserve(16);
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

GeoIPDb::GeoIPDb() = default;
GeoIPDb::~GeoIPDb() = default;
GeoIPDb::GeoIPDb(GeoIPDb&&) noexcept = default;
GeoIPDb& GeoIPDb::operator=(GeoIPDb&&) noexcept = default;

Result<std::string> GeoIPDb::getZoneForIP(const platform::net::IP& ip) const {
  const sockaddr_storage ss = ToSockaddr(ip);
  for (const auto& reader : readers) {
    Result<std::string> zone = reader->Country(reinterpret_cast<const sockaddr&>(ss));
    // Only a failed lookup passes the question on; "no record" is an answer.
    if (zone) return zone;
  }
  return Fail(errGeoNotFound);
}

Result<GeoIPDb> newGeoIP(const std::vector<std::string>& paths) {
  GeoIPDb db;
  for (const std::string& path : paths.empty() ? defaultGeoIPPaths() : paths) {
    auto reader = platform::geoip::Reader::Open(path);
    if (!reader) return Fail(reader.error());
    db.readers.push_back(*std::move(reader));
  }
  return db;
}

Manager::~Manager() = default;

std::unique_ptr<Manager> Manager::New(const Options& c, const platform::Clock& clock) {
  std::unique_ptr<Manager> m(new Manager());
  if (Result<GeoIPDb> db = newGeoIP(c.GeoIPDataFiles)) {
    m->geodb_ = *std::move(db);
  } else {
    platform::Logf("Warning: GeoIP disabled: {}", db.error());
  }
  m->store_ = newStore(c.AuthKey, clock);
  m->auth_key_empty_ = c.AuthKey.empty();
  return m;
}

auth::DeviceInfo Manager::GetDeviceInfoFromRequest(http::ResponseWriter& w, http::Request& req) const {
  auth::DeviceInfo info;

  // A missing, forged or expired cookie reads as an empty session; why it
  // was refused does not matter here. With no key nothing can be signed,
  // so nothing is read either: a value "signed" with an empty key would be
  // anyone's forgery.
  session::Session s = store_->New(kCookieName);
  if (!auth_key_empty_) s = store_->Get(req, kCookieName).first;
  if (const std::string* id = s.values.Get<std::string>(kIDKey); id && !id->empty()) {
    info.ID = *id;
  } else {
    info.ID = randomDeviceID();
    s.values.Set<std::string>(std::string(kIDKey), info.ID);
    if (Result<void> saved = store_->Save(req, w, s); !saved) {
      platform::Logf("error saving device manager session: {}", saved.error());
    }
  }

  info.UserAgent = req.header.Get("User-Agent");
  platform::useragent::Agent agent = platform::useragent::Parse(info.UserAgent);
  info.Browser = std::move(agent.browser);
  info.OS = std::move(agent.os);
  info.Mobile = agent.mobile;

  // Byte for byte: "x.onion:80" is not an onion host.
  if (req.host.ends_with(kOnionSuffix)) {
    info.RemoteZone = "onion";
    return info;
  }
  const std::optional<platform::net::IP> ip = getIPFromRequest(req);
  if (!ip) return info;
  info.RemoteAddr = ip->String();
  if (geodb_) {
    if (Result<std::string> zone = geodb_->getZoneForIP(*ip)) info.RemoteZone = *std::move(zone);
  }
  return info;
}

}  // namespace sso::server::device
