#include "internal/tray/tray.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/cleanup.h"
#include "internal/testutil/testutil.h"

namespace vellicor::tray {
namespace {

using namespace std::chrono_literals;

TEST(Run, QuitRunsTheExitCallbackThenReturns) {
  std::atomic<bool> exited{false};
  std::thread loop([&] { tray::Run("http://127.0.0.1:1/", {}, [&] { exited = true; }); });
  Quit();
  loop.join();
  EXPECT_TRUE(exited.load());
}

// An update loop slow to attach its actions holds the menu back, so that
// the first click to find the socket reaches its action.
TEST(Run, ServesTheMenuOnceTheUpdateItemsHaveTheirActions) {
  testutil::TempDir dir;
  std::atomic<bool> clicked{false};
  std::atomic<int> checks{0};
  UpdateConfig config;
  config.ConfigDir = dir.path();
  config.UpdateLoop = [&](platform::Menu& menu, const UpdateConfig&, std::stop_token stop,
                          const std::function<void()>& attached) {
    // Slow to start: it attaches its action once a click has come, or after
    // a while.
    testutil::Eventually([&] { return clicked.load(); }, 1s);
    menu.OnClick(std::string(UpdateItems::kCheckNow), [&] {
      ++checks;
      return base::Status();
    });
    attached();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
  };
  std::thread loop([&] { tray::Run("http://127.0.0.1:1/", std::move(config), nullptr); });
  base::Cleanup end([&] {
    Quit();
    loop.join();
  });

  std::string answer;
  ASSERT_TRUE(testutil::Eventually([&] {
    const auto answers = testutil::ExchangeLines(dir.Join("tray.sock"),
                                                 {R"({"op":"click","id":"update.check_now"})"});
    if (answers.empty()) return false;
    answer = answers[0];
    return true;
  }));
  clicked = true;
  EXPECT_EQ(answer, R"({"ok":true})");
  EXPECT_EQ(checks.load(), 1);
}

// Runs the tray in a child process whose exit callback writes to a pipe and
// then sleeps for `exit_ms`; returns the child's wait status. The parent
// sends `signals` SIGTERMs: the first once the child is in Run, the second
// once its exit callback has begun.
int RunChild(int signals, int exit_ms) {
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    InstallSignalHandlers();
    [[maybe_unused]] ssize_t n = write(ready[1], "r", 1);
    tray::Run("http://127.0.0.1:1/", {}, [&] {
      [[maybe_unused]] ssize_t m = write(ready[1], "x", 1);
      usleep(exit_ms * 1000);
    });
    _exit(0);
  }
  close(ready[1]);
  char c;
  EXPECT_EQ(read(ready[0], &c, 1), 1);  // handlers are installed
  kill(pid, SIGTERM);
  EXPECT_EQ(read(ready[0], &c, 1), 1);  // the exit callback began
  if (signals > 1) kill(pid, SIGTERM);
  close(ready[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(Signals, FirstSignalShutsDownInOrder) {
  const int status = RunChild(1, 10);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Signals, SecondSignalEndsAHangingShutdown) {
  const int status = RunChild(2, 60 * 1000);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace vellicor::tray
