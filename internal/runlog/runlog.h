// Run output logs: one file per logged command run, "<run id>.log" in the
// log folder (mode 0700; files 0600), with the run's registered secrets
// replaced by "***" before anything reaches the disk.
//
// The package state is process-wide: the log folder (empty, so logs are off,
// until SetDir succeeds), the secrets registered per run, and the set of
// logs that are open. One mutex guards it; it is never held during file work
// or masking. Every function may be called from any thread; a `Log` is
// written by the executor's output thread and may also be written by the
// executor itself (each write is atomic with respect to the others).
//
// For one run the executor calls, in order: RegisterSecrets, Open (the
// context carries the run id, see WithRunID), Log::Write for the output,
// Log::Close, Finish. A log keeps its own size cap as it is written, so it
// needs no watcher; Watch remains for files that others write too.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace vellicor::runlog {

// Bytes read from the end of a file by Tail.
inline constexpr int64_t TailBytes = 16384;
// Pruning keeps the newest keepFiles files, none older than keepAge.
inline constexpr int kKeepFiles = 500;
inline constexpr base::Duration kKeepAge = std::chrono::hours(24 * 14);
// Above this size the watcher empties a log and writes a marker line.
inline constexpr int64_t kMaxFileBytes = 8 * 1024 * 1024;
// Period of the watcher's size check.
inline constexpr base::Duration kWatchInterval = std::chrono::seconds(5);

class Masker;

// Makes `dir` (created with mode 0700, parents as needed) the log folder and
// prunes it. On failure the folder stays as it was (at start: logs off).
[[nodiscard]] base::Status SetDir(const std::string& dir);
// The log folder; empty while logs are off.
std::string Dir();

// A context that carries the run's id to the executor and to Open.
base::Context WithRunID(const base::Context& ctx, std::string run_id);
// The run id the context carries; empty when none.
std::string RunID(const base::Context& ctx);

// Whether a run id may name a log file: 1 to 64 ASCII letters, digits and
// hyphens, so that no name outside the folder can be formed.
bool ValidRunID(std::string_view run_id);

// The open log of one run. Output is written with the run's registered
// secrets masked; bytes that could still be the start of a secret are kept
// back until the next write or Close. Closed on destruction.
class Log {
 public:
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const std::string& run_id() const { return run_id_; }
  const std::string& path() const { return path_; }

  // Appends `data` at the end of the file, masked with the secrets
  // registered for the run at this moment.
  [[nodiscard]] base::Status Write(std::string_view data);
  // Writes what was kept back, masked, and closes the file. Later writes
  // fail; closing again returns success.
  [[nodiscard]] base::Status Close();
  // Gives the file's descriptor back while the log stays open: each later
  // write opens the file for itself and closes it again. For output that
  // outlives its run (a child left behind still writing), so that a
  // lingering log costs no descriptor.
  void Park();

 private:
  friend std::unique_ptr<Log> Open(const base::Context& ctx, std::optional<base::Error>* why);
  Log(std::string run_id, std::string path, int fd);
  base::Status WriteLocked(std::string_view data, bool final) REQUIRES(mu_);
  // Appends bytes that are ready for the file, keeping it below the cap.
  base::Status Append(std::string_view bytes) REQUIRES(mu_);
  // Empties the file and writes the marker line.
  void Restart() REQUIRES(mu_);

  const std::string run_id_;
  const std::string path_;
  std::mutex mu_;
  int fd_ GUARDED_BY(mu_);  // -1 when closed or parked
  bool closed_ GUARDED_BY(mu_) = false;
  // The file's size as written here: the cap is kept as the output is
  // written, so no log ever ends above it, however fast its run writes.
  int64_t size_ GUARDED_BY(mu_) = 0;
  std::string pending_ GUARDED_BY(mu_);  // kept back: could be the start of a secret
  // pending_ and the start of the next write, where a secret that began in
  // pending_ must end: masking it spares copying the whole write.
  std::string bridge_ GUARDED_BY(mu_);
  // The masked output of one write. Several pieces are joined in out_ and
  // written with one call: the kernel copies one buffer much faster than a
  // gathered write of many small pieces.
  std::vector<std::string_view> pieces_ GUARDED_BY(mu_);
  std::string out_ GUARDED_BY(mu_);
};

// Creates (or empties) the log of the run that ctx carries, after pruning
// the folder. nullptr when logs are off, the context has no valid run id, or
// the file cannot be created; the run then goes on without a log. In the
// last case only, *why (when given) says what failed.
std::unique_ptr<Log> Open(const base::Context& ctx, std::optional<base::Error>* why = nullptr);

// A log keeps its own size at most kMaxFileBytes as it is written: a write
// that would take the file above the cap first empties it and writes the
// line "[vellicor: output over 8388608 bytes, earlier lines dropped at <UTC
// time>]", then lands after it. (A size check every few seconds let a fast
// run leave a log of any size behind.)
//
// Until ctx ends, checks the log's size every kWatchInterval (the first
// check one interval after the start); above kMaxFileBytes it empties the
// file and appends the line "[vellicor: output over 8388608 bytes, earlier
// lines dropped at <UTC time>]". Run it on a task of its own; the log may be
// closed and destroyed while it runs.
void Watch(const base::Context& ctx, const Log& log, base::Clock& clock = base::SystemClock::Get());

// Registers the secret values of a run, replacing an earlier list. Values
// shorter than 4 bytes are never masked; an empty run id or list registers
// nothing.
void RegisterSecrets(const std::string& run_id, const std::vector<std::string>& secrets);
// Forgets the run's secrets.
void Finish(const std::string& run_id);

struct TailResult {
  std::string text;        // masked, starting at a whole line when truncated,
                           // each run of invalid UTF-8 bytes replaced by "?"
  bool truncated = false;  // the file held more than text
  bool ok = false;         // a log could be read at all
};
// The last TailBytes of the run's log.
TailResult Tail(const std::string& run_id);

// Replaces every occurrence of a set of secrets by "***" in one pass over
// the bytes. At each position the longest secret that starts there is
// masked, and scanning goes on after it; so a secret that contains another
// is masked whole, and no complete occurrence of any secret survives. For
// secrets whose occurrences do not partly overlap one another this is the
// same as replacing secret by secret, longest first.
//
// Where the processor has AVX2, 32 positions at a time are first tested
// with vector table look-ups on the first three bytes of every secret
// (secrets spread over 8 buckets); only the positions that pass are
// compared. Elsewhere every position is looked up by its first byte.
//
// Immutable after construction; shared by every write of a run.
class Masker {
 public:
  // REQUIRES: every secret is at least 1 byte long.
  explicit Masker(std::vector<std::string> secrets);

  // Appends the masked form of text to *out as pieces: views into text and
  // into a static "***" (text without secrets gives one piece, which a
  // writer can write without copying). With `final` unset, stops at the
  // first position where a secret could begin but text ends too early to
  // tell, and returns how many bytes of text it consumed; the caller keeps
  // the rest (always fewer bytes than the longest secret) for the next
  // call. With `final` set it consumes everything.
  size_t Mask(std::string_view text, bool final, std::vector<std::string_view>* out) const;
  std::string MaskAll(std::string_view text) const;

  bool empty() const { return secrets_.empty(); }
  // The length of the longest secret; 0 without secrets.
  size_t longest() const { return secrets_.empty() ? 0 : secrets_.front().size(); }

 private:
  // Whether a secret starts at text[i]: sets *match to the longest, or
  // *undecided when a longer one could still match once more bytes arrive.
  void MatchAt(std::string_view text, size_t i, bool final, const std::string** match,
               bool* undecided) const;
  // The first block of 32 positions from p + block on (whole blocks that
  // end at least 2 bytes before n) where the filter lets some position
  // pass, with one bit per passing position in *bits; 0 bits when none
  // does, and the block where the scan stopped.
  size_t NextCandidates(const char* p, size_t block, size_t n, uint32_t* bits) const;

  std::vector<std::string> secrets_;  // longest first
  // For each first byte, the secrets that start with it, longest first, as
  // indexes into secrets_.
  std::vector<std::vector<uint32_t>> by_first_;
  // The vector filter: for the low and high half of each of the first three
  // bytes of a secret, the bit of the secret's bucket. A position passes
  // when some bucket's bit survives all six look-ups.
  struct Filter {
    alignas(16) uint8_t lo0[16] = {};
    alignas(16) uint8_t hi0[16] = {};
    alignas(16) uint8_t lo1[16] = {};
    alignas(16) uint8_t hi1[16] = {};
    alignas(16) uint8_t lo2[16] = {};
    alignas(16) uint8_t hi2[16] = {};
  };
  Filter filter_;
  // The first two bytes of every secret of three bytes or more, one bit per
  // pair: weeds out most of the filter's false alarms before a comparison.
  std::vector<uint64_t> pairs_;
  bool StartsPair(const char* p) const {
    const unsigned pair = static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1]);
    return (pairs_[pair >> 6] >> (pair & 63)) & 1;
  }
  bool use_filter_ = false;  // every secret has three bytes and the CPU can
};

}  // namespace vellicor::runlog
