/*
 * Exercises the apply helper, the install entry point and the daemon's side of the readiness
 * handshake against real files in temporary folders. HelperTest calls RunApplyHelper inside the
 * test process: the hooks replace the wait for the old daemon, the sleeps and the child start, so
 * one call runs the swap, the handshake and a rollback without a real daemon. The outcome is then
 * judged by the exit code, the file contents, the recorded starts and the result file. The
 * ApplyWithOptions tests stop one step earlier, at a fake release host and, where the helper does
 * start, a shell script in its place. Hooks, build values and update environment are global to the
 * process, so a test that changes them has to put them back.
 */
#include "internal/update/apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/update/handshake.h"
#include "internal/update/release_host_testutil.h"
#include "internal/update/verify.h"

namespace vellicor::update {
namespace {

using testing::Sha256Hex;

// A child of the helper as the tests script it: it may write an
// acknowledgement when started, and end at a given poll.
class FakeProcess final : public ManagedProcess {
 public:
  explicit FakeProcess(bool* stopped) : stopped_(stopped) {}
  pid_t pid() const override { return 4242; }
  // A negative limit means the child never ends, and polls are not counted then. With 1 the first
  // call compares 0 >= 1 and says no, the second compares 1 >= 1 and says yes; with 0 the very
  // first call reports the end.
  bool Done() override { return done_after_polls_ >= 0 && polls_++ >= done_after_polls_; }
  // The flag lives in the fixture, because the helper owns this object and may have destroyed it
  // by the time the test looks.
  void Stop() override { *stopped_ = true; }
  void Release() override {}
  int done_after_polls_ = -1;
  int polls_ = 0;
  bool* stopped_;
};

// One call of the relaunch hook as the helper made it. The flag holds whether the result file
// existed at that moment, which is how tests check that the outcome is on disk before a build that
// must read it is started.
struct Start {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool result_written_before = false;
};

// Gives each test a folder with an "old build" as the target and a "new build" staged beside it,
// and the matching hash and signing key. A test changes one of these, or one hook, and runs the
// helper with Args().
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the first change, since Hooks() returns the one shared object and TearDown
    // writes this copy back.
    saved_ = Hooks();
    target = dir.Join("vellicor");
    testutil::WriteFileOrDie(target, "old build", 0755);
    // The ".vl-update-" prefix matters: CleanupStaleFiles goes by it, and the start-up test
    // expects this very file to be removed.
    staged = dir.Join(".vl-update-abc.tmp");
    testutil::WriteFileOrDie(staged, "new build", 0755);
    sha = Sha256Hex("new build");
    HelperHooks& h = Hooks();
    h.own_executable = [this] { return target; };
    h.wait_parent_exit = [](pid_t, base::Duration) { return true; };
    h.sleep = [](base::Duration) {};
    // Short limits let a build that never becomes ready fail quickly. The timeout has to stay
    // above the stability time, or no child could be accepted; the text "within 300ms" in a later
    // test is this value.
    h.readiness_timeout = std::chrono::milliseconds(300);
    h.readiness_poll = std::chrono::milliseconds(1);
    h.readiness_stability = std::chrono::milliseconds(20);
    h.relaunch_process =
        [this](
            const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env) -> base::Result<std::unique_ptr<ManagedProcess>> {
      // Recorded before on_start runs, so the flag shows what the helper had written and not what
      // the scripted child does.
      starts.push_back(
          {path, args, env, access((target + ".update-result.json").c_str(), F_OK) == 0});
      if (on_start) on_start(env);
      auto p = std::make_unique<FakeProcess>(&stopped);
      // Copied at the start, so the same limit applies to the new build and to a restored one
      // unless the test changes it in between.
      p->done_after_polls_ = exits_after_polls;
      return std::unique_ptr<ManagedProcess>(std::move(p));
    };
    // Makes the fixture's key the one this build accepts, so that the signature Args() passes can
    // be verified.
    SetTestBuildValues(key.PublicHex(), "");
  }
  void TearDown() override {
    // The installed lambdas capture the fixture, so they have to be gone before it is destroyed.
    Hooks() = saved_;
    SetTestBuildValues("", "");
  }

  // Builds the helper's full command line in its fixed order, with the daemon's arguments after
  // the eight fixed ones. Hash and signature always belong to the bytes "new build", so a test
  // that stages other bytes gets a mismatch without touching the arguments.
  std::vector<std::string> Args(std::string relaunch = "norelaunch", std::string version = "",
                                std::vector<std::string> daemon_args = {}) {
    std::vector<std::string> args = {std::string(kApplySwitch),
                                     "1234",
                                     staged,
                                     target,
                                     sha,
                                     version,
                                     relaunch,
                                     base::HexEncode(key.Sign("new build"))};
    args.insert(args.end(), daemon_args.begin(), daemon_args.end());
    return args;
  }
  std::string Result() { return testutil::ReadFileOrEmpty(target + ".update-result.json"); }
  // Yields an empty string when the file is missing, is not JSON or has no string under "reason",
  // so a comparison with an expected text fails instead of crashing the test.
  std::string Reason() {
    auto j = base::json::Parse(Result());
    const base::json::Json* r = j ? base::json::Find(*j, "reason") : nullptr;
    return r && r->is_string() ? r->get<std::string>() : "";
  }
  static std::string Env(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& e : env) {
      // Matching the name together with "=" keeps a longer name with the same beginning from being
      // taken. A variable that is absent and one that is empty both give "".
      if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    }
    return "";
  }
  // The new build's side of the handshake, as a started child would do it.
  void AckFrom(const std::vector<std::string>& env, const std::string& version,
               const std::string& token_override = "") {
    // An empty override means the token the helper handed over, so this function cannot write an
    // acknowledgement with an empty token.
    const std::string token = token_override.empty() ? Env(env, kEnvAckToken) : token_override;
    testutil::WriteFileOrDie(
        Env(env, kEnvAckPath),
        "{\"version\":\"" + version + "\",\"token\":\"" + token + "\",\"healthy\":true}");
  }

  testutil::TempDir dir;
  testing::SigningKey key;
  std::string target, staged, sha;
  std::vector<Start> starts;
  // Runs inside the relaunch hook, before the helper gets the process object: whatever it writes
  // is there at the helper's first poll. It is called for a restored build too, so tests that
  // script the new build alone count the starts.
  std::function<void(const std::vector<std::string>&)> on_start;
  int exits_after_polls = -1;
  bool stopped = false;
  HelperHooks saved_;
};

TEST_F(HelperTest, BadArgumentsAndPathsExit2WithoutResult) {
  std::filesystem::create_directories(dir.Join("other"));
  testutil::WriteFileOrDie(dir.Join("other/.vl-update-x.tmp"), "new build");
  testutil::WriteFileOrDie(dir.Join("plain.tmp"), "new build");
  ASSERT_EQ(symlink("vellicor", dir.Join("link").c_str()), 0);
  // In turn: no hash, a PID with a letter in it, a staged name without the prefix, a staged file
  // in another folder, a target that is a symbolic link, and a target that does not exist.
  std::vector<std::vector<std::string>> cases = {
      {std::string(kApplySwitch), "1234", staged, target},
      {std::string(kApplySwitch), "12x", staged, target, sha},
      {std::string(kApplySwitch), "1234", dir.Join("plain.tmp"), target, sha},
      {std::string(kApplySwitch), "1234", dir.Join("other/.vl-update-x.tmp"), target, sha},
      {std::string(kApplySwitch), "1234", staged, dir.Join("link"), sha},
      {std::string(kApplySwitch), "1234", staged, dir.Join("elsewhere"), sha},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(RunApplyHelper(args), kExitBadArguments) << args.size() << " " << args[2];
  }
  EXPECT_EQ(Result(), "");
}

TEST_F(HelperTest, SecondHelperExits1AndWritesNothing) {
  // Both lock attempts come from this one process, so the lock has to conflict between two
  // descriptors of the same process. POSIX record locks belong to the process and would let the
  // second attempt through.
  InstallLock first = AcquireInstallLock(target);
  ASSERT_TRUE(first.acquired());
  EXPECT_EQ(RunApplyHelper(Args()), kExitLockBusyOrFailed);
  EXPECT_EQ(Result(), "");
  EXPECT_EQ(testutil::ReadFileOrEmpty(target), "old build");
}

TEST_F(HelperTest, SwapWithoutRelaunch) {
  EXPECT_EQ(RunApplyHelper(Args()), 0);
  EXPECT_EQ(testutil::ReadFileOrEmpty(target), "new build");
  // Without a relaunch nobody confirms that the new build works, so the backup stays; after a
  // confirmed start it is removed.
  EXPECT_EQ(testutil::ReadFileOrEmpty(target + ".old"), "old build");
  // The prefix shows that "recorded" follows "status" directly: with an empty version the result
  // has no "version" entry.
  EXPECT_TRUE(Result().starts_with("{\"status\":\"succeeded\",\"recorded\":\"")) << Result();
}

TEST_F(HelperTest, DaemonThatDoesNotExitBlocks) {
  std::vector<base::Duration> waits;
  // Returns at once but keeps the limit it was given, so the real waits of 90 seconds and 10
  // minutes can be checked without spending them.
  Hooks().wait_parent_exit = [&](pid_t, base::Duration d) {
    waits.push_back(d);
    return false;
  };
  EXPECT_EQ(RunApplyHelper(Args()), kExitOtherInstancesRunning);
  // Without a relaunch the helper gives up after the first limit, the 90 seconds that the message
  // prints as 1m30s.
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_NE(Result().find("\"status\":\"blocked\""), std::string::npos);
  EXPECT_NE(Result().find("did not exit within 1m30s; close it and retry"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(staged));

  waits.clear();
  // The blocked run removed the staged file, so the second run needs a new one.
  testutil::WriteFileOrDie(staged, "new build");
  EXPECT_EQ(RunApplyHelper(Args("relaunch", "0.3.42")), kExitOtherInstancesRunning);
  ASSERT_EQ(waits.size(), 2u);
  // With a relaunch there is a second, longer wait, late_exit_wait, for a daemon that quits late.
  // SetUp leaves that hook at its default of 10 minutes.
  EXPECT_EQ(waits[1], std::chrono::minutes(10));
}

TEST_F(HelperTest, StagedFileChangedAfterVerification) {
  // The hash in the arguments is still that of "new build", so the helper's own check before the
  // swap must catch the change.
  testutil::WriteFileOrDie(staged, "tampered");
  EXPECT_EQ(RunApplyHelper(Args("relaunch", "0.3.42")), kExitLockBusyOrFailed);
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_EQ(testutil::ReadFileOrEmpty(target), "old build");
  EXPECT_NE(Result().find("\"status\":\"failed\",\"version\":\"0.3.42\",\"reason\":\"staged hash "
                          "verification failed: update: sha256 mismatch"),
            std::string::npos)
      << Result();
  // The old daemon has quit by now, so the helper starts the untouched old build again; otherwise
  // a refused update would leave nothing running.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].path, target);
  EXPECT_TRUE(starts[0].result_written_before) << "the restarted build must find the failure";
}

// The replacement is one rename over the target, after the current build
// was linked to the backup: when it fails, the target still holds the
// current build, and at no moment was it missing.
TEST_F(HelperTest, SwapNeverLeavesTheTargetEmpty) {
  bool target_present_between = false;
  // Called after the backup is linked and before the rename: both names must hold the old build
  // here, which a plain move to the backup would not give.
  Hooks().after_backup = [&] {
    target_present_between = testutil::ReadFileOrEmpty(target) == "old build" &&
                             testutil::ReadFileOrEmpty(target + ".old") == "old build";
  };
  Hooks().rename = [&](const std::string& from, const std::string& to) -> base::Status {
    // Fails each attempt to put the staged file in place, so retrying cannot help; other renames
    // go through to the system.
    if (from == staged) return base::Unexpected(base::PosixError("rename", EIO));
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return base::Unexpected(base::PosixError("rename", errno));
    }
    return {};
  };
  EXPECT_EQ(RunApplyHelper(Args()), kExitLockBusyOrFailed);
  EXPECT_TRUE(target_present_between);
  EXPECT_EQ(testutil::ReadFileOrEmpty(target), "old build");
  // The target never changed, so the second name of the same file is dropped again and no backup
  // of a build still in use remains.
  EXPECT_FALSE(std::filesystem::exists(target + ".old"));
  EXPECT_NE(Result().find("binary replacement failed: "), std::string::npos) << Result();

  // Puts the real rename back but leaves after_backup set, so the same state between the two steps
  // is looked at in a swap that succeeds.
  Hooks().rename = saved_.rename;
  testutil::WriteFileOrDie(staged, "new build", 0755);
  EXPECT_EQ(RunApplyHelper(Args()), 0);
  EXPECT_TRUE(target_present_between);
  EXPECT_EQ(testutil::ReadFileOrEmpty(target), "new build");
  EXPECT_EQ(testutil::ReadFileOrEmpty(target + ".old"), "old build");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file type from st_mode. The rename put another file under this name, so the
  // permissions do not carry over from the old build and have to be right on the new one.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Staged downloads a crash left behind go at start, under the install lock;
// one whose download still runs (it holds a lock on the file) stays.
TEST_F(HelperTest, StartUpRemovesLeftoverStagedFiles) {
  testutil::WriteFileOrDie(target + ".old", "older");
  const std::string busy = dir.Join(".vl-update-busy.tmp");
  testutil::WriteFileOrDie(busy, "downloading");
  // The lock belongs to this open file, so the cleanup, opening the file anew, finds it locked
  // even within the same process. It is held to the end of the test.
  base::UniqueFd held(open(busy.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);
  {
    // The inner block ends the lock's life: the same call that does nothing here does its work
    // right after the brace.
    InstallLock helper = AcquireInstallLock(target);
    EXPECT_FALSE(CleanupStaleFiles(target)) << "a helper at work keeps its files";
    EXPECT_TRUE(std::filesystem::exists(staged));
  }
  EXPECT_TRUE(CleanupStaleFiles(target));
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_FALSE(std::filesystem::exists(target + ".old"));
  EXPECT_TRUE(std::filesystem::exists(busy));
  EXPECT_EQ(testutil::ReadFileOrEmpty(target), "old build");
}

TEST_F(HelperTest, ReadinessSucceedsWithVersionInAnotherForm) {
  // The child reports "v0.3.42" where "0.3.42" was promised; the leading v must not count as
  // another version.
  on_start = [&](const std::vector<std::string>& env) { AckFrom(env, "v0.3.42"); };
  EXPECT_EQ(RunApplyHelper(Args("relaunch", "0.3.42")), 0);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(Env(starts[0].env, kEnvExpectVersion), "0.3.42");
  EXPECT_EQ(Env(starts[0].env, kEnvAckToken).size(), 48u);
  // Stable readiness ends the need for a rollback, so the backup and the acknowledgement are both
  // cleaned up.
  EXPECT_FALSE(std::filesystem::exists(target + ".old"));
  EXPECT_FALSE(std::filesystem::exists(target + ".update-ack"));
  EXPECT_NE(Result().find("\"status\":\"succeeded\",\"version\":\"0.3.42\""), std::string::npos);
}

TEST_F(HelperTest, ReadinessFailuresRollBack) {
  struct Case {
    const char* name;
    std::function<void(const std::vector<std::string>&)> child;
    int exits_after_polls;
    std::string reason;
  };
  // The first child acknowledges correctly and then ends: its first poll says running, its second
  // says ended. An acknowledgement alone is thus not enough, the build must also stay up for the
  // stability time. The others stay alive and fail by what they write, or by writing nothing until
  // the timeout.
  const std::vector<Case> cases = {
      {"exits", [&](const auto& env) { AckFrom(env, "0.3.42"); }, 1,
       "update: the relaunched build exited before completing readiness"},
      {"wrong token", [&](const auto& env) { AckFrom(env, "0.3.42", "bad"); }, -1,
       "update: the relaunched build wrote a readiness acknowledgement with the wrong token"},
      {"broken", [&](const auto& env) { testutil::WriteFileOrDie(Env(env, kEnvAckPath), "{"); }, -1,
       "update: the relaunched build wrote an invalid readiness acknowledgement"},
      {"wrong version", [&](const auto& env) { AckFrom(env, "0.3.41"); }, -1,
       "update: the relaunched build reported version \"0.3.41\" but the update promised "
       "\"0.3.42\""},
      {"silent", [](const auto&) {}, -1,
       "update: the relaunched build did not report stable healthy readiness within 300ms"},
  };
  for (const Case& c : cases) {
    // A rollback uses up the staged file, so both files are laid out anew for each case.
    testutil::WriteFileOrDie(target, "old build", 0755);
    testutil::WriteFileOrDie(staged, "new build", 0755);
    starts.clear();
    stopped = false;
    // The rollback starts the old build through the same hook, and that one must not acknowledge.
    // The lambda keeps its own "first", and assigning it afresh in each round resets it.
    on_start = [&, first = true](const std::vector<std::string>& env) mutable {
      if (first) c.child(env);
      first = false;
    };
    exits_after_polls = c.exits_after_polls;
    EXPECT_EQ(RunApplyHelper(Args("relaunch", "0.3.42")), kExitReplacementRolledBack) << c.name;
    // Holds for the child that ended by itself as well: the helper stops it in each of these
    // cases.
    EXPECT_TRUE(stopped) << c.name;
    EXPECT_EQ(testutil::ReadFileOrEmpty(target), "old build") << c.name;
    ASSERT_EQ(starts.size(), 2u) << c.name;
    EXPECT_TRUE(starts[1].result_written_before) << c.name;
    // The restored build is not the one being awaited; with handshake variables left in its
    // environment it would take itself for the new build.
    for (const auto& e : starts[1].env) {
      EXPECT_FALSE(e.starts_with("VELLICOR_UPDATE_")) << c.name << ": " << e;
    }
    EXPECT_EQ(Reason(), c.reason + " -- previous version restored and restarted") << c.name;
  }
}

// A rollback that cannot restore leaves the failed build at the target
// rather than nothing, and says that nothing runs.
TEST_F(HelperTest, MissingBackupAtRollback) {
  // The child starts after the swap, so the backup exists at this point and vanishes while the
  // helper waits for readiness. No acknowledgement comes, the wait runs out, and the rollback
  // finds nothing to restore from.
  on_start = [&](const std::vector<std::string>&) { std::remove((target + ".old").c_str()); };
  EXPECT_EQ(RunApplyHelper(Args("relaunch", "0.3.42")), kExitReplacementUnrecoverable);
  EXPECT_EQ(testutil::ReadFileOrEmpty(target), "new build");
  // The failed build must not be left under its set-aside name, since it is the sole executable
  // there is.
  EXPECT_FALSE(std::filesystem::exists(target + ".update-failed"));
  EXPECT_NE(Result().find("automatic rollback ALSO failed: could not restore the previous binary "
                          "from vellicor.old"),
            std::string::npos)
      << Result();
  EXPECT_NE(Result().find("-- the new build stays installed as vellicor; no Vellicor daemon is "
                          "running"),
            std::string::npos)
      << Result();
}

// Every build the helper starts gets the daemon's arguments; a restored
// build counts as restarted only once its health route answers.
TEST_F(HelperTest, RestartsKeepTheArgumentsAndWaitForHealth) {
  auto health = fakebackend::Server::Start();
  ASSERT_TRUE(health.has_value());
  std::vector<std::vector<std::string>> asked;
  Hooks().health_url = [&](const std::vector<std::string>& args) {
    asked.push_back(args);
    return (*health)->URL() + "/api/health";
  };
  Hooks().restart_health_wait = std::chrono::seconds(30);
  const std::vector<std::string> daemon_args = {"--port", "7700"};
  on_start = [&, first = true](const std::vector<std::string>&) mutable {
    // The new build never acknowledges; the restored one serves.
    if (!first) {
      (*health)->On("GET", "/api/health",
                    fakebackend::JSONReply(200, R"({"status":"ok","version":"0.3.41"})"));
    }
    first = false;
  };
  EXPECT_EQ(RunApplyHelper(Args("relaunch", "0.3.42", daemon_args)), kExitReplacementRolledBack);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].args, daemon_args);
  EXPECT_EQ(starts[1].args, daemon_args);
  // One entry: the address is asked for the restored build alone, as the new build proves itself
  // by its acknowledgement.
  EXPECT_EQ(asked, std::vector<std::vector<std::string>>{daemon_args});
  EXPECT_TRUE(Reason().ends_with(" -- previous version restored and restarted")) << Result();

  // The restored build exits before it answers: nothing runs, and the
  // result says so instead of "restarted".
  testutil::WriteFileOrDie(staged, "new build", 0755);
  (*health)->On("GET", "/api/health", fakebackend::JSONReply(503, "{}"));
  starts.clear();
  on_start = nullptr;
  // Zero makes the first poll of either child report its end, so the new build fails readiness and
  // the restored one ends before the health route, which now answers 503, can count.
  exits_after_polls = 0;
  // The exit code tells about the files: the old build is back in place, so it stays "rolled back"
  // although nothing serves. The reason text carries the difference.
  EXPECT_EQ(RunApplyHelper(Args("relaunch", "0.3.42", daemon_args)), kExitReplacementRolledBack);
  EXPECT_EQ(testutil::ReadFileOrEmpty(target), "old build");
  EXPECT_NE(Reason().find("; previous binary was restored on disk but did not start serving: it "
                          "exited before its health route answered -- no Vellicor daemon is "
                          "running"),
            std::string::npos)
      << Result();
  EXPECT_EQ(Reason().find("restarted"), std::string::npos) << Result();
  EXPECT_NE(Result().find("\"version\":\"0.3.42\""), std::string::npos)
      << "not consumed yet: it still counts the failure";
}

TEST_F(HelperTest, ConsumeReplacementResult) {
  const std::string state = dir.Join("state.json");
  const std::string result = target + ".update-result.json";
  testutil::WriteFileOrDie(result, R"({"status":"failed","version":"0.3.42","reason":" boom "})");
  // The reason comes back trimmed, and a "failed" outcome adds one to the attempts kept in the
  // state file.
  EXPECT_EQ(ConsumeReplacementResult(target, state), "boom");
  EXPECT_EQ(LoadCheckStateSnapshot(state).FailedAttempts, 1);
  testutil::WriteFileOrDie(result, R"({"status":"blocked","version":"0.3.42","reason":"busy"})");
  EXPECT_EQ(ConsumeReplacementResult(target, state), "busy");
  // "blocked" is reported but not counted: the build was never tried, so the count stays at 1.
  EXPECT_EQ(LoadCheckStateSnapshot(state).FailedAttempts, 1);
  testutil::WriteFileOrDie(result, "{broken");
  EXPECT_EQ(ConsumeReplacementResult(target, state),
            "the updater left an unreadable replacement result");
  // An unreadable result is removed as well, or each later start would report it again.
  EXPECT_FALSE(std::filesystem::exists(result));
  testutil::WriteFileOrDie(result, R"({"status":"succeeded","version":"0.3.42"})");
  EXPECT_EQ(ConsumeReplacementResult(target, state), "");
  // Success returns no message and takes the count from 1 back to 0.
  EXPECT_EQ(LoadCheckStateSnapshot(state).FailedAttempts, 0);
  EXPECT_FALSE(std::filesystem::exists(result));
  testutil::WriteFileOrDie(target + ".update-error", " a note \n");
  EXPECT_EQ(ConsumeReplacementResult(target, state), "a note");
  EXPECT_FALSE(std::filesystem::exists(target + ".update-error"));
}

TEST_F(HelperTest, SignalReadinessChecksItsEnvironment) {
  // The fields are the acknowledgement path, the expected version, the token and the backup to
  // clean up. This path has the right suffix but leads out of the executable's folder.
  SetUpdateEnvironmentForTesting({dir.Join("../elsewhere.update-ack"), "0.3.42", "tok", ""});
  EXPECT_EQ(SignalReadiness("v0.3.42").error().message(),
            "update: invalid readiness acknowledgement path");
  // The versions agree apart from the v, so the empty token is what makes this fail, with the same
  // message as a version mismatch.
  SetUpdateEnvironmentForTesting({target + ".update-ack", "0.3.42", "", ""});
  EXPECT_EQ(SignalReadiness("v0.3.42").error().message(),
            "update: readiness version \"v0.3.42\" does not match expected \"0.3.42\"");
  EXPECT_FALSE(std::filesystem::exists(target + ".update-ack"));
  SetUpdateEnvironmentForTesting({target + ".update-ack", "0.3.42", "tok", ""});
  ASSERT_TRUE(SignalReadiness("v0.3.42").has_value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(target + ".update-ack"),
            R"({"version":"v0.3.42","token":"tok","healthy":true})");
  SetUpdateEnvironmentForTesting({});
}

TEST_F(HelperTest, CleanupIfRequestedOnlyBesideTheExecutable) {
  testutil::WriteFileOrDie(dir.Join("vellicor.OLD"), "x");
  std::filesystem::create_directories(dir.Join("other"));
  testutil::WriteFileOrDie(dir.Join("other/vellicor.old"), "x");
  testutil::WriteFileOrDie(dir.Join("vellicor.bak"), "x");
  // The first lies in another folder and the second has another suffix, so both must survive. The
  // last differs from ".old" in case only and is removed.
  for (const char* name : {"other/vellicor.old", "vellicor.bak", "vellicor.OLD"}) {
    SetUpdateEnvironmentForTesting({"", "", "", dir.Join(name)});
    CleanupIfRequested();
  }
  SetUpdateEnvironmentForTesting({});
  EXPECT_FALSE(std::filesystem::exists(dir.Join("vellicor.OLD")));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("other/vellicor.old")));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("vellicor.bak")));
}

TEST(ApplyWithOptions, RefusesAnotherBinaryBeforeDownloading) {
  testing::ReleaseHost host;
  testutil::TempDir dir;
  Manifest m = host.Publish("0.3.42", "x");
  auto s = ApplyWithOptions(base::Context::Background(), m, dir.Join("vellicor-cli"), nullptr, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "update: manifest is for \"vellicor\" but the install target is \"vellicor-cli\" -- "
            "refusing to install one binary over another");
  // "Vellicor" gets past the name check and the call goes on to the version check, where 0.3.41 is
  // refused as not newer. Neither refusal may cost a request.
  m.Version = "0.3.41";
  s = ApplyWithOptions(base::Context::Background(), m, dir.Join("Vellicor"), nullptr, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrNotNewer)) << "a binary differing in case only is accepted";
  EXPECT_EQ(host.server().RequestCount(), 0u);
}

// The release build names no signing key: an install refuses before it
// fetches anything.
TEST(ApplyWithOptions, UnsignedBuildRefusesBeforeDownloading) {
  // TrustKey() is not called on this host, so the release is signed but the build has no key to
  // check it with.
  testing::ReleaseHost host;
  testutil::TempDir dir;
  const Manifest m = host.Publish("0.3.42", "new build");
  std::vector<std::string> stages;
  auto s = ApplyWithOptions(base::Context::Background(), m, dir.Join("vellicor"),
                            [&](const std::string& st) { stages.push_back(st); }, {true});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "verify: " + ErrNoSigningKey.message());
  EXPECT_TRUE(stages.empty());
  EXPECT_EQ(host.server().RequestCount(), 0u);
  // An empty folder shows that the refusal comes before a staged file or a lock file is made.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A release whose signature is missing, by another key or of other bytes
// is refused before the helper starts, and leaves no staged file.
TEST(ApplyWithOptions, ABadSignatureIsRefusedBeforeAnythingIsSwapped) {
  testing::ReleaseHost host;
  host.TrustKey();
  testing::SigningKey other;
  struct Case {
    const char* name;
    std::optional<fakebackend::Reply> signature;
    std::string error;
    bool downloaded;
  };
  // The signature is fetched first. A 404 or a body of 3 bytes is refused on that one request; the
  // last two have the right length, so the asset must be downloaded before the mismatch can show,
  // which makes two requests.
  const std::vector<Case> cases = {
      {"none", fakebackend::Reply{.status = 404}, "update: release signature request returned 404",
       false},
      {"short", fakebackend::Reply{.status = 200, .body = "abc"},
       "update: release signature is 3 bytes, an Ed25519 signature is 64", false},
      {"another key", fakebackend::Reply{.status = 200, .body = other.Sign("new build")},
       "update: release signature does not match this build's signing key", true},
      {"other bytes", fakebackend::Reply{.status = 200, .body = host.key().Sign("old build")},
       "update: release signature does not match this build's signing key", true},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    // There is no fixture here to restore the hooks. They are put back before the first ASSERT,
    // which would leave the function early.
    const HelperHooks saved = Hooks();
    const std::string target = dir.Join("vellicor");
    testutil::WriteFileOrDie(target, "#!/bin/sh\necho \"$@\" > \"$0.args\"\n", 0755);
    Hooks().own_executable = [&] { return target; };
    const Manifest m = host.Publish("0.3.42", "new build");
    // Replaces the valid signature that Publish() set up, so it has to come after it.
    host.server().On("GET", "/latest/vellicor.sig", *c.signature);
    const size_t before = host.server().RequestCount();
    auto s = ApplyWithOptions(base::Context::Background(), m, target, nullptr, {true});
    Hooks() = saved;
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message(), "verify: " + c.error) << c.name;
    EXPECT_EQ(host.server().RequestCount() - before, c.downloaded ? 2u : 1u) << c.name;
    // The one entry left is the target itself: no staged file, and no ".args" file from a started
    // script.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.name;
  }
}

TEST(ApplyWithOptions, StartsTheHelperFromTheOwnExecutable) {
  testing::ReleaseHost host;
  testutil::TempDir dir;
  const HelperHooks saved = Hooks();
  const std::string target = dir.Join("vellicor");
  // Stands in for the daemon: records how the helper was started.
  testutil::WriteFileOrDie(target, "#!/bin/sh\necho \"$@\" > \"$0.args\"\n", 0755);
  Hooks().own_executable = [&] { return target; };
  host.TrustKey();
  const Manifest m = host.Publish("0.3.42", "new build");
  std::vector<std::string> stages;
  auto s = ApplyWithOptions(base::Context::Background(), m, target,
                            [&](const std::string& st) { stages.push_back(st); },
                            {true, {"--port", "7700"}});
  Hooks() = saved;
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The order is part of the check, and "Restarting..." goes with the Relaunch option set above.
  EXPECT_EQ(stages, (std::vector<std::string>{"Downloading update...", "Verifying...",
                                              "Installing...", "Restarting..."}));
  // The shell creates the file before it writes the line: wait for the line.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return testutil::ReadFileOrEmpty(target + ".args").ends_with("\n"); }));
  const std::string args = testutil::ReadFileOrEmpty(target + ".args");
  // The PID is that of this process, because the helper has to wait for the process that started
  // it. The staged file lies in the target's folder, so the later rename stays within one file
  // system.
  EXPECT_TRUE(args.starts_with("--vl-apply-update " + std::to_string(getpid()) + " " + dir.path() +
                               "/.vl-update-"))
      << args;
  // The daemon's own arguments come last, after the signature, which is where the helper looks for
  // the ones to pass on.
  EXPECT_TRUE(args.ends_with(" " + target + " " + m.SHA256 + " 0.3.42 relaunch " +
                             base::HexEncode(host.key().Sign("new build")) + " --port 7700\n"))
      << args;
}

}  // namespace
}  // namespace vellicor::update

namespace vellicor::update {
namespace {

TEST(WaitForDaemonHealth, SameReleaseWithOrWithoutV) {
  // The first answer is a 503 and the later ones report 0.3.41, so the wait has to poll again
  // after a failure and accept the version without its v.
  auto server = fakebackend::Server::Start();
  ASSERT_TRUE(server.has_value());
  (*server)->Once("GET", "/api/health", fakebackend::JSONReply(503, "{}"));
  (*server)->On("GET", "/api/health",
                fakebackend::JSONReply(200, R"({"status":"ok","version":"0.3.41"})"));
  const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  EXPECT_TRUE(WaitForDaemonHealth(ctx, (*server)->URL() + "/api/health", "v0.3.41").has_value());
  // Surrounding space and the case of the v are ignored as well, while the numbers must agree.
  EXPECT_TRUE(SameReleaseVersion(" V0.3.41", "v0.3.41"));
  EXPECT_FALSE(SameReleaseVersion("0.3.41", "0.3.42"));

  (*server)->On("GET", "/api/health", fakebackend::JSONReply(503, "{}"));
  const base::Context short_ctx =
      base::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto s = WaitForDaemonHealth(short_ctx, (*server)->URL() + "/api/health", "v0.3.41");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(
      s.error().message().starts_with("daemon health endpoint did not report version v0.3.41: "))
      << s.error().message();
  // The message names the version that was awaited, yet the deadline stays recognisable as the
  // cause for callers that test for it.
  EXPECT_TRUE(s.error().Is(base::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace vellicor::update
