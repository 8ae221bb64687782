#include "internal/terminal/terminal.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace vellicor::terminal {

namespace {

// After the process has been reaped, the pump reads on until the terminal
// has been quiet this long, or for kDrainMax at most: output written just
// before the exit is kept, and a background process that still holds the
// terminal cannot keep the session running.
constexpr auto kDrainQuiet = std::chrono::milliseconds(100);
constexpr auto kDrainMax = std::chrono::seconds(1);

}  // namespace

void WriteInfo(base::json::Writer& w, const Info& info) {
  w.BeginObject();
  w.Key("id").String(info.ID);
  w.Key("name").String(info.Name);
  w.Key("preset").String(info.Preset);
  w.Key("cwd").String(info.Cwd);
  w.Key("started_at").String(base::FormatRFC3339(info.StartedAt));
  w.Key("exited").Bool(info.Exited);
  w.Key("exit_code").Int(info.ExitCode);
  w.Key("clients").Int(info.Clients);
  w.EndObject();
}

// ---------------------------------------------------------------------------
// ViewerQueue

ViewerQueue::Next ViewerQueue::Pop(Chunk* out) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return interrupted_ || closed_ || !chunks_.empty(); });
  if (interrupted_) return Next::kInterrupted;
  if (chunks_.empty()) return Next::kEnded;
  *out = std::move(chunks_.front());
  chunks_.pop_front();
  return Next::kChunk;
}

bool ViewerQueue::Offer(Chunk chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return true;
  if (chunks_.size() >= kViewerQueueChunks) return false;
  chunks_.push_back(std::move(chunk));
  cv_.notify_one();
  return true;
}

void ViewerQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void ViewerQueue::Drop() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    dropped_ = true;
    hook = std::move(on_drop_);
    on_drop_ = nullptr;
    cv_.notify_all();
  }
  if (hook) hook();
}

void ViewerQueue::OnDrop(std::function<void()> hook) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dropped_) {
      on_drop_ = std::move(hook);
      return;
    }
  }
  if (hook) hook();
}

void ViewerQueue::Interrupt() {
  std::lock_guard<std::mutex> lock(mu_);
  interrupted_ = true;
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Session

Session::Session(Info info, std::unique_ptr<Pty> pty, base::Clock* clock)
    : clock_(clock), pty_(std::move(pty)), info_(std::move(info)) {}

Session::~Session() {
  if (waiter_.joinable() || pump_.joinable()) {
    bool ended;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended = info_.Exited;
    }
    if (!ended) pty_->Kill();
  }
  // The pump first: it joins the waiter itself once the code is handed over.
  if (pump_.joinable()) pump_.join();
  if (waiter_.joinable()) waiter_.join();
}

void Session::JoinPump() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!info_.Exited) return;
  }
  // The end is recorded as the pump's last step: this wait is short.
  if (pump_.joinable()) pump_.join();
}

void Session::Start() {
  // Under the lock: the pump records the end under it too, so whoever sees
  // the end (JoinPump) also sees pump_ assigned.
  std::lock_guard<std::mutex> lock(mu_);
  waiter_ = std::thread([this] {
    const int code = pty_->Wait();
    std::lock_guard<std::mutex> lock(code_mu_);
    code_ = code;
    code_cv_.notify_all();
  });
  pump_ = std::thread([this] { Pump(); });
}

void Session::Pump() {
  std::string buf(kChunkSize, '\0');
  bool reaped = false;
  auto drain_end = std::chrono::steady_clock::time_point::max();
  for (;;) {
    std::chrono::milliseconds timeout(-1);
    if (reaped) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          drain_end - std::chrono::steady_clock::now());
      timeout = std::max(std::chrono::milliseconds(0), std::min(left, kDrainQuiet));
    }
    const Pty::ReadResult r = pty_->Read(buf.data(), buf.size(), timeout);
    if (r.n > 0) Fanout(std::make_shared<const std::string>(buf.data(), r.n));
    if (r.ended) break;
    if (!reaped) {
      std::unique_lock<std::mutex> lock(code_mu_);
      // Woken without data: the shell was reaped. Its code is recorded by
      // the waiter right after; until then the next read would block for
      // good on a terminal that a background child still holds open.
      if (r.n == 0) code_cv_.wait(lock, [this] { return code_.has_value(); });
      if (code_) {
        reaped = true;
        drain_end = std::chrono::steady_clock::now() + kDrainMax;
      }
      continue;
    }
    if (r.n == 0 || std::chrono::steady_clock::now() >= drain_end) break;
  }
  int code;
  {
    std::unique_lock<std::mutex> lock(code_mu_);
    code_cv_.wait(lock, [this] { return code_.has_value(); });
    code = *code_;
  }
  // The waiter handed its code over and ends: an ended session keeps no
  // thread (nor its stack) behind.
  waiter_.join();
  pty_->Close();
  std::set<std::shared_ptr<ViewerQueue>> subs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    info_.Exited = true;
    info_.ExitCode = code;
    exit_at_ = clock_->Now();
    subs.swap(subs_);
    // Closed under the lock, after the end is recorded: a viewer that sees
    // its queue end finds the session ended with its code.
    for (const auto& q : subs) q->Close();
    ended_cv_.notify_all();
  }
}

void Session::Fanout(Chunk chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  // Appending to the ring and offering to the viewers are one step for
  // Subscribe, so that replay and queue never overlap nor leave a gap.
  const size_t n = chunk->size();
  if (n >= kRingSize) {
    ring_.assign(chunk->data() + n - kRingSize, kRingSize);
    ring_start_ = 0;
  } else {
    // The history grows until it holds kRingSize bytes; what does not fit
    // any more overwrites the oldest, from ring_start_ on, wrapping around.
    const size_t grow = std::min(n, kRingSize - ring_.size());
    ring_.append(chunk->data(), grow);
    const char* rest = chunk->data() + grow;
    const size_t rest_n = n - grow;
    const size_t first = std::min(rest_n, kRingSize - ring_start_);
    ring_.replace(ring_start_, first, rest, first);
    ring_.replace(0, rest_n - first, rest + first, rest_n - first);
    ring_start_ = (ring_start_ + rest_n) % kRingSize;
  }
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->Offer(chunk)) {
      ++it;
    } else {
      // A viewer this far behind is dropped rather than waited for: its
      // queue ends after what it holds, and its hook lets the connection go.
      (*it)->Drop();
      it = subs_.erase(it);
    }
  }
}

Session::Subscription Session::Subscribe() {
  Subscription sub;
  auto queue = std::make_shared<ViewerQueue>();
  std::lock_guard<std::mutex> lock(mu_);
  const size_t first = ring_.size() - ring_start_;
  sub.replay.reserve(ring_.size());
  sub.replay.append(ring_, ring_start_, first);
  sub.replay.append(ring_, 0, ring_start_);
  if (info_.Exited) {
    queue->Close();
  } else {
    subs_.insert(queue);
  }
  sub.queue = queue;
  sub.cancel = [this, queue] {
    std::lock_guard<std::mutex> lock(mu_);
    if (subs_.erase(queue) > 0) queue->Close();
  };
  return sub;
}

base::Status Session::Write(std::string_view data) { return pty_->Write(data); }

base::Status Session::Resize(uint16_t cols, uint16_t rows) {
  if (cols < 2 || cols > 1000 || rows < 1 || rows > 1000) {
    return base::Unexpected(base::Error("bad size"));
  }
  return pty_->Resize(cols, rows);
}

Info Session::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  Info out = info_;
  out.Clients = static_cast<int>(subs_.size());
  return out;
}

bool Session::WaitEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return ended_cv_.wait_for(lock, timeout, [this] { return info_.Exited; });
}

base::Time Session::exit_at() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exit_at_;
}

void Session::Kill() { pty_->Kill(); }

// ---------------------------------------------------------------------------
// Manager

Manager::Manager() : Manager(Options{}) {}

Manager::Manager(Options options)
    : clock_(options.clock ? options.clock : &base::SystemClock::Get()),
      random_(options.random ? std::move(options.random) : base::RandomBytes),
      spawn_(options.spawn ? std::move(options.spawn) : StartPTY) {}

Manager::~Manager() { KillAll(); }

base::Result<Info> Manager::Create(Spec spec) {
  if (spec.Preset.empty()) spec.Preset = "shell";
  if (spec.Preset == "pwsh") {
    if (PwshPath().empty()) {
      return base::Unexpected(base::Error("PowerShell 7 (pwsh) is not installed on this machine"));
    }
  } else if (spec.Preset == "launcher") {
    if (base::TrimSpace(spec.Command).empty()) {
      return base::Unexpected(base::Error("launcher has no command"));
    }
  } else if (spec.Preset != "shell" && spec.Preset != "claude") {
    return base::Unexpected(base::Errorf("unknown preset {}", base::Quote(spec.Preset)));
  }
  if (!spec.Cwd.empty()) {
    struct stat st {};
    if (stat(spec.Cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Unexpected(base::Error("cwd is not a directory"));
    }
  } else if (auto home = base::HomeDir()) {
    spec.Cwd = *home;
  }
  if (spec.Cols == 0) spec.Cols = kDefaultCols;
  if (spec.Rows == 0) spec.Rows = kDefaultRows;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ReapLocked();
    int live = 0;
    for (const auto& [id, s] : sessions_) {
      if (!s->Snapshot().Exited) ++live;
    }
    if (live >= kMaxSessions) return base::Unexpected(base::Error("too many terminal sessions"));
  }
  // Not under the lock: starting a shell takes a while, and the other
  // routes must not wait for it.
  VL_ASSIGN_OR_RETURN(auto pty, spawn_(spec));

  Info info;
  info.ID = base::HexEncode(random_(8));
  const std::string_view name = base::TrimSpace(spec.Name);
  info.Name = name.empty() ? spec.Preset : std::string(name);
  info.Preset = spec.Preset;
  info.Cwd = spec.Cwd;
  info.StartedAt = clock_->Now();
  auto session = std::make_shared<Session>(info, std::move(pty), clock_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[info.ID] = session;
  }
  session->Start();
  return session->Snapshot();
}

std::vector<Info> Manager::List() {
  std::lock_guard<std::mutex> lock(mu_);
  ReapLocked();
  std::vector<Info> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s->Snapshot());
  return out;
}

bool Manager::Kill(const std::string& id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->Kill();
  return true;
}

void Manager::KillAll() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(sessions_);
    tickets_.clear();
  }
  for (auto& [id, s] : all) s->Kill();
  for (auto& [id, s] : all) {
    if (!s->WaitEnded(std::chrono::seconds(5))) {
      base::Logf("terminal: session {} did not end after its kill", id);
    }
  }
}

std::optional<Manager::Ticket> Manager::IssueTicket(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!sessions_.contains(id)) return std::nullopt;
  ReapLocked();
  Ticket t{base::HexEncode(random_(32)), clock_->Now() + kTicketTTL};
  tickets_[t.text] = PendingTicket{id, t.expires};
  return t;
}

std::shared_ptr<Session> Manager::Redeem(const std::string& ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return nullptr;
  const PendingTicket t = std::move(it->second);
  tickets_.erase(it);
  if (clock_->Now() > t.expires) return nullptr;
  auto s = sessions_.find(t.session);
  return s == sessions_.end() ? nullptr : s->second;
}

void Manager::ReapLocked() {
  const base::Time now = clock_->Now();
  std::vector<std::pair<base::Time, std::string>> ended;  // (end, id)
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (!it->second->Snapshot().Exited) {
      ++it;
      continue;
    }
    const base::Time exit_at = it->second->exit_at();
    if (now - exit_at > kExitedKeep) {
      it = sessions_.erase(it);
      continue;
    }
    it->second->JoinPump();
    ended.emplace_back(exit_at, it->first);
    ++it;
  }
  if (ended.size() > kMaxEnded) {
    // Each ended session keeps its history: a bounded number of them, the
    // newest ends, however many short sessions come and go.
    std::sort(ended.begin(), ended.end());
    for (size_t i = 0; i + kMaxEnded < ended.size(); ++i) sessions_.erase(ended[i].second);
  }
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    it = it->second.expires < now ? tickets_.erase(it) : std::next(it);
  }
}

}  // namespace vellicor::terminal
