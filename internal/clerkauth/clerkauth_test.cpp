/*
 * Checks how a store takes up its session file at start, with no exchange with Clerk. Each case
 * writes content into a temporary folder of its own, builds a store there with NewStore and looks
 * at what comes back. Accepted content is compared through State and again as the StateJSON text;
 * refused content must give an error that names the file.
 */
#include "internal/clerkauth/clerkauth.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace vellicor::clerkauth {
namespace {

using testutil::TempDir;
using testutil::WriteFileOrDie;

TEST(NewStore, ReadsTheSessionFile) {
  struct Case {
    const char* content;  // nullptr: no file
    bool signed_in;
    const char* email;
    const char* want_json;
  };
  // The last case shows that keys match in either letter case and that an unknown key is ignored.
  // Its absent user_id and email count as empty and so drop out of the JSON.
  const Case cases[] = {
      {nullptr, false, "", R"({"signed_in":false})"},
      {"", false, "", R"({"signed_in":false})"},
      {R"({"client_token":"ct","session_id":"sess","user_id":"u1","email":"a@b.c"})", true, "a@b.c",
       R"({"signed_in":true,"email":"a@b.c","user_id":"u1"})"},
      // A session without a client token is not a sign-in.
      {R"({"session_id":"sess","email":"a@b.c"})", false, "a@b.c",
       R"({"signed_in":false,"email":"a@b.c"})"},
      {R"({"CLIENT_TOKEN":"ct","Session_Id":"sess","extra":1})", true, "", R"({"signed_in":true})"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.content != nullptr) WriteFileOrDie(dir.Join(kSessionFileName), c.content, 0600);
    auto store = NewStore(dir.path());
    ASSERT_TRUE(store.has_value()) << (c.content ? c.content : "(none)");
    const State s = (*store)->State();
    EXPECT_EQ(s.SignedIn, c.signed_in);
    EXPECT_EQ(s.Email, c.email);
    EXPECT_EQ(StateJSON(s), c.want_json);
  }
}

TEST(NewStore, RefusesContentThatIsNotTheRecord) {
  for (const char* content : {"{", "[1,2]", R"({"session_id": 5})", "not json"}) {
    TempDir dir;
    WriteFileOrDie(dir.Join(kSessionFileName), content, 0600);
    auto store = NewStore(dir.path());
    ASSERT_FALSE(store.has_value()) << content;
    // The cause after the path is left open; only the step and the full path are fixed.
    EXPECT_TRUE(base::HasPrefix(store.error().message(),
                                "clerkauth: parse " + dir.Join(kSessionFileName) + ": "))
        << store.error().message();
  }
}

}  // namespace
}  // namespace vellicor::clerkauth
