/*
 * Drives the provider's handler in memory, with no network, and plays both parties around it: the
 * browser with its application, and the login server, whose tickets the fixture signs with a key
 * pair of its own. A login passes through three calls that build on each other: /authorize yields
 * a nonce, a cookie and the login in progress; /sso_login takes those back with a ticket and
 * yields a code; /token turns the code into tokens, which some tests then present to /userinfo or
 * /end_session. Helpers build a request that is good in every part, and the refusal tables change
 * it one way at a time. Time moves only when a test advances the fake clock.
 */
#include "oidc/provider.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <string>

#include "oidc/grants.h"
#include "platform/core/base64.h"
#include "platform/core/clock.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace sso::oidc {
namespace {

using platform::http::EncodeQuery;
using platform::http::NewRequest;
using platform::http::ParseQuery;
using platform::http::ResponseRecorder;
using Query = std::multimap<std::string, std::string>;
using nlohmann::json;

constexpr char kIssuer[] = "https://oidc.test";
// The service name the provider gives the login server in `s`: the issuer's host and a slash,
// without the scheme. A ticket made out to another service is refused with "service mismatch".
constexpr char kService[] = "oidc.test/";
constexpr char kLogin[] = "https://login.test/";
constexpr char kDomain[] = "example";
constexpr char kAppURI[] = "https://app.test/cb";
// 18 characters of scheme, host and slash plus 1000 of path make 1018.
const std::string kLongURI = "https://long.test/" + std::string(1000, 'x');
constexpr char kSecret[] = "app-secret-of-thirty-two-letters";
// A PKCE verifier, its S256 challenge (from openssl dgst -sha256), and a
// verifier of the right form that is not the one.
constexpr char kVerifier[] = "verifier-of-the-app-0123456789-abcdefghijklmnop";
constexpr char kChallenge[] = "tQEW0NVO1THe-sPklyiN1t1t_vBUDHkp-u3Z3hhDH5U";
// It has the length of kVerifier and differs in the last character only, q for p, so a check of
// length or alphabet cannot tell the two apart; comparing the hash with the challenge can.
constexpr char kOtherVerifier[] = "verifier-of-the-app-0123456789-abcdefghijklmnoq";

// A missing key and an empty value both give "", so a test that has to tell them apart uses
// count() instead. For a key given more than once it returns a single value.
std::string Get(const Query& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() ? "" : it->second;
}

// Takes what follows the first '?'. A URL without one gives an empty query, so later lookups yield
// "" and the expectation on the value fails, not the helper.
Query QueryOf(const std::string& url) {
  size_t q = url.find('?');
  return q == std::string::npos ? Query{} : ParseQuery(url.substr(q + 1));
}

// Returns the first provider cookie as "name=value", the form a Cookie header takes:
// "sso_oidc_x=abc; Path=/" becomes "sso_oidc_x=abc". Without a ';', find gives npos and substr
// keeps the whole string. A cleared cookie comes out as "sso_oidc_x=", and "" means that none was
// set.
std::string CookieFrom(const ResponseRecorder& w) {
  for (const auto& v : w.ResultHeader().Values("Set-Cookie")) {
    if (v.starts_with("sso_oidc_")) return v.substr(0, v.find(';'));
  }
  return "";
}

// The secret hash costs tens of milliseconds: made once.
const std::string& AppSecretHash() {
  // The static is initialised on the first call and shared by the tests of the process. The
  // clients app and admin both carry this hash, so kSecret authenticates either.
  static const std::string hash = *HashClientSecret(kSecret);
  return hash;
}

// What the browser holds between /authorize and the login server's return. Start fills it and
// Return replays it; the refusal tests copy one and spoil a single field.
struct Flow {
  std::string cookie;  // the browser's nonce cookie after /authorize, "name=value"
  std::string login;   // the login server URL it was sent to
  std::string n;       // the login nonce
  // The login URL's `d` parameter, decoded. Return hands it back unchanged, as the login server
  // would.
  std::string d;
};

// GoogleTest builds a new fixture for each test, so keys, clock, handler and the handler's memory
// of used codes and tickets start afresh. The metrics registry is process-wide and does not; the
// counter test allows for that.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
    // failure. SetUp runs once per test, so 1 is a normal answer here.
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // The signer stands for the login server and the validator gets the matching public key. Both
    // keys are raw bytes that may contain zeros, so the strings are built with an explicit length;
    // a plain C string conversion would stop at the first zero.
    signer_ = std::move(*NewSigner(std::string(reinterpret_cast<char*>(sk), sizeof sk)));
    validator_ = std::move(*NewValidator(std::string(reinterpret_cast<char*>(pk), sizeof pk), kDomain, clock_));
    keys_ = std::make_shared<const SigningKeys>(*SigningKeys::FromKeys({*JwsKey::Generate(JwsAlgorithm::kES256)}));
    // The sealer stays in the fixture because TokenRefusals seals an access token with it
    // directly, to present something the provider's own secret opens.
    sealer_ = std::make_shared<const Sealer>(*Sealer::New({std::string(32, 's')}));
    config_.issuer = kIssuer;
    config_.login_url = kLogin;
    config_.logout_url = std::string(kLogin) + "logout";
    config_.domain = kDomain;
    // Seen again as expires_in, as the distance from iat to exp in the ID token, and as the time
    // after which /userinfo refuses an access token.
    config_.token_lifetime = std::chrono::seconds(600);
    // The fields go by position: id, secret hash, whether the client is public, redirect URIs,
    // post-logout URIs, and the groups a user needs. app has a secret and two redirect URIs, spa
    // is public and has to use PKCE, admin admits members of admins, and long carries the
    // oversized URI. Adding a URI here can turn a refusal case below into a success.
    config_.clients = {
        Client{"app", AppSecretHash(), false, {kAppURI, "https://app.test:8443/cb"}, {"https://app.test/bye"}, {}},
        Client{"spa", "", true, {"https://spa.test/"}, {}, {}},
        Client{"admin", AppSecretHash(), false, {"https://admin.test/cb"}, {}, std::vector<std::string>{"admins"}},
        Client{"long", "", true, {kLongURI}, {}, {}},
    };
    handler_ = *NewProvider(config_, {sealer_, validator_, keys_}, clock_);
  }

  // Calls the handler directly and expects a complete response by the time it returns, so a test
  // can read the recorder at once. The caller's headers are set last and can therefore replace the
  // form content type given to a POST.
  ResponseRecorder Do(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::map<std::string, std::string>& headers = {}) {
    auto r = NewRequest(method, target, body);
    if (method == "POST") r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    ResponseRecorder w;
    handler_(w, r);
    EXPECT_TRUE(w.Finished());
    return w;
  }

  // A request that succeeds as it stands for app; other clients need their own redirect URI passed
  // with the id. It is static because Start and Code call it in a default argument, where no
  // object is available.
  static Query AuthorizeQuery(const std::string& client = "app", const std::string& uri = kAppURI) {
    return {{"client_id", client},
            {"redirect_uri", uri},
            {"response_type", "code"},
            {"scope", "openid profile groups"},
            {"state", "st-1"},
            {"nonce", "no-1"},
            {"code_challenge", kChallenge},
            {"code_challenge_method", "S256"}};
  }

  ResponseRecorder Authorize(const Query& q) { return Do("GET", "/authorize?" + EncodeQuery(q)); }

  // The helper returns a value, so it cannot use ASSERT_, which needs a void function. After a
  // failed EXPECT_ it goes on and the fields may be empty, which is why some tests assert that `n`
  // is not empty before they rely on it.
  Flow Start(const Query& q = AuthorizeQuery()) {
    auto w = Authorize(q);
    EXPECT_EQ(w.Code(), 302) << w.Body();
    Flow f;
    f.login = w.ResultHeader().Get("Location");
    f.cookie = CookieFrom(w);
    auto lq = QueryOf(f.login);
    f.n = Get(lq, "n");
    f.d = Get(lq, "d");
    return f;
  }

  // Signs what the login server would send back. The nonce has to be the one from Start; the other
  // defaults suit every client, since the groups include admins. The 300 seconds count from the
  // fake clock at the moment of the call, so a ticket made after an Advance is fresh.
  std::string Ticket(const std::string& nonce, std::vector<std::string> groups = {"users", "admins"},
                     std::string user = "alice", std::string service = kService) {
    return *signer_->Sign(NewTicket(std::move(user), std::move(service), kDomain, nonce, std::move(groups),
                                    std::chrono::seconds(300), clock_));
  }

  // The login server's return to /sso_login.
  ResponseRecorder Return(const Flow& f, const std::string& ticket) {
    // With an empty cookie the Cookie header is left out altogether, which is how a browser
    // without a login in progress appears.
    return Do("GET", "/sso_login?" + EncodeQuery({{"d", f.d}, {"t", ticket}}), "",
              f.cookie.empty() ? std::map<std::string, std::string>{}
                               : std::map<std::string, std::string>{{"Cookie", f.cookie}});
  }

  // A whole login for `q`: the code the client gets.
  std::string Code(const Query& q = AuthorizeQuery()) {
    // Only for requests expected to succeed: a refused login fails an expectation here and gives
    // "". Each call is a new login with a code of its own.
    Flow f = Start(q);
    auto w = Return(f, Ticket(f.n));
    EXPECT_EQ(w.Code(), 302) << w.Body();
    return Get(QueryOf(w.ResultHeader().Get("Location")), "code");
  }

  // Id and secret are joined as they are. RFC 6749 has them form-encoded first, which changes
  // nothing for the letters and hyphens used here.
  static std::string Basic(const std::string& id, const std::string& secret) {
    return "Basic " + platform::Base64Encode(id + ":" + secret, platform::Base64::kStd);
  }

  // An empty `authorization` sends no header at all, for clients that name themselves in the form.
  // The default authenticates as app.
  ResponseRecorder Token(const Query& form, const std::string& authorization = Basic("app", kSecret)) {
    std::map<std::string, std::string> headers;
    if (!authorization.empty()) headers["Authorization"] = authorization;
    return Do("POST", "/token", EncodeQuery(form), headers);
  }

  // The redirect URI has to repeat the one given to /authorize. An empty verifier drops the
  // parameter instead of sending it empty, as a code issued without a challenge requires.
  static Query Exchange(const std::string& code, const std::string& verifier = kVerifier,
                        const std::string& uri = kAppURI) {
    Query q{{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", uri}};
    if (!verifier.empty()) q.emplace("code_verifier", verifier);
    return q;
  }

  // The handler keeps a reference to the clock, which must outlive it. Members are destroyed in
  // reverse order of declaration, so clock_ has to stay above handler_.
  platform::FakeClock clock_;
  std::unique_ptr<Signer> signer_;
  std::shared_ptr<const Validator> validator_;
  std::shared_ptr<const SigningKeys> keys_;
  std::shared_ptr<const Sealer> sealer_;
  Config config_;
  platform::http::Handler handler_;
};

TEST_F(ProviderTest, CodeFlowGivesTokensWithTheClaimsAskedFor) {
  Flow f = Start();
  const Query login = QueryOf(f.login);
  ASSERT_TRUE(f.login.starts_with(std::string(kLogin) + "?")) << f.login;
  EXPECT_EQ(Get(login, "s"), kService);
  // The login in progress travels inside the `r` parameter of this URL, so the provider needs no
  // record of it between the two requests.
  EXPECT_TRUE(f.d.starts_with(std::string(kIssuer) + "/resume?r=")) << f.d;
  EXPECT_EQ(login.count("g"), 0u) << "the client asks for no groups";
  ASSERT_FALSE(f.n.empty());
  // The nonce goes out twice, in the login URL and in the cookie. The return is accepted when
  // ticket and cookie agree on it, which ties the ticket to the browser that began the login.
  EXPECT_NE(f.cookie.find(f.n), std::string::npos) << "the browser keeps the login nonce";

  auto back = Return(f, Ticket(f.n));
  ASSERT_EQ(back.Code(), 302) << back.Body();
  const std::string location = back.ResultHeader().Get("Location");
  ASSERT_TRUE(location.starts_with(std::string(kAppURI) + "?")) << location;
  const Query answer = QueryOf(location);
  EXPECT_EQ(Get(answer, "state"), "st-1");
  EXPECT_EQ(Get(answer, "iss"), kIssuer);
  // A cookie with nothing after the '=' is how the provider clears it; CookieFrom has already cut
  // the attributes off.
  EXPECT_TRUE(CookieFrom(back).ends_with("=")) << "the login is no longer in progress: " << CookieFrom(back);

  auto w = Token(Exchange(Get(answer, "code")));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.ResultHeader().Get("Cache-Control"), "no-store");
  json body = json::parse(w.Body());
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_EQ(body["expires_in"], 600);
  EXPECT_EQ(body["scope"], "openid profile groups");
  auto claims = keys_->Verify(body["id_token"].get<std::string>());
  ASSERT_TRUE(claims) << claims.error().message();
  // The fake clock's starting time. Nothing advances it in this test, so iat and auth_time are
  // equal and exp is 1,700,000,600.
  const int64_t now = 1'700'000'000;
  // The whole object is compared, so an additional claim fails the test just as a missing one
  // does. The two group names stay an array: nlohmann::json makes an object from a braced list
  // only if each element is itself a pair that begins with a string.
  EXPECT_EQ(*claims, json({{"iss", kIssuer},
                           {"sub", "alice"},
                           {"aud", "app"},
                           {"exp", now + 600},
                           {"iat", now},
                           {"auth_time", now},
                           {"nonce", "no-1"},
                           {"azp", "app"},
                           {"preferred_username", "alice"},
                           {"groups", {"users", "admins"}}}));

  auto info = Do("GET", "/userinfo", "", {{"Authorization", "Bearer " + body["access_token"].get<std::string>()}});
  ASSERT_EQ(info.Code(), 200) << info.Body();
  EXPECT_EQ(json::parse(info.Body()),
            json({{"sub", "alice"}, {"preferred_username", "alice"}, {"groups", {"users", "admins"}}}));
}

// Two things differ from the full flow: the scope is "openid email" and there is no nonce. The
// ticket still carries a user name and groups, so their absence from the claims comes from the
// scope and not from a lack of data.
TEST_F(ProviderTest, ScopesChooseTheClaims) {
  Query q = AuthorizeQuery();
  q.find("scope")->second = "openid email";
  q.erase("nonce");
  auto w = Token(Exchange(Code(q)));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  json body = json::parse(w.Body());
  EXPECT_EQ(body["scope"], "openid") << "unknown scopes are not granted";
  auto claims = keys_->Verify(body["id_token"].get<std::string>());
  ASSERT_TRUE(claims);
  EXPECT_FALSE(claims->contains("preferred_username"));
  EXPECT_FALSE(claims->contains("groups"));
  EXPECT_FALSE(claims->contains("nonce")) << "none was asked for";
  // The scheme is written in lower case on purpose of the check: HTTP authentication schemes are
  // case-insensitive, and "bearer" has to work like "Bearer".
  auto info = Do("GET", "/userinfo", "", {{"Authorization", "bearer " + body["access_token"].get<std::string>()}});
  EXPECT_EQ(json::parse(info.Body()), json({{"sub", "alice"}}));
}

TEST_F(ProviderTest, TheLargestLoginComesBackWhole) {
  // A redirect URI near the configuration's bound, and state and nonce at
  // theirs: the login in progress still travels through the login server.
  Query q = AuthorizeQuery("long", kLongURI);
  // Quotes and backslashes grow under encoding: each takes two characters when escaped in JSON and
  // three when percent-encoded, so 512 of them can become 1024 or 1536. Length 512 is accepted,
  // while the refusal test below shows a nonce of 513 turned away.
  q.find("state")->second = std::string(512, '"');
  q.find("nonce")->second = std::string(512, '\\');
  Flow f = Start(q);
  ASSERT_FALSE(f.n.empty());
  auto back = Return(f, Ticket(f.n));
  ASSERT_EQ(back.Code(), 302) << back.Body();
  const Query answer = QueryOf(back.ResultHeader().Get("Location"));
  EXPECT_EQ(Get(answer, "state"), std::string(512, '"'));
  EXPECT_FALSE(Get(answer, "code").empty());
}

// With no secret to check, client_id in the form names the client and the verifier proves that the
// caller began the login. The CORS header lets a script in a browser page read the answer.
TEST_F(ProviderTest, PublicClientUsesPkceWithoutSecret) {
  const std::string code = Code(AuthorizeQuery("spa", "https://spa.test/"));
  Query form = Exchange(code, kVerifier, "https://spa.test/");
  form.emplace("client_id", "spa");
  auto w = Token(form, "");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.ResultHeader().Get("Access-Control-Allow-Origin"), "*");
}

// The same exchange with the credentials in the form and no Authorization header. Sending a secret
// both ways is refused, as TokenRefusals shows.
TEST_F(ProviderTest, ClientSecretPostIsAccepted) {
  Query form = Exchange(Code());
  form.emplace("client_id", "app");
  form.emplace("client_secret", kSecret);
  auto w = Token(form, "");
  EXPECT_EQ(w.Code(), 200) << w.Body();
}

// Refusals before the client and its redirect URI are known good, and of
// what is no OpenID Connect request: shown to the browser, never redirected.
TEST_F(ProviderTest, AuthorizeRefusalsThatRedirectNowhere) {
  // Replaces one parameter, or removes it when the value is empty. The erase has to come first: a
  // multimap would keep both values, and a repeated parameter is a refusal of its own.
  auto with = [](const std::string& key, const std::string& value) {
    Query q = AuthorizeQuery();
    q.erase(key);
    if (!value.empty()) q.emplace(key, value);
    return q;
  };
  Query twice = AuthorizeQuery();
  twice.emplace("client_id", "spa");
  // `message` has to appear somewhere in the error page. The redirect URI cases differ from the
  // registered one by a suffix, a path, a port, a query or the scheme, so matching by prefix or by
  // host would let some of them through.
  struct Case {
    const char* name;
    Query query;
    const char* message;
  } cases[] = {
      {"unknown client", with("client_id", "nobody"), "unknown client"},
      {"no client", with("client_id", ""), "unknown client"},
      {"no redirect URI", with("redirect_uri", ""), "redirect_uri is not registered"},
      {"a suffix", with("redirect_uri", std::string(kAppURI) + "x"), "redirect_uri is not registered"},
      {"a path below", with("redirect_uri", std::string(kAppURI) + "/deeper"), "redirect_uri is not registered"},
      {"another port", with("redirect_uri", "https://app.test:444/cb"), "redirect_uri is not registered"},
      {"a query added", with("redirect_uri", std::string(kAppURI) + "?next=evil"), "redirect_uri is not registered"},
      {"http", with("redirect_uri", "http://app.test/cb"), "redirect_uri is not registered"},
      {"another client's", with("redirect_uri", "https://spa.test/"), "redirect_uri is not registered"},
      {"a parameter twice", twice, "client_id is given more than once"},
      {"no openid scope", with("scope", "profile groups"), "the scope must include openid"},
      {"openid as a part of a word", with("scope", "openidx profile"), "the scope must include openid"},
      {"no scope", with("scope", ""), "the scope must include openid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Authorize(c.query);
    EXPECT_EQ(w.Code(), 400);
    EXPECT_EQ(w.ResultHeader().Get("Location"), "");
    EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
    EXPECT_EQ(CookieFrom(w), "") << "no login started";
  }
  // The second registered URI matches exactly, port and all.
  EXPECT_EQ(Authorize(with("redirect_uri", "https://app.test:8443/cb")).Code(), 302);
}

// Refusals once the redirect URI is trusted: back to the client as RFC 6749
// section 4.1.2.1 says, with its state and our issuer.
TEST_F(ProviderTest, AuthorizeRefusalsGoBackToTheClient) {
  // Takes the query as an argument, so that changes can be nested: the public client without PKCE
  // needs both the challenge and its method removed. An empty value removes the parameter.
  auto with = [](Query q, const std::string& key, const std::string& value) {
    q.erase(key);
    if (!value.empty()) q.emplace(key, value);
    return q;
  };
  const Query base = AuthorizeQuery();
  const Query spa = AuthorizeQuery("spa", "https://spa.test/");
  // `error` is compared exactly with the error parameter in the redirect. Both starting queries
  // use a registered client and redirect URI; without that, the answer would be the 400 page of
  // the test above.
  struct Case {
    const char* name;
    Query query;
    const char* error;
  } cases[] = {
      {"implicit", with(base, "response_type", "token"), "unsupported_response_type"},
      {"hybrid", with(base, "response_type", "code id_token"), "unsupported_response_type"},
      {"no response type", with(base, "response_type", ""), "unsupported_response_type"},
      {"plain PKCE", with(base, "code_challenge_method", "plain"), "invalid_request"},
      {"PKCE method without challenge", with(base, "code_challenge", ""), "invalid_request"},
      {"challenge too short", with(base, "code_challenge", "abc"), "invalid_request"},
      {"public client without PKCE", with(with(spa, "code_challenge", ""), "code_challenge_method", ""),
       "invalid_request"},
      {"fragment response mode", with(base, "response_mode", "fragment"), "invalid_request"},
      {"request object", with(base, "request", "eyJ..."), "request_not_supported"},
      {"request URI", with(base, "request_uri", "https://x/"), "request_uri_not_supported"},
      {"prompt none", with(base, "prompt", "none"), "login_required"},
      {"prompt login", with(base, "prompt", "consent login"), "login_required"},
      {"a nonce too long", with(base, "nonce", std::string(513, 'n')), "invalid_request"},
      {"a control in the nonce", with(base, "nonce", "a\nb"), "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Authorize(c.query);
    ASSERT_EQ(w.Code(), 302) << w.Body();
    const std::string location = w.ResultHeader().Get("Location");
    const std::string uri = Get(c.query, "redirect_uri");
    // The URI comes from the case itself, so the spa case is checked against its own address and
    // not against app's.
    EXPECT_TRUE(location.starts_with(uri + "?")) << location;
    const Query answer = QueryOf(location);
    EXPECT_EQ(Get(answer, "error"), c.error);
    EXPECT_EQ(Get(answer, "state"), Get(c.query, "state"));
    EXPECT_EQ(Get(answer, "iss"), kIssuer);
    EXPECT_EQ(Get(answer, "code"), "");
  }
}

// The requirement is applied twice: `g` tells the login server which group is needed, and the
// provider checks the returned ticket itself. A user with only "users" gets a 403 page and no
// redirect, while "users" with "admins" passes, so one matching group is enough.
TEST_F(ProviderTest, GroupsAskedForGoToTheLoginServerAndTheTicketMustGrantOne) {
  Query q = AuthorizeQuery("admin", "https://admin.test/cb");
  Flow f = Start(q);
  EXPECT_EQ(Get(QueryOf(f.login), "g"), "admins");
  auto refused = Return(f, Ticket(f.n, {"users"}));
  EXPECT_EQ(refused.Code(), 403);
  EXPECT_EQ(refused.ResultHeader().Get("Location"), "");
  EXPECT_NE(refused.Body().find("Forbidden"), std::string::npos) << refused.Body();
  Flow again = Start(q);
  EXPECT_EQ(Return(again, Ticket(again.n, {"users", "admins"})).Code(), 302);
}

// The login server's return: only a login this browser started, with a
// ticket made for it, once.
TEST_F(ProviderTest, ReturnRefusals) {
  Flow f = Start();
  Flow other = Start();
  Flow no_cookie = f;
  no_cookie.cookie.clear();
  Flow other_browser = f;
  // Both logins are for app, so the two cookies share a name and differ in the nonce. The provider
  // therefore finds a cookie and reports a mismatch, not a missing login.
  other_browser.cookie = other.cookie;
  Flow tampered = f;
  // Turns an 'A' into 'B' and any other character into 'A', so the text differs whatever the
  // random seal produced. Writing a fixed letter would at times change nothing.
  tampered.d[tampered.d.size() - 5] = tampered.d[tampered.d.size() - 5] == 'A' ? 'B' : 'A';
  Flow foreign = f;
  // The sealed part is genuine and only the address in front of it is foreign, so opening the seal
  // is not enough: `d` must also begin with this provider's own URL.
  foreign.d = "https://evil.test/resume?r=" + f.d.substr(f.d.find("r=") + 2);
  // The statuses follow a pattern: 400 when the login in progress is absent or not ours, 403 when
  // the ticket does not fit it, 401 when the ticket fits but its names cannot go into a token. The
  // bytes \xc0\xaf are an overlong form of '/', which UTF-8 forbids.
  struct Case {
    const char* name;
    Flow flow;
    std::string ticket;
    int status;
    const char* message;
  } cases[] = {
      {"no cookie", no_cookie, Ticket(f.n), 400, "no login in progress"},
      {"another browser's cookie", other_browser, Ticket(f.n), 403, "nonce mismatch"},
      {"a tampered login", tampered, Ticket(f.n), 400, "no login of this provider"},
      {"another host's d", foreign, Ticket(f.n), 400, "no login of this provider"},
      {"a ticket for another login", f, Ticket(other.n), 403, "nonce mismatch"},
      {"a ticket for another service", f, Ticket(f.n, {}, "alice", "app.test/"), 403, "service mismatch"},
      {"no ticket", f, "", 403, "Login failed"},
      {"a user tokens cannot carry", f, Ticket(f.n, {}, "al\x01ice"), 401, "cannot carry"},
      {"a user not in UTF-8", f, Ticket(f.n, {}, "al\xffice"), 401, "cannot carry"},
      {"a group not in UTF-8", f, Ticket(f.n, {"\xc0\xaf"}), 401, "cannot carry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Return(c.flow, c.ticket);
    EXPECT_EQ(w.Code(), c.status) << w.Body();
    EXPECT_EQ(w.ResultHeader().Get("Location"), "");
    EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
  }
  // The genuine return still works once, and only once.
  const std::string ticket = Ticket(f.n);
  EXPECT_EQ(Return(f, ticket).Code(), 302);
  // Return sends the old cookie again although the first answer cleared it, so the nonce still
  // matches. What refuses the second call is the handler's memory of used tickets.
  auto again = Return(f, ticket);
  EXPECT_EQ(again.Code(), 401);
  EXPECT_NE(again.Body().find("used already"), std::string::npos) << again.Body();

  Flow late = Start();
  // The clock moves by exactly the lifetime, so the limit itself is already too late. The ticket
  // is signed after the move and is fresh; the age of the login alone causes the refusal.
  clock_.Advance(kLoginLifetime);
  auto expired = Return(late, Ticket(late.n));
  EXPECT_EQ(expired.Code(), 400);
  EXPECT_NE(expired.Body().find("took too long"), std::string::npos) << expired.Body();
}

TEST_F(ProviderTest, LoginsToTwoApplicationsInOneBrowserEachComplete) {
  // Each application's login has a nonce cookie of its own.
  Flow app = Start();
  Flow spa = Start(AuthorizeQuery("spa", "https://spa.test/"));
  // Compares the names in front of the '='. With one shared name, the second login would overwrite
  // the first one's nonce in the browser.
  ASSERT_NE(app.cookie.substr(0, app.cookie.find('=')), spa.cookie.substr(0, spa.cookie.find('=')));
  const std::string both = app.cookie + "; " + spa.cookie;
  app.cookie = spa.cookie = both;
  // The login that started last returns first, so neither the order of the returns nor the
  // clearing of one cookie may disturb the other login.
  EXPECT_EQ(Return(spa, Ticket(spa.n)).Code(), 302);
  EXPECT_EQ(Return(app, Ticket(app.n)).Code(), 302);
  // A second login to the same application in the browser replaces the
  // first one's nonce: the first must start again.
  Flow first = Start();
  Flow second = Start();
  first.cookie = second.cookie;
  EXPECT_EQ(Return(first, Ticket(first.n)).Code(), 403);
  EXPECT_EQ(Return(second, Ticket(second.n)).Code(), 302);
}

// The token endpoint's refusals (RFC 6749 section 5.2), each with its
// error; none of them uses the code up.
TEST_F(ProviderTest, TokenRefusals) {
  const std::string code = Code();
  const std::string spa_code = Code(AuthorizeQuery("spa", "https://spa.test/"));
  // Without challenge and method the login still succeeds, because app has a secret; the same
  // request from spa is refused. The resulting code must then be exchanged without a verifier.
  Query plain_query = AuthorizeQuery();
  plain_query.erase("code_challenge");
  plain_query.erase("code_challenge_method");
  const std::string plain_code = Code(plain_query);
  const std::string admin_code = Code(AuthorizeQuery("admin", "https://admin.test/cb"));
  // A code sealed with a secret this provider does not hold, and an
  // access token passed off as a code.
  Sealer other = *Sealer::New({std::string(32, 'x')});
  // The contents match the good request: client, redirect URI, challenge and user, with the last
  // time 60 seconds after the clock's start. The foreign secret is what sets it apart. The type is
  // written oidc::Code because inside the fixture plain Code means the member function.
  const std::string rekeyed = SealCode(
      other, oidc::Code{"i", "app", kAppURI, "openid", "", kChallenge, "alice", {}, 1'700'000'000, 1'700'000'060});
  // Sealed with the provider's own secret and not yet expired, so the key alone cannot refuse it;
  // the provider has to tell the kinds of sealed value apart.
  const std::string access = SealAccessToken(*sealer_, AccessToken{"app", "openid", "alice", {}, 1'700'000'060});
  std::string tampered = code;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  // Adds without removing, so naming a key that is already there sends it twice, as the "a
  // parameter twice" case does. To replace a value, wrap it around `minus`.
  auto plus = [](Query q, const std::string& k, const std::string& v) {
    q.emplace(k, v);
    return q;
  };
  auto minus = [](Query q, const std::string& k) {
    q.erase(k);
    return q;
  };
  const Query good = Exchange(code);
  // Failed client authentication answers 401 and the other refusals 400. The wrong secret has the
  // right length and differs in its last letter. The challenge used as a verifier has 43
  // characters of the permitted alphabet, so it passes as well-formed and fails on its hash.
  struct Case {
    const char* name;
    Query form;
    std::string authorization;
    int status;
    const char* error;
  } cases[] = {
      {"unknown client", good, Basic("nobody", kSecret), 401, "invalid_client"},
      {"wrong secret", good, Basic("app", "app-secret-of-thirty-two-letterz"), 401, "invalid_client"},
      {"secret a prefix", good, Basic("app", "app-secret"), 401, "invalid_client"},
      {"no secret", plus(good, "client_id", "app"), "", 401, "invalid_client"},
      {"malformed Basic", good, "Basic !!!", 401, "invalid_client"},
      {"two methods", plus(good, "client_secret", kSecret), Basic("app", kSecret), 400, "invalid_request"},
      {"client_id differs from Basic", plus(good, "client_id", "spa"), Basic("app", kSecret), 400, "invalid_request"},
      {"a public client with a secret",
       plus(plus(Exchange(spa_code, kVerifier, "https://spa.test/"), "client_id", "spa"), "client_secret", "x"), "",
       401, "invalid_client"},
      {"wrong grant type", plus(minus(good, "grant_type"), "grant_type", "refresh_token"), Basic("app", kSecret), 400,
       "unsupported_grant_type"},
      {"no code", minus(good, "code"), Basic("app", kSecret), 400, "invalid_request"},
      {"a parameter twice", plus(good, "code", code), Basic("app", kSecret), 400, "invalid_request"},
      {"code of another client", Exchange(admin_code, kVerifier, "https://admin.test/cb"), Basic("app", kSecret), 400,
       "invalid_grant"},
      {"another client's code with its own URI", Exchange(spa_code, kVerifier, "https://spa.test/"),
       Basic("app", kSecret), 400, "invalid_grant"},
      {"another redirect URI", Exchange(code, kVerifier, "https://app.test:8443/cb"), Basic("app", kSecret), 400,
       "invalid_grant"},
      {"no redirect URI", minus(good, "redirect_uri"), Basic("app", kSecret), 400, "invalid_grant"},
      {"no verifier", minus(good, "code_verifier"), Basic("app", kSecret), 400, "invalid_grant"},
      {"wrong verifier", Exchange(code, kOtherVerifier), Basic("app", kSecret), 400, "invalid_grant"},
      {"the challenge as verifier", Exchange(code, kChallenge), Basic("app", kSecret), 400, "invalid_grant"},
      {"a verifier without challenge", Exchange(plain_code), Basic("app", kSecret), 400, "invalid_grant"},
      {"tampered code", Exchange(tampered), Basic("app", kSecret), 400, "invalid_grant"},
      {"re-keyed code", Exchange(rekeyed), Basic("app", kSecret), 400, "invalid_grant"},
      {"an access token as code", Exchange(access), Basic("app", kSecret), 400, "invalid_grant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Token(c.form, c.authorization);
    EXPECT_EQ(w.Code(), c.status) << w.Body();
    json body = json::parse(w.Body(), nullptr, false);
    EXPECT_EQ(body["error"], c.error) << w.Body();
    EXPECT_EQ(w.ResultHeader().Get("Cache-Control"), "no-store");
    // The WWW-Authenticate header is demanded only of a 401 to a client that tried the
    // Authorization header; credentials sent in the form call for no such challenge.
    if (c.status == 401 && c.authorization.starts_with("Basic")) {
      EXPECT_NE(w.ResultHeader().Get("WWW-Authenticate"), "");
    }
  }
  // None of the refusals used the code up.
  EXPECT_EQ(Token(good).Code(), 200);
  // The empty verifier omits the parameter. The same code with a verifier was refused in the
  // table, so the earlier failure came from the verifier and not from the code.
  EXPECT_EQ(Token(Exchange(plain_code, "")).Code(), 200);
}

TEST_F(ProviderTest, CodeIsExchangedOnceAndExpires) {
  const std::string code = Code();
  auto first = Token(Exchange(code));
  ASSERT_EQ(first.Code(), 200) << first.Body();
  // Nothing differs from the first call and the clock has not moved, so the refusal comes from the
  // handler's memory of used codes.
  auto second = Token(Exchange(code));
  EXPECT_EQ(second.Code(), 400);
  EXPECT_EQ(json::parse(second.Body())["error"], "invalid_grant");
  EXPECT_NE(second.Body().find("used already"), std::string::npos);

  const std::string late = Code();
  // With `late` issued at time T, the clock now stands at T+59. `still` is issued and exchanged
  // there, which shows that new logins keep working. One more second brings T+60, where `late` is
  // exactly kCodeLifetime old and already refused: the last good second is the 59th.
  clock_.Advance(kCodeLifetime - std::chrono::seconds(1));
  const std::string still = Code();
  EXPECT_EQ(Token(Exchange(still)).Code(), 200);
  clock_.Advance(std::chrono::seconds(1));
  auto expired = Token(Exchange(late));
  EXPECT_EQ(expired.Code(), 400);
  EXPECT_NE(expired.Body().find("expired"), std::string::npos) << expired.Body();
}

TEST_F(ProviderTest, UserinfoRefusals) {
  auto w = Token(Exchange(Code()));
  const std::string access = json::parse(w.Body())["access_token"];
  // All cases answer 401 with a Bearer challenge, but a request without credentials gets no error
  // code in it. The last case presents a real, unused code, which the same sealer produced and
  // which still must not serve as an access token.
  struct Case {
    const char* name;
    std::string authorization;
    const char* error;  // "" when the answer names none
  } cases[] = {
      {"no token", "", ""},
      {"Basic", Basic("app", kSecret), "invalid_request"},
      {"tampered", "Bearer " + access.substr(0, access.size() - 3) + "AAA", "invalid_token"},
      {"a code as token", "Bearer " + Code(), "invalid_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers;
    if (!c.authorization.empty()) headers["Authorization"] = c.authorization;
    auto info = Do("GET", "/userinfo", "", headers);
    EXPECT_EQ(info.Code(), 401);
    std::string challenge = info.ResultHeader().Get("WWW-Authenticate");
    EXPECT_TRUE(challenge.starts_with("Bearer")) << challenge;
    if (*c.error) {
      EXPECT_NE(challenge.find(std::string("error=\"") + c.error + "\""), std::string::npos) << challenge;
    }
  }
  // Moves the clock by exactly 600 seconds from the token's issue, so the token is refused at the
  // end of its lifetime and not a second later.
  clock_.Advance(config_.token_lifetime);
  EXPECT_EQ(Do("GET", "/userinfo", "", {{"Authorization", "Bearer " + access}}).Code(), 401) << "expired";
}

TEST_F(ProviderTest, EndSessionSendsTheBrowserToTheLoginServersLogout) {
  auto w = Token(Exchange(Code()));
  const std::string id_token = json::parse(w.Body())["id_token"];
  // Another provider's key signs a token that looks like ours.
  SigningKeys stranger = *SigningKeys::FromKeys({*JwsKey::Generate(JwsAlgorithm::kES256)});
  // Issuer, audience and subject are what the provider itself would write, so only the signature
  // gives the token away. The next token is the reverse: signed with the provider's key but naming
  // another issuer.
  const std::string forged = *stranger.Sign(json{{"iss", kIssuer}, {"aud", "app"}, {"sub", "alice"}});
  const std::string other_issuer = *keys_->Sign(json{{"iss", "https://other.test"}, {"aud", "app"}});
  // A post-logout URI needs a known client, named by client_id or by the hint's audience, and is
  // looked up in a list separate from the login redirect URIs. If hint and client_id disagree, the
  // request is refused even without a URI.
  struct Case {
    const char* name;
    Query query;
    int status;
  } cases[] = {
      {"nothing", {}, 302},
      {"a hint and a registered URI",
       {{"id_token_hint", id_token}, {"post_logout_redirect_uri", "https://app.test/bye"}},
       302},
      {"a client and a registered URI",
       {{"client_id", "app"}, {"post_logout_redirect_uri", "https://app.test/bye"}},
       302},
      {"an unregistered URI", {{"id_token_hint", id_token}, {"post_logout_redirect_uri", "https://evil.test/"}}, 400},
      {"a redirect URI is not a logout URI", {{"client_id", "app"}, {"post_logout_redirect_uri", kAppURI}}, 400},
      {"a URI without a client", {{"post_logout_redirect_uri", "https://app.test/bye"}}, 400},
      {"a forged hint", {{"id_token_hint", forged}}, 400},
      {"another issuer's hint", {{"id_token_hint", other_issuer}}, 400},
      {"hint and client differ", {{"id_token_hint", id_token}, {"client_id", "spa"}}, 400},
      {"unknown client", {{"client_id", "nobody"}}, 400},
  };
  // An expired ID token is still a good hint.
  clock_.Advance(std::chrono::hours(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("GET", "/end_session?" + EncodeQuery(c.query));
    EXPECT_EQ(r.Code(), c.status) << r.Body();
    // Each accepted request goes to the same plain logout URL of the login server, whether or not
    // a post-logout URI was given. A refused one sends the browser nowhere. The hint is two hours
    // old by now, against a token lifetime of 600 seconds.
    EXPECT_EQ(r.ResultHeader().Get("Location"), c.status == 302 ? std::string(kLogin) + "logout" : "");
  }
}

TEST_F(ProviderTest, DiscoveryAndKeys) {
  auto w = Do("GET", "/.well-known/openid-configuration");
  ASSERT_EQ(w.Code(), 200);
  json d = json::parse(w.Body());
  EXPECT_EQ(d["issuer"], kIssuer);
  EXPECT_EQ(d["authorization_endpoint"], std::string(kIssuer) + "/authorize");
  EXPECT_EQ(d["token_endpoint"], std::string(kIssuer) + "/token");
  EXPECT_EQ(d["userinfo_endpoint"], std::string(kIssuer) + "/userinfo");
  EXPECT_EQ(d["jwks_uri"], std::string(kIssuer) + "/jwks.json");
  EXPECT_EQ(d["end_session_endpoint"], std::string(kIssuer) + "/end_session");
  EXPECT_EQ(d["response_types_supported"], json({"code"}));
  EXPECT_EQ(d["subject_types_supported"], json({"public"}));
  EXPECT_EQ(d["code_challenge_methods_supported"], json({"S256"}));
  EXPECT_EQ(d["id_token_signing_alg_values_supported"], json({"ES256"}));
  EXPECT_EQ(d["token_endpoint_auth_methods_supported"], json({"client_secret_basic", "client_secret_post", "none"}));
  auto keys = Do("GET", "/jwks.json");
  ASSERT_EQ(keys.Code(), 200);
  // The published key has to carry the id of the key that signs, so that an application can pick
  // it out by the `kid` of an ID token.
  EXPECT_EQ(json::parse(keys.Body())["keys"][0]["kid"], keys_->signing_key().kid());
  // A known path with the wrong method answers 405 and an unknown path 404.
  EXPECT_EQ(Do("POST", "/jwks.json").Code(), 405);
  EXPECT_EQ(Do("GET", "/token").Code(), 405);
  EXPECT_EQ(Do("GET", "/other").Code(), 404);
}

TEST_F(ProviderTest, LogoutPageCallIsAnsweredForTheLoginServerOnly) {
  // An Origin header holds scheme and host without a path, so it is kLogin without its final
  // slash. The provider repeats it only for the login server; another origin gets no such header.
  auto w = Do("GET", "/sso_logout", "", {{"Origin", "https://login.test"}});
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.ResultHeader().Get("Access-Control-Allow-Origin"), "https://login.test");
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "image/gif");
  auto other = Do("GET", "/sso_logout", "", {{"Origin", "https://evil.test"}});
  EXPECT_EQ(other.ResultHeader().Get("Access-Control-Allow-Origin"), "");
}

TEST_F(ProviderTest, CountersFollowTheOutcomes) {
  // The counters belong to the whole process, and earlier tests in the same run have raised them.
  // Starting values are therefore read first and only the differences are checked.
  const ProviderMetrics& m = providerMetrics();
  auto authorizations = [&](std::string_view o) { return m.authorizations.WithLabelValues({o}).Value(); };
  auto tokens = [&](std::string_view o) { return m.tokenRequests.WithLabelValues({o}).Value(); };
  const double login = authorizations("login"), refused = authorizations("refused"),
               invalid = authorizations("invalid"), codes = m.codesIssued.Value(), ok = tokens("ok"),
               grant = tokens("invalid_grant"), client = tokens("invalid_client");
  // One successful login raises both "login" and the codes issued. The exchanges after it add one
  // each to "ok", "invalid_grant" for the reused code and "invalid_client"; the two bad
  // authorizations add one each to "refused" and "invalid".
  const std::string code = Code();
  EXPECT_EQ(Token(Exchange(code)).Code(), 200);
  EXPECT_EQ(Token(Exchange(code)).Code(), 400);
  EXPECT_EQ(Token(Exchange(code), Basic("nobody", "x")).Code(), 401);
  Query implicit = AuthorizeQuery();
  implicit.find("response_type")->second = "token";
  EXPECT_EQ(Authorize(implicit).Code(), 302);
  EXPECT_EQ(Authorize(AuthorizeQuery("nobody")).Code(), 400);
  EXPECT_EQ(authorizations("login"), login + 1);
  EXPECT_EQ(authorizations("refused"), refused + 1);
  EXPECT_EQ(authorizations("invalid"), invalid + 1);
  EXPECT_EQ(m.codesIssued.Value(), codes + 1);
  EXPECT_EQ(tokens("ok"), ok + 1);
  EXPECT_EQ(tokens("invalid_grant"), grant + 1);
  EXPECT_EQ(tokens("invalid_client"), client + 1);
  const std::string exposition = platform::metrics::Registry::Default().TextExposition();
  // The "busy" series is listed at 0 though nothing here has counted it. The check reads an
  // absolute value, so it holds only while no test in the same process causes that outcome.
  EXPECT_NE(exposition.find("sso_oidc_token_requests_total{outcome=\"busy\"} 0"), std::string::npos) << exposition;
}

}  // namespace
}  // namespace sso::oidc
