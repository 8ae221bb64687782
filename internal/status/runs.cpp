// Run history pages: one job's runs, newest first, behind an opaque
// cursor. A cursor is "r1." and the id of the last run of the previous page
// in base64url without padding; it does not depend on the page size.
#include "internal/base/text.h"
#include "internal/status/internal.h"

namespace vellicor::status {

namespace {

// A character's position is its 6-bit value, so the order must not change: cursors already handed
// out would decode to other ids.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kCursorPrefix = "r1.";
constexpr size_t kMaxCursorID = 64;

int Sextet(char c) {
  const size_t i = kAlphabet.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

}  // namespace

// Collects bytes in `acc` and emits the top 6 of the `bits` still pending; older bits above them
// are masked off. For "a" (97) it emits 97 >> 2 = 24, "Y", then pads the last 2 bits to 16, "Q",
// giving "r1.YQ".
std::string EncodeCursor(std::string_view id) {
  std::string out(kCursorPrefix);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : id) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// The reverse of EncodeCursor: "YQ" gives 24 and 16, together 1552, and 1552 >> 4 is 97, "a". The
// 4 bits left over are padding and are dropped without a check.
base::Result<std::string> DecodeCursor(std::string_view cursor) {
  if (!base::HasPrefix(cursor, kCursorPrefix)) return base::Unexpected(ErrInvalidCursor);
  const std::string_view enc = cursor.substr(kCursorPrefix.size());
  // A length of 1 modulo 4 holds a stray 6 bits that make no byte.
  if (enc.size() % 4 == 1) return base::Unexpected(ErrInvalidCursor);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : enc) {
    const int v = Sextet(c);
    if (v < 0) return base::Unexpected(ErrInvalidCursor);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A bare prefix is refused here, because an empty id would ask the store for the first page.
  if (out.empty() || out.size() > kMaxCursorID) return base::Unexpected(ErrInvalidCursor);
  return out;
}

// None while the run has no finish time. 1.5 s gives 2 and 1.499 s gives 1; a finish before the
// start gives a negative count, with -1.5 s giving -2.
std::optional<int64_t> DurationSeconds(const store::Run& run) {
  if (!run.FinishedAt) return std::nullopt;
  const int64_t ns = (*run.FinishedAt - run.StartedAt).count();
  constexpr int64_t kSecond = 1000000000;
  // Halves away from zero.
  return ns >= 0 ? (ns + kSecond / 2) / kSecond : -((-ns + kSecond / 2) / kSecond);
}

RunEntry ToRunEntry(const store::Run& run) {
  RunEntry e;
  e.RunID = run.ID;
  e.Type = run.Status == store::kStatusSkipped ? "dispatch_skip" : "run";
  e.Status = run.Status;
  // Runs in other statuses keep both outcome texts empty, which the JSON form turns into missing
  // keys.
  if (store::IsTerminalStatus(run.Status)) {
    if (run.Status == store::kStatusSuccess) {
      e.Outcome = "succeeded", e.OutcomeReason = "exit_code";
    } else if (run.Status == store::kStatusFailed) {
      e.Outcome = "failed", e.OutcomeReason = "exit_code";
    } else if (run.Status == store::kStatusStopped) {
      e.Outcome = "cancelled", e.OutcomeReason = "operator_stop";
    } else if (run.Status == store::kStatusKilled) {
      e.Outcome = "cancelled", e.OutcomeReason = "operator_resolved";
    } else if (run.Status == store::kStatusInterrupted) {
      e.Outcome = "cancelled", e.OutcomeReason = "interrupted";
    } else {
      e.Outcome = "unknown", e.OutcomeReason = "unrecognized_status";
    }
  }
  e.ExitCode = run.ExitCode;
  e.PID = run.PID;
  e.StartedAt = run.StartedAt;
  e.FinishedAt = run.FinishedAt;
  e.DurationS = DurationSeconds(run);
  e.TriggeredBy = run.TriggeredBy;
  return e;
}

// Only an empty text selects the default. "0", a negative number or one above the maximum is an
// error and is not clamped.
base::Result<int64_t> ValidateLimit(std::string_view raw) {
  if (raw.empty()) return kDefaultRunsLimit;
  const auto v = base::ParseInt(raw);
  if (!v || *v < 1 || *v > kMaxRunsLimit) return base::Unexpected(ErrInvalidLimit);
  return *v;
}

base::Result<RunsResponse> Service::Runs(const std::string& job_id, std::string_view cursor,
                                         int64_t limit) const {
  if (limit < 1 || limit > kMaxRunsLimit) return base::Unexpected(ErrInvalidLimit);
  // Looked up first so that an unknown job is reported as such and not as an empty or invalid
  // page.
  if (auto job = store_.GetJob(job_id); !job) {
    if (job.error().Is(store::ErrNotFound)) return base::Unexpected(ErrJobNotFound);
    return base::Unexpected(job.error());
  }
  std::string after;
  if (!cursor.empty()) {
    VL_ASSIGN_OR_RETURN(auto id, DecodeCursor(cursor));
    after = std::move(id);
  }
  // Asks for one row more than the page holds to learn whether another page follows. With a limit
  // of 20, 21 rows mean there is more, and 20 or fewer mean this is the end.
  auto rows = store_.ListRunsForJobPage(job_id, after, limit + 1);
  if (!rows) {
    // A cursor can decode well and still be refused by the store, so these two errors are reported
    // as a bad cursor. The job itself was found above.
    if (rows.error().Is(store::ErrNotFound) || rows.error().Is(store::ErrCursorMismatch)) {
      return base::Unexpected(ErrInvalidCursor);
    }
    return base::Unexpected(rows.error());
  }
  RunsResponse page;
  page.JobID = job_id;
  page.Limit = limit;
  if (static_cast<int64_t>(rows->size()) > limit) {
    // Cut before the cursor is taken, so that it names the last run shown. Naming the extra row
    // would make the next page skip it.
    rows->resize(static_cast<size_t>(limit));
    page.NextCursor = EncodeCursor(rows->back().ID);
  }
  page.Runs.reserve(rows->size());
  for (const store::Run& run : *rows) page.Runs.push_back(ToRunEntry(run));
  page.ObservedAt = now_();
  return page;
}

}  // namespace vellicor::status
