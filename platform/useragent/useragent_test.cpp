/*
 * Exercises the user-agent parser through its public functions, with expected families and mobile
 * flags written out as tables. The agents from RealAgents() feed four tests: the default parser,
 * the set against the plain walk, a tiny cache, and threads sharing one parser. The other tests
 * load small YAML documents of their own, whose skipped entries and match order can be followed by
 * hand, or call IsMobile directly. Parsers made by FromYAML are checked with ASSERT before they
 * are dereferenced, since the result may hold an error instead.
 */
#include "platform/useragent/useragent.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sso::platform::useragent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::string_literals;

struct AgentCase {
  const char* name;
  // A std::string, because the garbage case starts with a NUL byte that would end a C string at
  // length zero; its literal carries the s suffix for the same reason.
  std::string agent;
  Agent want;
};

// Grows the text to exactly `total` bytes by appending `fill`. A `head` longer than `total` would
// be cut, so callers pass a total above the 112 bytes of Chrome text and trailing space.
std::string Padded(std::string head, size_t total, char fill = 'x') {
  head.resize(total, fill);
  return head;
}

const std::string kChromeWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// The last two cases share their first 512 bytes: the Chrome text, a space, then x up to the
// bound. They must therefore parse alike, although one goes on with more padding and the other
// with " Mobile" from byte 512, the first one ignored. A change to kMaxUserAgentLength moves that
// marker along with it.
std::vector<AgentCase> RealAgents() {
  return {
      {"desktop Chrome", kChromeWindows, {"Chrome", "Windows", false}},
      {"desktop Firefox",
       "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
       {"Firefox", "Ubuntu", false}},
      {"Firefox on macOS",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:121.0) Gecko/20100101 Firefox/121.0",
       {"Firefox", "Mac OS X", false}},
      {"desktop Safari",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.2 Safari/605.1.15",
       {"Safari", "Mac OS X", false}},
      {"Safari on iOS",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
       {"Mobile Safari", "iOS", true}},
      {"Android Chrome",
       "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Mobile Safari/537.36",
       {"Chrome Mobile", "Android", true}},
      {"Edge", kChromeWindows + " Edg/120.0.2210.91", {"Edge", "Windows", false}},
      // Mobile only through the browser rule: no "Mobi" in the text.
      {"Opera Mini on Android",
       "Opera/9.80 (Android; Opera Mini/36.2.2254/119.132; U; id) Presto/2.12.423 Version/12.16",
       {"Opera Mini", "Android", true}},
      // Mobile only through the OS rule.
      {"BlackBerry",
       "BlackBerry9700/5.0.0.351 Profile/MIDP-2.1 Configuration/CLDC-1.1 VendorID/123",
       {"BlackBerry", "BlackBerry OS", true}},
      {"command-line client", "curl/8.5.0", {"curl", "Other", false}},
      {"empty string", "", {"Other", "Other", false}},
      {"garbage", "\x00\xff\xfe\x80((([[\\$1 \x1b[31m"s, {"Other", "Other", false}},
      {"very long string", std::string(1 << 20, 'A'), {"Other", "Other", false}},
      // Only the first 512 bytes count: a known agent padded is still known...
      {"long agent", Padded(kChromeWindows + " ", 100000), {"Chrome", "Windows", false}},
      // ...and a marker past the bound is not seen.
      {"marker past the bound",
       Padded(kChromeWindows + " ", kMaxUserAgentLength) + " Mobile",
       {"Chrome", "Windows", false}},
  };
}

TEST(UserAgentTest, RealAgents) {
  for (const AgentCase& c : RealAgents()) {
    SCOPED_TRACE(c.name);
    // Agent's defaulted comparison covers browser, os and mobile together, so a wrong flag fails
    // here even when both families are right.
    EXPECT_EQ(Parse(c.agent), c.want);
    // Twice: the second answer comes from the cache.
    EXPECT_EQ(Parse(c.agent), c.want);
  }
}

// Both checks are needed: a document cut short could load without a skipped entry and still hold
// fewer expressions. The counts are exact, so they have to change together with the embedded data.
TEST(UserAgentTest, EmbeddedDataLoadsWhole) {
  const Parser& p = DefaultParser();
  EXPECT_THAT(p.Skipped(), IsEmpty());
  // uap-core 0.18.0's counts: the embedded document arrived complete.
  EXPECT_EQ(p.BrowserExpressions(), 350u);
  EXPECT_EQ(p.OSExpressions(), 197u);
  // The device list, which nothing here reads, was left out at build time.
  EXPECT_EQ(EmbeddedData().find("device_parsers"), std::string_view::npos);
}

// Uses the in-order walk as the reference, so the added agents need no expected values. Both
// caches are off, which makes each Parse do its own matching.
TEST(UserAgentTest, PrefilterGivesTheResultsOfTheWalk) {
  ParserOptions walk_options;
  walk_options.prefilter = false;
  walk_options.cache_size = 0;
  ParserOptions set_options;
  set_options.cache_size = 0;
  std::vector<std::string> agents;
  for (const AgentCase& c : RealAgents()) agents.push_back(c.agent);
  agents.insert(agents.end(),
                {
                    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
                    "Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; rv:11.0) like Gecko",
                    "Mozilla/5.0 (Linux; Android 13; SM-S908B) AppleWebKit/537.36 (KHTML, like Gecko) "
                    "SamsungBrowser/23.0 Chrome/115.0.0.0 Mobile Safari/537.36",
                    "Mozilla/5.0 (compatible; MSIE 10.0; Windows Phone 8.0; Trident/6.0; IEMobile/10.0; ARM; "
                    "Touch; NOKIA; Lumia 920)",
                    "Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) "
                    "Chrome/120.0.0.0 Safari/537.36",
                    "Nokia6600/1.0 (4.09.1) SymbianOS/7.0s Series60/2.0 Profile/MIDP-2.0 Configuration/CLDC-1.0",
                    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
                    "Gecko) CriOS/120.0.6099.119 Mobile/15E148 Safari/604.1",
                    "python-requests/2.31.0",
                });
  auto walk = Parser::FromYAML(EmbeddedData(), walk_options);
  auto set = Parser::FromYAML(EmbeddedData(), set_options);
  ASSERT_TRUE(walk && set);
  for (const std::string& a : agents) {
    // Cut to 80 characters so that a failure does not print the agents of 100000 bytes or a
    // mebibyte.
    SCOPED_TRACE(a.substr(0, 80));
    EXPECT_EQ((*set)->Parse(a), (*walk)->Parse(a));
  }
}

TEST(UserAgentTest, BadEntriesAreSkippedAndTheRestStillMatchInOrder) {
  // The broken expressions sit between good ones, so a set index that
  // counted them would hand the match to the wrong entry.
  const auto p = Parser::FromYAML(R"(
user_agent_parsers:
  - regex: '(Foo)/(\d+)'
  - regex: '(unclosed'
  - family_replacement: 'no regex here'
  - regex: 'Bar/(\d+)\.(\d+)'
    family_replacement: ' Bar $1-$2$3 '
  - regex: 'B(ar)'
  - regex: '(baz)'
    regex_flag: 'i'
os_parsers:
  - regex: 'Win (\d+)'
    os_replacement: 'Windows'
  - regex: '(\w+)OS'
)");
  ASSERT_TRUE(p) << p.error().String();
  // The numbers in brackets are zero-based positions in the document, with unusable entries
  // counted. The Bar/ expression is thus entry 3 of its list but only the second one in use.
  EXPECT_THAT((*p)->Skipped(),
              ElementsAre(HasSubstr("user_agent_parsers[1]: missing )"), "user_agent_parsers[2]: no regex"));
  // Without a replacement the family is the first group as the agent spells it: "BAZ" keeps its
  // capitals under the i flag, and "TinyOS" gives "Tiny". "xBarx" has no slash and falls through
  // to B(ar), which captures "ar". For "Bar/3.4" the template yields " Bar 3-4 ", and the outer
  // spaces are trimmed.
  struct {
    const char* agent;
    const char* browser;
    const char* os;
  } cases[] = {
      {"Foo/1 Win 7", "Foo", "Windows"},
      // The first match in document order wins over a later, also matching one;
      // $3 names a group the expression lacks and reads as empty.
      {"Bar/3.4", "Bar 3-4", "Other"},
      {"xBarx", "ar", "Other"},
      {"BAZ TinyOS", "BAZ", "Tiny"},
      {"nothing", "Other", "Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const Agent a = (*p)->Parse(c.agent);
    EXPECT_EQ(a.browser, c.browser);
    EXPECT_EQ(a.os, c.os);
  }
}

// The sets see each expression with its bounded repetitions opened; the
// bounds still hold, because each candidate is then matched as written,
// and what RE2 refuses as written is still skipped.
TEST(UserAgentTest, BoundedRepetitionsKeepTheirBounds) {
  // Runs the same table with and without the sets, so opening the repetitions can't change an
  // answer.
  for (bool prefilter : {true, false}) {
    SCOPED_TRACE(prefilter ? "sets" : "walk");
    ParserOptions options;
    options.prefilter = prefilter;
    // The first two entries are refused as written: one has its minimum above its maximum, the
    // other repeats more than the 1000 times RE2 allows. In the class [{] and in \{1,2\} the
    // braces are plain characters, while the {2,3} after the class is a real repetition.
    const auto p = Parser::FromYAML(R"(
user_agent_parsers:
  - regex: 'x{5,3}'
  - regex: 'y{0,2000}z'
  - regex: 'Foo.{0,3}Bar'
    family_replacement: 'Near'
  - regex: '[{]{2,3}(Brace)'
  - regex: '\{1,2\}(Literal)'
  - regex: '(Foo)'
os_parsers: []
)",
                                    options);
    ASSERT_TRUE(p) << p.error().String();
    EXPECT_THAT((*p)->Skipped(),
                ElementsAre(StartsWith("user_agent_parsers[0]: "), StartsWith("user_agent_parsers[1]: ")));
    // "Foo1234Bar" has four characters between the words, one over the bound, so it falls to the
    // later (Foo). "{{{{Brace" still matches because the search may start at the second brace;
    // "{Brace" has one brace too few. "zzz" would match y{0,2000}z with no y at all, so "Other"
    // shows that the refused entry takes no part.
    struct {
      const char* agent;
      const char* browser;
    } cases[] = {
        {"Foo12Bar", "Near"}, {"Foo1234Bar", "Foo"},       {"{{Brace", "Brace"},   {"{{{{Brace", "Brace"},
        {"{Brace", "Other"},  {"{1,2}Literal", "Literal"}, {"11Literal", "Other"}, {"zzz", "Other"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.agent);
      EXPECT_EQ((*p)->Parse(c.agent).browser, c.browser);
    }
  }
}

TEST(UserAgentTest, DocumentsOfAnotherShape) {
  // One syntax error and two well-formed documents whose root is not a mapping; all three must
  // fail with the same prefix.
  for (const char* doc : {"[1, 2", "just text", "[]"}) {
    SCOPED_TRACE(doc);
    const auto p = Parser::FromYAML(doc);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().String(), StartsWith("user-agent data: "));
  }
  // Groups of the wrong shape are reported and leave an empty group.
  const auto p = Parser::FromYAML("user_agent_parsers: {a: b}\nos_parsers: 3");
  // A mapping at the root is enough for success, even when neither group can be used.
  ASSERT_TRUE(p) << p.error().String();
  EXPECT_THAT((*p)->Skipped(),
              ElementsAre("user_agent_parsers: missing or not a list", "os_parsers: missing or not a list"));
  EXPECT_EQ((*p)->Parse("Foo/1"), (Agent{"Other", "Other", false}));
}

// Families are passed in directly, so each rule is tested alone: an empty agent leaves only the OS
// or browser rule to decide. The tablet row shows that Android by itself does not count as mobile.
TEST(UserAgentTest, MobileRule) {
  struct {
    const char* agent;
    const char* browser;
    const char* os;
    bool mobile;
  } cases[] = {
      {"... Mobile Safari", "Chrome Mobile", "Android", true},
      {"Opera Mobi", "Opera Mobile", "Other", true},
      {"", "IE Mobile", "Windows Phone", true},
      {"", "Other", "Symbian OS", true},
      {"", "BlackBerry", "BlackBerry OS", true},
      {"", "Opera Mini", "Other", true},
      {"tablet", "Chrome", "Android", false},
      {"mobi", "Other", "Other", false},  // the marker is case-sensitive
      {"", "Other", "Windows", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + "|" + c.browser + "|" + c.os);
    EXPECT_EQ(IsMobile(c.agent, c.browser, c.os), c.mobile);
  }
}

// Fifteen agents pass through a cache of two, three times over, so results have to stay right
// while entries are replaced.
TEST(UserAgentTest, SmallCacheEvictsAndStaysCorrect) {
  ParserOptions options;
  options.cache_size = 2;
  const auto p = Parser::FromYAML(EmbeddedData(), options);
  ASSERT_TRUE(p);
  const std::vector<AgentCase> cases = RealAgents();
  for (int round = 0; round < 3; ++round) {
    for (const AgentCase& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ((*p)->Parse(c.agent), c.want);
    }
  }
}

TEST(UserAgentTest, ConcurrentParsesAgree) {
  ParserOptions options;
  options.cache_size = 8;  // smaller than the agent set, so threads evict each other's entries
  const auto p = Parser::FromYAML(EmbeddedData(), options);
  ASSERT_TRUE(p);
  const std::vector<AgentCase> cases = RealAgents();
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest is by reference and
    // outlives the threads, which are joined below. Each thread starts at its own offset, so
    // different agents are parsed at the same moment.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const AgentCase& c = cases[(t + static_cast<size_t>(i)) % cases.size()];
        // Each thread writes only its own element, so the counters need no lock, and they are read
        // after the joins.
        if ((*p)->Parse(c.agent) != c.want) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(failures, ::testing::Each(0));
}

}  // namespace
}  // namespace sso::platform::useragent
