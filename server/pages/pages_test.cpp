/*
 * Checks the rendered pages, the JSON for the logout script, template parsing, the Accept decision
 * and the error replies. The page tests share one set of the embedded templates and look for exact
 * fragments of markup, so a change to a template's attributes or their order can fail them. The
 * parsing test instead passes its own listing and reading functions, which lets it cause each
 * failure without touching the embedded files. The error reply tests put the shared set behind a
 * renderer function and read the outcome from a response recorder.
 */
#include "server/pages/pages.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/recorder.h"
#include "server/pages/assets.h"

namespace sso::server::pages {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Parsed on first use and then shared; the language makes that initialisation happen once even if
// threads race to it. The object is never deleted, so no destructor runs at exit. If the embedded
// templates do not parse, the whole test process ends with status 1 instead of one test failing.
const Templates& Set() {
  static const Templates* set = new Templates(parseEmbeddedTemplates());
  return *set;
}

// A failed render is recorded against the running test and gives "", so the caller goes on. The
// Not(HasSubstr) checks would pass on that empty page, but the test has already failed by then.
// The error is read only on failure, since the message after EXPECT_TRUE is not evaluated
// otherwise.
std::string Render(std::string_view name, const PageData& data) {
  auto page = Set().Render(name, data);
  EXPECT_TRUE(page) << page.error().message();
  return page ? *page : "";
}

// Puts into each field a value that would break out of its place if it were copied as is. For
// example, the quote in the prefix would end the form's action attribute early; it has to arrive
// as /s&quot;o/login.
TEST(Render, EscapesEveryValueButTheCSRFField) {
  PageData data;
  data.URLPrefix = "/s\"o";
  data.CSRFField = R"(<input type="hidden" name="csrf" value="t">)";
  data.Error = true;
  data.Username = R"(a"><script>x</script>)";
  data.Target = R"(/sso/?s="><b>)";
  data.ServiceName = "<i>svc</i>";
  std::string page = Render("login_password.html", data);
  EXPECT_THAT(page, HasSubstr(R"(<input type="hidden" name="r" value="/sso/?s=&quot;&gt;&lt;b&gt;">)"));
  EXPECT_THAT(page, HasSubstr("to continue to <strong>&lt;i&gt;svc&lt;/i&gt;</strong>"));
  EXPECT_THAT(page, HasSubstr(data.CSRFField));
  EXPECT_THAT(page, HasSubstr(R"(value="a&quot;&gt;&lt;script&gt;x&lt;/script&gt;")"));
  EXPECT_THAT(page, HasSubstr(R"(action="/s&quot;o/login")"));
  EXPECT_THAT(page, Not(HasSubstr("<script>x")));

  // Starts from fresh data so that nothing of the login page carries over.
  data = PageData{};
  data.IsPOST = true;
  // Escaping characters is not enough for a URL, because this one holds none that HTML treats
  // specially. The scheme itself is refused, and "#" takes the place of the whole address.
  data.Services = {{"javascript:alert(1)", "<b>svc</b>"}};
  // Written by hand and unlike `Services`, which shows that the page inserts this text as given,
  // escaped for the attribute, and does not derive it from the list.
  data.ServicesJSON = R"([{"url":"x","name":"<b>"}])";
  page = Render("logout.html", data);
  EXPECT_THAT(page, HasSubstr(R"(<img src="#")"));
  EXPECT_THAT(page, HasSubstr("<td>&lt;b&gt;svc&lt;/b&gt;</td>"));
  EXPECT_THAT(page,
              HasSubstr(R"(data-services="[{&quot;url&quot;:&quot;x&quot;,&quot;name&quot;:&quot;&lt;b&gt;&quot;}]")"));
}

TEST(Render, PasswordPageShowsTheNoticeAndNameOnlyAfterAFailure) {
  PageData data;
  // Set without `Error`, so the first render has a name to show and must still leave it out.
  data.Username = "alice";
  std::string first = Render("login_password.html", data);
  EXPECT_THAT(first, HasSubstr(R"(placeholder="Username")"));
  EXPECT_THAT(first, Not(HasSubstr("alice")));
  EXPECT_THAT(first, Not(HasSubstr("Authentication failed.")));

  data.Error = true;
  std::string failed = Render("login_password.html", data);
  EXPECT_THAT(failed, HasSubstr(R"(value="alice")"));
  EXPECT_THAT(failed, Not(HasSubstr(R"(placeholder="Username")")));
  EXPECT_THAT(failed, HasSubstr(R"(<p class="error" id="loginError" role="alert">Authentication failed.</p>)"));
}

// What assistive technology and password managers read: the failure is
// announced and tied to the fields, the title says so, the fields say what
// they hold.
TEST(Render, LoginPagesMarkFailuresForAssistiveTechnology) {
  struct Case {
    std::string page;
    std::vector<std::string> fields;  // the ids of the inputs
  };
  for (const Case& c : std::vector<Case>{{"login_password.html", {"inputUsername", "inputPassword"}},
                                         {"login_otp.html", {"inputOTP"}}}) {
    SCOPED_TRACE(c.page);
    PageData data;
    std::string ok = Render(c.page, data);
    EXPECT_THAT(ok, HasSubstr("<title>Sign In</title>"));
    EXPECT_THAT(ok, Not(HasSubstr("aria-invalid")));
    EXPECT_THAT(ok, Not(HasSubstr("role=\"alert\"")));
    data.Error = true;
    std::string failed = Render(c.page, data);
    EXPECT_THAT(failed, HasSubstr("<title>Error: Sign In</title>"));
    for (const std::string& id : c.fields) {
      // Cuts out the rest of the input's tag, from its id up to the next ">", so that an attribute
      // on another element cannot satisfy the checks. This means the aria attributes have to
      // follow the id within the tag.
      size_t at = failed.find("id=\"" + id + "\"");
      // Needed before substr, which throws when the start is npos. ASSERT leaves the whole test,
      // so later fields and pages are then not checked.
      ASSERT_NE(at, std::string::npos);
      std::string input = failed.substr(at, failed.find('>', at) - at);
      EXPECT_THAT(input, HasSubstr(R"(aria-invalid="true")"));
      EXPECT_THAT(input, HasSubstr("loginError"));
    }
  }

  std::string pw = Render("login_password.html", {});
  EXPECT_THAT(pw, HasSubstr(R"(autocomplete="username" autocapitalize="none" spellcheck="false")"));
  EXPECT_THAT(pw, HasSubstr(R"(autocomplete="current-password")"));
  std::string otp = Render("login_otp.html", {});
  EXPECT_THAT(otp, HasSubstr(R"(inputmode="numeric" autocomplete="one-time-code" aria-describedby="otpHint")"));
  EXPECT_THAT(
      otp,
      HasSubstr(R"(<p id="otpHint" class="form-signin-hint">Enter the 6-digit code from your authenticator app.</p>)"));

  // `Error` stays false here: an expired login alone must bring up the alert and the "Error: "
  // title.
  PageData expired;
  expired.Expired = true;
  std::string again = Render("login_password.html", expired);
  EXPECT_THAT(again, HasSubstr(R"(role="alert">Your sign-in took too long; please start again.</p>)"));
  EXPECT_THAT(again, HasSubstr("<title>Error: Sign In</title>"));
}

// The second-step pages offer a way back: a separate form with its own
// CSRF field and the login's destination, posting "restart".
TEST(Render, SecondStepPagesOfferAWayBack) {
  PageData data;
  data.URLPrefix = "/sso";
  data.CSRFField = R"(<input type="hidden" name="csrf" value="t">)";
  data.Target = "/sso/?s=app";
  for (std::string name : {"login_otp.html", "login_u2f.html"}) {
    SCOPED_TRACE(name);
    std::string page = Render(name, data);
    size_t restart = page.find("form-signin-restart");
    ASSERT_NE(restart, std::string::npos);
    // Limits the checks to the restart form, from its class name to its closing tag. Without the
    // cut, the CSRF field and destination of the page's main form could satisfy them. The form's
    // action and method have to come after the class in its tag.
    std::string form = page.substr(restart, page.find("</form>", restart) - restart);
    EXPECT_THAT(form, HasSubstr(R"(action="/sso/login" method="POST")"));
    EXPECT_THAT(form, HasSubstr(data.CSRFField));
    EXPECT_THAT(form, HasSubstr(R"(<input type="hidden" name="r" value="/sso/?s=app">)"));
    EXPECT_THAT(form, HasSubstr(R"(name="restart" value="1">Sign in as someone else</button>)"));
  }
  // Uses the same data as above, so the absence comes from the template and not from an empty
  // field. The search covers the whole page, so the word may not appear there in any other role
  // either.
  for (std::string name : {"login_password.html", "logout.html"}) {
    EXPECT_THAT(Render(name, data), Not(HasSubstr("restart"))) << name;
  }
}

TEST(Render, EmbedsTheSignRequestOnlyWhenSet) {
  PageData data;
  std::string without = Render("login_u2f.html", data);
  EXPECT_THAT(without, Not(HasSubstr("u2f_request")));
  EXPECT_THAT(without, Not(HasSubstr("u2f-api.js")));

  data.U2FSignRequest =
      auth::u2f::SignRequest{"https://login.example", "ch", {{"U2F_V2", "kh", "https://login.example"}}};
  std::string with = Render("login_u2f.html", data);
  // The JSON sits inside an attribute, so its quotes are escaped; a browser undoes this when a
  // script reads the attribute. The expected text also fixes the order of the keys: appId,
  // challenge, registeredKeys.
  EXPECT_THAT(with,
              HasSubstr(R"(<meta name="u2f_request" value="{&quot;appId&quot;:&quot;https://login.example&quot;,)"
                        R"(&quot;challenge&quot;:&quot;ch&quot;,&quot;registeredKeys&quot;:[{&quot;version&quot;:)"
                        R"(&quot;U2F_V2&quot;,&quot;keyHandle&quot;:&quot;kh&quot;,&quot;appId&quot;:)"
                        R"(&quot;https://login.example&quot;}]}">)"));
  // find returns offsets into the page, so the smaller one belongs to the script that comes first.
  EXPECT_LT(with.find("/static/js/u2f-api.js"), with.find("/static/js/u2f.js"));

  // A request that cannot be serialised leaves the value empty; the page
  // script then does not start.
  data.U2FSignRequest->Challenge = "\xff";
  EXPECT_THAT(Render("login_u2f.html", data), HasSubstr(R"(<meta name="u2f_request" value="">)"));
}

TEST(Render, RefusesNamesOutsideTheSet) {
  auto page = Set().Render("missing.html", PageData{});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "template missing.html is not defined");
}

// Each new thread renders from its own clone of the template cache, so this covers making the
// clones at the same time as well as using them. The 8 threads make 1600 renders in all, each
// compared with one page made beforehand on the main thread.
TEST(Render, GivesTheSamePagesFromManyThreads) {
  PageData data;
  data.IsPOST = true;
  data.IncludeLogoutScripts = true;
  data.Services = {{"https://a/sso_logout", "a/"}, {"https://b/x/sso_logout", "b/x/"}};
  data.ServicesJSON = ServicesJSONText(data.Services);
  const std::string want = Render("logout.html", data);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    // The threads share `data` and `want` by reference without a lock; this holds because nothing
    // writes to them before the joins. Only the counter is written, so it is atomic.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto page = Set().Render("logout.html", data);
        if (!page || *page != want) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Compares the whole text, which fixes the key order, the absence of spaces and the slashes left
// unescaped, as well as the order of the list.
TEST(ServicesJSONText, WritesURLBeforeNameAndNullForNone) {
  EXPECT_EQ(ServicesJSONText({}), "null");
  EXPECT_EQ(ServicesJSONText({{"https://a/sso_logout", "a/"}, {"https://b/p/sso_logout", "b/p/"}}),
            R"([{"url":"https://a/sso_logout","name":"a/"},{"url":"https://b/p/sso_logout","name":"b/p/"}])");
}

TEST(ParseTemplates, FailsWithTheLineStartUpEndsWith) {
  using platform::Error;
  using platform::Fail;
  auto list_ok = []() -> platform::Result<std::vector<std::string>> { return std::vector<std::string>{"a.html"}; };

  // The listing fails first, so the error carries its message and no template name.
  auto r = parseTemplates([]() -> platform::Result<std::vector<std::string>> { return Fail(Error::New("no dir")); },
                          [](std::string_view) -> platform::Result<std::string_view> { return ""; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no asset dir for templates: no dir");

  // The reader is given the path with "templates/" in front, while the error line names the file
  // as listed; the expected text therefore holds both "a.html" and "templates/a.html".
  r = parseTemplates(list_ok, [](std::string_view name) -> platform::Result<std::string_view> {
    return Fail(Error::Format("Asset {} not found", name));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not read embedded template a.html: Asset templates/a.html not found");

  // The section is opened and never closed, so the template library rejects the file. Its own
  // wording is matched only by the word "sections".
  r = parseTemplates(list_ok, [](std::string_view) -> platform::Result<std::string_view> {
    return "{{%AUTOESCAPE context=\"HTML\"}}{{#OPEN}}never closed";
  });
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("error parsing template a.html: "));
  EXPECT_THAT(r.error().message(), HasSubstr("sections"));
  // The error ends up as one log line, so the library's message may not bring a line break into
  // it.
  EXPECT_EQ(r.error().message().find('\n'), std::string_view::npos);

  // A valid file replaces the earlier error in `r`. X is a name that PageData does not fill, and
  // an unset variable expands to nothing, which leaves the empty paragraph.
  r = parseTemplates(list_ok, [](std::string_view) -> platform::Result<std::string_view> { return "<p>{{X}}</p>"; });
  ASSERT_TRUE(r);
  PageData data;
  EXPECT_EQ(*r->Render("a.html", data), "<p></p>");
}

TEST(PrefersHTML, FollowsTheAcceptQualities) {
  struct Case {
    std::string accept;
    bool html;
  };
  for (const Case& c : std::vector<Case>{
           {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8", true},
           {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
           {"application/xhtml+xml", true},
           {"TEXT/HTML", true},
           {"", false},
           {"*/*", false},
           {"text/plain", false},
           {"text/*", false},
           {"text/plain, text/html", false},  // a tie keeps the plain text
           {"text/html;q=0.5, text/plain", false},
           {"text/html;q=0, */*", false},
           {"text/html;q=bogus", false},
           {"text/plain;q=0.1, text/html", true},
           {"application/json", false},
       }) {
    SCOPED_TRACE(c.accept);
    platform::http::Request r = platform::http::NewRequest("GET", "/");
    // The empty case sends no Accept header at all, rather than one with an empty value.
    if (!c.accept.empty()) r.header.Set("Accept", c.accept);
    EXPECT_EQ(PrefersHTML(r), c.html);
  }
}

TEST(WriteError, BrowsersGetAPageOthersThePlainText) {
  auto render = [](std::string_view name, const PageData& data) { return Set().Render(name, data); };
  platform::http::Request browser = platform::http::NewRequest("GET", "/sso/");
  browser.header.Set("Accept", "text/html,*/*;q=0.8");
  // Has no Accept header, so it stands for the clients that get plain text.
  platform::http::Request script = platform::http::NewRequest("GET", "/sso/");

  platform::http::ResponseRecorder page;
  WriteError(page, browser, "unauthorized <service>", 400, "/sso", render, "https://app.example.com/",
             "Return to app.example.com/");
  EXPECT_EQ(page.Code(), 400);
  EXPECT_EQ(page.ResultHeader().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_THAT(page.Body(), StartsWith("<!DOCTYPE html>\n<html lang=\"en\">"));
  EXPECT_THAT(page.Body(), HasSubstr("<title>Error: Bad Request</title>"));
  EXPECT_THAT(page.Body(), HasSubstr(R"(<h1 class="form-signin-heading">Bad Request</h1>)"));
  // The message is escaped in the page, while the plain-text reply further down carries the same
  // message with its angle brackets untouched.
  EXPECT_THAT(page.Body(), HasSubstr(R"(<p class="error" role="alert">unauthorized &lt;service&gt;</p>)"));
  EXPECT_THAT(page.Body(), HasSubstr(R"(<a href="https://app.example.com/">Return to app.example.com/</a>)"));
  EXPECT_THAT(page.Body(), HasSubstr(R"(href="/sso/static/css/signin.css")"));

  platform::http::ResponseRecorder without;
  // Leaves out the link arguments, whose defaults are empty, so the page must have no link
  // element.
  WriteError(without, browser, "Forbidden", 403, "/sso", render);
  EXPECT_EQ(without.Code(), 403);
  EXPECT_THAT(without.Body(), Not(HasSubstr("<a href")));

  platform::http::ResponseRecorder plain;
  WriteError(plain, script, "unauthorized <service>", 400, "/sso", render, "https://app.example.com/", "x");
  EXPECT_EQ(plain.Code(), 400);
  EXPECT_EQ(plain.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain.Body(), "unauthorized <service>\n");

  // A page that cannot be rendered still says what went wrong.
  platform::http::ResponseRecorder fallback;
  // The client prefers HTML but the renderer fails, so the reply falls back to plain text and
  // keeps the status 403. The line break at the end of the body belongs to the plain-text form.
  WriteError(fallback, browser, "Forbidden", 403, "/sso",
             [](std::string_view, const PageData&) -> platform::Result<std::string> {
               return platform::Fail(platform::Error::New("no page"));
             });
  EXPECT_EQ(fallback.Code(), 403);
  EXPECT_EQ(fallback.Body(), "Forbidden\n");
}

}  // namespace
}  // namespace sso::server::pages
