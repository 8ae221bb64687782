// The run resource routes: list and read runs with the tail of their
// output, resolve runs whose process is proven gone, and delete runs.
#include <fmt/format.h>

#include "internal/api/records.h"
#include "internal/api/server.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/runlog/runlog.h"
#include "internal/scheduler/dispatcher.h"
#include "internal/store/store.h"

namespace vellicor::api {

namespace json = base::json;

namespace {

constexpr std::string_view kRunNotFound = "run not found";

// The statuses an operator may give a resolved run.
constexpr std::string_view kResolvable[] = {"interrupted", "failed", "killed", "stopped"};

bool IsResolvable(std::string_view status) {
  for (std::string_view s : kResolvable) {
    if (s == status) return true;
  }
  return false;
}

// "limit" as a signed decimal integer; `fallback` when absent, empty or
// not a number.
int64_t LimitParam(const Request& r, int64_t fallback) {
  // Zero and negative values are numbers too, so they reach the store unchanged.
  auto text = r.Query("limit");
  if (!text) return fallback;
  return base::ParseInt(*text).value_or(fallback);
}

// Treats "?status=" like a missing parameter, so an empty form field is passed on as no filter
// rather than as a search for an empty status.
std::optional<std::string> NonEmptyQuery(const Request& r, std::string_view name) {
  auto v = r.Query(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Takes the store's result whole, so both list routes turn a failed read into a 500 in one place.
// No runs gives "[]", not null.
Response RunList(const base::Result<std::vector<store::Run>>& runs) {
  if (!runs) return ErrorResponse(500, runs.error().message());
  std::string out;
  // An estimate of 256 bytes a run plus the two brackets, 770 for three runs; longer records only
  // make the string grow.
  out.reserve(runs->size() * 256 + 2);
  out += '[';
  for (size_t i = 0; i < runs->size(); ++i) {
    if (i > 0) out += ',';
    apidto::AppendRunJSON(out, (*runs)[i]);
  }
  out += ']';
  return JSONResponse(200, std::move(out));
}

Response RunLookupError(const base::Error& e) {
  if (e.Is(store::ErrNotFound)) return ErrorResponse(404, kRunNotFound);
  return ErrorResponse(500, e.message());
}

// A run with any other status counts as terminal: resolving it is refused, and deleting it needs
// no look at its process.
bool IsOpen(const store::Run& run) {
  return run.Status == store::kStatusRunning || run.Status == store::kStatusOrphaned;
}

}  // namespace

Response Server::HandleListRuns(const Request& r) {
  return RunList(
      store_->ListRuns(NonEmptyQuery(r, "job_id"), NonEmptyQuery(r, "status"), LimitParam(r, 100)));
}

Response Server::HandleJobRuns(const Request& r) {
  return RunList(store_->ListRuns(r.Param("id"), std::nullopt, LimitParam(r, 50)));
}

Response Server::HandleGetRun(const Request& r) {
  auto run = store_->GetRun(r.Param("id"));
  if (!run) return RunLookupError(run.error());
  apidto::RunDTO dto = RunToDTO(*run);
  // The output is an extra: when the tail cannot be read, the run is still answered with 200, and
  // both output fields stay as RunToDTO left them.
  runlog::TailResult tail = runlog::Tail(run->ID);
  if (tail.ok) {
    dto.Output = std::move(tail.text);
    dto.OutputTruncated = tail.truncated;
  }
  return JSONResponse(200, apidto::ToJSON(dto));
}

// The checks go from the record to the process to the body, so a terminal run, or one whose
// process may still live, gets 409 even when the body is malformed. Nothing is written until all
// of them have passed.
Response Server::HandleResolveRun(const Request& r) {
  auto run = store_->GetRun(r.Param("id"));
  if (!run) return RunLookupError(run.error());
  if (!IsOpen(*run)) {
    return ErrorResponse(409, fmt::format("run is already terminal (status {})", run->Status));
  }
  const scheduler::RunLiveness liveness = dispatcher_->InspectRun(&*run);
  const std::string_view word = scheduler::String(liveness);
  if (liveness == scheduler::RunLivenessLiveOwned ||
      liveness == scheduler::RunLivenessLiveUnowned) {
    return ErrorResponse(409, fmt::format("run still names a live process ({}); stop it with POST "
                                          "/api/jobs/{{id}}/stop before resolving",
                                          word));
  }
  // Tests for "not dead" instead of naming the remaining values, so a liveness added later is
  // refused until someone handles it.
  if (liveness != scheduler::RunLivenessDead) {
    return ErrorResponse(409, fmt::format("run's process cannot be proven dead ({}); it clears "
                                          "itself once proven dead, at the latest after the next "
                                          "reboot",
                                          word));
  }

  // Stands when there is no body, when the body is null, and when "status" is missing, null or
  // empty.
  std::string status = "interrupted";
  if (r.DeclaresBody()) {
    auto doc = json::ParseFirst(r.body);
    // An array as the body, or {"status": 5}, gives 400 in these checks; a string outside the
    // list, such as "done", gets through them and gives 422 below.
    if (!doc || !(doc->is_object() || doc->is_null()))
      return ErrorResponse(400, "invalid JSON body");
    const json::Json* s = doc->is_object() ? json::Find(*doc, "status") : nullptr;
    if (s != nullptr && !s->is_string() && !s->is_null())
      return ErrorResponse(400, "invalid JSON body");
    if (s != nullptr && s->is_string() && !s->get<std::string>().empty())
      status = s->get<std::string>();
  }
  if (!IsResolvable(status)) {
    return ErrorResponse(422, "status must be one of interrupted, failed, killed, stopped");
  }

  auto resolved = store_->ResolveRun(run->ID, status);
  if (!resolved) {
    // The run was found at the top of this method, so "not found" here means that it changed in
    // between; hence 409 and not the 404 of RunLookupError.
    if (resolved.error().Is(store::ErrNotFound))
      return ErrorResponse(409, "run changed state; retry");
    return ErrorResponse(500, resolved.error().message());
  }
  base::Logf("api: resolved run {} -> {} (process liveness at resolve: {})", run->ID, status, word);
  std::string out;
  // Written from the record that ResolveRun returned, because `run` still holds the state from
  // before.
  apidto::AppendRunJSON(out, *resolved);
  return JSONResponse(200, std::move(out));
}

// A terminal run is deleted without asking about its process. An open one goes only when its
// process is proven dead, and then needs no resolving first; otherwise the record of a process
// that may still run would be lost.
Response Server::HandleDeleteRun(const Request& r) {
  auto run = store_->GetRun(r.Param("id"));
  if (!run) return RunLookupError(run.error());
  if (IsOpen(*run)) {
    const scheduler::RunLiveness liveness = dispatcher_->InspectRun(&*run);
    if (liveness != scheduler::RunLivenessDead) {
      return ErrorResponse(
          409, fmt::format("refusing to delete a non-terminal run whose process is {}; resolve it "
                           "first (POST /api/runs/{{id}}/resolve)",
                           scheduler::String(liveness)));
    }
  }
  if (auto st = store_->DeleteRun(run->ID); !st) return ErrorResponse(500, st.error().message());
  return NoContent();
}

}  // namespace vellicor::api
