/*
 * Checks date formatting and parsing against fixed times, with one instant written in all three
 * accepted forms.
 */
#include "platform/http/date.h"

#include <gtest/gtest.h>

namespace sso::platform::http {
namespace {

using Clock = std::chrono::system_clock;

TEST(HTTPDate, FormatsAndReadsTheThreeForms) {
  EXPECT_EQ(FormatHTTPDate(Clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  auto t = Clock::from_time_t(784111777);
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Below a second is cut, not rounded.
  EXPECT_EQ(FormatHTTPDate(t + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), t);
  // In turn: empty text, characters left over after a full date, a date without its time, and a
  // format that is not an HTTP date.
  for (std::string_view bad : {"", "Sun, 06 Nov 1994 08:49:37 GMT junk", "Sun, 06 Nov 1994", "1994-11-06T08:49:37Z"}) {
    EXPECT_EQ(ParseHTTPDate(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace sso::platform::http
