// The daemon's engine for a test, put together as the daemon does it: a
// real store file, the run logs beside it, the real runner starting real
// children, the dispatcher over both, and the clock (built, not started).
// Test-only; link vellicor_testutil_engine.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/executor/runner.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"

namespace vellicor::testutil {

// Parts of a test that use the engine are made after it and must go before
// it. Aborts the process when a part cannot be made, as TempDir does: a
// test without its store would prove nothing.
class Engine {
 public:
  // The store is `dir`/vellicor.db; the run logs go to `dir`/runs.
  explicit Engine(const std::string& dir);
  // Shutdown, then the clock, the dispatcher, the runner and the store:
  // each part goes after everything that uses it.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  store::Store& store() { return *store_; }
  executor::Runner& runner() { return *runner_; }
  scheduler::Dispatcher& dispatcher() { return *dispatcher_; }
  scheduler::Clock& clock() { return *clock_; }

  // Refuses later starts and stops every run under way as "interrupted",
  // for up to 30 s. A test calls it itself when parts of its own must go
  // while the dispatcher stands but no run is left to call on them.
  void Shutdown();

  // Returns once the dispatcher holds nothing of the job, or after 30 s
  // with the error of the wait.
  base::Status WaitIdle(const std::string& job_id);
  // The stored run; an empty run, and a failure of the test, when it
  // cannot be read.
  store::Run GetRun(const std::string& id);

 private:
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<executor::Runner> runner_;
  std::unique_ptr<scheduler::Dispatcher> dispatcher_;
  std::unique_ptr<scheduler::Clock> clock_;
};

}  // namespace vellicor::testutil
