// The log folder holds one file per logged run, "<run id>.log", mode 0600,
// in a folder of mode 0700. A file holds the run's output in the order
// written, with every registered secret of the run replaced by "***"; the
// watcher may have replaced earlier content by its marker line. Files
// outlive their runs and the daemon: only pruning removes them, keeping the
// 500 newest by modification time and none older than 14 days. A file whose
// log is still open is never removed, so a long-running service keeps its
// output and its cap; it still takes one of the 500 places.
#include "internal/runlog/runlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <cstring>
#include <stop_token>
#include <unordered_map>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "internal/base/cleanup.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace vellicor::runlog {
namespace {

using base::Unexpected;

constexpr std::string_view kMask = "***";
constexpr size_t kMinSecretBytes = 4;

struct State {
  std::mutex mu;
  std::string dir;
  std::unordered_map<std::string, std::shared_ptr<const Masker>> secrets;
  // File names ("<run id>.log") of the logs that are open, with how many
  // Logs hold each.
  std::unordered_map<std::string, int> open;
};

State& Package() {
  static State* state = new State;  // never destroyed: tasks may outlive main
  return *state;
}

const char kRunIDKey = 0;

std::shared_ptr<const Masker> SecretsOf(const std::string& run_id) {
  State& s = Package();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.secrets.find(run_id);
  return it == s.secrets.end() ? nullptr : it->second;
}

// The log file of a run; empty when logs are off or the id names no file.
std::string FileFor(const std::string& run_id) {
  if (!ValidRunID(run_id)) return {};
  State& s = Package();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.dir.empty()) return {};
  return base::JoinPath(s.dir, run_id + ".log");
}

void Release(const std::string& file_name) {
  State& s = Package();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.open.find(file_name);
  if (it != s.open.end() && --it->second <= 0) s.open.erase(it);
}

// What pruning learnt of each log file's modification time. Writing moves a
// file's time forward only, so a time learnt earlier is a lower bound, and
// only files whose bound could put them among those to remove are looked
// at again: a prune of 500 settled logs reads a few times instead of 500,
// which is most of what starting a run costs. A time set back by hand is
// seen at the next full look.
struct PruneCache {
  std::mutex mu;  // held for a whole prune: prunes take turns
  std::string dir;
  std::unordered_map<std::string, base::Time> known;
  base::Time full_look;  // when every time was last read afresh
};

PruneCache& Cache() {
  static PruneCache* cache = new PruneCache;  // never destroyed, as Package()
  return *cache;
}

constexpr base::Duration kFullLookEvery = std::chrono::minutes(10);

struct Entry {
  std::string name;
  base::Time mtime;
  bool fresh = false;  // mtime read by this prune, not a lower bound
  bool gone = false;   // removed, or vanished before it could be read
};

// Removes every log file beyond the newest kKeepFiles and every one older
// than kKeepAge, except the files of open logs. Failures only skip.
void Prune(const std::string& dir) {
  PruneCache& cache = Cache();
  std::lock_guard<std::mutex> cache_lock(cache.mu);
  const base::Time now = base::Time::Now();
  // The clock going back could also have sent written times back.
  if (cache.dir != dir || now - cache.full_look >= kFullLookEvery || now < cache.full_look) {
    cache.dir = dir;
    cache.known.clear();
    cache.full_look = now;
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  const int fd = dirfd(d);
  auto read_mtime = [fd](const char* name, base::Time* out) {
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return false;
    *out = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return true;
  };
  std::vector<Entry> entries;
  while (struct dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (!base::HasSuffix(name, ".log") || e->d_type == DT_DIR) continue;
    Entry entry{std::string(name), {}};
    if (auto it = cache.known.find(entry.name);
        it != cache.known.end() && e->d_type != DT_UNKNOWN) {
      entry.mtime = it->second;
    } else if (read_mtime(e->d_name, &entry.mtime)) {
      entry.fresh = true;
    } else {
      continue;
    }
    entries.push_back(std::move(entry));
  }
  // The open set is read after the listing, so a log opened meanwhile is
  // seen as open.
  std::unordered_map<std::string, int> open;
  {
    State& s = Package();
    std::lock_guard<std::mutex> lock(s.mu);
    open = s.open;
  }
  // Oldest first through a heap on the known times. An entry on top whose
  // time is only a bound is read and goes back in; one whose time is fresh
  // is the oldest left, since every other time is at least its bound.
  const base::Time cutoff = now - kKeepAge;
  auto later = [&entries](size_t a, size_t b) { return entries[b].mtime < entries[a].mtime; };
  std::vector<size_t> heap(entries.size());
  for (size_t i = 0; i < heap.size(); ++i) heap[i] = i;
  std::make_heap(heap.begin(), heap.end(), later);
  size_t left = entries.size();  // readable files not yet ruled on
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Entry& e = entries[heap.back()];
    if (!e.fresh) {
      e.fresh = true;
      if (read_mtime(e.name.c_str(), &e.mtime)) {
        std::push_heap(heap.begin(), heap.end(), later);
      } else {
        e.gone = true;
        heap.pop_back();
        --left;
      }
      continue;
    }
    heap.pop_back();
    // Beyond the newest kKeepFiles while more than that many are left.
    const bool beyond = left > static_cast<size_t>(kKeepFiles);
    --left;
    if (!beyond && !(e.mtime < cutoff)) break;  // it and every newer file stay
    if (!open.contains(e.name) && unlinkat(fd, e.name.c_str(), 0) == 0) e.gone = true;
  }
  closedir(d);
  cache.known.clear();
  for (Entry& e : entries) {
    if (!e.gone) cache.known.emplace(std::move(e.name), e.mtime);
  }
}

// Each run of bytes that is not valid UTF-8 becomes one "?".
std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      in_bad = false;
      continue;
    }
    size_t size = 0;
    const char32_t r = base::DecodeRune(s.substr(i), &size);
    if (r == base::kReplacementChar && size == 1) {
      if (!in_bad) out += '?';
      in_bad = true;
      ++i;
      continue;
    }
    out.append(s.substr(i, size));
    i += size;
    in_bad = false;
  }
  return out;
}

std::string Marker(base::Time now) {
  return fmt::format("[vellicor: output over {} bytes, earlier lines dropped at {}]\n",
                     kMaxFileBytes, base::FormatRFC3339(now.Truncate(std::chrono::seconds(1))));
}

// Empties the file above the cap and appends the marker line.
void CheckSize(const std::string& path, base::Clock& clock) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size <= kMaxFileBytes) return;
  int rc;
  do {
    rc = truncate(path.c_str(), 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return;
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (fd.valid()) (void)base::WriteAll(fd.get(), Marker(clock.Now()));
}

}  // namespace

// ------------------------------------------------------------ Masker

Masker::Masker(std::vector<std::string> secrets)
    : secrets_(std::move(secrets)), by_first_(256), pairs_(1024) {
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  bool all_long = true;
  for (uint32_t i = 0; i < secrets_.size(); ++i) {
    const std::string& s = secrets_[i];
    by_first_[static_cast<unsigned char>(s[0])].push_back(i);
    if (s.size() < 3) {
      all_long = false;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(s[0]);
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    const auto bit = static_cast<uint8_t>(1u << (i % 8));
    pairs_[(b0 << 8 | b1) >> 6] |= uint64_t{1} << ((b0 << 8 | b1) & 63);
    filter_.lo0[b0 & 15] |= bit;
    filter_.hi0[b0 >> 4] |= bit;
    filter_.lo1[b1 & 15] |= bit;
    filter_.hi1[b1 >> 4] |= bit;
    filter_.lo2[b2 & 15] |= bit;
    filter_.hi2[b2 >> 4] |= bit;
  }
#if defined(__x86_64__)
  use_filter_ = all_long && !secrets_.empty() && __builtin_cpu_supports("avx2");
#else
  (void)all_long;
#endif
}

#if defined(__x86_64__)
namespace {
__attribute__((target("avx2"))) inline __m256i Table(const uint8_t* t) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

// The bucket bits of the 32 bytes at `at`: those of their low halves in lo,
// intersected with those of their high halves in hi.
__attribute__((target("avx2"))) inline __m256i Lookup(__m256i lo, __m256i hi, const char* at) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i l = _mm256_shuffle_epi8(lo, _mm256_and_si256(v, nibble));
  const __m256i h = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  return _mm256_and_si256(l, h);
}
}  // namespace

__attribute__((target("avx2"))) size_t Masker::NextCandidates(const char* p, size_t block, size_t n,
                                                              uint32_t* bits) const {
  const __m256i lo0 = Table(filter_.lo0), hi0 = Table(filter_.hi0);
  const __m256i lo1 = Table(filter_.lo1), hi1 = Table(filter_.hi1);
  const __m256i lo2 = Table(filter_.lo2), hi2 = Table(filter_.hi2);
  for (; block + 34 <= n; block += 32) {
    const char* at = p + block;
    const __m256i c = _mm256_and_si256(
        _mm256_and_si256(Lookup(lo0, hi0, at), Lookup(lo1, hi1, at + 1)), Lookup(lo2, hi2, at + 2));
    const uint32_t found =
        ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c, _mm256_setzero_si256())));
    if (found != 0) {
      *bits = found;
      return block;
    }
  }
  *bits = 0;
  return block;
}
#else
size_t Masker::NextCandidates(const char*, size_t block, size_t, uint32_t* bits) const {
  *bits = 0;
  return block;
}
#endif

void Masker::MatchAt(std::string_view text, size_t i, bool final, const std::string** match,
                     bool* undecided) const {
  // Longest first: the first full match is the longest, unless a longer
  // secret might still match once more bytes arrive.
  const size_t avail = text.size() - i;
  for (uint32_t idx : by_first_[static_cast<unsigned char>(text[i])]) {
    const std::string& s = secrets_[idx];
    if (s.size() <= avail) {
      if (std::memcmp(text.data() + i, s.data(), s.size()) == 0) {
        *match = &s;
        return;
      }
    } else if (!final && std::memcmp(text.data() + i, s.data(), avail) == 0) {
      *undecided = true;
      return;
    }
  }
}

size_t Masker::Mask(std::string_view text, bool final, std::vector<std::string_view>* out) const {
  const char* p = text.data();
  const size_t n = text.size();
  auto flush = [&](size_t from, size_t to) {
    if (to > from) out->emplace_back(p + from, to - from);
  };
  if (secrets_.empty()) {
    flush(0, n);
    return n;
  }
  size_t next = 0;     // the first position where a secret may still start
  size_t emitted = 0;  // text before this is in *out
  // Masks the secret at j, if any; false when it is too early to tell.
  auto check = [&](size_t j) {
    const std::string* match = nullptr;
    bool undecided = false;
    MatchAt(text, j, final, &match, &undecided);
    if (undecided) return false;
    if (match != nullptr) {
      flush(emitted, j);
      out->push_back(kMask);
      next = j + match->size();
      emitted = next;
    }
    return true;
  };
  auto keep_back_from = [&](size_t j) {
    flush(emitted, j);
    return j;
  };
  if (use_filter_) {
    // Blocks of 32 positions whose third bytes lie inside the text.
    size_t block = 0;
    for (;;) {
      uint32_t bits = 0;
      block = NextCandidates(p, block, n, &bits);
      if (bits == 0) break;
      for (; bits != 0; bits &= bits - 1) {
        const size_t j = block + static_cast<size_t>(__builtin_ctz(bits));
        if (j < next || !StartsPair(p + j)) continue;
        if (!check(j)) return keep_back_from(j);
      }
      block += 32;
    }
    next = std::max(next, block);
  }
  for (size_t j = next; j < n; ++j) {
    if (j < next || by_first_[static_cast<unsigned char>(p[j])].empty()) continue;
    if (!check(j)) return keep_back_from(j);
  }
  flush(emitted, n);
  return n;
}

std::string Masker::MaskAll(std::string_view text) const {
  std::vector<std::string_view> pieces;
  Mask(text, true, &pieces);
  std::string out;
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

// ------------------------------------------------------------ package

bool ValidRunID(std::string_view run_id) {
  if (run_id.empty() || run_id.size() > 64) return false;
  for (char c : run_id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Status SetDir(const std::string& dir) {
  if (auto st = base::MakeDirs(dir, 0700); !st) return st;
  {
    State& s = Package();
    std::lock_guard<std::mutex> lock(s.mu);
    s.dir = dir;
  }
  Prune(dir);
  return {};
}

std::string Dir() {
  State& s = Package();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.dir;
}

base::Context WithRunID(const base::Context& ctx, std::string run_id) {
  return ctx.WithValue(&kRunIDKey, std::move(run_id));
}

std::string RunID(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kRunIDKey);
  if (v == nullptr) return {};
  const std::string* id = std::any_cast<std::string>(v);
  return id ? *id : std::string();
}

void RegisterSecrets(const std::string& run_id, const std::vector<std::string>& secrets) {
  std::vector<std::string> kept;
  for (const std::string& v : secrets) {
    if (v.size() >= kMinSecretBytes) kept.push_back(v);
  }
  if (run_id.empty() || kept.empty()) return;
  auto masker = std::make_shared<const Masker>(std::move(kept));
  State& s = Package();
  std::lock_guard<std::mutex> lock(s.mu);
  s.secrets[run_id] = std::move(masker);
}

void Finish(const std::string& run_id) {
  State& s = Package();
  std::lock_guard<std::mutex> lock(s.mu);
  s.secrets.erase(run_id);
}

std::unique_ptr<Log> Open(const base::Context& ctx, std::optional<base::Error>* why) {
  const std::string run_id = RunID(ctx);
  if (!ValidRunID(run_id)) return nullptr;
  const std::string name = run_id + ".log";
  std::string dir;
  {
    // Counted as open before pruning, so that a concurrent prune cannot
    // remove the file between its creation and its first write.
    State& s = Package();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.dir.empty()) return nullptr;
    dir = s.dir;
    ++s.open[name];
  }
  Prune(dir);
  const std::string path = base::JoinPath(dir, name);
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (why != nullptr) *why = base::PosixError("create " + path, errno);
    Release(name);
    return nullptr;
  }
  // An existing file keeps its mode through O_TRUNC; the log's is 0600.
  (void)fchmod(fd, 0600);
  return std::unique_ptr<Log>(new Log(run_id, path, fd));
}

// ------------------------------------------------------------ Log

Log::Log(std::string run_id, std::string path, int fd)
    : run_id_(std::move(run_id)), path_(std::move(path)), fd_(fd) {}

Log::~Log() { (void)Close(); }

base::Status Log::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  return WriteLocked(data, false);
}

base::Status Log::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return {};
  auto st = WriteLocked({}, true);
  if (fd_ >= 0 && close(fd_) != 0 && st) st = Unexpected(base::PosixError("close " + path_, errno));
  fd_ = -1;
  closed_ = true;
  Release(run_id_ + ".log");
  return st;
}

void Log::Park() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || fd_ < 0) return;
  (void)close(fd_);
  fd_ = -1;
}

void Log::Restart() {
  int rc;
  do {
    rc = ftruncate(fd_, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return;  // kept as it is; the next write tries again
  size_ = 0;
  const std::string marker = Marker(base::Time::Now());
  if (base::WriteAll(fd_, marker)) size_ = static_cast<int64_t>(marker.size());
}

base::Status Log::Append(std::string_view bytes) {
  if (bytes.empty()) return {};
  // A parked log opens its file for this write only.
  base::UniqueFd reopened;
  if (fd_ < 0) {
    reopened.Reset(
        open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!reopened.valid()) return Unexpected(base::PosixError("open " + path_, errno));
    fd_ = reopened.get();
  }
  base::Cleanup unpark([this, reopen = reopened.valid()] {
    if (reopen) fd_ = -1;  // reopened closes it
  });
  // The newest output is worth more than the oldest: what would take the
  // file above the cap goes after the marker, in place of what was there.
  if (size_ + static_cast<int64_t>(bytes.size()) > kMaxFileBytes) Restart();
  auto st = base::WriteAll(fd_, bytes);
  // Counted whole also when it failed part-way: the cap errs on the safe side.
  size_ += static_cast<int64_t>(bytes.size());
  // One write larger than the cap by itself.
  if (size_ > kMaxFileBytes) Restart();
  return st;
}

base::Status Log::WriteLocked(std::string_view data, bool final) {
  if (closed_) return Unexpected(base::Errorf("write {}: log is closed", path_));
  // Looked up afresh at every write: secrets registered after Open apply.
  const std::shared_ptr<const Masker> masker = SecretsOf(run_id_);
  if (!masker) {
    if (!pending_.empty()) {
      if (auto st = Append(pending_); !st) return st;
      pending_.clear();
    }
    return Append(data);
  }
  // The pieces view data or pending_: write them before pending_ changes.
  auto write_pieces = [this] {
    if (pieces_.size() == 1) return Append(pieces_.front());
    out_.clear();
    for (std::string_view piece : pieces_) out_.append(piece);
    return Append(out_);
  };
  pieces_.clear();
  if (pending_.empty()) {
    const size_t used = masker->Mask(data, final, &pieces_);
    base::Status st = write_pieces();
    pending_.assign(data.substr(used));
    return st;
  }
  // Every position of pending_ is decided within the bridge, since no
  // secret is longer than masker->longest(); the rest of data is masked in
  // place. Positions past pending_ that the bridge leaves undecided are
  // looked at again in data.
  const size_t head = std::min(data.size(), masker->longest());
  bridge_.assign(pending_);
  bridge_.append(data.substr(0, head));
  const bool whole = head == data.size();
  const size_t used = masker->Mask(bridge_, final && whole, &pieces_);
  if (whole) {
    base::Status st = write_pieces();
    pending_.assign(std::string_view(bridge_).substr(used));
    return st;
  }
  if (used < pending_.size()) {
    // Cannot happen with head at the longest secret; kept correct anyway.
    base::Status st = write_pieces();
    pending_.assign(std::string_view(bridge_).substr(used));
    pending_.append(data.substr(head));
    return st;
  }
  const std::string_view rest = data.substr(used - pending_.size());
  const size_t rest_used = masker->Mask(rest, final, &pieces_);
  base::Status st = write_pieces();
  pending_.assign(rest.substr(rest_used));
  return st;
}

// ------------------------------------------------------------ Watch, Tail

void Watch(const base::Context& ctx, const Log& log, base::Clock& clock) {
  const std::string path = log.path();
  std::mutex mu;
  std::condition_variable_any cv;
  std::stop_source stop;
  base::DoneRegistration done = ctx.OnDone([&stop] { stop.request_stop(); });
  std::unique_lock<std::mutex> lock(mu);
  base::Time next = clock.Now() + kWatchInterval;
  for (;;) {
    clock.WaitUntil(lock, cv, stop.get_token(), next, [] { return false; });
    if (stop.stop_requested()) return;
    if (clock.Now() < next) continue;
    CheckSize(path, clock);
    next = clock.Now() + kWatchInterval;
  }
}

TailResult Tail(const std::string& run_id) {
  TailResult result;
  const std::string path = FileFor(run_id);
  if (path.empty()) return result;
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return result;
  off_t offset = 0;
  bool truncated = false;
  if (st.st_size > TailBytes) {
    offset = st.st_size - TailBytes;
    truncated = true;
  }
  std::string text(static_cast<size_t>(TailBytes), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        pread(fd.get(), text.data() + got, text.size() - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return result;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (auto masker = SecretsOf(run_id)) text = masker->MaskAll(text);
  if (truncated) {
    const size_t nl = text.find('\n');
    if (nl != std::string::npos && nl + 1 < text.size()) text.erase(0, nl + 1);
  }
  result.text = ReplaceInvalidUTF8(text);
  result.truncated = truncated;
  result.ok = true;
  return result;
}

}  // namespace vellicor::runlog
