/*
 * Drives the registration handler in process, with recorded responses instead of a socket. A test
 * asks "options" for a challenge, builds a sound credential around it with a software key, may
 * break one part, and posts the encoded result to "register". Outcomes are read from the HTTP
 * answer, the live key store and the keys file on disk. The fixture gives each test its own store,
 * file and key, while the password hash is shared by the suite.
 */
#include "tools/sso-demo-auth/registration.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "platform/http/recorder.h"
#include "platform/http/url.h"
#include "platform/testing/temp_dir.h"
#include "tools/sso-demo-auth/keys_testing.h"

namespace sso::demoauth {
namespace {

namespace http = platform::http;
using platform::Base64;
using testing::SoftKey;

// The origin carries scheme and port, the relying party id just the host. Both must agree with
// what the handler is set up with.
constexpr std::string_view kOrigin = "https://localhost:8440";
constexpr std::string_view kRPID = "localhost";

std::string B64(std::string_view raw) { return platform::Base64Encode(raw, Base64::kRawURL); }

// What the page posts to "register", before encoding, so that a test can
// break any part.
struct Credential {
  // The defaults pass the handler's checks once the challenge and public key are filled in, so a
  // test changes just the part it is about.
  std::string id = "credential-1";
  std::string type = "webauthn.create";
  std::string challenge;
  std::string origin = std::string(kOrigin);
  std::string rp_id = std::string(kRPID);
  uint8_t flags = 0x41;         // user present, attested credential data
  std::string id_in_auth_data;  // when set, instead of `id`
  std::string public_key;       // SPKI

  // Builds the authenticator data in the order "register" reads it: 32 + 1 + 4 + 16 + 2 = 55
  // bytes, then the id. The challenge goes into the client data as "options" sent it, already in
  // base64.
  std::map<std::string, std::string> Fields(const std::string& user) const {
    std::string cd = nlohmann::json{{"type", type}, {"challenge", challenge}, {"origin", origin}}.dump();
    std::string auth_data = Sha256(rp_id);
    auth_data += static_cast<char>(flags);
    // The explicit length matters: built from the literal alone, the string would end at the first
    // zero byte.
    auth_data += std::string("\0\0\0\x03", 4);  // counter 3
    auth_data += std::string(16, '\0');         // AAGUID
    const std::string& attested = id_in_auth_data.empty() ? id : id_in_auth_data;
    // Length in two bytes, high one first: the default id's 12 characters give 0x00 0x0c.
    auth_data += static_cast<char>(attested.size() >> 8);
    auth_data += static_cast<char>(attested.size() & 0xff);
    auth_data += attested;
    auth_data += "\xa5...";  // the COSE key, which the checks do not read
    return {{"username", user},
            {"credential_id", B64(id)},
            {"client_data", B64(cd)},
            {"authenticator_data", B64(auth_data)},
            {"public_key", B64(public_key)}};
  }
};

class RegistrationTest : public ::testing::Test {
 protected:
  // Password hashing is slow by design, so one hash is made for the suite and reused for each
  // user.
  static void SetUpTestSuite() {
    auto hash = HashPassword("pw");
    ASSERT_TRUE(hash.has_value());
    hash_ = new std::string(*hash);
  }
  static void TearDownTestSuite() { delete hash_; }

  RegistrationTest()
      : auth_({NewUser("dave"), NewUser("erin")}, std::chrono::system_clock::now, &store_),
        keys_file_(dir_.Path("keys.yml")),
        file_(keys_file_, {}),
        handler_(NewRegistrationHandler(auth_, store_, file_, {.rp_id = std::string(kRPID), .path = "/demo-keys/"})) {}

  // Users start without keys or a one-time code, so the password alone earns a challenge.
  static User NewUser(std::string name) {
    User u;
    u.name = std::move(name);
    u.password_hash = *hash_;
    return u;
  }

  // Sends the fields as a browser form, in the map's order: "password=pw&username=dave". The
  // recorder is read as soon as the handler returns, so the offloaded password check has to be
  // done by then.
  http::ResponseRecorder Post(std::string_view what, const std::map<std::string, std::string>& fields) {
    std::string body;
    for (const auto& [k, v] : fields) {
      if (!body.empty()) body += '&';
      body += http::QueryEscape(k) + "=" + http::QueryEscape(v);
    }
    http::Request r = http::NewRequest("POST", "/demo-keys/" + std::string(what), body);
    // Marks the body as a form, which is where the handler's FormValue calls find the fields.
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    http::ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  // The challenge "options" hands out for these credentials.
  std::string Begin(const std::string& user, const std::string& password = "pw") {
    auto w = Post("options", {{"username", user}, {"password", password}});
    // An empty string tells the caller that the credentials were refused.
    if (w.Code() != 200) return "";
    auto j = nlohmann::json::parse(w.Body());
    EXPECT_EQ(j["rp"]["id"], kRPID);
    EXPECT_EQ(j["user"]["name"], user);
    return j["challenge"].get<std::string>();
  }

  Credential New(std::string challenge) const {
    Credential c;
    c.challenge = std::move(challenge);
    c.public_key = key_.SPKI();
    return c;
  }

  static std::string* hash_;
  // Declaration order is construction order: the store needs the clock, the authenticator the
  // store, the file its path in the directory, and the handler all of them. Moving a member can
  // hand out a reference to something not yet built.
  testsupport::TempDir dir_;
  // Time for the key store. No test here moves it, whereas the authenticator runs on the system
  // clock.
  platform::FakeClock clock_;
  KeyStore store_{std::string(kOrigin), clock_};
  Authenticator auth_;
  std::string keys_file_;
  KeysFile file_;
  http::Handler handler_;
  SoftKey key_;
  // Refusals write log lines; this sink drops them.
  platform::ScopedLogCapture quiet_{[](std::string_view) {}};
};

std::string* RegistrationTest::hash_ = nullptr;

// Takes one key through the whole registration, then compares memory and disk with what the
// software key reports about itself.
TEST_F(RegistrationTest, RegistersAKeyThatThenSigns) {
  EXPECT_EQ(Post("options", {{"username", "dave"}, {"password", "nope"}}).Code(), 403);
  EXPECT_EQ(Post("options", {{"username", "nobody"}, {"password", "pw"}}).Code(), 403);

  Credential c = New(Begin("dave"));
  // Stops here if "options" refused, as the later steps would say nothing useful.
  ASSERT_FALSE(c.challenge.empty());
  auto w = Post("register", c.Fields("dave"));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_NE(w.Body().find("log in as dave"), std::string::npos) << w.Body();

  ASSERT_EQ(store_.Keys("dave").size(), 1u);
  Key k = store_.Keys("dave")[0];
  EXPECT_EQ(k.form, KeyForm::kWebAuthn);
  EXPECT_EQ(k.handle, "credential-1");
  // The handler got the key as SubjectPublicKeyInfo, so equality with the raw 65-byte point shows
  // that it was unpacked correctly.
  EXPECT_EQ(k.public_key, key_.Point());
  EXPECT_EQ(k.scope, kRPID);
  // The counter bytes 0, 0, 0, 3 written by Fields.
  EXPECT_EQ(k.counter, 3u);
  // Kept for the next start.
  auto saved = LoadKeys(keys_file_);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].user, "dave");
  EXPECT_EQ((*saved)[0].key.public_key, key_.Point());

  // The challenge was good once; and a user with a key cannot add one with
  // the password alone.
  EXPECT_EQ(Post("register", c.Fields("dave")).Code(), 400);
  auto again = Post("options", {{"username", "dave"}, {"password", "pw"}});
  EXPECT_EQ(again.Code(), 403);
  // A wrong password is answered with 403 as well, so the text has to show which refusal this was.
  EXPECT_NE(again.Body().find("already has a key"), std::string::npos) << again.Body();
}

// Each case spoils one part of an otherwise sound credential, so the refusal can be put down to
// that part.
TEST_F(RegistrationTest, RefusesBrokenCredentials) {
  struct Case {
    std::string name;
    std::function<void(Credential&)> change;
  };
  // Flags 0x40 lack the user presence bit and 0x01 the attested credential bit. "credential-2" is
  // as long as the real id, so the length fits and the comparison of the bytes has to catch it.
  const std::vector<Case> cases = {
      {"client data of a signing", [](Credential& c) { c.type = "webauthn.get"; }},
      {"another origin", [](Credential& c) { c.origin = "https://evil.test"; }},
      {"challenge never issued", [](Credential& c) { c.challenge = B64(std::string(32, 'x')); }},
      {"another relying party", [](Credential& c) { c.rp_id = "evil.test"; }},
      {"no user presence", [](Credential& c) { c.flags = 0x40; }},
      {"no attested credential", [](Credential& c) { c.flags = 0x01; }},
      {"credential id differs", [](Credential& c) { c.id_in_auth_data = "credential-2"; }},
      {"not a P-256 key", [](Credential& c) { c.public_key = "junk"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round asks for a new challenge, since an earlier one may be spent. Erin can go on
    // asking because none of the rounds gives her a key.
    Credential cred = New(Begin("erin"));
    c.change(cred);
    auto w = Post("register", cred.Fields("erin"));
    EXPECT_EQ(w.Code(), 400) << w.Body();
    EXPECT_TRUE(nlohmann::json::parse(w.Body()).contains("error")) << w.Body();
  }
  // A challenge given to dave does not register a key for erin.
  Credential cred = New(Begin("dave"));
  EXPECT_EQ(Post("register", cred.Fields("erin")).Code(), 400);
  // Neither the live store nor the file may have gained a key from any of the refusals above.
  EXPECT_FALSE(store_.HasKeys("erin"));
  // The fallback holds one entry, so a file that fails to load counts as size 1 and fails the test
  // instead of passing for empty.
  EXPECT_FALSE(LoadKeys(keys_file_).value_or(std::vector<UserKey>{UserKey{}}).size());
}

TEST_F(RegistrationTest, ServesThePageUnderItsPath) {
  for (std::string target : {"/demo-keys/", "/demo-keys/register.js"}) {
    SCOPED_TRACE(target);
    http::Request r = http::NewRequest("GET", target);
    http::ResponseRecorder w;
    handler_(w, r);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_FALSE(w.Body().empty());
    // The script comes from the same origin, so the policy has to allow 'self' for the page to
    // work.
    EXPECT_NE(w.ResultHeader().Get("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  }
  // Two targets lie outside the prefix; "/demo-keys/other" is inside it but names nothing that is
  // served.
  for (std::string target : {"/", "/demo-keys/other", "/static/x"}) {
    http::Request r = http::NewRequest("GET", target);
    http::ResponseRecorder w;
    handler_(w, r);
    EXPECT_EQ(w.Code(), 404) << target;
  }
}

}  // namespace
}  // namespace sso::demoauth
