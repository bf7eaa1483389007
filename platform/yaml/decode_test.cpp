/*
 * Exercises the YAML decoder through a small record tree made for the purpose: scalars, a string
 * list, a list of Peer and an optional Peer inside Settings. Parse runs Decode with a callback
 * that passes the root value to DecodeSettings, which in turn hands DecodePeer down for the nested
 * records. Error cases compare whole messages, so the wording, the key path and the line number
 * are all pinned. The last two tests do without the records and use the Value interface and the
 * key-line map directly.
 */
#include "platform/yaml/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sso::platform::yaml {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The initialisers are also the result for keys left out: a peer that gives only its name keeps
// weight 0 and backup false.
struct Peer {
  std::string Name;
  int64_t Weight = 0;
  bool Backup = false;
};

struct Settings {
  std::string Name;
  int64_t Port = 0;
  bool Verbose = false;
  std::vector<std::string> Tags;
  std::vector<Peer> Peers;
  std::optional<Peer> Primary;
};

// Has the signature that both List and Optional take, so the same function fills the elements of
// peers and the single primary. The text "Peer" is the type name that kind errors show, as in
// "cannot decode !!str into Peer".
Result<void> DecodePeer(const Value& v, Peer* p) {
  return v.Record("Peer",
                  {
                      {"name", [&](const Value& f) { return f.String(&p->Name); }},
                      {"weight", [&](const Value& f) { return f.IntInRange(0, 100, "between 0 and 100", &p->Weight); }},
                      {"backup", [&](const Value& f) { return f.Bool(&p->Backup); }},
                  });
}

// Each lambda holds the parameter s by reference, so it may run only while this call is active.
Result<void> DecodeSettings(const Value& v, Settings* s) {
  return v.Record("Settings",
                  {
                      {"name", [&](const Value& f) { return f.String(&s->Name); }},
                      {"port", [&](const Value& f) { return f.Int(&s->Port); }},
                      {"verbose", [&](const Value& f) { return f.Bool(&s->Verbose); }},
                      {"tags", [&](const Value& f) { return f.Strings(&s->Tags); }},
                      {"peers", [&](const Value& f) { return f.List<Peer>("[]Peer", DecodePeer, &s->Peers); }},
                      {"primary", [&](const Value& f) { return f.Optional<Peer>(DecodePeer, &s->Primary); }},
                  });
}

// The record is filled in place and handed out only on success; after an error the partly filled
// one is dropped.
Result<Settings> Parse(std::string_view text) {
  Settings s;
  if (auto r = Decode(text, [&](const Value& root) { return DecodeSettings(root, &s); }); !r) return Fail(r.error());
  return s;
}

TEST(YAMLDecode, FillsEveryKindOfField) {
  // An unquoted yes must count as true for a bool, while the quoted '2' must reach the list as a
  // string.
  auto s = Parse(
      "name: edge\nport: 8080\nverbose: yes\ntags: [a, '2']\n"
      "peers:\n  - name: p1\n    weight: 10\n  - name: p2\n    backup: true\n"
      "primary:\n  name: p0\n");
  ASSERT_TRUE(s) << s.error().String();
  EXPECT_EQ(s->Name, "edge");
  EXPECT_EQ(s->Port, 8080);
  EXPECT_TRUE(s->Verbose);
  EXPECT_THAT(s->Tags, ElementsAre("a", "2"));
  // An ASSERT, because the next lines index into the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(s->Peers.size(), 2u);
  EXPECT_EQ(s->Peers[0].Weight, 10);
  EXPECT_TRUE(s->Peers[1].Backup);
  ASSERT_TRUE(s->Primary);
  EXPECT_EQ(s->Primary->Name, "p0");
}

// A key without a value, or the whole document empty, leaves the defaults;
// a number written for a string is taken as written.
TEST(YAMLDecode, AbsentValuesLeaveDefaults) {
  // The last text gives null both by leaving the value out and by writing it; neither may be taken
  // for a value of the wrong kind, whether a scalar, a list or a record is wanted.
  for (std::string_view text : {"", "\n", "# nothing\n", "~\n", "name:\nport:\nprimary:\npeers:\ntags: null\n"}) {
    SCOPED_TRACE(text);
    auto s = Parse(text);
    ASSERT_TRUE(s) << s.error().String();
    EXPECT_EQ(s->Name, "");
    EXPECT_EQ(s->Port, 0);
    EXPECT_THAT(s->Peers, IsEmpty());
    EXPECT_FALSE(s->Primary);
  }
  // Read as a number this would lose its leading zero, so the string must come from the text and
  // not from a converted value.
  auto s = Parse("name: 0123\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "0123");
}

// Every error names the key's path and its line, and none quotes the value
// (which might be a secret): "s3cr3t" appears in no message.
TEST(YAMLDecode, ErrorsNameKeyAndLineNeverTheValue) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"list for a string", "name: [s3cr3t]\n", "yaml: line 1: cannot decode !!seq into string for key name"},
      {"quoted int", "port: 's3cr3t'\n", "yaml: line 1: cannot decode !!str into int for key port"},
      {"float for an int", "port: 1.5\n", "yaml: line 1: cannot decode !!float into int for key port"},
      {"int too large", "port: 99999999999999999999\n", "yaml: line 1: cannot decode !!float into int for key port"},
      {"string for a bool", "\nverbose: s3cr3t\n", "yaml: line 2: cannot decode !!str into bool for key verbose"},
      {"string for a list", "tags: s3cr3t\n", "yaml: line 1: cannot decode !!str into []string for key tags"},
      {"nested element", "tags:\n  - a\n  - {s3cr3t: 1}\n",
       "yaml: line 3: cannot decode !!map into string for key tags[1]"},
      {"record for a list", "peers:\n  name: s3cr3t\n", "yaml: line 2: cannot decode !!map into []Peer for key peers"},
      {"string for a record", "primary: s3cr3t\n", "yaml: line 1: cannot decode !!str into Peer for key primary"},
      {"field of a list element", "peers:\n  - name: a\n  - name: [s3cr3t]\n",
       "yaml: line 3: cannot decode !!seq into string for key peers[1].name"},
      {"out of range", "peers:\n  - weight: 101\n",
       "yaml: line 2: value out of range for key peers[0].weight: between 0 and 100"},
      {"below range", "primary:\n  weight: -1\n",
       "yaml: line 2: value out of range for key primary.weight: between 0 and 100"},
      {"document not a record", "s3cr3t\n", "yaml: line 1: cannot decode !!str into Settings"},
      {"document a list", "- s3cr3t\n", "yaml: line 1: cannot decode !!seq into Settings"},
      {"misspelt key", "nmae: s3cr3t\n", "yaml: line 1: unknown key nmae (did you mean name?)"},
      {"misspelt nested key", "primary:\n  wieght: 1\n",
       "yaml: line 2: unknown key primary.wieght (did you mean weight?)"},
      {"unknown key", "port: 1\nstray: s3cr3t\n", "yaml: line 2: unknown key stray"},
      {"non-scalar key", "? [a]\n: s3cr3t\n", "yaml: line 1: unknown key !!seq"},
      {"key twice", "name: a\nport: 1\nname: s3cr3t\n", "yaml: line 3: key name already set at line 1"},
      {"nested key twice", "primary:\n  name: a\n  name: b\n", "yaml: line 3: key primary.name already set at line 2"},
      {"syntax", "name: ok\n  bad: [s3cr3t\n", "yaml: line 2, column 6: illegal map value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Parse(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    // States the rule apart from the exact text, so it still fails if a leaked value is ever
    // copied into an expected message.
    EXPECT_EQ(s.error().message().find("s3cr3t"), std::string::npos);
  }
}

// The caller's own checks read like the decoder's, at the value's line.
TEST(YAMLDecode, CallersErrorsInTheSameStyle) {
  // The callback only collects message texts and then returns Ok, so none of the errors built in
  // it makes Decode fail.
  std::vector<std::string> got;
  auto r = Decode("mode: fast\nsites:\n  - service: a/\n  - {}\nempty:\n", [&](const Value& root) -> Result<void> {
    got.push_back(root.Member("mode").Invalid("not slow or steady").String());
    Value sites = root.Member("sites");
    got.push_back(sites.Element(1).Missing("service").String());
    got.push_back(root.Missing("domain").String());
    // A key without a value is placed on its own line.
    got.push_back(root.Member("empty").Invalid("is empty").String());
    // Asking for a key that is not there gives a value that reports itself absent, so callers can
    // test for it without handling an error.
    got.push_back(root.Member("absent").IsAbsent() ? "absent" : "present");
    got.push_back(std::to_string(sites.Size()) + " " + sites.Element(0).Member("service").Path());
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_THAT(got, ElementsAre("yaml: line 1: invalid value for key mode: not slow or steady",
                               "yaml: line 4: missing key sites[1].service", "yaml: missing key domain",
                               "yaml: line 5: invalid value for key empty: is empty", "absent", "2 sites[0].service"));
}

TEST(YAMLDecode, KeyLinesForLaterChecks) {
  std::map<std::string, int> lines;
  auto r = Decode(
      "name: a\npeers:\n  - name: b\n    weight: 1\n", [](const Value&) { return Ok(); }, &lines);
  ASSERT_TRUE(r);
  EXPECT_THAT(lines, ElementsAre(Pair("name", 1), Pair("peers", 2), Pair("peers[0]", 3), Pair("peers[0].name", 3),
                                 Pair("peers[0].weight", 4)));
}

}  // namespace
}  // namespace sso::platform::yaml
