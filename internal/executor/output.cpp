#include "internal/executor/output.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "internal/base/log.h"

namespace vellicor::executor {

namespace {

// Bytes read from one pipe at a time: a pipe holds 64 KiB by default, and
// one read per ready pipe per round keeps a flood of one run from starving
// the others.
constexpr size_t kReadBytes = 64 * 1024;
constexpr int kMaxEvents = 64;

}  // namespace

OutputPoller::~OutputPoller() {
  if (thread_.joinable()) {
    thread_.request_stop();
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  std::unordered_map<int, Stream> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(streams_);
  }
  for (auto& [fd, stream] : left) {
    (void)stream.log->Close();
    runlog::Finish(stream.log->run_id());
  }
}

base::Status OutputPoller::StartLocked() {
  if (thread_.joinable()) return {};
  base::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return base::Unexpected(base::PosixError("epoll_create1", errno));
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return base::Unexpected(base::PosixError("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake.get();
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
    return base::Unexpected(base::PosixError("epoll_ctl", errno));
  }
  try {
    // Started before the fields it reads are set: it blocks on mu_ first.
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  } catch (const std::system_error& e) {
    return base::Unexpected(base::Errorf("start output thread: {}", e.what()));
  }
  epoll_ = std::move(epoll);
  wake_ = std::move(wake);
  return {};
}

base::Status OutputPoller::Add(base::UniqueFd read_end, std::shared_ptr<runlog::Log> log) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto st = StartLocked(); !st) return st;
  const int fd = read_end.get();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return base::Unexpected(base::PosixError("watch output pipe", errno));
  }
  streams_[fd] = Stream{std::move(read_end), std::move(log)};
  return {};
}

size_t OutputPoller::Open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size();
}

void OutputPoller::Loop(std::stop_token stop) {
  int epoll_fd, wake_fd;
  {
    std::lock_guard<std::mutex> lock(mu_);  // until StartLocked has set them
    epoll_fd = epoll_.get();
    wake_fd = wake_.get();
  }
  std::string buf(kReadBytes, '\0');
  std::vector<epoll_event> events(kMaxEvents);
  while (!stop.stop_requested()) {
    const int n = epoll_wait(epoll_fd, events.data(), kMaxEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Cannot happen with a valid set; never spin on it.
      base::Logf("executor: wait for run output: {}", base::PosixError("epoll_wait", errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd) continue;  // the stop is seen at the top
      try {
        Drain(fd, buf);
      } catch (const std::exception& e) {
        // A run's output must not end every other run's: this one is cut.
        base::Logf("executor: run output: {}", e.what());
        End(fd);
      }
    }
  }
}

void OutputPoller::Drain(int fd, std::string& buf) {
  Stream* stream;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(fd);
    if (it == streams_.end()) return;
    // Only this thread erases, and a map's elements stay where they are.
    stream = &it->second;
  }
  const ssize_t got = read(fd, buf.data(), buf.size());
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    // The end: every process that held the pipe has closed it.
    End(fd);
    return;
  }
  // Keep draining after a failed write, so the job never blocks on a full pipe.
  if (auto st = stream->log->Write(std::string_view(buf.data(), static_cast<size_t>(got)));
      !st && !stream->write_failed) {
    stream->write_failed = true;
    base::Logf("executor: run {}: write log: {}", stream->log->run_id(), st.error());
  }
}

void OutputPoller::End(int fd) {
  Stream stream;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(fd);
    if (it == streams_.end()) return;
    (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    stream = std::move(it->second);
    streams_.erase(it);
  }
  (void)stream.log->Close();
  runlog::Finish(stream.log->run_id());
}

}  // namespace vellicor::executor
