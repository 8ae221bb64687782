/*
 * Builds the store, runner, dispatcher and clock in dependency order and takes them down in
 * reverse. Shutdown and WaitIdle both go through the dispatcher, each with a deadline, so a stuck
 * run cannot hang a test forever there.
 */
#include "internal/testutil/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/base/context.h"
#include "internal/runlog/runlog.h"

namespace vellicor::testutil {

namespace {

// As long as testutil::Eventually waits: a busy machine needs it.
constexpr std::chrono::seconds kWaitLimit{30};

// Aborts rather than records a test failure, since a constructor cannot hand back an error and the
// later members would have nothing to refer to.
[[noreturn]] void Die(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "test engine: %s: %s\n", what.c_str(), err.message().c_str());
  std::abort();
}

}  // namespace

Engine::Engine(const std::string& dir) {
  const std::string db = dir + "/vellicor.db";
  auto st = store::Open(db);
  if (!st) Die("open " + db, st.error());
  store_ = *st;
  if (auto logs = runlog::SetDir(dir + "/runs"); !logs) Die("run logs", logs.error());
  runner_ = std::make_unique<executor::Runner>(nullptr);
  dispatcher_ = std::make_unique<scheduler::Dispatcher>(*store_, *runner_);
  clock_ = std::make_unique<scheduler::Clock>(*store_, *dispatcher_);
}

Engine::~Engine() {
  // Runs are stopped while the store and runner still exist.
  Shutdown();
  clock_.reset();
  dispatcher_.reset();
  runner_.reset();
  (void)store_->Close();
}

void Engine::Shutdown() {
  (void)dispatcher_->Shutdown(base::Context::Background().WithTimeout(kWaitLimit));
}

base::Status Engine::WaitIdle(const std::string& job_id) {
  return dispatcher_->WaitIdle(base::Context::Background().WithTimeout(kWaitLimit), job_id);
}

store::Run Engine::GetRun(const std::string& id) {
  auto run = store_->GetRun(id);
  // EXPECT records the failure and carries on, hence the empty run below.
  EXPECT_TRUE(run.has_value()) << id;
  return run ? *run : store::Run{};
}

}  // namespace vellicor::testutil
