#include "internal/platform/reaper.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vellicor::platform {

namespace {

// Ends read at once: a burst that ended together is reaped in few rounds.
constexpr int kEventsPerRound = 64;

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Reaper::Reaper()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_.valid() || !wake_.valid()) return;  // Watch refuses; callers wait themselves
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_.get();
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
    epoll_.Reset();
    return;
  }
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

Reaper::~Reaper() {
  if (thread_.joinable()) {
    thread_.request_stop();
    const uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();  // each Child, going, kills its group and reaps it
}

base::Status Reaper::Watch(std::shared_ptr<Child> child, OnExit&& on_exit) {
  if (!epoll_.valid() || !thread_.joinable()) {
    return base::Unexpected(base::PosixError("reaper", ENOSYS));
  }
  if (child == nullptr || !child->valid()) {
    return base::Unexpected(base::PosixError("reaper", ECHILD));
  }
  // Held off its reaping meanwhile, the PID cannot pass to another
  // process: the pidfd is the child's.
  base::UniqueFd pidfd;
  int err = 0;
  if (!child->WhileUnreaped([&] {
        pidfd.Reset(PidfdOpen(child->pid()));
        err = errno;
      })) {
    return base::Unexpected(base::PosixError("reaper: already reaped", ECHILD));
  }
  if (!pidfd.valid()) {
    return base::Unexpected(base::PosixError(fmt::format("pidfd of pid {}", child->pid()), err));
  }
  const int fd = pidfd.get();
  std::lock_guard<std::mutex> lock(mu_);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  // Under the lock: an end reported at once finds its entry.
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return base::Unexpected(base::PosixError("reaper: watch", errno));
  }
  entries_[fd] =
      std::make_unique<Entry>(Entry{std::move(pidfd), std::move(child), std::move(on_exit)});
  return {};
}

size_t Reaper::Watched() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void Reaper::Loop(std::stop_token stop) {
  epoll_event events[kEventsPerRound];
  while (!stop.stop_requested()) {
    const int n = epoll_wait(epoll_.get(), events, kEventsPerRound, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing else can fail on a valid set; should it, do not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_.get()) continue;
      std::unique_ptr<Entry> entry;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(fd);
        if (it == entries_.end()) continue;
        entry = std::move(it->second);
        entries_.erase(it);
        (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      }
      // Readable: the child has ended, so this returns at once.
      base::Result<ExitStatus> status = entry->child->Wait();
      entry->on_exit(std::move(status));
    }
  }
}

}  // namespace vellicor::platform
