// Databases for the API benchmarks: jobs written through the store, and
// large run histories written directly in one transaction (the store's
// one-commit-per-run path would take minutes for a million rows).
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/random.h"
#include "internal/base/time.h"
#include "internal/store/store.h"

namespace vellicor::bench {

inline void Die(const std::string& what) {
  std::fprintf(stderr, "api bench: %s\n", what.c_str());
  std::exit(1);
}

// `jobs` jobs (a third on an hourly interval, a third on a cron schedule,
// the rest manual; all enabled) and `runs` finished runs spread over them.
inline void FillDatabase(const std::string& path, int jobs, int64_t runs) {
  {
    auto st = store::Open(path);  // applies the schema
    if (!st) Die("open store: " + st.error().message());
    (void)(*st)->Close();
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite open");
  // A fixture, not a database to keep: no journal, no syncs, a large cache.
  sqlite3_exec(
      db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -400000; BEGIN",
      nullptr, nullptr, nullptr);
  sqlite3_stmt* job = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO jobs (id, name, description, trigger_type, command, schedule_type, "
      "schedule_config, overlap_policy, enabled, created_at, updated_at) "
      "VALUES (?, ?, ?, 'command', ?, ?, ?, 'skip', 1, ?, ?)",
      -1, &job, nullptr);
  const std::string now = base::FormatStoreTime(base::Time::Now());
  std::vector<std::string> ids;
  for (int i = 0; i < jobs; ++i) {
    ids.push_back(base::NewUUID());
    const std::string name = "job-" + std::to_string(i);
    const char* type = i % 3 == 0 ? "interval" : i % 3 == 1 ? "cron" : "manual";
    const char* config = i % 3 == 0 ? "{\"seconds\":3600}"
                         : i % 3 == 1
                             ? "{\"minute\":\"7\",\"hour\":\"*/2\",\"tz\":\"Europe/Zurich\"}"
                             : nullptr;
    sqlite3_bind_text(job, 1, ids.back().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(job, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(job, 3, "a job of the benchmark", -1, SQLITE_STATIC);
    sqlite3_bind_text(job, 4, "echo benchmark run && date", -1, SQLITE_STATIC);
    sqlite3_bind_text(job, 5, type, -1, SQLITE_STATIC);
    if (config) {
      sqlite3_bind_text(job, 6, config, -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_null(job, 6);
    }
    sqlite3_bind_text(job, 7, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(job, 8, now.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(job) != SQLITE_DONE) Die(std::string("insert job: ") + sqlite3_errmsg(db));
    sqlite3_reset(job);
  }
  sqlite3_finalize(job);
  sqlite3_stmt* run = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO runs (id, job_id, status, exit_code, pid, owner_token, started_at, "
      "finished_at, triggered_by) VALUES (?, ?, 'success', 0, ?, ?, ?, ?, 'scheduler')",
      -1, &run, nullptr);
  const base::Time start = base::Time::Now() - std::chrono::hours(24 * 365);
  // Ids in the UUID form from a counter: a million reads of the kernel's
  // random source would dominate the fill.
  const std::string prefix = base::NewUUID().substr(0, 24);
  for (int64_t i = 0; i < runs; ++i) {
    const std::string id = prefix + fmt::format("{:012x}", i);
    const base::Time t = start + std::chrono::seconds(i * 30);
    const std::string started = base::FormatStoreTime(t);
    const std::string finished = base::FormatStoreTime(t + std::chrono::seconds(2));
    sqlite3_bind_text(run, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(run, 2, ids[static_cast<size_t>(i % jobs)].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(run, 3, 1000 + i % 30000);
    sqlite3_bind_text(run, 4, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(run, 5, started.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(run, 6, finished.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(run) != SQLITE_DONE) Die(std::string("insert run: ") + sqlite3_errmsg(db));
    sqlite3_reset(run);
  }
  sqlite3_finalize(run);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Die("commit");
  // Leave the file as the store keeps it, so that the first start measured
  // does not pay for switching the journal.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Makes the interval jobs of the database at `path` manual ones: without a
// run, they would all fire as the daemon starts, where a bench wants nothing
// to run.
inline void MakeIntervalJobsManual(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite open");
  if (sqlite3_exec(db,
                   "UPDATE jobs SET schedule_type = 'manual', schedule_config = NULL "
                   "WHERE schedule_type = 'interval'",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    Die(std::string("make interval jobs manual: ") + sqlite3_errmsg(db));
  }
  sqlite3_close(db);
}

}  // namespace vellicor::bench
