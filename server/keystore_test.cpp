/*
 * Follows the key store through a user's session: built from the configuration, opened at login,
 * closed at logout. The tests put a FakeKeystore into a TestFrontend and compare the lines it
 * records with the expected calls. The unlock rules are tested on maybeUnlockKeystore alone, then
 * login and logout are run with a working and a failing store. A failed open fails the login,
 * while a failed close leaves the logout standing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "server/frontend_testing.h"
#include "server/login/login.h"

namespace sso::server {
namespace {

using platform::Context;
using platform::Error;
using platform::Result;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogLines;
using testing::TestFrontend;

// Records every call as one line; fails when told to.
class FakeKeystore final : public keystore::client::KeystoreClient {
 public:
  // The list is borrowed: the test keeps it, and can read it after the fake has moved into the
  // server. A default Error counts as false, so the calls then succeed.
  explicit FakeKeystore(std::vector<std::string>* calls, Error fail = {}) : calls_(calls), fail_(fail) {}
  Result<void> Open(const Context&, std::string_view shard, std::string_view username, std::string_view password,
                    int64_t ttl) override {
    // Recorded before the failure is returned, so failed calls are listed too. An empty shard
    // leaves two spaces after "open".
    calls_->push_back(fmt::format("open {} {} {} {}", shard, username, password, ttl));
    if (fail_) return platform::Fail(fail_);
    return platform::Ok();
  }
  // Leaves no line in the list, so the expected calls say nothing about Get.
  Result<std::string> Get(const Context&, std::string_view, std::string_view, std::string_view) override {
    return std::string();
  }
  Result<void> Close(const Context&, std::string_view shard, std::string_view username) override {
    calls_->push_back(fmt::format("close {} {}", shard, username));
    if (fail_) return platform::Fail(fail_);
    return platform::Ok();
  }

 private:
  std::vector<std::string>* calls_;
  Error fail_;
};

// Names match by exact case, and an empty list on either side matches nothing. That an empty
// configured list admits everyone is therefore decided outside this function, as the last case of
// GroupsAndShards shows.
TEST(InAnyGroups, Table) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(inAnyGroups(V{"web", "mail"}, V{"mail"}));
  EXPECT_FALSE(inAnyGroups(V{"web"}, V{"mail"}));
  EXPECT_FALSE(inAnyGroups(V{"Mail"}, V{"mail"}));
  EXPECT_FALSE(inAnyGroups(V{}, V{"mail"}));
  EXPECT_FALSE(inAnyGroups(V{"mail"}, V{}));
}

TEST(KeystoreConstruction, BuiltFromTheConfiguration) {
  {
    Config config = testing::testConfig();
    config.KeyStore = clientutil::BackendOptions{"https://127.0.0.1:1/",
                                                 clientutil::ClientTLSOptions{"c.pem", "k.pem", ""}, false, false};
    testing::RefusingAuthClient auth;
    // Called directly, because TestFrontend reports a failed construction as a test failure, and
    // here the failure is what is wanted.
    auto s = Frontend::New(std::make_unique<testing::FakeIssuer>(), auth, config);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "incomplete client tls specification");
  }
  // The capture must start before the server is built, since the line is logged during
  // construction.
  LogLines log;
  Config config = testing::testConfig();
  config.KeyStore = clientutil::BackendOptions{"https://127.0.0.1:1/", std::nullopt, false, false};
  TestFrontend f(config);
  EXPECT_THAT(log.lines(), ::testing::Contains("keystore client enabled"));
}

// The second field of UserInfo is the shard. It is passed on when membership of a configured group
// was needed; without configured groups it is left out, even though the user has "s2". The test
// configuration sets no session lifetime, which gives 72000 seconds, or 20 hours.
TEST(MaybeUnlockKeystore, GroupsAndShards) {
  auth::UserInfo web_mail{"a@example.com", "s1", {"web", "mail"}};
  auth::UserInfo web{"a@example.com", "s2", {"web"}};
  struct Case {
    std::string name;
    std::vector<std::string> groups;
    std::optional<auth::UserInfo> info;
    bool unlocked;
    std::vector<std::string> calls;
  } cases[] = {
      {"member of an enabled group", {"mail"}, web_mail, true, {"open s1 alice pw 72000"}},
      {"not a member", {"mail"}, web, false, {}},
      {"no user information", {"mail"}, std::nullopt, false, {}},
      {"no groups: everyone, without shard", {}, web, true, {"open  alice pw 72000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFrontend f;
    std::vector<std::string> calls;
    f.server->setKeystoreForTesting(std::make_unique<FakeKeystore>(&calls), c.groups);
    auto r = f.server->maybeUnlockKeystore(Context::Background(), "alice", "pw", c.info);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.unlocked);
    EXPECT_EQ(calls, c.calls);
  }
  // With no key store the answer is a successful "not unlocked", not an error, even for a user
  // with groups.
  TestFrontend none;
  auto r = none.server->maybeUnlockKeystore(Context::Background(), "alice", "pw", web_mail);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(MaybeUnlockKeystore, LifetimeIsTheSessionsInWholeSeconds) {
  Config config = testing::testConfig();
  config.AuthSessionLifetimeSeconds = 3600;
  TestFrontend f(config);
  std::vector<std::string> calls;
  f.server->setKeystoreForTesting(std::make_unique<FakeKeystore>(&calls), {});
  ASSERT_TRUE(f.server->maybeUnlockKeystore(Context::Background(), "alice", "pw", std::nullopt));
  EXPECT_THAT(calls, ElementsAre("open  alice pw 3600"));
}

// The request has no event loop, so the unlock runs at once and the outcome is there when
// runLoginCallback returns. On failure the callback ends before it creates a session, hence no
// "_auth" cookie. The log keeps the store's own message, while the caller gets a
// backend-unavailable error.
TEST(LoginCallback, UnlockFailureFailsTheLogin) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    TestFrontend f;
    std::vector<std::string> calls;
    f.server->setKeystoreForTesting(std::make_unique<FakeKeystore>(&calls, fail ? Error::New("503 - down") : Error()),
                                    {});
    LogLines log;
    http::Request r = http::NewRequest("POST", "/sso/login");
    http::ResponseRecorder w;
    auto done = testing::runLoginCallback(*f.server, w, r, "alice", "pw", std::nullopt);
    EXPECT_EQ(done.has_value(), !fail);
    // The login handler tells the browser only that the service is down.
    if (fail) {
      EXPECT_TRUE(login::isBackendUnavailable(done.error()));
    }
    EXPECT_EQ(testing::setCookie(w, "_auth").empty(), fail);
    EXPECT_THAT(log.lines(),
                ElementsAre(fail ? "failed to unlock keystore for user alice: 503 - down"
                                 : "successful login for user alice (key unlocked) service=- client=192.0.2.1:1234"));
  }
}

TEST(LogoutWipe, OnlyAPostWipesAndFailuresDoNotStopLogout) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    TestFrontend f;
    std::vector<std::string> calls;
    // The user is in "web" only, so a login would not open the key store; the close is expected
    // all the same.
    f.server->setKeystoreForTesting(std::make_unique<FakeKeystore>(&calls, fail ? Error::New("boom") : Error()),
                                    {"mail"});
    http::Handler h = f.server->Handler();
    // Made once and sent with both requests; the shard "s9" in the close call comes from this
    // session.
    const std::string cookie = f.cookieFor(f.session({}, auth::UserInfo{"a@example.com", "s9", {"web"}}));
    LogLines log;
    for (const std::string method : {"GET", "POST"}) {
      http::Request r = http::NewRequest(method, "/sso/logout");
      // The list of calls spans both methods, so the single close expected below also proves that
      // the GET sent none.
      r.header.Add("Cookie", cookie);
      http::ResponseRecorder w;
      h(w, r);
      EXPECT_EQ(w.Code(), 200);
      if (method == "POST") {
        EXPECT_THAT(testing::setCookie(w, "_auth"), ::testing::HasSubstr("Max-Age=0"));
      }
    }
    // No group test at logout.
    EXPECT_THAT(calls, ElementsAre("close s9 alice"));
    // Only the POST logs the logout (a session without services here).
    const std::string logout = "logout: user=alice services=- client=192.0.2.1:1234";
    // The logout is logged before the wipe fails, and the response was still a 200 that expires
    // the cookie.
    if (fail) {
      EXPECT_THAT(log.lines(), ElementsAre(logout, "failed to wipe keystore for user alice: boom"));
    } else {
      EXPECT_THAT(log.lines(), ElementsAre(logout));
    }
  }
}

}  // namespace
}  // namespace sso::server
