/*
 * Carries input from a Reader to the run loop through a bounded ring. Loop waits for a free slot,
 * polls, reads into the slot, publishes it under the mutex and signals notify_fd_, after which Pop
 * can take it. Stop has to reach the thread in both places where it can wait, so it sets stopping_
 * for the condition variable and signals stop_fd_ for the poll.
 */
#include "prompt/input_pump.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "prompt/debug/debug.h"

namespace tarvilo::prompt::detail {
namespace {

// The write adds to the event counter, so signals sent before a drain merge and one wakeup may
// stand for several chunks.
void Signal(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Drain(int fd) {
  std::uint64_t value = 0;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool WouldBlock(const std::error_code& ec) {
  return ec == std::errc::resource_unavailable_try_again ||
         ec == std::errc::operation_would_block || ec == std::errc::interrupted;
}

}  // namespace

InputPump::InputPump() : slots_(kSlots * inputBufferSize) {
  notify_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  debug::Assert(notify_fd_ >= 0 && stop_fd_ >= 0, "cannot make the input pump's event descriptors");
}

InputPump::~InputPump() {
  Stop();
  if (notify_fd_ >= 0) ::close(notify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void InputPump::Start(Reader* reader) {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  // An earlier Stop leaves its signal pending, and without this the new thread would quit at its
  // first poll.
  Drain(stop_fd_);
  thread_ = std::thread([this, reader] { Loop(reader); });
}

void InputPump::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  space_.notify_all();
  Signal(stop_fd_);
  thread_.join();
}

void InputPump::Notify() { Signal(notify_fd_); }

void InputPump::ClearNotify() { Drain(notify_fd_); }

InputPump::Item InputPump::Pop(std::string* out) {
  std::unique_lock lock(mu_);
  if (count_ == 0) {
    if (!ended_) return Item::kNone;
    // The end is reported once; the next Pop returns kNone.
    ended_ = false;
    return Item::kEnd;
  }
  const char* slot = slots_.data() + head_ * inputBufferSize;
  out->assign(slot, sizes_[head_]);
  head_ = (head_ + 1) % kSlots;
  --count_;
  lock.unlock();
  space_.notify_one();
  return Item::kChunk;
}

void InputPump::Loop(Reader* reader) {
  debug::Log("start reading buffer");
  for (;;) {
    // With head_ at 126 and 3 chunks queued, the free slot is (126 + 3) % 128 = 1. Pop raises
    // head_ and lowers count_ together, so the chosen slot stays right while the lock is released
    // for reading.
    std::size_t slot = 0;
    {
      std::unique_lock lock(mu_);
      space_.wait(lock, [&] { return stopping_ || count_ < kSlots; });
      if (stopping_) break;
      // The slot past the queued ones is ours alone until it is published.
      slot = (head_ + count_) % kSlots;
    }
    const int fd = reader->Fd();
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    // A reader without a descriptor is polled every 10 ms.
    int ready = ::poll(fds, fd >= 0 ? 2 : 1, fd >= 0 ? -1 : 10);
    if (ready < 0 && errno != EINTR) {
      debug::Log(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents != 0) break;
    // Other events go on to Read as well, including a hangup or error, so that the end of input is
    // noticed.
    if (fd >= 0 && fds[1].revents == 0) continue;

    auto n = reader->Read(std::span<char>(slots_.data() + slot * inputBufferSize, inputBufferSize));
    if (!n && WouldBlock(n.error())) continue;
    if (!n || *n == 0) {
      // The terminal hung up (or input ended): the prompt ends as on Ctrl-D.
      debug::Log(n ? std::string("input ended") : "input failed: " + n.error().message());
      {
        std::lock_guard lock(mu_);
        ended_ = true;
      }
      Notify();
      break;
    }
    {
      std::lock_guard lock(mu_);
      sizes_[slot] = *n;
      ++count_;
    }
    // Signalled after the count is raised, so a consumer woken by it finds the chunk.
    Notify();
  }
  debug::Log("stop reading buffer");
}

}  // namespace tarvilo::prompt::detail
