/*
 * Checks that errors compare by identity while Is() and As() search the chain of wrapped causes,
 * and that wrapping keeps that chain alive.
 */
#include "platform/core/error.h"

#include <gtest/gtest.h>

namespace sso::platform {
namespace {

SSO_DEFINE_ERROR(kSentinel, "sentinel");
// Same text as kSentinel on purpose: only the address of the representation tells the two apart.
SSO_DEFINE_ERROR(kOther, "sentinel");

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
  EXPECT_NE(kOther, kSentinel);
  EXPECT_FALSE(Is(kOther, kSentinel));
}

TEST(Error, WrapKeepsTheSentinelThroughLayers) {
  Error once = Error::Wrap(kSentinel, "reading {}", "/etc/x");
  Error twice = Error::Wrap(once, "loading");
  EXPECT_EQ(once.message(), "reading /etc/x: sentinel");
  EXPECT_EQ(twice.message(), "loading: reading /etc/x: sentinel");
  EXPECT_NE(twice, kSentinel);  // == stays identity
  EXPECT_TRUE(Is(twice, kSentinel));
  // The qualified call needs the declaration of Is at namespace scope; the unqualified ones find
  // the friend through their arguments.
  EXPECT_TRUE(platform::Is(twice, once));
  EXPECT_TRUE(Is(twice, twice));
  EXPECT_FALSE(Is(twice, kOther));
  EXPECT_FALSE(Is(kSentinel, twice));
  EXPECT_EQ(twice.Unwrap(), once);
  EXPECT_EQ(twice.Unwrap().Unwrap(), kSentinel);
  EXPECT_FALSE(kSentinel.Unwrap());

  // The wrapped dynamic error lives as long as the wrapper.
  Error outer;
  {
    Error inner = Error::WithPayload("remote", 7);
    // The wrapper shares ownership of inner's representation, so it outlives inner itself.
    outer = Error::Wrap(inner, "call");
  }
  EXPECT_EQ(outer.Unwrap().message(), "remote");
  // The wrapper's own payload is empty, so As moves on to the cause and finds 7 there.
  ASSERT_NE(outer.As<int>(), nullptr);
  EXPECT_EQ(*outer.As<int>(), 7);

  EXPECT_FALSE(Error::Wrap(Error(), "nothing"));
  EXPECT_TRUE(Is(Error(), Error()));
  // An empty target matches only an empty error, not the end of a chain.
  EXPECT_FALSE(Is(kSentinel, Error()));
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
