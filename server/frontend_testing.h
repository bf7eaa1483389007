// Fakes and helpers shared by the front end's handler tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/client/client.h"
#include "platform/core/clock.h"
#include "platform/core/log.h"
#include "platform/http/recorder.h"
#include "server/config.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace sso::server::testing {

namespace http = platform::http;

// Answers with fixed results and keeps the arguments of the last call.
class FakeIssuer final : public TicketIssuer {
 public:
  struct IssueCall {
    std::vector<std::string> args;
    std::vector<std::string> groups;
  };
  Result<std::string> authorizeResult = std::string("TICKET");
  Result<std::string> exchangeResult = std::string("NEWTICKET");
  Result<void> checkServiceResult = platform::Ok();
  mutable std::vector<IssueCall> calls;

  Result<std::string> Authorize(std::string_view username, std::string_view service, std::string_view destination,
                                std::string_view nonce, const std::vector<std::string>& groups) const override {
    calls.push_back(
        {{std::string(username), std::string(service), std::string(destination), std::string(nonce)}, groups});
    return authorizeResult;
  }
  Result<std::string> Exchange(std::string_view curToken, std::string_view curService, std::string_view curNonce,
                               std::string_view newService, std::string_view nonce) const override {
    calls.push_back({{std::string(curToken), std::string(curService), std::string(curNonce), std::string(newService),
                      std::string(nonce)},
                     {}});
    return exchangeResult;
  }
  Result<void> CheckService(std::string_view) const override { return checkServiceResult; }
};

class RefusingAuthClient final : public auth::client::AuthClient {
 public:
  void Authenticate(platform::EventLoop*, const platform::Context&, const auth::Request&, Done done) override {
    done(platform::Fail(platform::Error::New("no auth server in this test")));
  }
};

// Two 32-byte secrets: the cookie is authenticated and encrypted.
inline Config testConfig(std::string prefix = "/sso") {
  Config c;
  c.URLPrefix = std::move(prefix);
  c.SessionSecrets = {std::string(32, 'a'), std::string(32, 'e')};
  c.AuthService = "sso";
  c.Domain = "example.com";
  return c;
}

// A server over a fake issuer, on a fake clock.
struct TestFrontend {
  explicit TestFrontend(const Config& config = testConfig()) {
    auto i = std::make_unique<FakeIssuer>();
    issuer = i.get();
    auto s = Frontend::New(std::move(i), auth, config, clock);
    if (!s) ADD_FAILURE() << s.error().message();
    server = std::move(*s);
  }

  // The "name=value" of a cookie holding `s` under "auth", as a browser
  // sends it.
  std::string cookieFor(const AuthSession& s, const session::Store* store = nullptr) {
    if (store == nullptr) store = &server->authStore();
    session::Session cookie = store->New("_auth");
    cookie.values.Set("auth", s);
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", "/");
    EXPECT_TRUE(store->Save(r, w, cookie).has_value());
    std::string set = w.Header().Get("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  AuthSession session(std::vector<std::string> services = {}, std::optional<auth::UserInfo> info = std::nullopt) {
    AuthSession s = newAuthSession(std::chrono::hours(1), "alice", std::move(info), clock);
    s.Services = std::move(services);
    return s;
  }

  platform::FakeClock clock;
  RefusingAuthClient auth;
  FakeIssuer* issuer = nullptr;
  std::unique_ptr<Frontend> server;
};

// The Set-Cookie header of `w` for cookie `name`, or "".
inline std::string setCookie(const http::ResponseRecorder& w, std::string_view name) {
  for (const std::string& v : w.ResultHeader().Values("Set-Cookie")) {
    // The "=" belongs to the prefix, so that looking for "_auth" does not find "_auth2=x".
    if (v.starts_with(std::string(name) + "=")) return v;
  }
  return "";
}

// Log lines written while it lives.
class LogLines {
 public:
  LogLines()
      : capture_([this](std::string_view l) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(l);
        }) {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last so that capturing starts once the mutex and the vector exist, and ends before
  // they are destroyed.
  platform::ScopedLogCapture capture_;
};

// The login callback's outcome, for a request without a loop (its key
// store call, if any, runs at once).
inline Result<void> runLoginCallback(const Frontend& s, http::ResponseWriter& w, http::Request& r,
                                     const std::string& username, const std::string& password,
                                     const std::optional<auth::UserInfo>& userinfo) {
  std::optional<Result<void>> out;
  s.loginCallback(w, r, username, password, userinfo, [&](Result<void> done) { out = std::move(done); });
  if (!out) return platform::Fail(platform::Error::New("the login callback did not answer"));
  return *out;
}

}  // namespace sso::server::testing
