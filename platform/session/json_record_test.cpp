/*
 * Holds the two forms of a session record to each other: text written through a description must
 * equal the DOM's dump byte for byte, and whatever the text reader accepts the DOM must read as
 * the same record. A single description, kFields, drives both sides, and small helpers turn a miss
 * in one form and an exception in the other into the same empty optional. Compile-time checks
 * cover the rules for keys.
 */
#include "platform/session/json_record.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sso::platform::session::json {
namespace {

// A member type with both pairs of its own.
struct Stamp {
  std::string text;
  bool operator==(const Stamp&) const = default;
};
// These four functions must stay in Stamp's own namespace, where argument-dependent lookup finds
// them. The text pair has to return exactly bool, or the constraints on WriteLeaf and ReadLeaf
// drop it.
void to_json(nlohmann::json& j, const Stamp& s) { j = s.text; }
void from_json(const nlohmann::json& j, Stamp& s) { j.get_to(s.text); }
bool WriteJSONText(std::string& out, const Stamp& s) { return AppendString(out, s.text); }
bool ReadJSONText(Reader& in, Stamp& s) { return in.String(s.text); }

// Has no conversions of its own; it reaches both forms only through the nested description in
// kFields.
struct Inner {
  std::string a;
  std::vector<std::string> b;
  bool operator==(const Inner&) const = default;
};

// One member of every kind the descriptions support.
struct Record {
  std::optional<Stamp> custom;
  std::optional<Inner> inner;
  std::vector<std::string> list;
  std::string name;
  std::optional<std::string> note;
  std::chrono::system_clock::time_point when{};
  bool operator==(const Record&) const = default;
};

// The order c, i, l, n, o, w is the order in which nlohmann's object sorts its keys, which the
// byte comparison of the two texts depends on.
constexpr auto kFields = Describe(
    Member("c", &Record::custom), Member("i", &Record::inner, Describe(Member("a", &Inner::a), Member("b", &Inner::b))),
    Member("l", &Record::list), Member("n", &Record::name), Member("o", &Record::note), Member("w", &Record::when));
static_assert(SortedKeys(kFields));
static_assert(!SortedKeys(Describe(Member("n", &Record::name), Member("l", &Record::list))));
// Equal keys fail as well, since each key must be strictly greater than the one before.
static_assert(!SortedKeys(Describe(Member("n", &Record::name), Member("n", &Record::note))));
// WriteMember copies keys without escaping, so a quote in a key would break the text.
static_assert(!SortedKeys(Describe(Member("a\"b", &Record::name))));

void to_json(nlohmann::json& j, const Record& r) { ToDOM(j, r, kFields); }
void from_json(const nlohmann::json& j, Record& r) { FromDOM(j, r, kFields); }

std::string Text(const Record& r) {
  std::string out;
  EXPECT_TRUE(WriteText(out, r, kFields));
  return out;
}

// What each form reads from `text`: the record, or nullopt for a miss (text)
// or a throw (DOM).
std::optional<Record> ReadByText(const std::string& text) {
  Reader in(text);
  Record r;
  // ReadText stops after the closing brace, so AtEnd is what refuses trailing text.
  if (!ReadText(in, r, kFields) || !in.AtEnd()) return std::nullopt;
  return r;
}
std::optional<Record> ReadByDOM(const std::string& text) {
  try {
    // Bad syntax and a bad shape both throw types derived from the exception caught below.
    return nlohmann::json::parse(text).get<Record>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

TEST(JSONRecordTest, BothFormsWriteTheSameTextAndReadItBack) {
  const auto when = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1766300000123456789));
  const Record full{Stamp{"s\"t"}, Inner{"x", {"y", "z\u00e9"}}, {"p/", "q/"}, "al\\ice", "n", when};
  const Record bare{std::nullopt, std::nullopt, {}, "", std::nullopt, {}};
  for (const Record& r : {full, bare}) {
    SCOPED_TRACE(r.name);
    const std::string text = Text(r);
    EXPECT_EQ(text, nlohmann::json(r).dump());
    EXPECT_EQ(ReadByText(text), r);
    EXPECT_EQ(ReadByDOM(text), r);
  }
  // Raw literals take no escapes, so the two UTF-8 bytes of the accented letter sit in an ordinary
  // literal between them. The writer copies such bytes as they are.
  EXPECT_EQ(Text(full), R"({"c":"s\"t","i":{"a":"x","b":["y","z)"
                        "\xC3\xA9"
                        R"("]},"l":["p/","q/"],"n":"al\\ice","o":"n","w":1766300000123456789})");
  // Empty optionals vanish, while an empty list, an empty string and a zero time are still written
  // because those members are required.
  EXPECT_EQ(Text(bare), R"({"l":[],"n":"","w":0})");
}

// A repeated key is a miss for the text reader, which marks members as seen, but nlohmann accepts
// it. An explicit null fails in both: only absence means empty, and null does not convert to a
// string.
TEST(JSONRecordTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool by_text, by_dom;
  } cases[] = {
      {"required members only", R"({"l":[],"n":"","w":0})", true, true},
      {"another order", R"({"w":0,"n":"","l":[]})", true, true},
      // The text form reads only what it writes; the store then asks the DOM.
      {"an unknown member", R"({"l":[],"n":"","w":0,"z":1})", false, true},
      {"a member twice", R"({"l":[],"n":"","n":"","w":0})", false, true},
      {"an unknown member inside", R"({"i":{"a":"","b":[],"z":1},"l":[],"n":"","w":0})", false, true},
      {"a required member missing", R"({"l":[],"w":0})", false, false},
      {"a required member missing inside", R"({"i":{"a":""},"l":[],"n":"","w":0})", false, false},
      {"a member of the wrong type", R"({"l":[],"n":1,"w":0})", false, false},
      {"null for an optional member", R"({"l":[],"n":"","o":null,"w":0})", false, false},
      {"not an object", R"([])", false, false},
      {"an inner record that is not an object", R"({"i":[],"l":[],"n":"","w":0})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto by_text = ReadByText(c.text);
    const auto by_dom = ReadByDOM(c.text);
    EXPECT_EQ(by_text.has_value(), c.by_text);
    EXPECT_EQ(by_dom.has_value(), c.by_dom);
    // Where both read, they read the same.
    if (by_text && by_dom) {
      EXPECT_EQ(*by_text, *by_dom);
    }
  }
}

TEST(JSONRecordTest, TextThatIsNotUTF8IsRefusedLikeTheDOMDoes) {
  Record r{std::nullopt, std::nullopt, {}, "\xff", std::nullopt, {}};
  std::string out;
  // The bad byte makes AppendString return false, which passes up through WriteMember; dump
  // refuses the same byte by throwing.
  EXPECT_FALSE(WriteText(out, r, kFields));
  EXPECT_THROW(nlohmann::json(r).dump(), nlohmann::json::exception);
}

}  // namespace
}  // namespace sso::platform::session::json
