/*
 * Checks the expiry rule at its exact boundary, the trip of an expiry through a session cookie,
 * and the rejection of malformed JSON. A fake clock fixes the time, so expected instants are
 * compared for equality, to the nanosecond. The cookie test registers its types, saves a session,
 * copies the cookie into a new request and loads it again.
 */
#include "httputil/expiring_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/recorder.h"
#include "platform/session/session.h"

namespace sso::httputil {

// A record that holds its ExpiringSession by reference, as the browser
// session records do.
struct Held {
  std::shared_ptr<ExpiringSession> expiring;
  std::string user;
};
void to_json(nlohmann::json& j, const Held& h) {
  j = nlohmann::json{{"user", h.user}};
  // A null pointer is written as a missing member, which from_json reads back as null in a fresh
  // Held.
  if (h.expiring) j["expiring"] = *h.expiring;
}
void from_json(const nlohmann::json& j, Held& h) {
  h.user = j.at("user").get<std::string>();
  if (j.contains("expiring")) h.expiring = std::make_shared<ExpiringSession>(j.at("expiring").get<ExpiringSession>());
}

namespace {

using namespace std::chrono_literals;

// An instant with a fraction of a second, so rounding would show.
platform::Clock::time_point Odd() { return platform::Clock::time_point(1'700'000'000'123'456'789ns); }

TEST(ExpiringSessionTest, ValidUntilStrictlyBeforeExpiry) {
  platform::FakeClock clock(Odd());
  const ExpiringSession s = NewExpiringSession(300s, clock);
  EXPECT_EQ(s.Expiry, Odd() + 300s);
  EXPECT_TRUE(s.Valid(clock));
  EXPECT_TRUE(Valid(&s, clock));
  // Leaves the clock one nanosecond short of Expiry, the last instant that still counts as valid;
  // the next step lands on Expiry itself.
  clock.Advance(300s - 1ns);
  EXPECT_TRUE(s.Valid(clock));
  clock.Advance(1ns);
  EXPECT_FALSE(s.Valid(clock)) << "at Expiry the session has ended";
  EXPECT_FALSE(Valid(nullptr, clock));
  // A default Expiry is the clock's epoch, long before Odd(), so a session that was never stamped
  // counts as ended.
  EXPECT_FALSE(ExpiringSession{}.Valid(clock));
}

TEST(ExpiringSessionTest, SurvivesTheCookieStoreExactly) {
  RegisterExpiringSession();
  // The repeated call checks that registering twice does no harm.
  RegisterExpiringSession();
  platform::session::RegisterType<Held>("test.Held");
  platform::FakeClock clock(Odd());
  platform::session::Store store({{std::string(32, 'a'), std::string(32, 'b')}}, {}, clock);

  platform::session::Session s = store.New("_auth");
  s.values.Set("e", NewExpiringSession(20h, clock));
  s.values.Set("held", Held{std::make_shared<ExpiringSession>(NewExpiringSession(5min, clock)), "alice"});
  s.values.Set("none", Held{nullptr, "bob"});
  platform::http::ResponseRecorder w;
  ASSERT_TRUE(store.Save(platform::http::NewRequest("GET", "/"), w, s));

  platform::http::Request r = platform::http::NewRequest("GET", "/");
  const std::string line = w.ResultHeader().Get("Set-Cookie");
  // A request carries only the name=value pair, so the attributes from the first ';' on are cut
  // off.
  r.header.Add("Cookie", line.substr(0, line.find(';')));
  auto [read, error] = store.Get(r, "_auth");
  ASSERT_FALSE(error) << error.message();
  ASSERT_NE(read.values.Get<ExpiringSession>("e"), nullptr);
  EXPECT_EQ(read.values.Get<ExpiringSession>("e")->Expiry, Odd() + 20h);
  const Held* held = read.values.Get<Held>("held");
  ASSERT_NE(held, nullptr);
  ASSERT_NE(held->expiring, nullptr);
  EXPECT_EQ(held->expiring->Expiry, Odd() + 5min);
  EXPECT_FALSE(Valid(read.values.Get<Held>("none")->expiring.get(), clock));
}

TEST(ExpiringSessionTest, BadJSONThrowsForTheStoreToCatch) {
  EXPECT_THROW(nlohmann::json::parse("{}").get<ExpiringSession>(), nlohmann::json::exception);
  // The first input lacks the member; this one has it with the wrong type.
  EXPECT_THROW(nlohmann::json::parse("{\"expiry\":\"soon\"}").get<ExpiringSession>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace sso::httputil
