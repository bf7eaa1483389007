// Cookie session records: the JSON inside a cookie that our key made, as
// the generic store, the login store and the device manager read it.
// Values that deserialize serialize to a text that deserializes the same;
// a login record that loads saves to a cookie that loads the same; the
// device manager keeps a well-formed identifier from its cookie and makes
// a fresh one for anything else, forged values included. Fields
// (NUL-separated): the JSON payload, then a raw "_dev" cookie value.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/core/clock.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/session/securecookie.h"
#include "platform/session/session.h"
#include "server/device/device.h"
#include "server/login/login.h"

using namespace sso;
using namespace sso::platform;

namespace {

const std::string kSecret = "fuzz-session-secret-0123456789ab";
const std::string kDeviceKey = "fuzz-device-key-0123456789abcdef";

struct World {
  FakeClock clock;
  std::unique_ptr<server::login::LoginSessionStore> login;
  // Writes cookies the way the login store's keys do.
  session::SecureCookie login_codec{session::WithDerivedEncryptionKeys(session::KeyPairsFromSecrets({kSecret})), clock};
  std::unique_ptr<server::device::Manager> device;
  session::SecureCookie device_codec{{session::KeyPair{kDeviceKey, ""}}, clock};

  World() {
    login = std::move(server::login::newCookieLoginSessionStore({kSecret}, clock).value());
    server::device::Options dc;
    dc.AuthKey = kDeviceKey;
    dc.GeoIPDataFiles = {"/nonexistent/fuzz.mmdb"};
    device = server::device::Manager::New(dc, clock);
  }
};

World& TheWorld() {
  static World* w = new World;
  return *w;
}

http::Request WithCookie(std::string_view name, std::string_view value) {
  http::Request r;
  r.method = "GET";
  r.remote_addr = "192.0.2.1:1234";
  r.header.Add("Cookie", std::string(name) + "=" + std::string(value));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sso::fuzz::Fields fields(data, size);
  std::string_view json = fields.Next();
  std::string_view raw_dev = fields.Next();
  World& w = TheWorld();

  auto values = session::Values::Deserialize(json);
  if (values) {
    auto text = values->Serialize();
    if (text) {
      auto again = session::Values::Deserialize(*text);
      FUZZ_CHECK(again && again->size() == values->size());
      auto text2 = again->Serialize();
      FUZZ_CHECK(text2 && *text2 == *text);
    }
  }

  // The login record, in a cookie our key made.
  if (auto cookie = w.login_codec.Encode("_login", json)) {
    http::Request r = WithCookie("_login", *cookie);
    auto loaded = w.login->Load(r);
    if (loaded && *loaded) {
      http::ResponseRecorder rec;
      if (w.login->Save(r, rec, **loaded)) {
        std::string set = rec.Header().Get("Set-Cookie");
        std::string value = set.substr(0, set.find(';'));
        value = value.substr(value.find('=') + 1);
        http::Request r2 = WithCookie("_login", value);
        auto reloaded = w.login->Load(r2);
        FUZZ_CHECK(reloaded && *reloaded);
        FUZZ_CHECK((*reloaded)->Username == (*loaded)->Username);
        FUZZ_CHECK((*reloaded)->Password == (*loaded)->Password);
        FUZZ_CHECK((*reloaded)->Redir == (*loaded)->Redir);
        FUZZ_CHECK((*reloaded)->State == (*loaded)->State);
        FUZZ_CHECK((*reloaded)->UserInfo == (*loaded)->UserInfo);
        FUZZ_CHECK((*reloaded)->U2FSignRequest == (*loaded)->U2FSignRequest);
      }
    }
  }

  // The device cookie: once made by our key, once as sent.
  const std::string* expected_id = nullptr;
  if (values) expected_id = values->Get<std::string>(server::device::kIDKey);
  if (auto cookie = w.device_codec.Encode(server::device::kCookieName, json)) {
    http::Request r = WithCookie(server::device::kCookieName, *cookie);
    http::ResponseRecorder rec;
    auth::DeviceInfo info = w.device->GetDeviceInfoFromRequest(rec, r);
    FUZZ_CHECK(!info.ID.empty());
    if (expected_id && !expected_id->empty()) {
      FUZZ_CHECK(info.ID == *expected_id);
      FUZZ_CHECK(!rec.Header().Has("Set-Cookie"));
    }
  }
  {
    http::Request r = WithCookie(server::device::kCookieName, raw_dev);
    http::ResponseRecorder rec;
    auth::DeviceInfo info = w.device->GetDeviceInfoFromRequest(rec, r);
    FUZZ_CHECK(!info.ID.empty());
    if (!w.device_codec.Decode(server::device::kCookieName, raw_dev)) {
      FUZZ_CHECK(info.ID.size() == 16 && rec.Header().Has("Set-Cookie"));
    }
  }
  return 0;
}
