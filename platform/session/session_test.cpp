/*
 * Drives typed session values through serialization, cookie encoding and back, and checks the
 * error that comes out at each stage. A typical test saves a session into a ResponseRecorder,
 * turns the recorded Set-Cookie lines into the Cookie header of a new request, and reads that with
 * a store. The record types are registered once before the first test, because stored content
 * names its types and decoding looks them up by that name. The fixture's store reads time from a
 * clock the tests control, so dates and expiry can be compared exactly. The last tests put a
 * Registry between the request and the stores, so that several sessions are loaded and saved
 * together.
 */
#include "platform/session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/recorder.h"

namespace sso::platform::session {

// Record types as the front end stores them.
struct Note {
  std::string text;
  std::vector<std::string> tags;
  int64_t n = 0;
  // Lets a test compare a whole record after a round trip, so a field lost on the way fails the
  // test.
  bool operator==(const Note&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Note, text, tags, n)

struct OtherNote {
  // The same field as in Note, so when one type is refused as the other, the cause is the type and
  // not the shape of the data.
  std::string text;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(OtherNote, text)

struct Unregistered {
  int x = 0;
};
// Gives the type a JSON form although no test registers it, so the refusals below come from the
// missing registration and not from a missing conversion.
void to_json(nlohmann::json& j, const Unregistered& u) { j = u.x; }

namespace {

using http::NewRequest;
using http::ResponseRecorder;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

const std::string kAuth(64, 'a');

class SessionTest : public ::testing::Test {
 protected:
  // Registration belongs to no store or Values object, so once for the whole suite is enough.
  static void SetUpTestSuite() {
    RegisterType<Note>("test.Note");
    RegisterType<OtherNote>("test.OtherNote");
    RegisterType<Note>("test.Note");  // again: a no-op
  }

  // The cookie pair "name=value" of a Set-Cookie line.
  static std::string CookiePair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

  // A request carrying every cookie `w` set.
  static http::Request WithCookies(const ResponseRecorder& w) {
    // Joins the pairs into one header as a browser does and leaves the attributes behind:
    // "_auth=A; Path=/sso/" and "_dev=B; Path=/" become "_auth=A; _dev=B".
    http::Request r = NewRequest("GET", "/");
    std::string cookies;
    for (const auto& line : w.ResultHeader().Values("Set-Cookie")) {
      if (!cookies.empty()) cookies += "; ";
      cookies += CookiePair(line);
    }
    r.header.Add("Cookie", cookies);
    return r;
  }

  // Must stay declared before store_, as options_ must: members are initialized in declaration
  // order and store_ is built from both.
  FakeClock clock_;
  // By position: path, domain, max age, then the two flags that add HttpOnly and Secure. A max age
  // of 0 writes neither Expires nor Max-Age.
  CookieOptions options_{"/sso/", "", 0, true, true};
  Store store_{{{kAuth, std::string(32, 'k')}}, options_, clock_};
};

TEST_F(SessionTest, ValuesAreTyped) {
  Values v;
  v.Set("s", std::string("x"));
  v.Set("n", Note{"hello", {"a"}, 7});
  EXPECT_EQ(*v.Get<std::string>("s"), "x");
  EXPECT_EQ(v.Get<int>("s"), nullptr) << "another type reads as absent";
  EXPECT_EQ(v.Get<OtherNote>("n"), nullptr);
  EXPECT_EQ(v.Get<Note>("missing"), nullptr);
  v.Get<Note>("n")->n = 8;  // handlers change the stored object in place
  EXPECT_EQ(v.Get<Note>("n")->n, 8);
  v.Erase("n");
  EXPECT_FALSE(v.Has("n"));
  // Two keys were set and one erased. A count of 1 also shows that looking up "missing" did not
  // insert it.
  EXPECT_EQ(v.size(), 1u);
}

TEST_F(SessionTest, ValuesSerializeRoundTrip) {
  Values v;
  // Bytes outside ASCII, quotes and a negative number: the text must be escaped when written and
  // come back byte for byte.
  v.Set("note", Note{"h\xc3\xa9llo \"quoted\"", {"x", "y"}, -3});
  v.Set("other", OtherNote{"o"});
  v.Set("s", std::string("text"));
  v.Set("b", true);
  v.Set("i", 42);
  // 1 << 40 does not fit in 32 bits, so this entry would come back changed if it were written or
  // read as an int like the one before it.
  v.Set("i64", int64_t{1} << 40);
  auto json = v.Serialize();
  ASSERT_TRUE(json) << json.error().message();
  auto back = Values::Deserialize(*json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back->Get<Note>("note"), (Note{"h\xc3\xa9llo \"quoted\"", {"x", "y"}, -3}));
  EXPECT_EQ(back->Get<OtherNote>("other")->text, "o");
  EXPECT_EQ(*back->Get<std::string>("s"), "text");
  EXPECT_EQ(*back->Get<bool>("b"), true);
  EXPECT_EQ(*back->Get<int>("i"), 42);
  EXPECT_EQ(*back->Get<int64_t>("i64"), int64_t{1} << 40);
}

TEST_F(SessionTest, SerializeRefusesWhatItCannotWrite) {
  Values unregistered;
  unregistered.Set("u", Unregistered{1});
  auto got = unregistered.Serialize();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrUnknownType);

  Values not_utf8;
  // The bytes 0xff and 0xfe never occur in UTF-8, so JSON cannot carry this string. The failure
  // must arrive as an error result, distinct from that of an unregistered type.
  not_utf8.Set("s", std::string("\xff\xfe"));
  got = not_utf8.Serialize();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrUnserializable);
}

TEST_F(SessionTest, DeserializeRefusesBadContent) {
  // Content is an object whose entries have the form {"t": type name, "v": value}. The cases break
  // it from the outside in: the text, the outer object, the entry, then the value under a known
  // type. Only a well-formed entry with an unknown name gives ErrUnknownType; the others give
  // ErrUndecodable.
  struct Case {
    const char* name;
    std::string json;
    Error want;
  } cases[] = {
      {"empty", "", ErrUndecodable},
      {"not JSON", "{\"a\":", ErrUndecodable},
      {"not an object", "[1]", ErrUndecodable},
      {"bare value", "{\"k\":1}", ErrUndecodable},
      {"no value", "{\"k\":{\"t\":\"string\"}}", ErrUndecodable},
      {"type name not a string", "{\"k\":{\"t\":1,\"v\":1}}", ErrUndecodable},
      {"value of the wrong shape", "{\"k\":{\"t\":\"string\",\"v\":5}}", ErrUndecodable},
      {"record of the wrong shape", "{\"k\":{\"t\":\"test.Note\",\"v\":{\"text\":1}}}", ErrUndecodable},
      {"unregistered type", "{\"k\":{\"t\":\"test.Nobody\",\"v\":{}}}", ErrUnknownType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Values::Deserialize(c.json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error().message();
  }
}

TEST_F(SessionTest, SaveThenGetRoundTrip) {
  // A request without the cookie is no error: the caller gets an empty new session that already
  // has the store's options.
  auto [fresh, error] = store_.Get(NewRequest("GET", "/"), "_auth");
  EXPECT_FALSE(error);
  EXPECT_TRUE(fresh.is_new);
  EXPECT_TRUE(fresh.values.empty());
  EXPECT_EQ(fresh.name, "_auth");
  EXPECT_EQ(fresh.options.path, "/sso/");

  fresh.values.Set("note", Note{"n", {}, 1});
  ResponseRecorder w;
  ASSERT_TRUE(store_.Save(NewRequest("GET", "/"), w, fresh));
  auto lines = w.ResultHeader().Values("Set-Cookie");
  ASSERT_EQ(lines.size(), 1u);
  // The pattern must match the whole line, so it also proves that no Expires or Max-Age is written
  // for a max age of 0. The value stays in the URL-safe base64 alphabet, without padding.
  EXPECT_THAT(lines[0], MatchesRegex("_auth=[A-Za-z0-9_-]+; Path=/sso/; HttpOnly; Secure"));

  auto [read, read_error] = store_.Get(WithCookies(w), "_auth");
  EXPECT_FALSE(read_error) << read_error.message();
  EXPECT_FALSE(read.is_new);
  ASSERT_NE(read.values.Get<Note>("note"), nullptr);
  EXPECT_EQ(*read.values.Get<Note>("note"), (Note{"n", {}, 1}));
  EXPECT_EQ(read.values.Get<OtherNote>("note"), nullptr) << "another record type reads as absent";
}

TEST_F(SessionTest, CookieAttributes) {
  // The expected date follows from the clock: 315360000 seconds are 3650 days, which lead from 14
  // Nov 2023 22:13:20 to 11 Nov 2033 at the same time of day. In the last case the semicolon and
  // line break would end an attribute or the header line, so they are dropped and "/a;b\r\n"
  // becomes "/ab".
  struct Case {
    const char* name;
    CookieOptions options;
    std::string want;  // after "c=<value>"
  } cases[] = {
      {"defaults", {}, "; Path=/"},
      {"no path, domain", {"", "example.com", 0, false, false}, "; Domain=example.com"},
      {"max age with expires",
       {"/", "", 315360000, true, true},
       "; Path=/; Expires=Fri, 11 Nov 2033 22:13:20 GMT; Max-Age=315360000; HttpOnly; Secure"},
      {"attribute bytes cleaned", {"/a;b\r\n", "x;y", 0, false, false}, "; Path=/ab; Domain=xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store({{kAuth, ""}}, c.options, clock_);
    Session s = store.New("c");
    ResponseRecorder w;
    ASSERT_TRUE(store.Save(NewRequest("GET", "/"), w, s));
    const std::string line = w.ResultHeader().Get("Set-Cookie");
    // Compares from the first semicolon on, which skips the encoded value and pins the order of
    // the attributes as well as the absence of others.
    EXPECT_EQ(line.substr(line.find(';')), c.want);
  }
}

TEST_F(SessionTest, NegativeMaxAgeDeletesTheCookie) {
  Session s = store_.New("_auth");
  s.values.Set("s", std::string("x"));
  // Any stored value is dropped from a deletion cookie. Expires is a fixed moment one second after
  // the epoch and Max-Age is 0, whatever the clock says.
  s.options.max_age = -1;
  ResponseRecorder w;
  ASSERT_TRUE(store_.Save(NewRequest("GET", "/"), w, s));
  EXPECT_EQ(w.ResultHeader().Get("Set-Cookie"),
            "_auth=; Path=/sso/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; Secure");
  EXPECT_EQ(store_.Options().max_age, 0) << "the store's options are not touched";
}

TEST_F(SessionTest, UnreadableCookiesGiveAFreshSessionAndTheError) {
  // Only the first key differs from the fixture's store, so the refusal of this cookie rests on
  // that key alone.
  Store other_keys({{std::string(64, 'z'), std::string(32, 'k')}}, options_, clock_);
  Session s = other_keys.New("_auth");
  s.values.Set("s", std::string("x"));
  ResponseRecorder foreign;
  ASSERT_TRUE(other_keys.Save(NewRequest("GET", "/"), foreign, s));
  // Drops "_auth=", which is 6 characters, and keeps the bare value.
  const std::string foreign_value = CookiePair(foreign.ResultHeader().Get("Set-Cookie")).substr(6);

  // An authentic value whose content names a type nobody registered.
  const std::string unknown = *store_.Codec().Encode("_auth", "{\"k\":{\"t\":\"test.Nobody\",\"v\":1}}");
  // Each cookie fails at a different stage of reading, and each stage has its own error. The 5000
  // 'A's are legal characters, so that case is refused for its length and not its encoding.
  struct Case {
    const char* name;
    std::string cookie;
    Error want;
  } cases[] = {
      {"other keys", foreign_value, ErrNotAuthentic},
      {"garbage", "%%%", ErrBadEncoding},
      {"empty", "", ErrTruncated},
      {"unregistered type", unknown, ErrUnknownType},
      {"too long", std::string(5000, 'A'), ErrValueTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = NewRequest("GET", "/");
    r.header.Add("Cookie", "_auth=" + c.cookie);
    auto [got, error] = store_.Get(r, "_auth");
    EXPECT_EQ(error, c.want) << error.message();
    // The error comes beside a usable session, not instead of one, so a caller can carry on and
    // save over the bad cookie.
    EXPECT_TRUE(got.is_new);
    EXPECT_TRUE(got.values.empty());
    EXPECT_EQ(got.options.path, "/sso/");
  }
}

TEST_F(SessionTest, ExpiredCookiesAreRefused) {
  Session s = store_.New("_auth");
  ResponseRecorder w;
  ASSERT_TRUE(store_.Save(NewRequest("GET", "/"), w, s));
  // 30 days and one second, or 2592001 seconds, is past the age this store accepts unless told
  // otherwise.
  clock_.Advance(std::chrono::hours(24 * 30) + std::chrono::seconds(1));
  EXPECT_EQ(store_.Get(WithCookies(w), "_auth").second, ErrExpired);
  // The same cookie is readable again under a limit of 31 days, so the age is judged when reading
  // and not fixed when saving. The change ends with this test, since each test gets its own
  // fixture.
  store_.SetMaxAgeAccepted(std::chrono::hours(24 * 31));
  EXPECT_FALSE(store_.Get(WithCookies(w), "_auth").second);
}

TEST_F(SessionTest, SaveFailuresWriteNothing) {
  Store no_key({{"", ""}}, options_, clock_);
  Session s = no_key.New("_dev");
  s.values.Set("id", std::string("0123456789abcdef"));
  // One recorder serves all three failed saves, so the single check at the end covers each of
  // them.
  ResponseRecorder w;
  auto saved = no_key.Save(NewRequest("GET", "/"), w, s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), ErrNoAuthKey);

  Session big = store_.New("_auth");
  // In base64 4000 bytes grow to at least 5334 characters.
  big.values.Set("s", std::string(4000, 'x'));
  saved = store_.Save(NewRequest("GET", "/"), w, big);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), ErrValueTooLong);

  Session odd = store_.New("_auth");
  odd.values.Set("u", Unregistered{});
  saved = store_.Save(NewRequest("GET", "/"), w, odd);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), ErrUnknownType);
  EXPECT_FALSE(w.ResultHeader().Has("Set-Cookie"));
}

TEST_F(SessionTest, RegistryHandsOutOneSessionPerName) {
  CookieOptions dev_options;
  dev_options.max_age = 60;
  Store dev({{kAuth, ""}}, dev_options, clock_);
  http::Request bad = NewRequest("GET", "/");
  bad.header.Add("Cookie", "_auth=garbage!");
  // The registry is given the request once, so the calls to Get and SaveAll below do not name it.
  Registry registry(bad);

  auto [auth, auth_error] = registry.Get(store_, "_auth");
  EXPECT_EQ(auth_error, ErrBadEncoding);
  auth->values.Set("s", std::string("changed"));
  auto [again, again_error] = registry.Get(store_, "_auth");
  // The same pointer, not an equal copy: the second Get does not read the cookie again, which
  // would lose the change made above.
  EXPECT_EQ(again, auth);
  EXPECT_EQ(again_error, ErrBadEncoding) << "the read error stays with the session";
  EXPECT_EQ(*again->values.Get<std::string>("s"), "changed");

  auto [device, device_error] = registry.Get(dev, "_dev");
  EXPECT_FALSE(device_error);
  device->values.Set("id", std::string("0123456789abcdef"));

  ResponseRecorder w;
  ASSERT_TRUE(registry.SaveAll(w));
  auto lines = w.ResultHeader().Values("Set-Cookie");
  ASSERT_EQ(lines.size(), 2u);
  // The lines follow the order in which the sessions were first asked for: _auth, then _dev.
  EXPECT_THAT(lines[0], MatchesRegex("_auth=[^;]+; Path=/sso/; HttpOnly; Secure"));
  EXPECT_THAT(lines[1], MatchesRegex("_dev=[^;]+; Path=/; Expires=[^;]+; Max-Age=60")) << "each via its own store";

  // Both cookies travel in one header, and each store must pick out and decode its own.
  http::Request next = WithCookies(w);
  Registry later(next);
  auto [read, read_error] = later.Get(store_, "_auth");
  EXPECT_FALSE(read_error);
  EXPECT_EQ(*read->values.Get<std::string>("s"), "changed");
  EXPECT_EQ(*later.Get(dev, "_dev").first->values.Get<std::string>("id"), "0123456789abcdef");
}

TEST_F(SessionTest, RegistrySave) {
  http::Request r = NewRequest("GET", "/");
  Registry registry(r);
  Session* s = registry.Get(store_, "_login").first;
  s->options.max_age = -1;
  ResponseRecorder w;
  ASSERT_TRUE(registry.Save(w, *s));
  EXPECT_THAT(w.ResultHeader().Values("Set-Cookie"),
              ElementsAre("_login=; Path=/sso/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; Secure"));

  // Has the same name as a session in the registry but was made outside it. Save goes by the
  // session object, so the matching name does not help.
  Session stranger = store_.New("_login");
  auto saved = registry.Save(w, stranger);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), ErrUnknownSession);

  // SaveAll stops at the first failure.
  Store no_key({{"", ""}}, {}, clock_);
  // SaveAll now has _login, _dev and _other, in that order. The deletion of _login is written,
  // _dev fails, and _other is not reached, which leaves one line.
  registry.Get(no_key, "_dev");
  registry.Get(store_, "_other");
  // A new recorder, because w already holds the deletion written by Save. That save did not take
  // _login out of the registry, so SaveAll writes it again.
  ResponseRecorder w2;
  auto all = registry.SaveAll(w2);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), ErrNoAuthKey);
  EXPECT_EQ(w2.ResultHeader().Values("Set-Cookie").size(), 1u) << "only the deletion before it";
}

}  // namespace
}  // namespace sso::platform::session
