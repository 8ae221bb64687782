/*
 * Pins down what users of the health check reader can observe: the exact canonical text, the exact
 * wording of refusals and the verdict on a URL. Three tables of literal inputs are each walked by
 * one loop. Messages are compared as whole strings, except in two rows that fix just the prefix,
 * so a refusal reworded in the reader has to be changed here as well. The tests share no state and
 * may run in any order.
 */
#include "internal/health/config.h"

#include <gtest/gtest.h>

#include <string>

namespace vellicor::health {
namespace {

TEST(Normalize, CanonicalForms) {
  const struct {
    const char* raw;
    // Matched byte for byte, so key order and the absence of blanks are part of the expectation.
    const char* want;
  } cases[] = {
      {R"({"type":"http","url":"http://127.0.0.1:8080/health"})",
       R"({"expect_status":[200],"failure_threshold":3,"interval_s":30,"start_period_s":60,"success_threshold":1,"timeout_s":5,"type":"http","url":"http://127.0.0.1:8080/health"})"},
      {R"({"type":"heartbeat_file","paths":["/tmp/beat"]})",
       R"({"dead_after_s":300,"interval_s":15,"paths":["/tmp/beat"],"stale_after_s":120,"type":"heartbeat_file"})"},
      // Keys in other capitals, nulls as absent, blanks and a trailing line end.
      {"{ \"Type\" : \"http\", \"URL\": \"http://localhost/a?b=<1>&c\", \"expect_status\": [204, "
       "200, 204],\n"
       "  \"interval_s\": 5, \"timeout_s\": 4, \"start_period_s\": 0, \"paths\": [],\n"
       "  \"stale_after_s\": null, \"failure_threshold\": null }\n",
       R"({"expect_status":[204,200,204],"failure_threshold":3,"interval_s":5,"start_period_s":0,"success_threshold":1,"timeout_s":4,"type":"http","url":"http://localhost/a?b=\u003c1\u003e\u0026c"})"},
      {R"({"type":"http","url":"http://[::1]:9/","expect_status":[]})",
       R"({"expect_status":[200],"failure_threshold":3,"interval_s":30,"start_period_s":60,"success_threshold":1,"timeout_s":5,"type":"http","url":"http://[::1]:9/"})"},
      {R"({"type":"heartbeat_file","paths":["/a","/a"],"stale_after_s":86399,"dead_after_s":86400,"interval_s":3600,"url":""})",
       R"({"dead_after_s":86400,"interval_s":3600,"paths":["/a","/a"],"stale_after_s":86399,"type":"heartbeat_file"})"},
      // The last of duplicated keys wins.
      {R"({"type":"heartbeat_file","paths":["/x"],"interval_s":7,"INTERVAL_S":9})",
       R"({"dead_after_s":300,"interval_s":9,"paths":["/x"],"stale_after_s":120,"type":"heartbeat_file"})"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.raw);
    // A refused row ends the test here, because *got below needs a value. The streamed text is
    // evaluated only on failure, so error() is not called on a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
    // The canonical form reads back to the same check.
    auto again = Normalize(*got);
    // The canonical text must itself satisfy the strict reader, since Monitor::Poll parses a job's
    // stored check again.
    ASSERT_TRUE(again.has_value());
    // Defaults filled in by the first pass are explicit values in the second and must come out
    // unchanged.
    EXPECT_EQ(*again, *got);
  }
}

// Rows are built to hit one rule at a time. With timeout_s 61 the interval is raised to 120, since
// the default 30 would also break the rule that the time-out is less than the interval. The eleven
// status codes hold 200 twice, so repeats count towards the limit of 10. A stale_after_s of 86400
// is in range by itself, yet fails against the default dead_after_s of 300.
TEST(Parse, Refusals) {
  // For numbers of the other type presence decides, not value: stale_after_s 0 is refused on an
  // http check, while null is accepted in the table above. Keys ignore case but the type value
  // does not, so "HTTP" is refused.
  const struct {
    const char* raw;
    const char* want;  // ending in '*': a prefix
  } cases[] = {
      {"", "health_check: *"},
      {"{", "health_check: *"},
      {"[1]", "health_check: json: cannot unmarshal array into a health check object"},
      {R"({"type":"http","url":"http://localhost/","retries":3})",
       "health_check: json: unknown field \"retries\""},
      {R"({"type":"http","url":"http://localhost/","interval_s":"30"})",
       "health_check: json: cannot unmarshal string into \"interval_s\" of type integer"},
      {R"({"type":"http","url":"http://localhost/","interval_s":30.0})",
       "health_check: json: cannot unmarshal number into \"interval_s\" of type integer"},
      {R"({"type":"http","url":"http://localhost/","expect_status":200})",
       "health_check: json: cannot unmarshal number into \"expect_status\" of type list of "
       "integers"},
      {R"({"type":"http","url":"http://localhost/"}{"type":"http"})",
       "health_check: trailing data after the JSON object"},
      {R"({"type":"http","url":"http://localhost/"}})",
       "health_check: trailing data after the JSON object"},
      {R"({"type":"command"})",
       "health_check: type \"command\" is not supported by this agent yet (\"http\" or "
       "\"heartbeat_file\")"},
      {R"({"type":"callback"})",
       "health_check: type \"callback\" is not supported by this agent yet (\"http\" or "
       "\"heartbeat_file\")"},
      {R"({"type":"HTTP","url":"http://localhost/"})",
       "health_check: type must be \"http\" or \"heartbeat_file\""},
      {R"({"url":"http://localhost/"})",
       "health_check: type must be \"http\" or \"heartbeat_file\""},
      // http
      {R"({"type":"http","url":"http://localhost/","paths":["/a"]})",
       "health_check: paths, stale_after_s and dead_after_s belong to type heartbeat_file"},
      {R"({"type":"http","url":"http://localhost/","stale_after_s":0})",
       "health_check: paths, stale_after_s and dead_after_s belong to type heartbeat_file"},
      {R"({"type":"http","url":"http://localhost/","expect_status":[200,201,202,203,204,205,206,207,208,226,200]})",
       "health_check: expect_status allows at most 10 codes"},
      {R"({"type":"http","url":"http://localhost/","expect_status":[200,99]})",
       "health_check: expect_status 99 is not an HTTP status code"},
      {R"({"type":"http","url":"http://localhost/","expect_status":[600]})",
       "health_check: expect_status 600 is not an HTTP status code"},
      {R"({"type":"http","url":"http://localhost/","interval_s":4})",
       "health_check: interval_s must be between 5 and 3600"},
      {R"({"type":"http","url":"http://localhost/","interval_s":3601})",
       "health_check: interval_s must be between 5 and 3600"},
      {R"({"type":"http","url":"http://localhost/","timeout_s":0})",
       "health_check: timeout_s must be between 1 and 60"},
      {R"({"type":"http","url":"http://localhost/","timeout_s":61,"interval_s":120})",
       "health_check: timeout_s must be between 1 and 60"},
      {R"({"type":"http","url":"http://localhost/","timeout_s":10,"interval_s":10})",
       "health_check: timeout_s must be less than interval_s"},
      {R"({"type":"http","url":"http://localhost/","start_period_s":-1})",
       "health_check: start_period_s must be between 0 and 3600"},
      {R"({"type":"http","url":"http://localhost/","failure_threshold":11})",
       "health_check: failure_threshold must be between 1 and 10"},
      {R"({"type":"http","url":"http://localhost/","success_threshold":0})",
       "health_check: success_threshold must be between 1 and 10"},
      // heartbeat_file
      {R"({"type":"heartbeat_file","paths":["/a"],"url":"http://localhost/"})",
       "health_check: heartbeat_file takes paths, stale_after_s, dead_after_s and interval_s only"},
      {R"({"type":"heartbeat_file","paths":["/a"],"timeout_s":1})",
       "health_check: heartbeat_file takes paths, stale_after_s, dead_after_s and interval_s only"},
      {R"({"type":"heartbeat_file","paths":["/a"],"expect_status":[200]})",
       "health_check: heartbeat_file takes paths, stale_after_s, dead_after_s and interval_s only"},
      {R"({"type":"heartbeat_file"})", "health_check: heartbeat_file needs 1 to 10 paths"},
      {R"({"type":"heartbeat_file","paths":["/1","/2","/3","/4","/5","/6","/7","/8","/9","/10","/11"]})",
       "health_check: heartbeat_file needs 1 to 10 paths"},
      {R"({"type":"heartbeat_file","paths":["/a","beat.txt"]})",
       "health_check: heartbeat path \"beat.txt\" must be absolute"},
      {R"({"type":"heartbeat_file","paths":[""]})",
       "health_check: heartbeat path \"\" must be absolute"},
      {R"({"type":"heartbeat_file","paths":["/a"],"interval_s":3601})",
       "health_check: interval_s must be between 5 and 3600"},
      {R"({"type":"heartbeat_file","paths":["/a"],"stale_after_s":4})",
       "health_check: stale_after_s must be between 5 and 86400"},
      {R"({"type":"heartbeat_file","paths":["/a"],"stale_after_s":200,"dead_after_s":200})",
       "health_check: dead_after_s must be greater than stale_after_s and at most 86400"},
      {R"({"type":"heartbeat_file","paths":["/a"],"stale_after_s":86400})",
       "health_check: dead_after_s must be greater than stale_after_s and at most 86400"},
      {R"({"type":"heartbeat_file","paths":["/a"],"stale_after_s":86400,"dead_after_s":86401})",
       "health_check: dead_after_s must be greater than stale_after_s and at most 86400"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.raw);
    ASSERT_FALSE(got.has_value()) << c.raw;
    const std::string want = c.want;
    // back() needs a non-empty string, so a row may not want "". No complete message in the table
    // ends in an asterisk, which keeps the marker unambiguous.
    if (want.back() == '*') {
      // Drops the asterisk first: "health_check: *" asks for a message that starts with
      // "health_check: ", blank included.
      EXPECT_TRUE(got.error().message().starts_with(want.substr(0, want.size() - 1)))
          << c.raw << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want) << c.raw;
    }
    // Normalize gets the same input and has to fail with the same words, so storing a check and
    // parsing one report a refusal alike.
    auto norm = Normalize(c.raw);
    ASSERT_FALSE(norm.has_value());
    EXPECT_EQ(norm.error().message(), got.error().message());
  }
}

TEST(CheckURL, LoopbackOnly) {
  // Also wanted for a port that is not a number or is above 65535, for a control character and for
  // a blank in the host. A blank after the authority is accepted.
  const char* const kAbsolute = "health_check: url must be an absolute http(s) URL";
  const char* const kCredentials = "health_check: url must not contain credentials";
  // Short, hexadecimal and decimal spellings such as 127.1, 0x7f000001 and 2130706433 get this
  // answer, although some address parsers read them as 127.0.0.1.
  const char* const kLoopback =
      "health_check: url host must be loopback (127.0.0.1, ::1 or localhost)";
  const struct {
    const char* url;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"http://127.0.0.1/health", nullptr},
      {"https://127.0.0.2:8443/", nullptr},
      {"HTTP://LOCALHOST:80/x", nullptr},
      {"http://[::1]:8080/", nullptr},
      {"http://[0:0:0:0:0:0:0:1]/", nullptr},
      {"http://[::ffff:127.0.0.1]/", nullptr},
      {"http://127.255.255.254/", nullptr},
      {"http://localhost/a b?q=<1>|{2}#^", nullptr},
      {"http://localhost:/", nullptr},
      {"", kAbsolute},
      {"localhost:8080/health", kAbsolute},
      {"/health", kAbsolute},
      {"ftp://127.0.0.1/", kAbsolute},
      {"http:///path", kAbsolute},
      {"http://127.0.0.1:abc/", kAbsolute},
      {"http://127.0.0.1:99999/", kAbsolute},
      {"http://localhost/\x01", kAbsolute},
      {"http://local host/", kAbsolute},
      {"http://user:pw@127.0.0.1/", kCredentials},
      {"http://user@10.0.0.1/", kCredentials},
      {"http://@localhost/", kCredentials},
      {"http://example.com/", kLoopback},
      {"http://10.0.0.1/", kLoopback},
      {"http://127.1/", kLoopback},
      {"http://0x7f000001/", kLoopback},
      {"http://2130706433/", kLoopback},
      {"http://localhost.example.com/", kLoopback},
      {"http://localhost./", kLoopback},
      {"http://%6cocalhost/", kLoopback},
      {"http://[::ffff:10.0.0.1]/", kLoopback},
      {"http://[::127.0.0.1]/", kLoopback},
      {"http://[fe80::1]/", kLoopback},
      {"http://0.0.0.0/", kLoopback},
  };
  for (const auto& c : cases) {
    auto st = CheckURL(c.url);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.url << ": " << st.error().message();
    } else {
      // Stops at a wrongly accepted URL, since error() is read next and needs a refusal to read
      // from.
      ASSERT_FALSE(st.has_value()) << c.url;
      EXPECT_EQ(st.error().message(), c.want) << c.url;
    }
  }
}

}  // namespace
}  // namespace vellicor::health
