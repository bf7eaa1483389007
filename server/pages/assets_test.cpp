/*
 * Checks the embedded file set through its public functions against the files really built in. The
 * tests fix the exact directory listings, the error texts of names that must miss, and the details
 * of each listed file. Library files are hashed again here, so a changed byte shows even if the
 * table's own integrity value changed with it. The last test covers the JSON text helper.
 */
#include "server/pages/assets.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/base64.h"

namespace sso::server::pages {
namespace {

using ::testing::ElementsAre;

// The raw digest may hold zero bytes, so the string is built with its length n. SHA-384 gives 48
// bytes, which become 64 base64 characters without padding.
std::string Integrity(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha384(), nullptr);
  std::string raw(reinterpret_cast<const char*>(digest), n);
  return "sha384-" + platform::Base64Encode(raw, platform::Base64::kStd);
}

TEST(AssetDir, ListsEntriesAndRefusesEveryOtherName) {
  EXPECT_THAT(*AssetDir(""), ElementsAre("static", "templates"));
  EXPECT_THAT(*AssetDir("static"), ElementsAre("css", "js"));
  EXPECT_THAT(*AssetDir("static\\css"), ElementsAre("bootstrap.min.css", "signin.css"));
  // ElementsAre checks the order as well: "u2f-api.js" precedes "u2f.js" because '-' sorts before
  // '.'.
  EXPECT_THAT(*AssetDir("static/js"), ElementsAre("bootstrap-4.0.0-beta.min.js", "jquery-3.2.1.min.js", "logout.js",
                                                  "popper-1.11.0.min.js", "u2f-api.js", "u2f.js"));
  EXPECT_THAT(*AssetDir("templates"), ElementsAre("error.html", "login_otp.html", "login_password.html",
                                                  "login_u2f.html", "logout.html", "page.html"));
  // A file name, empty path components, wrong case and unknown names must all miss. ".." is looked
  // up as a plain name, and the last case tries to go on below a file, which has no children.
  for (std::string_view name : {"static/css/signin.css", "/static", "static/", "static//css", "Static", "nope",
                                "static/css/..", "templates/page.html/x"}) {
    SCOPED_TRACE(name);
    auto r = AssetDir(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Asset " + std::string(name) + " not found");
  }
}

TEST(Asset, LooksUpExactNamesWithBackslashesAsSlashes) {
  auto css = Asset("static/css/signin.css");
  ASSERT_TRUE(css);
  EXPECT_NE(css->find(".form-signin"), std::string_view::npos);
  auto backslashed = Asset("static\\css\\signin.css");
  ASSERT_TRUE(backslashed);
  // Equal pointers show that both spellings reach the same stored bytes, not a copy.
  EXPECT_EQ(backslashed->data(), css->data());

  // A directory such as "static/css" is no asset, and "." is not resolved.
  for (std::string_view name : {"STATIC/CSS/SIGNIN.CSS", "static/css", "/static/css/signin.css",
                                "static/css//signin.css", "static/css/./signin.css", ""}) {
    SCOPED_TRACE(name);
    auto bytes = Asset(name);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), "Asset " + std::string(name) + " not found");
    auto info = AssetInfo(name);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "AssetInfo " + std::string(name) + " not found");
  }
}

TEST(AssetInfo, DescribesEveryFile) {
  for (std::string_view dir : {"static/css", "static/js", "templates"}) {
    auto entries = AssetDir(dir);
    ASSERT_TRUE(entries);
    // Going through the listings brings new files in these directories under test without a change
    // here.
    for (const std::string& entry : *entries) {
      std::string name = std::string(dir) + "/" + entry;
      SCOPED_TRACE(name);
      auto info = AssetInfo(name);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->Name(), name);
      EXPECT_EQ(info->Size(), static_cast<int64_t>(Asset(name)->size()));
      // 420 is octal 0644.
      EXPECT_EQ(info->Mode(), 420u);
      EXPECT_FALSE(info->IsDir());
      EXPECT_EQ(info->Sys(), nullptr);
      EXPECT_GT(info->ModTime().time_since_epoch().count(), 0);
      // Rounding down to whole seconds must change nothing.
      EXPECT_EQ(info->ModTime(), std::chrono::floor<std::chrono::seconds>(info->ModTime()));
    }
  }
}

// The release files, byte for byte: what the pages pin by integrity.
TEST(Asset, HoldsTheExactLibraryReleases) {
  struct Case {
    std::string_view name;
    size_t size;
    std::string_view integrity;
  } cases[] = {
      {"static/css/bootstrap.min.css", 124962,
       "sha384-/Y6pD6FV/Vv2HJnA6t+vslU6fwYXjCFtcEpHbNJ0lyAFsXTsjBbfaDjzALeQsN6M"},
      {"static/js/jquery-3.2.1.min.js", 86659,
       "sha384-xBuQ/xzmlsLoJpyjoggmTEz8OWUFM0/RC5BsqQBDX2v5cMvDHcMakNTNrHIW2I5f"},
      {"static/js/popper-1.11.0.min.js", 19033,
       "sha384-b/U6ypiBEHpOf/4+1nzFpr53nxSS+GLCkfwBdFNTxtclqqenISfwAzpKaMNFNmj4"},
      {"static/js/bootstrap-4.0.0-beta.min.js", 51143,
       "sha384-h0AbiXch4ZDo7tp9hKZ4TsHbi047NrKGLO3SEJAg45jXxnGIfYzk4Si90RDIqNm1"},
      {"static/js/u2f-api.js", 20880, "sha384-9ChevE6pp8ArGK03HgolnFjZbF3webZQtYkwcabzbcI28Lx1/2x2j2fbaAWD4cgR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Asset(c.name);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), c.size);
    EXPECT_EQ(Integrity(*bytes), c.integrity);
  }
  // The API script defines the global the U2F page script uses.
  EXPECT_NE(Asset("static/js/u2f-api.js")->find("var u2f = u2f || {};"), std::string_view::npos);
}

TEST(ToJSON, KeepsMemberOrderAndGivesEmptyTextForBadStrings) {
  // "url" comes first although "name" sorts earlier, so a JSON type that sorts its members would
  // fail here.
  nlohmann::ordered_json v = {{"url", "https://a/"}, {"name", "a/"}};
  EXPECT_EQ(toJSON(v), R"({"url":"https://a/","name":"a/"})");
  EXPECT_EQ(toJSON(nullptr), "null");
  // The byte 0xff occurs in no valid UTF-8 text, so serialising fails.
  EXPECT_EQ(toJSON({{"x", std::string("\xff\xfe")}}), "");
}

}  // namespace
}  // namespace sso::server::pages
