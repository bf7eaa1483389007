/*
 * Drives the debug routes through the public handler and a response recorder, and compares them
 * with the real test process, its /proc entries and its profiler. Published variables outlive a
 * single test because the map is process-wide, so the test that adds one also removes it.
 */
#include "serverutil/debug.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http/recorder.h"
#include "platform/http/url.h"

namespace sso::serverutil {
namespace {

namespace http = platform::http;

http::ResponseRecorder Get(std::string_view target) {
  http::ResponseRecorder w;
  http::Request r = http::NewRequest("GET", target);
  DebugHandler()(w, r);
  return w;
}

TEST(DebugVarsTest, ProcessVariablesAsJSON) {
  PublishVar("test_var", [] { return nlohmann::ordered_json{{"answer", 42}}; });
  auto w = Get("/debug/vars");
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "application/json; charset=utf-8");
  // Parsing without exceptions gives a discarded value on bad input, so the next assertion can
  // print the body that failed.
  auto vars = nlohmann::json::parse(w.Body(), nullptr, false);
  ASSERT_FALSE(vars.is_discarded()) << w.Body();
  ASSERT_TRUE(vars["cmdline"].is_array());
  EXPECT_NE(vars["cmdline"][0].get<std::string>().find("serverutil_test"), std::string::npos);
  EXPECT_GT(vars["memstats"]["resident_bytes"].get<int64_t>(), 0);
  EXPECT_GE(vars["threads"].get<int64_t>(), 1);
  EXPECT_GE(vars["uptime_seconds"].get<double>(), 0);
  EXPECT_EQ(vars["test_var"]["answer"], 42);

  // nullptr becomes an empty function, which PublishVar takes as a request to remove the name.
  PublishVar("test_var", nullptr);
  auto after = nlohmann::json::parse(Get("/debug/vars").Body());
  EXPECT_FALSE(after.contains("test_var"));
}

TEST(PprofTest, CmdlineIsNulSeparated) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string want = ss.str();
  ASSERT_FALSE(want.empty());
  want.pop_back();  // the kernel ends every argument with NUL; Go joins them
  auto w = Get("/debug/pprof/cmdline");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), want);
}

TEST(PprofTest, IndexListsOnlyWorkingProfiles) {
  auto w = Get("/debug/pprof/");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_NE(w.Body().find("href=\"cmdline\""), std::string::npos);
  // The closing quote is left out because the link goes on with "?seconds=30".
  EXPECT_NE(w.Body().find("href=\"profile"), std::string::npos);
  for (const char* absent : {"/debug/pprof/symbol", "/debug/pprof/trace", "/debug/pprof/heap",
                             "/debug/pprof/goroutine"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(Get(absent).Code(), 404);
    // "/debug/pprof/" has 13 characters, so "/debug/pprof/heap" leaves "heap", which the index
    // page must not mention.
    EXPECT_EQ(w.Body().find(std::string(absent).substr(13)), std::string::npos);
  }
}

TEST(PprofTest, ProfileDurationOutOfRangeIsRefused) {
  // 0 and 61 lie just outside the limits. The 19-digit value still fits the parsed type and fails
  // the range check, while the 20-digit one overflows it. "+5" and " 5" are refused because
  // from_chars accepts neither a plus sign nor leading blanks.
  for (const char* seconds : {"0", "61", "-1", "9223372036854775807", "99999999999999999999", "abc",
                              "1.5", "+5", " 5"}) {
    SCOPED_TRACE(seconds);
    // Escaping matters for "+5": a bare plus in a query would be decoded as a space.
    auto w = Get(std::string("/debug/pprof/profile?seconds=") + http::QueryEscape(seconds));
    EXPECT_EQ(w.Code(), 400);
    EXPECT_EQ(w.Body(), "Bad Request: seconds must be a whole number from 1 to 60\n");
  }
}

TEST(PprofTest, CpuProfileInGperftoolsFormat) {
  // Takes a real profile, so this test lasts about a second.
  auto w = Get("/debug/pprof/profile?seconds=1");
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "application/octet-stream");
  const std::string& body = w.Body();
  // The legacy CPU profile header: 0, 3 header words, version 0, the
  // sampling period in microseconds, 0.
  ASSERT_GE(body.size(), 5 * sizeof(uintptr_t));
  // The header words are as wide as a pointer. Copying them out avoids reading the string's bytes
  // through a pointer of another type.
  uintptr_t header[5];
  std::memcpy(header, body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_EQ(header[4], 0u);
  // The memory map pprof needs for symbols follows the samples.
  EXPECT_NE(body.find("serverutil_test"), std::string::npos);
}

}  // namespace
}  // namespace sso::serverutil
