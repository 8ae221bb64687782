#include "internal/api/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/testutil/testutil.h"

namespace vellicor::api {
namespace {

TEST(WorkerPool, BlockedTasksNeverKeepOthersWaiting) {
  WorkerPool pool(/*keep_idle=*/1, std::chrono::milliseconds(50));
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  constexpr int kTasks = 20;
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit([&] {
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Every task runs at once although none has finished.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == kTasks; }));
    release = true;
    cv.notify_all();
  }
  // Idle threads beyond keep_idle end on their own.
  testutil::Eventually([&] { return pool.Threads() <= 1; }, std::chrono::seconds(30));
  EXPECT_LE(pool.Threads(), 1u);
  std::atomic<int> ran{0};
  pool.Submit([&] { ++ran; });
  pool.Close();  // waits for the task
  EXPECT_EQ(ran.load(), 1);
  pool.Submit([&] { ++ran; });  // dropped after Close
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(pool.Threads(), 0u);
}

}  // namespace
}  // namespace vellicor::api
