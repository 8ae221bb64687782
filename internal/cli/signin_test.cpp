/*
 * Runs the login and logout commands against a loopback fake of the daemon and compares what they
 * print, what they post and whether they report an error. A test first registers the replies with
 * ServeAuth, then attaches a PipedInput that supplies the typed answers, and only then calls the
 * command. Afterwards Take yields the printed text and SignInBodies the posts the daemon received.
 * The echo test swaps the pipe for a pseudo-terminal, since a pipe has no echo to switch off.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json_writer.h"
#include "internal/cli/app.h"
#include "internal/cli/commands.h"
#include "internal/cli/session_testutil.h"
#include "internal/testutil/testutil.h"
#include "prompt/testing/pty_terminal.h"

namespace vellicor::cli {
namespace {

using fakebackend::JSONReply;
using testing::TestSession;

// Standard input from a text: a pipe that holds it and then ends.
class PipedInput {
 public:
  // Writing from a second thread keeps the constructor from blocking when the text exceeds the
  // pipe's capacity, because nobody reads until the command runs. That thread also closes the
  // write end, which is what the reader sees as end of input.
  explicit PipedInput(Session& s, const std::string& text) : s_(s) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_.Reset(fds[0]);
    writer_ = std::thread([fd = fds[1], text] {
      (void)base::WriteAll(fd, text);  // may stop early when the reader is gone
      close(fd);
    });
    reader_ = std::make_unique<LineReader>(read_.get());
    s_.input = reader_.get();
  }
  // The session must outlive this object, so declare it first. Teardown goes from user to
  // resource: the session lets go of the reader, the reader goes before its descriptor, and the
  // descriptor closes before the join, which could otherwise wait forever on a full pipe.
  ~PipedInput() {
    s_.input = nullptr;
    reader_.reset();
    read_.Reset();  // unblocks a writer nobody reads any more
    writer_.join();
  }

 private:
  Session& s_;
  base::UniqueFd read_;
  std::unique_ptr<LineReader> reader_;
  std::thread writer_;
};

struct Route {
  int status;
  std::string body;
};

// The daemon's two sign-in routes and the account state, as a loopback fake.
void ServeAuth(TestSession& t, bool signed_in_before, std::vector<Route> signin) {
  // Shared pointers, because the handlers run after this function has returned. Both routes see
  // the same flag, so a completed sign-in shows up in the next account query.
  auto state = std::make_shared<bool>(signed_in_before);
  auto answers = std::make_shared<std::vector<Route>>(std::move(signin));
  t.daemon().On("GET", "/api/auth", [state](const fakebackend::Request&) {
    return JSONReply(
        200, *state ? R"({"signed_in":true,"email":"me@x.test"})" : R"({"signed_in":false})");
  });
  t.daemon().On("POST", "/api/auth/signin", [state, answers](const fakebackend::Request&) {
    // Replies are used up in order, one for each post; a post beyond the list gets a 500. The
    // route is copied out first because the erase below destroys the front element.
    Route r = answers->empty() ? Route{500, "{}"} : answers->front();
    if (!answers->empty()) answers->erase(answers->begin());
    // Only a success whose body contains "complete" signs the account in. A 200 with "needs_code"
    // or "sent" leaves the flag as it was.
    if (r.status < 300 && r.body.find("complete") != std::string::npos) *state = true;
    return JSONReply(r.status, r.body);
  });
}

// Bodies come back in order of arrival, so comparing the vector checks the sequence of posts as
// well as their content.
std::vector<std::string> SignInBodies(TestSession& t) {
  std::vector<std::string> out;
  for (const auto& r : t.daemon().Requests()) {
    if (r.path == "/api/auth/signin") out.push_back(r.body);
  }
  return out;
}

TEST(Login, Dialogue) {
  // Both prompts share one line here: PromptPassword adds a line break only when it switched echo
  // off or was interrupted, and a pipe does neither.
  const std::string kAsk = "Email: Password (leave blank to get a code by email): ";
  struct Case {
    const char* name;
    std::string input;
    std::vector<Route> answers;
    std::vector<std::string> sent;
    std::string printed;
    bool error;
  };
  // In the "code" case the padded address is trimmed, the blank second line selects the code path,
  // and the first post carries the address alone. Its "needs_code" reply makes the third line,
  // 123456, go out in a second post.
  const Case cases[] = {
      {"password",
       "me@x.test\nhunter2\n",
       {{200, R"({"status":"complete"})"}},
       {R"({"email":"me@x.test","password":"hunter2"})"},
       kAsk + "Signed in as me@x.test\n",
       false},
      {"code",
       "  me@x.test \n\n123456\n",
       {{200, R"({"status":"needs_code"})"}, {200, R"({"status":"complete"})"}},
       {R"({"email":"me@x.test"})", R"({"email":"me@x.test","code":"123456"})"},
       kAsk + "Enter the code from your email: Signed in as me@x.test\n",
       false},
      {"empty email", "\n", {}, {}, "Email: Cancelled.\n", false},
      {"end of input", "", {}, {}, "Email: Cancelled.\n", false},
      {"empty code",
       "me@x.test\n\n\n",
       {{200, R"({"status":"needs_code"})"}},
       {R"({"email":"me@x.test"})"},
       kAsk + "Enter the code from your email: Cancelled.\n",
       false},
      {"wrong password",
       "me@x.test\nbad\n",
       {{401, R"({"error":"wrong password"})"}},
       {R"({"email":"me@x.test","password":"bad"})"},
       kAsk + "Sign-in failed: wrong password\n",
       true},
      {"no error text",
       "me@x.test\nbad\n",
       {{401, "{}"}},
       {R"({"email":"me@x.test","password":"bad"})"},
       kAsk + "Sign-in failed: HTTP 401\n",
       true},
      // Any other success to the e-mail alone counts as signed in; the
      // account state then decides the line.
      {"other success",
       "me@x.test\n\n",
       {{200, R"({"status":"sent"})"}},
       {R"({"email":"me@x.test"})"},
       kAsk + "Signed in.\n",
       false},
  };
  for (const Case& tc : cases) {
    TestSession t;
    ServeAuth(t, false, tc.answers);
    PipedInput in(t.s(), tc.input);
    CmdLogin(t.s());
    EXPECT_EQ(t.Take(), tc.printed) << tc.name;
    EXPECT_EQ(SignInBodies(t), tc.sent) << tc.name;
    // A cancelled dialogue is not an error; only a refused sign-in sets the flag.
    EXPECT_EQ(t.s().out.had_error(), tc.error) << tc.name;
  }
}

TEST(Login, AlreadySignedInAndUnreachable) {
  TestSession t;
  ServeAuth(t, true, {});
  // No input is attached, as the command must return before its first question.
  CmdLogin(t.s());
  EXPECT_EQ(t.Take(), "Already signed in as me@x.test  (use /logout first to switch accounts)\n");
  EXPECT_TRUE(SignInBodies(t).empty());

  TestSession down;
  down.s().api.SetTarget("127.0.0.1", testutil::FreePort());
  PipedInput in(down.s(), "me@x.test\npw\n");
  CmdLogin(down.s());
  // The message appears twice: once from the account query before the first prompt, once from the
  // failed post. A failed query does not end the dialogue.
  EXPECT_EQ(down.Take(), std::string(kCannotReach) +
                             "\nEmail: Password (leave blank to get a code by email): " +
                             std::string(kCannotReach) + "\n");
}

TEST(Logout, Outcomes) {
  struct Case {
    const char* name;
    bool signed_in;
    Route answer;
    std::string printed;
    bool sent;
  };
  const Case cases[] = {
      {"signed in", true, {200, R"({"status":"signed_out"})"}, "Signed out.\n", true},
      {"not signed in", false, {200, "{}"}, "Not signed in.\n", false},
      {"refused without text", true, {404, ""}, "HTTP 404\n", true},
      {"refused with text", true, {400, R"({"error":"nope"})"}, "nope\n", true},
  };
  for (const Case& tc : cases) {
    TestSession t;
    ServeAuth(t, tc.signed_in, {});
    // ServeAuth has no sign-out route, so each case adds its own reply. In the "not signed in"
    // case it stays unused, as the command returns before posting.
    t.daemon().On("POST", "/api/auth/signout", JSONReply(tc.answer.status, tc.answer.body));
    CmdLogout(t.s());
    EXPECT_EQ(t.Take(), tc.printed) << tc.name;
    bool sent = false;
    for (const auto& r : t.daemon().Requests()) sent = sent || r.path == "/api/auth/signout";
    EXPECT_EQ(sent, tc.sent) << tc.name;
  }
  TestSession down;
  down.s().api.SetTarget("127.0.0.1", testutil::FreePort());
  CmdLogout(down.s());
  // An account query that fails is not taken as "not signed in", so the sign-out is still tried
  // and the message is printed a second time.
  EXPECT_EQ(down.Take(), std::string(kCannotReach) + "\n" + std::string(kCannotReach) + "\n");
}

// Commands and the answers to their questions come from one reader: the
// code dialogue runs from a pipe.
TEST(Login, PipedCommandsAnswerTheQuestions) {
  TestSession t;
  ServeAuth(t, false, {{200, R"({"status":"needs_code"})"}, {200, R"({"status":"complete"})"}});
  // The command loop takes "/login", the dialogue takes the next three lines, and the loop resumes
  // at "/status". A separate buffer for either side would swallow the other's lines.
  PipedInput in(t.s(), "/login\nme@x.test\n\n123456\n/status\n");
  t.daemon().On("GET", "/api/status", JSONReply(200, R"({"scheduler_running":true})"));
  EXPECT_EQ(RunNonInteractive(t.s(), {}), 0);
  const std::string out = t.Take();
  EXPECT_NE(out.find("Signed in as me@x.test\n"), std::string::npos) << out;
  EXPECT_NE(out.find("│ account         me@x.test"), std::string::npos) << out;
  EXPECT_EQ(SignInBodies(t).size(), 2u);
}

// An answer over the line limit cancels the question and still stops the
// commands with the error line.
TEST(Login, AnOverlongAnswerStopsTheInput) {
  TestSession t;
  ServeAuth(t, false, {});
  // One character over the limit. ReadAnswer turns the failed read into an empty answer, hence
  // "Cancelled." without a post, and "/status" must leave no output.
  PipedInput in(t.s(), "/login\n" + std::string(kMaxInputLine + 1, 'x') + "\n/status\n");
  EXPECT_EQ(RunNonInteractive(t.s(), {}), 1);
  EXPECT_EQ(t.Take(), "Email: Cancelled.\nInput line too long (over 64 KiB); stopped reading.\n");
  EXPECT_TRUE(SignInBodies(t).empty());
}

// On a terminal the password is not echoed, and the echo comes back.
TEST(Login, PasswordIsNotEchoedOnATerminal) {
  tarvilo::prompt::testing::PtyTerminal tty(24, 80);
  TestSession t;
  ServeAuth(t, false, {{200, R"({"status":"complete"})"}});
  // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
  const int writer = open(tty.slave_path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Prompts go to the terminal, as a person would see them.
  Session s(termstyle::Output(termstyle::Profile::kNone,
                              [writer](std::string_view x) { (void)base::WriteAll(writer, x); }),
            Preferences{}, "127.0.0.1", t.daemon().port());
  const int reader_fd = open(tty.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(reader_fd, 0);
  LineReader input(reader_fd);
  s.input = &input;
  // The command blocks on its reads, so it runs on its own thread while this one does the typing.
  auto done = std::async(std::launch::async, [&] { CmdLogin(s); });
  ASSERT_TRUE(tty.WaitForText("Email:"));
  tty.Send("me@x.test\r");
  ASSERT_TRUE(tty.WaitForText("Password (leave blank to get a code by email):"));
  // The prompt is written before echo goes off, so seeing it is not enough: a password sent in
  // that gap would be echoed and fail the test at random.
  ASSERT_TRUE(testutil::Eventually([&] { return (tty.Attributes().c_lflag & ECHO) == 0; }));
  tty.Send("hunter2\r");
  EXPECT_TRUE(tty.WaitForText("Signed in as me@x.test"));
  // The command must have finished before the attributes are checked and the descriptors it uses
  // are closed.
  done.get();
  EXPECT_EQ(tty.Output().find("hunter2"), std::string::npos) << tty.Output();
  EXPECT_NE(tty.Attributes().c_lflag & ECHO, 0u);
  EXPECT_EQ(SignInBodies(t),
            std::vector<std::string>{R"({"email":"me@x.test","password":"hunter2"})"});
  close(reader_fd);
  close(writer);
}

}  // namespace
}  // namespace vellicor::cli
