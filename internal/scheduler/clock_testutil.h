// Test fixtures of the scheduling clock: a real store file, the real
// dispatcher with an executor that records what it ran, a fake time source,
// and the log lines the code under test wrote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/time.h"
#include "internal/scheduler/clock.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"
#include "internal/testutil/testutil.h"

namespace vellicor::scheduler::testing {

// Runs nothing: records the job and returns at once with success. A service
// "runs" until its run is cancelled, so that no restart policy kicks in.
class RecordingExecutor final : public Executor {
 public:
  ExecResult Execute(const base::Context& ctx, const store::Job& job, const std::string&,
                     const OnStartFn&) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ran_.push_back(job.Name);
    }
    cv_.notify_all();
    if (job.Kind == "service") ctx.Wait();
    return ExecResult{0, std::nullopt};
  }
  std::vector<std::string> Ran() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ran_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ran_;
};

inline base::Time At(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Open(dir_.Join("vellicor.db"));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    store_ = std::move(*st);
    store_->SetClock(&time_);
    dispatcher_ = std::make_unique<Dispatcher>(*store_, exec_);
    dispatcher_->SetClock(time_);
    clock_ = std::make_unique<Clock>(*store_, *dispatcher_, time_);
  }
  void TearDown() override {
    clock_.reset();
    dispatcher_.reset();
  }

  // A stored command job; every start is a run of its own ("allow").
  store::Job AddJob(const std::string& name, const std::string& type,
                    std::optional<std::string> config, bool enabled = true) {
    store::Job job;
    job.Name = name;
    job.TriggerType = "command";
    job.Command = "true";
    job.ScheduleType = type;
    job.ScheduleConfig = std::move(config);
    job.OverlapPolicy = "allow";
    job.Enabled = enabled;
    EXPECT_TRUE(store_->CreateJob(job).has_value());
    return job;
  }
  store::Job AddService(const std::string& name, std::optional<std::string> depends_on = {}) {
    store::Job job;
    job.Name = name;
    job.TriggerType = "command";
    job.Command = "sleep 1000";
    job.ScheduleType = "manual";
    job.Kind = "service";
    job.RestartPolicy = "always";
    job.DependsOnJobID = std::move(depends_on);
    job.Enabled = true;
    EXPECT_TRUE(store_->CreateJob(job).has_value());
    return job;
  }

  // Applies the patch that `edit` fills and returns the job as stored.
  store::Job Update(const store::Job& job, const std::function<void(store::JobPatch&)>& edit) {
    store::JobPatch patch;
    edit(patch);
    auto updated = store_->UpdateJob(job.ID, patch);
    EXPECT_TRUE(updated.has_value());
    return updated.value_or(job);
  }

  std::vector<store::Run> Runs(const store::Job& job) {
    auto runs = store_->ListRunsForJob(job.ID, -1);
    EXPECT_TRUE(runs.has_value());
    return runs.value_or(std::vector<store::Run>{});
  }

  std::optional<base::Time> NextOf(const std::string& job_id) {
    for (const Upcoming& u : clock_->Upcoming(0)) {
      if (u.JobID == job_id) return u.NextRunAt;
    }
    return std::nullopt;
  }

  // Moves the time to `t` and waits until the timer thread re-armed the job
  // past it: its fire (or skip) is then over.
  void FireAt(base::Time t, const store::Job& job) {
    time_.Set(t);
    ASSERT_TRUE(testutil::Eventually([&] {
      auto next = NextOf(job.ID);
      return next && *next > t;
    })) << "no fire of "
        << job.Name;
  }

  testutil::TempDir dir_;
  testutil::LogCapture log_{testutil::LogCapture::Echo::kQuiet};
  base::FakeClock time_{At("2026-05-01T10:00:00Z")};
  std::shared_ptr<store::Store> store_;
  RecordingExecutor exec_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<Clock> clock_;
};

}  // namespace vellicor::scheduler::testing
