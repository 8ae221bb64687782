/*
 * Checks the stream functions from pattern matching up to token files on disk. Inputs are tried
 * through tables of cases. Command lines are run by a real shell, so quoting is judged by the
 * arguments that arrive and not by the text of the line. The token tests work in temporary folders
 * and look at modes, links and contents after each write or removal. They share the process-wide
 * token folder, so each sets it before use and empties it at its end.
 */
#include "internal/bloomberg/stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/text.h"
#include "internal/bloomberg/bloomberg.h"
#include "internal/platform/run.h"
#include "internal/testutil/testutil.h"

namespace vellicor::bloomberg {
namespace {

// Spelled out again because the rules' messages are local to stream.cpp; a change of wording there
// must be repeated here.
constexpr char kSecurityText[] = "security contains unsupported characters";
constexpr char kFieldText[] =
    "field must be a Bloomberg mnemonic (^[A-Z0-9_]+$) or a comma-separated list of them";
constexpr char kChannelText[] = "channel contains unsupported characters";
constexpr char kURLText[] = "publish_url must be an http(s) URL with no unsupported characters";
constexpr char kTokenText[] = "token contains unsupported characters";

// A list of n equal mnemonics: Fields(3) is "BID,BID,BID". The pattern takes one mnemonic and up
// to 15 more, so 16 is the longest list accepted and 17 the shortest refused for its length.
std::string Fields(int n) {
  std::vector<std::string> f(n, "BID");
  return base::JoinStrings(f, ",");
}

TEST(ValidateStreamFields, EachPatternMatchesWhole) {
  // The defaults pass every pattern, so a case changes only what it is about and a refusal can be
  // put down to that change. They also cover the slash in a channel and the percent sign in a URL.
  struct Case {
    std::string security = "IBM US Equity";
    std::string field = "PX_LAST";
    std::string channel = "desk/fx-1";
    std::string url = "https://api.example.com/v1/publish/%41";
    std::string token = "tok_1.a-b";
    const char* want = nullptr;  // nullptr: accepted
  };
  // Starts from the valid defaults and lets `set` alter them. The setters join their assignments
  // with commas, which keeps the changed value and its expected message in one statement.
  auto with = [](auto set) {
    Case c;
    set(c);
    return c;
  };
  const std::vector<Case> cases = {
      Case{},
      with([](Case& c) { c.security = "EUR Curncy @BGN:#1+/_."; }),
      with([](Case& c) { c.field = "BID,ASK"; }),
      with([](Case& c) { c.field = Fields(16); }),
      with([](Case& c) { c.url = "http://127.0.0.1:8080/p"; }),
      // A trailing line feed fails every full match.
      with([](Case& c) { c.security = "IBM\n", c.want = kSecurityText; }),
      with([](Case& c) { c.security = "", c.want = kSecurityText; }),
      with([](Case& c) { c.security = "IBM'; rm -rf ~", c.want = kSecurityText; }),
      with([](Case& c) { c.field = "px_last", c.want = kFieldText; }),
      with([](Case& c) { c.field = ",BID", c.want = kFieldText; }),
      with([](Case& c) { c.field = "BID,", c.want = kFieldText; }),
      with([](Case& c) { c.field = "BID, ASK", c.want = kFieldText; }),
      with([](Case& c) { c.field = Fields(17), c.want = kFieldText; }),
      with([](Case& c) { c.field = "PX_LAST\n", c.want = kFieldText; }),
      with([](Case& c) { c.channel = "a b", c.want = kChannelText; }),
      with([](Case& c) { c.channel = "c\n", c.want = kChannelText; }),
      with([](Case& c) { c.url = "https://x.example/p?q=1", c.want = kURLText; }),
      with([](Case& c) { c.url = "https://x.example/p#f", c.want = kURLText; }),
      with([](Case& c) { c.url = "ftp://x.example/p", c.want = kURLText; }),
      with([](Case& c) { c.url = "https://x.example/\n", c.want = kURLText; }),
      with([](Case& c) { c.token = "a b", c.want = kTokenText; }),
      with([](Case& c) { c.token = "a'b", c.want = kTokenText; }),
      with([](Case& c) { c.token = "abc\n", c.want = kTokenText; }),
      // The first failure in the order security, field, channel, URL, token.
      with([](Case& c) { c.field = "x", c.token = "", c.want = kFieldText; }),
      with([](Case& c) { c.channel = "", c.url = "", c.want = kChannelText; }),
  };
  for (const Case& c : cases) {
    auto s = ValidateStreamFields(c.security, c.field, c.channel, c.url, c.token);
    if (c.want == nullptr) {
      EXPECT_TRUE(s.has_value()) << c.security << "|" << c.field << "|" << c.url << ": "
                                 << s.error().message();
    } else {
      // Stops the test here, since the next line reads an error that exists only on failure.
      ASSERT_FALSE(s.has_value()) << c.want;
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

// Runs the line through /bin/sh -c as the job engine does; the fake
// interpreter writes the arguments it received, NUL-separated.
std::vector<std::string> ArgsOf(const std::string& line, const std::string& out) {
  // `out` must be the file that the fake interpreter named in `line` writes to; the shell's own
  // output is not looked at.
  auto run = platform::RunToEnd({.path = "/bin/sh", .argv = {"sh", "-c", line}}, {});
  EXPECT_TRUE(run.has_value() && run->status.exited && run->status.code == 0) << line;
  // The script ends each argument with a NUL, so "a" and "b" arrive as "a\0b\0" and the split
  // leaves an empty piece after the last one. Only that piece is dropped; an empty argument before
  // it would still show up.
  std::vector<std::string> args = base::Split(testutil::ReadFileOrEmpty(out), '\0');
  if (!args.empty() && args.back().empty()) args.pop_back();
  return args;
}

// The interpreter's path holds a space and the helper's a single quote, so both would break apart
// if left unquoted. The quote goes through AppendQuoted's escape: it's becomes 'it'\''s'.
TEST(BuildStreamCommand, ValuesArriveWhole) {
  testutil::TempDir dir;
  const std::string out = dir.Join("argv");
  const std::string python = dir.Join("my python");
  // printf repeats its format for each argument. "$@" leaves out the script's own path, which is
  // why the expected list starts with the helper. The redirection truncates the file, so each run
  // leaves only its own arguments. Mode 0755 lets the shell execute it.
  testutil::WriteFileOrDie(python, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + out + "'\n", 0755);
  const std::string helper = dir.Join("it's helper.py");
  const PythonCommand py{python, {}};
  const std::string token_file = dir.Join("desk%2F1.token");
  const std::vector<std::string> base_args = {
      helper,    "stream",        "--security",          "IBM US Equity", "--field",
      "BID,ASK", "--publish-url", "https://x.example/p", "--token-file",  token_file};

  // `tail` holds the optional arguments, in the order the builder appends them: interval, host,
  // port. Zero and negative intervals, an empty host and port 0 add nothing. 1e-7 must come out as
  // 0.0000001, without an exponent.
  struct Case {
    double interval;
    std::string host;
    int port;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {0, "127.0.0.1", 8194, {"--host", "127.0.0.1", "--port", "8194"}},
      {-1, "", 0, {}},
      {0.5, "bbg host", 0, {"--min-interval", "0.5", "--host", "bbg host"}},
      {2.5, "", 8195, {"--min-interval", "2.5", "--port", "8195"}},
      {3, "", 0, {"--min-interval", "3"}},
      {0.25, "", 0, {"--min-interval", "0.25"}},
      {1e-7, "", 0, {"--min-interval", "0.0000001"}},
  };
  for (const Case& c : cases) {
    auto line = BuildStreamCommand(py, helper, "IBM US Equity", "BID,ASK", "https://x.example/p",
                                   token_file, c.interval, c.host, c.port);
    ASSERT_TRUE(line.has_value()) << line.error().message();
    std::vector<std::string> want = base_args;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(ArgsOf(*line, out), want) << *line;
  }
  // The line names the token's file; there is no --token in it.
  auto line =
      BuildStreamCommand(py, helper, "IBM", "PX", "https://x.example/p", token_file, 0, "", 0);
  ASSERT_TRUE(line.has_value());
  // The space after --token matters: without it the search would also find --token-file.
  EXPECT_EQ(line->find(" --token "), std::string::npos) << *line;
}

TEST(BuildStreamCommand, ChecksItsInputsButNotTheChannel) {
  const PythonCommand py{"python3", {}};
  // Only the field is wrong here, and the relative token path "t" draws no complaint because the
  // builder does not check that path.
  auto bad = BuildStreamCommand(py, "/h.py", "IBM", "px", "https://x.example/p", "t", 0, "", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), kFieldText);
  bad = BuildStreamCommand(py, "/h.py", "IBM", "PX", "ftp://x.example/p", "/t", 0, "", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), kURLText);
  EXPECT_EQ(StreamJobName("desk/1"), "bbg:desk/1");
}

TEST(CheckPublishURLOrigin, HttpsOrTheBackEndItself) {
  struct Case {
    const char* url;
    const char* backend;
    bool ok;
  };
  const Case cases[] = {
      {"https://x.example/p", "https://api.vellicor.app", true},
      {"https://127.0.0.1:1/x", "https://api.vellicor.app", true},
      {"HTTPS://x.example", "https://api.vellicor.app", true},
      {"http://127.0.0.1:1/x", "https://api.vellicor.app", false},
      {"http://api.vellicor.app/p", "https://api.vellicor.app", false},
      // A loopback back end of the tests is reached over plain http.
      {"http://127.0.0.1:4321/v1/publish", "http://127.0.0.1:4321", true},
      {"http://127.0.0.1:4321", "http://127.0.0.1:4321/", true},
      {"http://127.0.0.1:4322/v1/publish", "http://127.0.0.1:4321", false},
      {"http://127.0.0.1/v1/publish", "http://127.0.0.1:4321", false},
      {"http://127.0.0.1:43210/p", "http://127.0.0.1:4321", false},
  };
  for (const Case& c : cases) {
    auto s = CheckPublishURLOrigin(c.url, c.backend);
    EXPECT_EQ(s.has_value(), c.ok) << c.url << " with " << c.backend;
    if (!s) {
      EXPECT_EQ(s.error().message(), kPublishURLOriginText);
    }
  }
}

TEST(StreamToken, OneOwnerOnlyFilePerChannel) {
  testutil::TempDir dir;
  // The slash is byte 0x2F and becomes %2F, which keeps the channel in a single file name; the
  // hyphen and the underscore stay as they are.
  EXPECT_EQ(StreamTokenPath("/cfg", "desk/fx-1_A"), "/cfg/desk%2Ffx-1_A.token");
  // With no folder set, the write must fail before it touches the disk.
  SetStreamTokenDir("");
  EXPECT_FALSE(WriteStreamToken("desk/1", "tok").has_value());
  SetStreamTokenDir(dir.Join("streams"));
  auto path = WriteStreamToken("desk/1", "tok-1");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, dir.Join("streams/desk%2F1.token"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(*path), "tok-1");
  struct stat info {};
  ASSERT_EQ(stat(path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.Join("streams").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A second write for the same channel replaces the whole content.
  ASSERT_TRUE(WriteStreamToken("desk/1", "tok-2").has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(*path), "tok-2");
  RemoveStreamToken("desk/1");
  EXPECT_NE(access(path->c_str(), F_OK), 0);
  RemoveStreamToken("desk/1");  // already gone: nothing to do
  SetStreamTokenDir("");
}

// The token folder sits where another user might have had a hand: no link
// there is followed, whether to write a token or to remove one.
TEST(StreamToken, NoLinkIsFollowedAndTheFolderIsOursAlone) {
  testutil::TempDir dir;
  // Stands for another user's folder, though the test itself owns it; what gets refused below is
  // therefore the link and not the owner.
  testutil::TempDir theirs;
  const std::string streams = dir.Join("bloomberg/streams");
  SetStreamTokenDir(streams);
  ASSERT_EQ(mkdir(dir.Join("bloomberg").c_str(), 0755), 0);

  // The folder made a link to a folder of someone else's: refused, and
  // nothing lands there or goes from there.
  testutil::WriteFileOrDie(theirs.Join("desk%2F1.token"), "theirs", 0600);
  ASSERT_EQ(symlink(theirs.path().c_str(), streams.c_str()), 0);
  auto refused = WriteStreamToken("desk/1", "tok-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "bloomberg: create stream token folder: " + streams + " is a symbolic link");
  // Removal opens the folder under the same rules as writing, so it gives up at the link before
  // any unlink.
  RemoveStreamToken("desk/1");
  EXPECT_EQ(testutil::ReadFileOrEmpty(theirs.Join("desk%2F1.token")), "theirs");
  ASSERT_EQ(unlink(streams.c_str()), 0);

  // Open to all: narrowed, then used.
  ASSERT_EQ(mkdir(streams.c_str(), 0700), 0);
  // Set by chmod because the umask would cut the mode given to mkdir.
  ASSERT_EQ(chmod(streams.c_str(), 0777), 0);
  // A link planted in the token file's place is replaced, not written
  // through.
  ASSERT_EQ(symlink(theirs.Join("desk%2F1.token").c_str(), (streams + "/desk%2F1.token").c_str()),
            0);
  auto path = WriteStreamToken("desk/1", "tok-2");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  struct stat st {};
  ASSERT_EQ(stat(streams.c_str(), &st), 0);
  // Narrowing takes away only the write bits of group and others: 0777 becomes 0755, not the 0700
  // of a newly created folder.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // lstat looks at the entry itself; stat would follow a link left there and report its target.
  ASSERT_EQ(lstat(path->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testutil::ReadFileOrEmpty(*path), "tok-2");
  EXPECT_EQ(testutil::ReadFileOrEmpty(theirs.Join("desk%2F1.token")), "theirs");

  // The helper's folder itself a link: refused as well.
  ASSERT_EQ(rename(dir.Join("bloomberg").c_str(), dir.Join("moved").c_str()), 0);
  ASSERT_EQ(symlink(dir.Join("moved").c_str(), dir.Join("bloomberg").c_str()), 0);
  EXPECT_FALSE(WriteStreamToken("desk/1", "tok-3").has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Join("moved/streams/desk%2F1.token")), "tok-2");
  SetStreamTokenDir("");
}

TEST(StreamToken, AJobTakesItsTokenFileWithIt) {
  testutil::TempDir dir;
  // The quote in the folder's name makes the path in the command contain '\'', so finding the file
  // again depends on UnquoteWord undoing what AppendQuoted wrote.
  const std::string streams = dir.Join("stream's tokens");
  SetStreamTokenDir(streams);
  // The result is dereferenced unchecked, which holds because these fixed inputs pass their
  // patterns and the token path is not checked.
  auto command = [&](const std::string& token_file) {
    return *BuildStreamCommand({"python3", {}}, "/cfg/bloomberg/bbg_helper.py", "IBM", "PX_LAST",
                               "https://x.example/p", token_file, 0, "127.0.0.1", 8194);
  };
  const std::string marker = EncodeStreamMarker("IBM", "PX_LAST", "desk/1");
  // Has the same name as the channel's token file but lies one folder up, so only the comparison
  // of folders keeps it from being taken for one.
  testutil::WriteFileOrDie(dir.Join("desk%2F1.token"), "not a token of ours", 0600);
  // `removed` tells whether desk/1's file must be gone. For bbg:desk/2 the command names another
  // file of the folder, which settles the matter even though that file does not exist. In the last
  // case the path is quoted without escaping: the quote in "stream's" ends the quoted part, the
  // bare s after it makes UnquoteWord give up, and neither description nor name leads to a
  // channel.
  struct Case {
    std::string name;
    std::optional<std::string> command, description;
    bool removed;
  } cases[] = {
      {"bbg:desk/1", command(StreamTokenPath(streams, "desk/1")), marker, true},
      // Described and named otherwise by the user: what the command reads.
      {"desk feed", command(StreamTokenPath(streams, "desk/1")), "my feed", true},
      // Only the marker, or only the name, is left.
      {"desk feed", "sleep 60", marker, true},
      {"bbg:desk/1", "sleep 60", std::nullopt, true},
      // A file outside the token folder is never touched, nor one of
      // another job.
      {"desk feed", command(dir.Join("desk%2F1.token")), "my feed", false},
      {"bbg:desk/2", command(StreamTokenPath(streams, "desk/2")), std::nullopt, false},
      {"desk feed", "sleep 60 --token-file '" + StreamTokenPath(streams, "desk/1"), "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.command.value_or("") + " / " + c.description.value_or(""));
    // Written anew for each case, as the one before may have removed it.
    ASSERT_TRUE(WriteStreamToken("desk/1", "tok").has_value());
    RemoveJobStreamToken(c.name, c.command, c.description);
    EXPECT_EQ(access(StreamTokenPath(streams, "desk/1").c_str(), F_OK) != 0, c.removed);
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Join("desk%2F1.token")), "not a token of ours");
  SetStreamTokenDir("");
}

}  // namespace
}  // namespace vellicor::bloomberg
