/*
 * Checks that decoding undoes both escapers, and that malformed escapes fail with the exact error
 * text.
 */
#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace vellicor::base {
namespace {

// The escaping rules themselves are shown in runnerid's calls_test, where
// the outgoing calls use them.
TEST(URL, DecodesWhatItEscapes) {
  // The samples hold URL delimiters, a control byte, UTF-8 and bytes that are not UTF-8. The "+"
  // survives only because each escaper is paired with its own plus rule.
  for (std::string_view s : {"", "job 1/x?y#z%", "é\x01+", "\xff\xfe"}) {
    auto segment = PercentDecode(EscapePathSegment(s), false);
    ASSERT_TRUE(segment.has_value()) << s;
    EXPECT_EQ(*segment, s);
    auto value = PercentDecode(EscapeQueryValue(s), true);
    ASSERT_TRUE(value.has_value()) << s;
    EXPECT_EQ(*value, s);
  }
}

TEST(URL, DecodeRefusesMalformedEscapes) {
  struct Case {
    std::string_view in;
    bool plus_as_space;
    std::string_view want;  // the decoded text, or the error's
    bool ok;
  } cases[] = {
      {"a%2fb%2F", false, "a/b/", true},
      {"a+b", false, "a+b", true},
      {"a+b", true, "a b", true},
      {"%", false, "invalid URL escape \"%\"", false},
      {"ab%4", false, "invalid URL escape \"%4\"", false},
      {"%zz1", false, "invalid URL escape \"%zz\"", false},
      {"x%4g", true, "invalid URL escape \"%4g\"", false},
  };
  for (const Case& c : cases) {
    auto got = PercentDecode(c.in, c.plus_as_space);
    // This must stop the test on a mismatch, as the next line reads the value or the error
    // according to ok. For "%zz1" the error quotes three bytes only.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace vellicor::base
