#include "platform/http/recorder.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sso::platform::http {
namespace {

TEST(ResponseRecorderTest, NothingWritten) {
  ResponseRecorder w;
  w.Header().Set("X", "1");
  // Status stays 0 so that a silent handler can be told from one that wrote 200; Code hides the
  // difference.
  EXPECT_EQ(w.Status(), 0);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_FALSE(w.WroteHeader());
  EXPECT_EQ(w.ResultHeader().Get("X"), "1");
  EXPECT_EQ(w.BytesWritten(), 0u);
}

TEST(ResponseRecorderTest, FirstWriteHeaderWinsAndFreezesHeader) {
  ResponseRecorder w;
  w.Header().Set("X", "before");
  w.WriteHeader(403);
  // Both changes come after the 403, so they reach the live header but not the snapshot that
  // ResultHeader returns.
  w.Header().Set("X", "after");
  w.Header().Set("Y", "late");
  w.WriteHeader(500);
  w.Write("ab");
  w.Write("cd");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(w.ResultHeader().Get("X"), "before");
  EXPECT_FALSE(w.ResultHeader().Has("Y"));
  EXPECT_EQ(w.Header().Get("X"), "after");
  EXPECT_EQ(w.Body(), "abcd");
  EXPECT_EQ(w.BytesWritten(), 4u);
}

TEST(ResponseRecorderTest, WriteImplies200) {
  ResponseRecorder w;
  w.Header().Set("Content-Type", "text/plain");
  w.Write("OK");
  // Too late: the Write above has already fixed the status at 200.
  w.WriteHeader(404);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_TRUE(w.WroteHeader());
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain");
  EXPECT_EQ(w.Body(), "OK");
}

// The recorder keeps what the server would send: a status outside 100-999
// is ignored (the server's first write then implies 200), and a status or
// a request that carries no body keeps none, though the bytes are counted.
TEST(ResponseRecorderTest, KeepsWhatTheServerSends) {
  struct Case {
    const char* name;
    int status;
    bool head;
    int code;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"invalid status", 42, false, 200, "abc"},
           {"too large a status", 1000, false, 200, "abc"},
           {"204", 204, false, 204, ""},
           {"304", 304, false, 304, ""},
           {"HEAD", 200, true, 200, ""},
           {"200", 200, false, 200, "abc"},
       }) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w(c.head);
    w.WriteHeader(c.status);
    w.Write("abc");
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.BytesWritten(), 3u);
  }
}

// AfterResponse runs at once for a finished response, else in the order
// given once the last Pending finishes; a Pending dropped unfinished
// abandons the response, and the functions still run.
// A cookie is found by its whole name, and its value is what a browser
// would send back.
TEST(ResponseRecorderTest, SetCookieByName) {
  ResponseRecorder w;
  w.Header().Add("Set-Cookie", "ab=1; Path=/");
  w.Header().Add("Set-Cookie", "a=2; Path=/; HttpOnly");
  w.Write("x");
  EXPECT_EQ(w.SetCookie("a"), "a=2; Path=/; HttpOnly");
  EXPECT_EQ(CookieValue(w.SetCookie("a")), "2");
  EXPECT_EQ(CookieValue(w.SetCookie("ab")), "1");
  EXPECT_EQ(w.SetCookie("b"), "");
  EXPECT_EQ(CookieValue("c=v"), "v");
}

TEST(ResponseWriterTest, PendingAndAfterResponse) {
  for (bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "finished");
    ResponseRecorder w;
    std::vector<std::string> ran;
    w.AfterResponse([&] { ran.push_back("at once"); });
    EXPECT_EQ(ran, std::vector<std::string>{"at once"});
    std::optional<ResponseWriter::Pending> outer(w.Defer());
    std::optional<ResponseWriter::Pending> inner(w.Defer());
    w.AfterResponse([&] { ran.push_back("inner"); });
    w.AfterResponse([&] { ran.push_back("outer"); });
    outer->Finish();
    EXPECT_FALSE(w.Finished());
    EXPECT_EQ(ran.size(), 1u);
    if (abandon) {
      inner.reset();
    } else {
      w.Write("late");
      inner->Finish();
    }
    EXPECT_TRUE(w.Finished());
    EXPECT_EQ(w.Abandoned(), abandon);
    EXPECT_EQ(ran, (std::vector<std::string>{"at once", "inner", "outer"}));
    EXPECT_EQ(w.Body(), abandon ? "" : "late");
  }
}

TEST(NewRequestTest, FillsWhatTheServerWould) {
  Request r = NewRequest("POST", "/a%2Fb/c?x=%20&y", "k=v");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a%2Fb/c?x=%20&y");
  // The escaped slash becomes a real one in path, while raw_path still tells the two apart.
  EXPECT_EQ(r.path, "/a/b/c");
  EXPECT_EQ(r.raw_path, "/a%2Fb/c");
  EXPECT_EQ(r.raw_query, "x=%20&y");
  EXPECT_EQ(r.QueryValue("x"), " ");
  EXPECT_EQ(r.host, "example.com");
  EXPECT_EQ(r.remote_addr, "192.0.2.1:1234");
  EXPECT_EQ(r.body, "k=v");
  EXPECT_EQ(r.scheme, "http");
  EXPECT_FALSE(r.tls.has_value());
  EXPECT_FALSE(r.context.Done());

  Request s = NewRequest("GET", "https://login.example/static/x.css");
  EXPECT_EQ(s.host, "login.example");
  EXPECT_EQ(s.path, "/static/x.css");
  EXPECT_EQ(s.scheme, "https");
  ASSERT_TRUE(s.tls.has_value());
  EXPECT_TRUE(s.tls->peer_common_names.empty());
}

TEST(NewRequestDeathTest, MalformedTargetAborts) {
  // The call aborts, so gtest runs it in a child process and matches the text against its stderr.
  EXPECT_DEATH(NewRequest("GET", "/a%zz"), "NewRequest: /a%zz: malformed request target");
}

}  // namespace
}  // namespace sso::platform::http
