/*
 * Tests that errors keep their identity, text and payload through wrapping, joining and the
 * propagation macros. Two sentinels with equal text show that identity decides a match. Check and
 * Make are small fallible helpers, and SumOrError runs them through the macros while counting how
 * far it got.
 */
#include "internal/base/error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <memory>
#include <utility>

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
  // The sentinel lies three steps down: the join, then "run b: stop", then the sentinel itself.
  EXPECT_TRUE(joined.Wrap("shutdown").Is(ErrSentinel));
  EXPECT_TRUE(JoinErrors({}).has_value());
  EXPECT_FALSE(JoinErrors({Error("x")}).has_value());
}

TEST(Error, TypedPayloadFoundThroughWrapping) {
  Error e = Error::WithPayload("HTTP 503", HttpStatus{503}).Wrap("runnerid: health");
  ASSERT_NE(e.As<HttpStatus>(), nullptr);
  EXPECT_EQ(e.As<HttpStatus>()->code, 503);
  // A payload of another type is passed over, not cast.
  EXPECT_EQ(e.As<Errno>(), nullptr);
  Error p = PosixError("open /x", ENOENT);
  EXPECT_EQ(p.message(), "open /x: No such file or directory");
  // The errno is found one level below the "load" wrapper, which has no payload of its own.
  EXPECT_EQ(ErrnoOf(p.Wrap("load")), ENOENT);
  Error outer = ErrSentinel.WrapWithPayload("outer", HttpStatus{404});
  EXPECT_TRUE(outer.Is(ErrSentinel));
  EXPECT_EQ(outer.As<HttpStatus>()->code, 404);
}

TEST(Error, FormatsWithFmt) { EXPECT_EQ(fmt::format("x: {}", ErrSentinel), "x: not found"); }

Status Check(bool ok) {
  if (!ok) return Unexpected(ErrSentinel.Wrap("check"));
  return {};
}

Result<std::unique_ptr<int>> Make(int v, bool ok) {
  if (!ok) return Unexpected(ErrOther);
  return std::make_unique<int>(v);
}

// A function per macro use, returning a type other than the callee's, so
// that the error is shown to cross the conversion with its identity.
Result<int> SumOrError(bool first_ok, bool second_ok, bool check_ok, int* steps) {
  VL_RETURN_IF_ERROR(Check(check_ok));
  // The count rises only past a macro that did not return, so it tells which one did: 0 for Check,
  // 1 for the first Make, 2 for the second, 3 for none.
  ++*steps;
  VL_ASSIGN_OR_RETURN(auto a, Make(1, first_ok));
  ++*steps;
  std::unique_ptr<int> b;
  // Here the macro assigns to an existing variable instead of declaring one.
  VL_ASSIGN_OR_RETURN(b, Make(2, second_ok));
  ++*steps;
  VL_RETURN_IF_ERROR(Make(3, true));  // a Result whose value is not wanted
  return *a + *b;
}

TEST(Error, PropagationMacrosReturnTheFirstError) {
  struct Case {
    bool first_ok, second_ok, check_ok;
    int want_steps;
    const Error* want_error;  // nullptr: success, 3
  } cases[] = {
      {true, true, true, 3, nullptr},
      {true, true, false, 0, &ErrSentinel},
      {false, true, true, 1, &ErrOther},
      {true, false, true, 2, &ErrOther},
  };
  for (const Case& c : cases) {
    int steps = 0;
    Result<int> r = SumOrError(c.first_ok, c.second_ok, c.check_ok, &steps);
    EXPECT_EQ(steps, c.want_steps);
    if (c.want_error == nullptr) {
      // ASSERT ends the test here, so that *r is not read from a result that holds an error.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, 3);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(*c.want_error));
    }
  }
}

TEST(Error, AssignOrReturnEvaluatesItsExpressionOnce) {
  int calls = 0;
  // The macros return from the enclosing function, so they need a lambda whose return type can
  // carry the error; a test body returns void.
  auto once = [&]() -> Status {
    auto counted = [&](int v) -> Result<std::pair<int, int>> {
      ++calls;
      return std::pair<int, int>(v, v);
    };
    VL_ASSIGN_OR_RETURN(auto pair, counted(4));
    if (pair.first != 4) return Unexpected(Error("wrong value"));
    VL_RETURN_IF_ERROR(counted(5));
    return {};
  };
  EXPECT_TRUE(once().has_value());
  // One call for each macro; a macro that evaluated its argument twice would give more.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vellicor::base
