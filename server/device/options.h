// What the device manager is built from. A default-constructed Options
// gives a manager that signs no cookie and reads the default GeoIP files.
#pragma once

#include <string>
#include <vector>

namespace sso::server::device {

struct Options {
  // Key of the signed "_dev" cookie. Empty: the cookie is never read back
  // (a value signed with an empty key would be anyone's forgery), so every
  // login reads as coming from a new device.
  std::string AuthKey;
  // MaxMind databases asked in order for the client's country. Empty:
  // defaultGeoIPPaths(). A file that does not open turns GeoIP off.
  std::vector<std::string> GeoIPDataFiles;
};

}  // namespace sso::server::device
