#include "platform/core/error.h"

#include <gtest/gtest.h>

namespace sso::platform {
namespace {

constinit const ErrorRep kSentinelRep("sentinel");
constinit const Error kSentinel(kSentinelRep);

TEST(Error, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_EQ(none, Error());
}

TEST(Error, IdentityNotText) {
  Error a = Error::New("sentinel");
  EXPECT_TRUE(a);
  EXPECT_NE(a, kSentinel);
  EXPECT_EQ(a.message(), kSentinel.message());
  Error copy = kSentinel;
  EXPECT_EQ(copy, kSentinel);
  Error a_copy = a;
  EXPECT_EQ(a_copy, a);
}

TEST(Error, PayloadAndFormat) {
  Error e = Error::WithPayload("remote", 42);
  ASSERT_NE(e.As<int>(), nullptr);
  EXPECT_EQ(*e.As<int>(), 42);
  EXPECT_EQ(e.As<std::string>(), nullptr);
  EXPECT_EQ(kSentinel.As<int>(), nullptr);
  EXPECT_EQ(Error::Format("bad {} at {}", "x", 3).message(), "bad x at 3");
  EXPECT_EQ(fmt::format("err: {}", kSentinel), "err: sentinel");
}

}  // namespace
}  // namespace sso::platform
