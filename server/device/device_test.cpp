/*
 * Drives the device manager with made-up requests and recorded responses, and checks the address,
 * zone, user agent and identifier it reports. The shared fixture writes two small GeoIP databases
 * and holds a hand-moved clock, so cookie ages can be tested without waiting. Cookie tests make
 * round trips: the Set-Cookie value of one response becomes the Cookie header of a later request.
 * Warnings and save errors are observed by capturing log lines, which has to start before the call
 * that writes them.
 */
#include "server/device/device.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/log.h"
#include "platform/geoip/geoip_testing.h"
#include "platform/http/recorder.h"
#include "platform/session/securecookie.h"
#include "platform/session/session.h"

namespace sso::server::device {
namespace {

namespace http = platform::http;
using platform::FakeClock;
using platform::http::CookieValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

// Log lines written while it lives.
class LogLines {
 public:
  LogLines() : capture_([this](std::string_view line) { lines_.emplace_back(line); }) {}
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // Must stay declared before capture_: members are built in order and destroyed in reverse, so
  // the vector exists for as long as the callback can append to it.
  std::vector<std::string> lines_;
  platform::ScopedLogCapture capture_;
};

// The "_dev" Set-Cookie header of a response, or "" when there is none.
std::string DevSetCookie(const http::ResponseRecorder& w) {
  for (const std::string& v : w.ResultHeader().Values("Set-Cookie")) {
    if (v.starts_with("_dev=")) return v;
  }
  return "";
}

// An empty dev_cookie adds no Cookie header at all, which is how a first visit looks.
http::Request RequestWith(const std::string& remote_addr, const std::string& dev_cookie = "") {
  http::Request req = http::NewRequest("POST", "/login");
  req.remote_addr = remote_addr;
  if (!dev_cookie.empty()) req.header.Add("Cookie", "_dev=" + dev_cookie);
  return req;
}

// Two databases, as the login server's list would name them: an IPv4-only
// one first, then an IPv6 one that also holds an IPv4 network the first
// lacks.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto first =
        platform::geoip::WriteTestDatabase(dir_.path(), "first.mmdb", 4, {"192.0.2.0/24=IT", "203.0.113.0/24="});
    auto second =
        platform::geoip::WriteTestDatabase(dir_.path(), "second.mmdb", 6, {"198.51.100.0/24=FR", "2001:db8::/32=DE"});
    // A fatal failure in SetUp keeps the test body from running, so the paths below are set
    // whenever a test uses them.
    ASSERT_TRUE(first) << first.error().String();
    ASSERT_TRUE(second) << second.error().String();
    first_ = *first;
    second_ = *second;
  }

  // The manager keeps using clock_ after this returns. Tests hold it in a local variable, which is
  // gone before the fixture's clock is destroyed.
  std::unique_ptr<Manager> NewManager(std::vector<std::string> files, std::string key = kKey) {
    return Manager::New(Options{.AuthKey = std::move(key), .GeoIPDataFiles = std::move(files)}, clock_);
  }

  auth::DeviceInfo Info(const Manager& m, http::Request& req, http::ResponseRecorder& w) {
    return m.GetDeviceInfoFromRequest(w, req);
  }

  platform::geoip::TempDir dir_;
  std::string first_;
  std::string second_;
  FakeClock clock_;
};

TEST_F(DeviceTest, AddressesAndZones) {
  // Capturing starts before the manager is built, because a GeoIP warning would be logged during
  // construction.
  LogLines log;
  const auto m = NewManager({first_, second_});
  ASSERT_TRUE(m->GeoIPEnabled());
  EXPECT_THAT(log.lines(), IsEmpty());
  struct {
    const char* remote_addr;
    const char* addr;
    const char* zone;
  } cases[] = {
      {"192.0.2.10:51234", "192.0.2.10", "IT"},
      {"192.0.2.10", "192.0.2.10", "IT"},  // as a trusted proxy sets it
      {"::ffff:192.0.2.10", "192.0.2.10", "IT"},
      {"[::ffff:192.0.2.10]:443", "192.0.2.10", "IT"},
      // The IPv4-only database fails the lookup; the second answers.
      {"[2001:db8::1]:443", "2001:db8::1", "DE"},
      {"2001:db8::1", "2001:db8::1", "DE"},
      {"[2001:0DB8:0000:0000:0000:0000:0000:0001]:1", "2001:db8::1", "DE"},
      // The first database answers "no record": the second is not asked.
      {"198.51.100.7:1", "198.51.100.7", ""},
      {"203.0.113.9:1", "203.0.113.9", ""},  // a record without a country
      {"[2001:db9::1]:1", "2001:db9::1", ""},
      {"[2001:db8:0:0:1:0:0:1]:1", "2001:db8::1:0:0:1", "DE"},     // the first of two equal runs
      {"[2001:db8:0:1:1:1:1:1]:1", "2001:db8:0:1:1:1:1:1", "DE"},  // one zero group stays
      {"[::]:1", "::", ""},
      {"[::1.2.3.4]:1", "::102:304", ""},  // IPv4-compatible is plain IPv6
      {"[1::]:1", "1::", ""},
      // Not addresses.
      {"", "", ""},
      {"garbage", "", ""},
      {"[::1]", "", ""},
      {"192.0.2.010:1", "", ""},
      {"[fe80::1%eth0]:1", "", ""},
      {"example.com:80", "", ""},
      {"1.2.3.4:5:6", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote_addr);
    http::Request req = RequestWith(c.remote_addr);
    http::ResponseRecorder w;
    const auth::DeviceInfo info = Info(*m, req, w);
    EXPECT_EQ(info.RemoteAddr, c.addr);
    EXPECT_EQ(info.RemoteZone, c.zone);
  }
}

TEST_F(DeviceTest, OnionHosts) {
  const auto m = NewManager({first_, second_});
  // The host is checked before the address is parsed, so the first case reports no address
  // although the request carries 192.0.2.10. Plain "onion" lacks the leading dot of the suffix and
  // is looked up like any other host.
  struct {
    const char* host;
    const char* addr;
    const char* zone;
  } cases[] = {
      {"abcdefghijklmnop.onion", "", "onion"},
      {"abcdefghijklmnop.onion:80", "192.0.2.10", "IT"},  // with a port it is any other host
      {"ABCDEFGHIJKLMNOP.ONION", "192.0.2.10", "IT"},     // compared byte for byte
      {"onion", "192.0.2.10", "IT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    http::Request req = RequestWith("192.0.2.10:1234");
    req.host = c.host;
    http::ResponseRecorder w;
    const auth::DeviceInfo info = Info(*m, req, w);
    EXPECT_EQ(info.RemoteAddr, c.addr);
    EXPECT_EQ(info.RemoteZone, c.zone);
  }
}

TEST_F(DeviceTest, GeoIPDisabledWhenAFileDoesNotOpen) {
  const std::string corrupt = (dir_.path() / "corrupt.mmdb").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before a
  // manager opens the file.
  std::ofstream(corrupt) << "this is not a MaxMind database";
  const std::string missing = (dir_.path() / "missing.mmdb").string();
  // Each reason is matched as a prefix of the log line. The corrupt case therefore fixes only the
  // path and leaves the reader's own wording open.
  struct {
    const char* name;
    std::vector<std::string> files;
    std::string reason;
  } cases[] = {
      // The first file opens, yet none is used.
      {"second file missing", {first_, missing}, "open " + missing + ": No such file or directory"},
      {"corrupt file", {corrupt, second_}, "open " + corrupt + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case lets the check below demand exactly one line.
    LogLines log;
    const auto m = NewManager(c.files);
    EXPECT_FALSE(m->GeoIPEnabled());
    ASSERT_THAT(log.lines(), ElementsAre(StartsWith("Warning: GeoIP disabled: " + c.reason)));
    http::Request req = RequestWith("192.0.2.10:1");
    http::ResponseRecorder w;
    const auth::DeviceInfo info = Info(*m, req, w);
    EXPECT_EQ(info.RemoteAddr, "192.0.2.10");
    EXPECT_EQ(info.RemoteZone, "");
  }
}

TEST_F(DeviceTest, DefaultGeoIPPath) {
  EXPECT_THAT(defaultGeoIPPaths(), ElementsAre("/var/lib/GeoIP/GeoLite2-Country.mmdb"));
  // The expected warning depends on the default file being absent, so a machine that has it cannot
  // run the rest.
  if (std::filesystem::exists(defaultGeoIPPaths()[0])) GTEST_SKIP() << "this machine has the file";
  LogLines log;
  const auto m = Manager::New(Options{}, clock_);
  EXPECT_FALSE(m->GeoIPEnabled());
  EXPECT_THAT(log.lines(), ElementsAre("Warning: GeoIP disabled: open /var/lib/GeoIP/GeoLite2-Country.mmdb: "
                                       "No such file or directory"));
}

TEST_F(DeviceTest, EveryLookupFailing) {
  // With only the IPv4 database loaded, an IPv6 address fails the single lookup and the loop runs
  // out of readers. That is the one way to reach errGeoNotFound; a completed lookup without a
  // record would return an empty string.
  auto db = newGeoIP({first_});
  ASSERT_TRUE(db) << db.error().String();
  const auto zone = db->getZoneForIP(*platform::net::ParseIP("2001:db8::1"));
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error(), errGeoNotFound);
  EXPECT_EQ(zone.error().String(), "no record found");
}

TEST_F(DeviceTest, UserAgent) {
  const auto m = NewManager({first_});
  http::Request req = RequestWith("192.0.2.10:1");
  http::ResponseRecorder w;
  auth::DeviceInfo info = Info(*m, req, w);
  EXPECT_EQ(info.UserAgent, "");
  EXPECT_EQ(info.Browser, "Other");
  EXPECT_EQ(info.OS, "Other");
  EXPECT_FALSE(info.Mobile);

  const std::string agent =
      "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Mobile Safari/537.36";
  req.header.Set("User-Agent", agent);
  info = Info(*m, req, w);
  EXPECT_EQ(info.UserAgent, agent);
  EXPECT_EQ(info.Browser, "Chrome Mobile");
  EXPECT_EQ(info.OS, "Android");
  EXPECT_TRUE(info.Mobile);
}

TEST(RandomDeviceIDTest, SixteenLowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = randomDeviceID();
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{16}"));
    seen.insert(id);
  }
  // With 64 random bits, the 4950 pairs among 100 identifiers collide with a chance of about 3 in
  // 10^16, so a repeat means the generator is broken.
  EXPECT_EQ(seen.size(), 100u);
}

// The "_dev" cookie, through the cookie session store.
class DeviceCookieTest : public DeviceTest {};

TEST_F(DeviceCookieTest, FirstAttemptSetsTheCookieAndLaterOnesKeepIt) {
  const auto m = NewManager({first_});
  http::Request first = RequestWith("192.0.2.10:1");
  http::ResponseRecorder w1;
  const auth::DeviceInfo info1 = Info(*m, first, w1);
  EXPECT_THAT(info1.ID, MatchesRegex("[0-9a-f]{16}"));
  const std::string set_cookie = DevSetCookie(w1);
  ASSERT_FALSE(set_cookie.empty());
  EXPECT_THAT(set_cookie, HasSubstr("; Path=/"));
  // 315360000 is 10 * 365 * 86400. Three leap days fall in that span, so a start on 14 November
  // 2023 ends on 11 November 2033.
  EXPECT_THAT(set_cookie, HasSubstr("; Max-Age=315360000"));
  // FakeClock's start plus ten years of 365 days.
  EXPECT_THAT(set_cookie, HasSubstr("; Expires=Fri, 11 Nov 2033 22:13:20 GMT"));
  EXPECT_THAT(set_cookie, HasSubstr("; Secure"));
  EXPECT_THAT(set_cookie, HasSubstr("; HttpOnly"));
  // Without a Domain attribute the browser returns the cookie only to the host that set it.
  EXPECT_THAT(set_cookie, ::testing::Not(HasSubstr("Domain")));
  // Signed with the configured key's bytes and not encrypted: a sign-only
  // codec with that key reads the identifier.
  const platform::session::SecureCookie codec({{kKey, ""}}, clock_);
  const auto payload = codec.Decode("_dev", CookieValue(set_cookie));
  ASSERT_TRUE(payload) << payload.error().String();
  // The payload is the whole encoded session, so the identifier is looked for inside it rather
  // than compared with it.
  EXPECT_THAT(*payload, HasSubstr(info1.ID));

  clock_.Advance(std::chrono::hours(24 * 29));
  http::Request second = RequestWith("192.0.2.10:1", CookieValue(set_cookie));
  http::ResponseRecorder w2;
  EXPECT_EQ(Info(*m, second, w2).ID, info1.ID);
  // The cookie is written only when an identifier is made, so reading it does not renew it: the 30
  // days count from the first response, however often the device returns.
  EXPECT_EQ(DevSetCookie(w2), "");
}

TEST_F(DeviceCookieTest, ValueOlderThanThirtyDaysIsRefused) {
  const auto m = NewManager({first_});
  http::Request first = RequestWith("192.0.2.10:1");
  http::ResponseRecorder w1;
  const std::string id = Info(*m, first, w1).ID;
  const std::string value = CookieValue(DevSetCookie(w1));

  // The two steps land on either side of the limit of 2592000 seconds: 2591999 here, then 2592001.
  // The same value is sent both times.
  clock_.Advance(kMaxCookieAge - std::chrono::seconds(1));
  http::Request in_time = RequestWith("192.0.2.10:1", value);
  http::ResponseRecorder w2;
  EXPECT_EQ(Info(*m, in_time, w2).ID, id);

  clock_.Advance(std::chrono::seconds(2));
  http::Request late = RequestWith("192.0.2.10:1", value);
  http::ResponseRecorder w3;
  const std::string new_id = Info(*m, late, w3).ID;
  EXPECT_NE(new_id, id);
  EXPECT_THAT(new_id, MatchesRegex("[0-9a-f]{16}"));
  EXPECT_NE(DevSetCookie(w3), "");
}

TEST_F(DeviceCookieTest, CookiesThatDoNotVerifyGiveANewIdentifier) {
  const auto m = NewManager({first_});
  // Both keys are 32 bytes long, so the managers differ only in the key's content.
  const auto other = NewManager({first_}, "another key of the same length!!");
  http::Request first = RequestWith("192.0.2.10:1");
  http::ResponseRecorder w1;
  const std::string id = Info(*other, first, w1).ID;
  const std::string foreign = CookieValue(DevSetCookie(w1));
  std::string flipped = foreign;
  // Picks whichever letter is not already there, so the copy is certain to differ from the source
  // in one byte.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  for (const std::string& value : {foreign, flipped, foreign.substr(0, foreign.size() / 2), std::string("garbage"),
                                   std::string(8000, 'A'), std::string("\x01\x7f\xff;=,", 6)}) {
    // Cut to 40 characters to keep the 8000-byte value from flooding a failure message.
    SCOPED_TRACE(value.substr(0, 40));
    http::Request req = RequestWith("192.0.2.10:1", value);
    http::ResponseRecorder w;
    const std::string got = Info(*m, req, w).ID;
    // Adopting the other manager's identifier would mean that its signature had been accepted.
    EXPECT_NE(got, id);
    EXPECT_THAT(got, MatchesRegex("[0-9a-f]{16}"));
    EXPECT_NE(DevSetCookie(w), "");
  }
}

// Authentic cookies whose "id" is not a usable identifier.
TEST_F(DeviceCookieTest, AuthenticCookieWithoutAStringIdentifier) {
  const auto m = NewManager({first_});
  // Shares the manager's key and clock, so these cookies verify and only their contents can cause
  // a new identifier.
  const platform::session::Store store({{kKey, ""}}, {}, clock_);
  platform::session::Session as_int = store.New("_dev");
  as_int.values.Set<int>("id", 42);
  platform::session::Session as_empty = store.New("_dev");
  as_empty.values.Set<std::string>("id", "");
  platform::session::Session no_id = store.New("_dev");
  no_id.values.Set<std::string>("device", "0123456789abcdef");
  for (platform::session::Session* s : {&as_int, &as_empty, &no_id}) {
    http::Request unused = http::NewRequest("GET", "/");
    http::ResponseRecorder saved;
    ASSERT_TRUE(store.Save(unused, saved, *s));
    http::Request req = RequestWith("192.0.2.10:1", CookieValue(DevSetCookie(saved)));
    http::ResponseRecorder w;
    EXPECT_THAT(Info(*m, req, w).ID, MatchesRegex("[0-9a-f]{16}"));
    // Needed besides the pattern check: the value stored under "device" also has 16 hex digits,
    // and only a new cookie shows that an identifier was made rather than taken from there.
    EXPECT_NE(DevSetCookie(w), "");
  }
}

TEST_F(DeviceCookieTest, EmptyKeyGivesAFreshIdentifierEveryTime) {
  LogLines log;
  // With an empty key the manager skips reading cookies, and saving fails because nothing can be
  // signed. The attempt still gets an identifier, but it lasts for that one request.
  const auto m = NewManager({first_}, "");
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    http::Request req = RequestWith("192.0.2.10:1");
    http::ResponseRecorder w;
    const std::string id = Info(*m, req, w).ID;
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{16}"));
    EXPECT_EQ(DevSetCookie(w), "");
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
  // One error for each of the two requests: a failed save is logged and does not stop the device
  // from being described.
  int save_errors = 0;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("error saving device manager session: ")) ++save_errors;
  }
  EXPECT_EQ(save_errors, 2);
}

}  // namespace
}  // namespace sso::server::device
