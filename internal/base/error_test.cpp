#include "internal/base/error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace vellicor::base {
namespace {

const Error ErrSentinel{"not found"};
const Error ErrOther{"not found"};  // same text, other identity

struct HttpStatus {
  int code;
};

TEST(Error, WrapKeepsChainAndIdentity) {
  Error e = ErrSentinel.Wrap("get job").Wrap("api");
  EXPECT_EQ(e.message(), "api: get job: not found");
  EXPECT_TRUE(e.Is(ErrSentinel));
  EXPECT_FALSE(e.Is(ErrOther));
  EXPECT_TRUE(ErrSentinel.Is(ErrSentinel));
  Error custom = ErrSentinel.WrapAs("job \"x\" is gone (not found)");
  EXPECT_TRUE(custom.Is(ErrSentinel));
}

TEST(Error, JoinedErrorsOnePerLine) {
  Error joined = Error::Join({Error("run a: stop: boom"), ErrSentinel.Wrap("run b: stop")});
  EXPECT_EQ(joined.message(), "run a: stop: boom\nrun b: stop: not found");
  EXPECT_TRUE(joined.Is(ErrSentinel));
  EXPECT_TRUE(joined.Wrap("shutdown").Is(ErrSentinel));
  EXPECT_TRUE(JoinErrors({}).has_value());
  EXPECT_FALSE(JoinErrors({Error("x")}).has_value());
}

TEST(Error, TypedPayloadFoundThroughWrapping) {
  Error e = Error::WithPayload("HTTP 503", HttpStatus{503}).Wrap("runnerid: health");
  ASSERT_NE(e.As<HttpStatus>(), nullptr);
  EXPECT_EQ(e.As<HttpStatus>()->code, 503);
  EXPECT_EQ(e.As<Errno>(), nullptr);
  Error p = PosixError("open /x", ENOENT);
  EXPECT_EQ(p.message(), "open /x: No such file or directory");
  EXPECT_EQ(ErrnoOf(p.Wrap("load")), ENOENT);
  Error outer = ErrSentinel.WrapWithPayload("outer", HttpStatus{404});
  EXPECT_TRUE(outer.Is(ErrSentinel));
  EXPECT_EQ(outer.As<HttpStatus>()->code, 404);
}

TEST(Error, FormatsWithFmt) {
  EXPECT_EQ(fmt::format("x: {}", ErrSentinel), "x: not found");
}

}  // namespace
}  // namespace vellicor::base
