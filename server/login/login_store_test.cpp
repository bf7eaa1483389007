/*
 * Saves login sessions into recorded responses, cuts the "_login" value out of the Set-Cookie line
 * and sends it back in a new request to see what the cookie store loads. Load has three outcomes
 * that the tests tell apart: an error, a success without a session and a success with one, which
 * is why its result is unwrapped twice. Stores built from different secrets stand in for a foreign
 * writer. The tests share no state, as each builds its own store.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/recorder.h"
#include "platform/session/securecookie.h"
#include "server/login/login.h"

namespace sso::server::login {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The cookie value of the first Set-Cookie for "_login", and the whole line.
std::pair<std::string, std::string> LoginCookie(const http::ResponseRecorder& w) {
  for (const auto& line : w.ResultHeader().Values("Set-Cookie")) {
    if (!line.starts_with("_login=")) continue;
    // "_login=" is 7 characters: for "_login=abc; Secure" the semicolon is at 10, so 10 - 7 = 3
    // characters are taken. Without a semicolon the count is huge and substr stops at the end of
    // the line.
    return {line.substr(7, line.find(';') - 7), line};
  }
  // Both strings are empty when no such cookie was set, so a test expecting an empty value must
  // also check the line.
  return {};
}

http::Request WithCookie(const std::string& value) {
  http::Request r = http::NewRequest("POST", "/sso/login");
  r.header.Set("Cookie", "_login=" + value);
  return r;
}

// Sets the optional members too, so that a field lost on the way through the cookie shows up as a
// difference. The expiry comes from newLoginSession.
LoginSession Full(const platform::Clock& clock) {
  LoginSession s = newLoginSession(clock);
  s.State = loginStateU2F;
  s.Redir = "/sso/?s=a&d=b";
  s.Username = "user1";
  // The explicit length 6 is needed because the third byte is NUL, where a plain C string would
  // end. 0xff is not valid UTF-8 either, yet a password holding it must survive.
  s.Password = std::string("p\xff\0w\"d", 6);  // any bytes
  s.U2FSignRequest = auth::u2f::SignRequest{"https://a", "ch", {{"U2F_V2", "kh", "https://a"}}};
  s.UserInfo = auth::UserInfo{"u@example.com", "3", {"users", "staff"}};
  return s;
}

TEST(CookieLoginSessionStoreTest, RoundTripKeepsEveryField) {
  platform::FakeClock clock;
  auto store = newCookieLoginSessionStore({"auth-key-1", "0123456789abcdef0123456789abcdef"}, clock);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  http::Request r = http::NewRequest("GET", "/sso/login");
  http::ResponseRecorder w;
  LoginSession in = Full(clock);
  ASSERT_TRUE((*store)->Save(r, w, in).has_value());

  auto [value, line] = LoginCookie(w);
  // Secure, HttpOnly, no Path, Domain or Max-Age.
  EXPECT_THAT(line, HasSubstr("Secure"));
  EXPECT_THAT(line, HasSubstr("HttpOnly"));
  EXPECT_THAT(line, Not(HasSubstr("Path")));
  EXPECT_THAT(line, Not(HasSubstr("Domain")));
  EXPECT_THAT(line, Not(HasSubstr("Max-Age")));

  http::Request next = WithCookie(value);
  auto out = (*store)->Load(next);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The outer result says that the cookie could be read, the inner optional that it held a
  // session.
  ASSERT_TRUE(out->has_value());
  const LoginSession& got = **out;
  EXPECT_EQ(got.ExpiringSession->Expiry, in.ExpiringSession->Expiry);
  EXPECT_EQ(got.State, in.State);
  EXPECT_EQ(got.Redir, in.Redir);
  EXPECT_EQ(got.Username, in.Username);
  EXPECT_EQ(got.Password, in.Password);
  EXPECT_EQ(got.U2FSignRequest, in.U2FSignRequest);
  EXPECT_EQ(got.UserInfo, in.UserInfo);
}

// With one secret there is no configured encryption key; the cookie is
// encrypted anyway, so a sign-only reader of the same key cannot take it.
TEST(CookieLoginSessionStoreTest, SingleSecretStillEncrypts) {
  platform::FakeClock clock;
  auto store = newCookieLoginSessionStore({"only-one-secret"}, clock);
  ASSERT_TRUE(store.has_value());
  http::Request r = http::NewRequest("GET", "/sso/login");
  http::ResponseRecorder w;
  ASSERT_TRUE((*store)->Save(r, w, Full(clock)).has_value());
  auto [value, line] = LoginCookie(w);

  // Built from the same secret but without derived encryption keys, so its refusal below is due to
  // the encryption and not to a different key.
  platform::session::SecureCookie sign_only(platform::session::KeyPairsFromSecrets({"only-one-secret"}), clock);
  auto plain = sign_only.Decode("_login", value);
  EXPECT_FALSE(plain.has_value());
  platform::session::SecureCookie derived(
      platform::session::WithDerivedEncryptionKeys(platform::session::KeyPairsFromSecrets({"only-one-secret"})), clock);
  auto payload = derived.Decode("_login", value);
  // The same value decodes once encryption keys are derived from the secret, which shows that the
  // cookie itself is well formed.
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  EXPECT_THAT(*payload, HasSubstr("Password"));
}

TEST(CookieLoginSessionStoreTest, UnreadableCookiesAreErrorsAndOtherValuesAbsent) {
  platform::FakeClock clock;
  // The two stores differ in the first secret alone, so a cookie from the other one has to fail
  // although the second secret matches.
  auto store = newCookieLoginSessionStore({"key-a", "0123456789abcdef"}, clock);
  auto other = newCookieLoginSessionStore({"key-b", "0123456789abcdef"}, clock);
  ASSERT_TRUE(store.has_value() && other.has_value());
  http::Request r = http::NewRequest("GET", "/sso/login");
  http::ResponseRecorder w;
  ASSERT_TRUE((*other)->Save(r, w, Full(clock)).has_value());
  std::string foreign = LoginCookie(w).first;

  // In turn: an intact cookie under another key, the same cut in half, characters outside the
  // encoding, and an overlong value.
  for (const std::string& value :
       {foreign, foreign.substr(0, foreign.size() / 2), std::string("%%%"), std::string(5000, 'A')}) {
    SCOPED_TRACE(value.substr(0, 40));
    http::Request in = WithCookie(value);
    auto got = (*store)->Load(in);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().message().empty());
  }

  // A missing cookie is no error: the result succeeds and holds an empty optional.
  http::Request none = http::NewRequest("GET", "/sso/login");
  auto absent = (*store)->Load(none);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // A stored state outside the steps reads as no login session.
  LoginSession odd = Full(clock);
  odd.State = loginStateSuccess;
  http::ResponseRecorder w2;
  // Save accepts this state, so the session is turned away on loading, after the cookie has been
  // decoded.
  ASSERT_TRUE((*store)->Save(r, w2, odd).has_value());
  http::Request again = WithCookie(LoginCookie(w2).first);
  auto got = (*store)->Load(again);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(CookieLoginSessionStoreTest, DeleteWritesAnExpiredCookie) {
  platform::FakeClock clock;
  auto store = newCookieLoginSessionStore({"key-a"}, clock);
  ASSERT_TRUE(store.has_value());
  http::Request r = http::NewRequest("POST", "/sso/login");
  http::ResponseRecorder w;
  ASSERT_TRUE((*store)->Delete(r, w).has_value());
  auto [value, line] = LoginCookie(w);
  EXPECT_EQ(value, "");
  // Max-Age=0 makes the browser drop the cookie; the empty value alone would leave it in place.
  EXPECT_THAT(line, HasSubstr("Max-Age=0"));
}

// The factory reports this as an error result, before there is a store to handle requests with.
TEST(CookieLoginSessionStoreTest, NoUsableSecretIsRefused) {
  EXPECT_FALSE(newCookieLoginSessionStore({}).has_value());
  EXPECT_FALSE(newCookieLoginSessionStore({""}).has_value());
}

TEST(CookieLoginSessionStoreTest, UnwritableValueIsAnErrorNotAThrow) {
  platform::FakeClock clock;
  auto store = newCookieLoginSessionStore({"key-a"}, clock);
  ASSERT_TRUE(store.has_value());
  http::Request r = http::NewRequest("POST", "/sso/login");
  http::ResponseRecorder w;
  LoginSession s = Full(clock);
  // These bytes are not valid UTF-8. Unlike the password, a user name made of them cannot be
  // written.
  s.Username = "\xff\xfe";
  EXPECT_FALSE((*store)->Save(r, w, s).has_value());
  // Starts from a full session again, so that the bad user name cannot be the cause of the second
  // error.
  s = Full(clock);
  s.Redir = "/" + std::string(5000, 'a');
  auto too_long = (*store)->Save(r, w, s);
  ASSERT_FALSE(too_long.has_value());
  // Compared with the error value itself and not its text, so callers can tell this case from
  // others.
  EXPECT_EQ(too_long.error(), platform::session::ErrValueTooLong);
}

}  // namespace
}  // namespace sso::server::login
