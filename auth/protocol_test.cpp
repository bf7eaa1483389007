/*
 * Checks the key layout of both auth messages and the rules for reading them back. Most tests
 * either encode a message into a flat map and compare it key by key, or decode a hand-written map
 * into a message that already holds other values, so a field the decoder forgets to reset shows up
 * as a mismatch. Two fully populated sample messages are the shared starting point for layout,
 * prefix, round-trip and failure tests. The text tests go through the process-wide codec, which
 * adds the quoting, Base64 and error paths on top of the map layer. No state is carried from one
 * test to another.
 */
#include "auth/protocol.h"

#include <random>

#include <gtest/gtest.h>

namespace sso::auth {
namespace {

// Starts from an empty map, so a comparison with the result also catches keys that should not have
// been written. The prefix is handed on as it is, with its trailing dot, if any, supplied by the
// caller.
FlatMap Encoded(const MapEncodable& msg, const std::string& prefix = "") {
  FlatMap m;
  msg.EncodeToMap(m, prefix);
  return m;
}

// Every optional member is engaged and every string is non-empty. The decode tests depend on this:
// a field left at its default here could not reveal a decoder that fails to overwrite it.
Request FullRequest() {
  Request req;
  req.Service = "login.example.com/";
  req.Username = "alice";
  // The explicit length keeps the NUL after "p"; building from a bare char pointer would stop
  // there. Length 11 takes the ten written bytes plus the literal's own terminator. NUL, space,
  // 0xff and the double quote are all outside the plain characters, so in text this value has to
  // travel as Base64.
  req.Password = std::string("p\x00ss w\xff\"rd", 11);
  req.OTP = "123456";
  req.U2FAppID = "https://login.example.com";
  req.U2FResponse = u2f::SignResponse{.KeyHandle = "kh", .SignatureData = "sig", .ClientData = "cd"};
  req.DeviceInfo = DeviceInfo{
      .ID = "dev1",
      .RemoteAddr = "192.0.2.1",
      .RemoteZone = "IT",
      .UserAgent = "Mozilla/5.0 (X11; Linux x86_64)",
      .Browser = "Firefox",
      .OS = "Linux",
      .Mobile = true,
  };
  return req;
}

// Has two registered keys and two groups, so that the numbering of list entries is exercised past
// index 0. The status differs from the default StatusError, which makes a lost status visible.
Response FullResponse() {
  Response resp;
  resp.Status = Status::StatusInsufficientCredentials;
  resp.TFAMethod = "u2f";
  resp.U2FSignRequest = u2f::SignRequest{
      .AppID = "https://login.example.com",
      .Challenge = "chal",
      .RegisteredKeys = {{.Version = "U2F_V2", .KeyHandle = "kh0", .AppID = "app0"},
                         {.Version = "U2F_V2", .KeyHandle = "kh1", .AppID = "app1"}},
  };
  resp.UserInfo = UserInfo{.Email = "alice@example.com", .Shard = "3", .Groups = {"users", "staff"}};
  return resp;
}

TEST(RequestLayout, FullRequestKeys) {
  // The extra parentheses around the expected map are needed: the preprocessor does not treat
  // braces as grouping, so the commas inside would otherwise split it into several macro
  // arguments.
  EXPECT_EQ(Encoded(FullRequest()), (FlatMap{
                                        {"service", "login.example.com/"},
                                        {"username", "alice"},
                                        {"password", std::string("p\x00ss w\xff\"rd", 11)},
                                        {"otp", "123456"},
                                        {"u2f_app_id", "https://login.example.com"},
                                        {"u2f_response.key_handle", "kh"},
                                        {"u2f_response.signature_data", "sig"},
                                        {"u2f_response.client_data", "cd"},
                                        {"device.id", "dev1"},
                                        {"device.remote_addr", "192.0.2.1"},
                                        {"device.remote_zone", "IT"},
                                        {"device.user_agent", "Mozilla/5.0 (X11; Linux x86_64)"},
                                        {"device.browser", "Firefox"},
                                        {"device.os", "Linux"},
                                        {"device.mobile", "true"},
                                    }));
}

// An empty OTP and U2F app ID produce no key, while an empty password is still written as an empty
// value. Service and username are non-empty here, so this case does not show what they do when
// empty.
TEST(RequestLayout, OptionalFieldsAreLeftOut) {
  Request req;
  req.Service = "s/";
  req.Username = "u";
  EXPECT_EQ(Encoded(req), (FlatMap{{"service", "s/"}, {"username", "u"}, {"password", ""}}));

  // An empty device record still writes all seven keys.
  req.DeviceInfo = DeviceInfo{};
  // The record's presence decides, not its contents. Since "device.id" is written even when empty,
  // decoding can tell an empty device record from an absent one.
  EXPECT_EQ(Encoded(req), (FlatMap{{"service", "s/"},
                                   {"username", "u"},
                                   {"password", ""},
                                   {"device.id", ""},
                                   {"device.remote_addr", ""},
                                   {"device.remote_zone", ""},
                                   {"device.user_agent", ""},
                                   {"device.browser", ""},
                                   {"device.os", ""},
                                   {"device.mobile", "false"}}));
}

// Nested records must extend the caller's prefix rather than start again from the root: with "p."
// the device flag lands at "p.device.mobile". Decoding with the same prefix then has to give back
// the whole message.
TEST(RequestLayout, PrefixIsPassedDown) {
  const FlatMap m = Encoded(FullRequest(), "p.");
  EXPECT_TRUE(m.contains("p.service"));
  EXPECT_TRUE(m.contains("p.u2f_response.key_handle"));
  EXPECT_TRUE(m.contains("p.device.mobile"));
  for (const auto& [key, value] : m) EXPECT_TRUE(key.starts_with("p.")) << key;

  Request back;
  back.DecodeFromMap(m, "p.");
  EXPECT_EQ(back, FullRequest());
}

// One key decides whether each nested record exists: "u2f_response.key_handle" and "device.id". An
// empty value still counts as present, whereas other keys of the record without that one are
// ignored and leave the optional empty.
TEST(RequestDecode, OptionalRecords) {
  struct Case {
    std::string name;
    FlatMap m;
    Request want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, Request{}},
      {"u2f response present with only an empty key handle",
       {{"u2f_response.key_handle", ""}},
       [] {
         Request r;
         r.U2FResponse = u2f::SignResponse{};
         return r;
       }()},
      {"u2f response absent without key handle", {{"u2f_response.signature_data", "sig"}}, Request{}},
      {"device present with only an id",
       {{"device.id", ""}},
       [] {
         Request r;
         r.DeviceInfo = DeviceInfo{};
         return r;
       }()},
      {"device absent without id", {{"device.os", "Linux"}, {"device.mobile", "true"}}, Request{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a default Request as the target, the "nothing" case would pass even if decoding did
    // nothing.
    Request got = FullRequest();  // every field must be overwritten
    got.DecodeFromMap(c.m, "");
    EXPECT_EQ(got, c.want);
  }
}

// The text is compared exactly, with no case folding or trimming, and anything other than "true"
// reads as false instead of failing.
TEST(RequestDecode, MobileIsTrueOnlyForExactlyTrue) {
  for (const auto& [value, want] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"True", false}, {"TRUE", false}, {"1", false}, {"", false}, {"true ", false}}) {
    SCOPED_TRACE(value);
    Request req;
    // "device.id" has to be there, or no device record would be created and there would be no flag
    // to look at.
    req.DecodeFromMap({{"device.id", "d"}, {"device.mobile", value}}, "");
    // Stops the test before the next line dereferences an empty optional.
    ASSERT_TRUE(req.DeviceInfo);
    EXPECT_EQ(req.DeviceInfo->Mobile, want);
  }
}

// Covers both extremes: a message with everything set, including password bytes that need Base64,
// and a default message, whose absent records must not come back as empty ones.
TEST(RequestCodec, RoundTripThroughText) {
  const std::string text = DefaultCodec().Encode(FullRequest());
  Request back;
  ASSERT_TRUE(DefaultCodec().Decode(text, back));
  EXPECT_EQ(back, FullRequest());

  Request minimal;
  ASSERT_TRUE(DefaultCodec().Decode(DefaultCodec().Encode(Request{}), minimal));
  EXPECT_EQ(minimal, Request{});
}

// Values outside the enum keep their number in the text, sign included, so -3 gives "unknown(-3)".
// StatusError carries the same text as its message.
TEST(StatusText, Names) {
  EXPECT_EQ(String(Status::StatusOK), "ok");
  EXPECT_EQ(String(Status::StatusInsufficientCredentials), "insufficient_credentials");
  EXPECT_EQ(String(Status::StatusError), "error");
  EXPECT_EQ(String(static_cast<Status>(5)), "unknown(5)");
  EXPECT_EQ(String(static_cast<Status>(-3)), "unknown(-3)");
  EXPECT_EQ(StatusError(Status::StatusInsufficientCredentials).message(), "insufficient_credentials");
  EXPECT_EQ(StatusError(static_cast<Status>(7)).message(), "unknown(7)");
}

// The two lists are laid out differently. A registered key is a record, so its index is followed
// by a field name, as in "registered_keys.0.version". A group is a bare string, and its key ends
// right after the index with a dot, as in "user.group.0.". Peers must use that trailing dot too,
// because the decoder looks for it.
TEST(ResponseLayout, FullResponseKeys) {
  EXPECT_EQ(Encoded(FullResponse()), (FlatMap{
                                         {"status", "insufficient_credentials"},
                                         {"2fa_method", "u2f"},
                                         {"u2f_req.app_id", "https://login.example.com"},
                                         {"u2f_req.challenge", "chal"},
                                         {"u2f_req.registered_keys.0.version", "U2F_V2"},
                                         {"u2f_req.registered_keys.0.key_handle", "kh0"},
                                         {"u2f_req.registered_keys.0.app_id", "app0"},
                                         {"u2f_req.registered_keys.1.version", "U2F_V2"},
                                         {"u2f_req.registered_keys.1.key_handle", "kh1"},
                                         {"u2f_req.registered_keys.1.app_id", "app1"},
                                         {"user.email", "alice@example.com"},
                                         {"user.shard", "3"},
                                         {"user.group.0.", "users"},
                                         {"user.group.1.", "staff"},
                                     }));
}

// Pins the exact text. The pairs come out in the map's byte order, so "2fa_method" leads because
// digits sort before letters, and "user.group" precedes "user.shard". An empty method is still
// written, while the empty e-mail address has no pair at all.
TEST(ResponseLayout, SuccessLine) {
  Response resp;
  resp.Status = Status::StatusOK;
  resp.UserInfo = UserInfo{.Email = "", .Shard = "3", .Groups = {"users", "staff"}};
  EXPECT_EQ(DefaultCodec().Encode(resp),
            R"(2fa_method="" status="ok" user.group.0.="users" user.group.1.="staff" user.shard="3")");
}

TEST(ResponseLayout, OptionalRecordsAreLeftOut) {
  Response resp;
  resp.Status = static_cast<Status>(5);
  EXPECT_EQ(Encoded(resp), (FlatMap{{"status", "unknown(5)"}, {"2fa_method", ""}}));

  // A sign request without registered keys still writes its app ID and challenge. An empty
  // UserInfo writes nothing, so it decodes as absent: this is a value that does not survive a
  // round trip.
  resp.U2FSignRequest = u2f::SignRequest{.AppID = "a", .Challenge = "c", .RegisteredKeys = {}};
  resp.UserInfo = UserInfo{};
  EXPECT_EQ(
      Encoded(resp),
      (FlatMap{{"status", "unknown(5)"}, {"2fa_method", ""}, {"u2f_req.app_id", "a"}, {"u2f_req.challenge", "c"}}));
}

// Only the exact names are recognized. Any other text, including "unknown(0)" although 0 is the
// number of StatusOK, and a missing key both give StatusError, so an unreadable verdict never
// counts as a success.
TEST(ResponseDecode, Status) {
  struct Case {
    std::string name;
    FlatMap m;
    Status want;
  };
  const std::vector<Case> cases = {
      {"ok", {{"status", "ok"}}, Status::StatusOK},
      {"insufficient", {{"status", "insufficient_credentials"}}, Status::StatusInsufficientCredentials},
      {"error", {{"status", "error"}}, Status::StatusError},
      {"unknown text of a number", {{"status", "unknown(0)"}}, Status::StatusError},
      {"other case", {{"status", "OK"}}, Status::StatusError},
      {"missing", {{"2fa_method", "otp"}}, Status::StatusError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp;
    // Neither the default nor any expected result, so each case passes only if decoding really
    // assigns the status, even when the key is missing.
    resp.Status = static_cast<Status>(9);
    resp.DecodeFromMap(c.m, "");
    EXPECT_EQ(resp.Status, c.want);
  }
}

// List entries are read from index 0 upwards until one is missing. With groups 0, 1 and 2 written
// and 1 erased, only "a" is returned and "c" at index 2 is never reached.
TEST(ResponseDecode, ListsStopAtTheFirstGap) {
  FlatMap m = Encoded([] {
    Response r = FullResponse();
    r.UserInfo->Groups = {"a", "b", "c"};
    r.U2FSignRequest->RegisteredKeys.push_back({.Version = "v2", .KeyHandle = "kh2", .AppID = "app2"});
    return r;
  }());
  EXPECT_EQ(m.at("user.group.0."), "a");
  EXPECT_EQ(m.at("user.group.1."), "b");
  EXPECT_EQ(m.at("user.group.2."), "c");

  m.erase("user.group.1.");
  // Only the version of key 1 is removed; its key handle and app ID stay in the map. The list
  // still ends there, which shows that the version key alone marks an entry as present.
  m.erase("u2f_req.registered_keys.1.version");
  Response resp;
  resp.DecodeFromMap(m, "");
  ASSERT_TRUE(resp.UserInfo);
  EXPECT_EQ(resp.UserInfo->Groups, std::vector<std::string>{"a"});
  ASSERT_TRUE(resp.U2FSignRequest);
  ASSERT_EQ(resp.U2FSignRequest->RegisteredKeys.size(), 1u);
  EXPECT_EQ(resp.U2FSignRequest->RegisteredKeys[0].KeyHandle, "kh0");
}

// A user record needs an e-mail address or a first group; a shard by itself is not enough. A sign
// request needs its app ID, which may be empty. A registered key needs only its version, and its
// other fields then default to empty strings.
TEST(ResponseDecode, OptionalRecords) {
  struct Case {
    std::string name;
    FlatMap m;
    std::optional<UserInfo> want_user;
    std::optional<u2f::SignRequest> want_sign;
  };
  const std::vector<Case> cases = {
      {"nothing", {{"status", "ok"}}, std::nullopt, std::nullopt},
      {"only a shard", {{"user.shard", "3"}}, std::nullopt, std::nullopt},
      {"only groups", {{"user.group.0.", "g"}}, UserInfo{.Email = "", .Shard = "", .Groups = {"g"}}, std::nullopt},
      {"only an e-mail", {{"user.email", "e@x"}}, UserInfo{.Email = "e@x", .Shard = "", .Groups = {}}, std::nullopt},
      {"group without trailing dot is not a group", {{"user.group.0", "g"}}, std::nullopt, std::nullopt},
      {"sign request without keys",
       {{"u2f_req.app_id", "a"}, {"u2f_req.challenge", "c"}},
       std::nullopt,
       u2f::SignRequest{.AppID = "a", .Challenge = "c", .RegisteredKeys = {}}},
      {"registered key with only a version",
       {{"u2f_req.app_id", ""}, {"u2f_req.registered_keys.0.version", "v"}},
       std::nullopt,
       u2f::SignRequest{
           .AppID = "", .Challenge = "", .RegisteredKeys = {{.Version = "v", .KeyHandle = "", .AppID = ""}}}},
      {"sign request absent without app id", {{"u2f_req.challenge", "c"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp = FullResponse();  // every field must be overwritten
    resp.DecodeFromMap(c.m, "");
    EXPECT_EQ(resp.UserInfo, c.want_user);
    EXPECT_EQ(resp.U2FSignRequest, c.want_sign);
  }
}

TEST(ResponseCodec, RoundTripThroughText) {
  for (const Response& resp : {FullResponse(), Response{}}) {
    const std::string text = DefaultCodec().Encode(resp);
    Response back;
    // A default Response already holds StatusError, so without this change the second message's
    // status would match even if decoding never touched it.
    back.Status = Status::StatusOK;
    ASSERT_TRUE(DefaultCodec().Decode(text, back)) << text;
    EXPECT_EQ(back, resp) << text;
  }
}

// The sign request and the user record sit two or more levels deep, so each level must append to
// the prefix it was given. One level that dropped it would produce a key without the leading "x.".
TEST(ResponseCodec, PrefixIsPassedDown) {
  const FlatMap m = Encoded(FullResponse(), "x.");
  for (const auto& [key, value] : m) EXPECT_TRUE(key.starts_with("x.")) << key;
  EXPECT_TRUE(m.contains("x.u2f_req.registered_keys.1.app_id"));
  EXPECT_TRUE(m.contains("x.user.group.1."));
  Response back;
  back.DecodeFromMap(m, "x.");
  EXPECT_EQ(back, FullResponse());
}

TEST(MessageCodec, RandomInputNeverBreaksMessages) {
  // Random lines made of the layout's own keys: decoding either succeeds
  // and fills the messages, or fails and leaves them as they were.
  static const std::vector<std::string> kKeys = {"status",
                                                 "2fa_method",
                                                 "user.email",
                                                 "user.shard",
                                                 "user.group.0.",
                                                 "user.group.1.",
                                                 "user.group.3.",
                                                 "u2f_req.app_id",
                                                 "u2f_req.challenge",
                                                 "u2f_req.registered_keys.0.version",
                                                 "device.id",
                                                 "device.mobile",
                                                 "service",
                                                 "password",
                                                 "u2f_response.key_handle",
                                                 ""};
  // Mixes quoted values, Base64 and empty values with malformed ones, such as a lone quote that is
  // never closed and "$", which is not in the Base64 alphabet.
  static const std::vector<std::string> kValues = {"\"ok\"", "\"true\"", "eA", "", "\"", "x=", "=", "\"a b\"", "$"};
  // A fixed seed repeats the same sequence on each run, so a failure can be reproduced; the
  // offending text is also printed with the failed check.
  std::mt19937 rng(42);
  for (int iter = 0; iter < 5000; ++iter) {
    std::string text;
    const int pairs = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int i = 0; i < pairs; ++i) {
      text += kKeys[std::uniform_int_distribution<size_t>(0, kKeys.size() - 1)(rng)];
      text += '=';
      text += kValues[std::uniform_int_distribution<size_t>(0, kValues.size() - 1)(rng)];
      // About one pair in four gets no separator and runs into the next one, which also feeds the
      // decoder wrongly joined pairs.
      if (rng() % 4) text += ' ';
    }
    Response resp = FullResponse();
    Request req = FullRequest();
    Error resp_err = platform::ErrorOf(DefaultCodec().Decode(text, resp));
    Error req_err = platform::ErrorOf(DefaultCodec().Decode(text, req));
    // Errors come from parsing the text, before any message field is read, so both message types
    // must report the same one for the same input.
    EXPECT_EQ(resp_err.String(), req_err.String()) << text;
    // After a failure both targets must still equal their starting values. This holds the codec to
    // parsing the whole text before it touches the message, since pairs ahead of the bad one may
    // be valid.
    if (resp_err) {
      EXPECT_EQ(resp, FullResponse()) << text;
      EXPECT_EQ(req, FullRequest()) << text;
    }
  }
}

}  // namespace
}  // namespace sso::auth
