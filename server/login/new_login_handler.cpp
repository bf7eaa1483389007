#include <memory>

#include "platform/csrf/csrf.h"
#include "server/device/device.h"
#include "server/login/login.h"
#include "server/pages/pages.h"

namespace sso::server::login {

Result<std::unique_ptr<LoginHandler>> newLoginHandler(loginCallbackFunc loginCallback, const device::Manager& devMgr,
                                                      auth::client::AuthClient& authClient, std::string authService,
                                                      std::string u2fAppID, std::string urlPrefix,
                                                      const std::vector<std::string>& sessionSecrets,
                                                      const platform::Clock& clock, targetServiceFunc targetService) {
  auto store = newCookieLoginSessionStore(sessionSecrets, clock);
  if (!store) return platform::Fail(store.error());
  auto tpl = std::make_shared<const pages::Templates>(pages::parseEmbeddedTemplates());

  LoginHandlerParts parts;
  parts.loginCallback = std::move(loginCallback);
  parts.deviceInfo = [&devMgr](http::ResponseWriter& w, http::Request& r) {
    return devMgr.GetDeviceInfoFromRequest(w, r);
  };
  parts.authClient = &authClient;
  parts.authService = std::move(authService);
  parts.u2fAppID = std::move(u2fAppID);
  parts.urlPrefix = std::move(urlPrefix);
  parts.store = std::move(*store);
  parts.render = [tpl](std::string_view name, const pageData& data) { return tpl->Render(name, data); };
  parts.csrfField = [](http::Request& r) { return platform::csrf::TemplateField(r); };
  parts.targetService = std::move(targetService);
  parts.limiter = std::make_shared<AttemptLimiter>(AttemptLimiterOptions{}, clock);
  parts.clock = &clock;
  return std::make_unique<LoginHandler>(std::move(parts));
}

}  // namespace sso::server::login
