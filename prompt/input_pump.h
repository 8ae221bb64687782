// The prompt's reading task: a thread that reads chunks of key bytes from a
// Reader while the run loop is busy drawing or completing, so that keys typed
// meanwhile arrive as separate chunks, as the user typed them.
//
// Chunks wait in a ring of 128 fixed slots of inputBufferSize bytes each
// (no allocation per key). The run loop polls notify_fd() and takes chunks
// with Pop. When the input ends (a read of zero bytes: the terminal hung up,
// or a read error other than would-block), the thread queues an end marker
// and stops reading, so a dead terminal never turns into a busy loop.
//
// Start and Stop are called from the run-loop thread only; Stop returns once
// the thread has ended, also when it was waiting for room in a full ring.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prompt/input.h"

namespace tarvilo::prompt::detail {

inline constexpr std::size_t inputBufferSize = 1024;

class InputPump {
 public:
  static constexpr std::size_t kSlots = 128;

  InputPump();
  ~InputPump();
  InputPump(const InputPump&) = delete;
  InputPump& operator=(const InputPump&) = delete;

  // Starts reading `reader` (which must stay valid and open until Stop).
  void Start(Reader* reader);
  void Stop();
  bool running() const { return thread_.joinable(); }

  // Polls readable when something may be waiting; Pop drains it.
  int notify_fd() const { return notify_fd_; }
  void ClearNotify();

  enum class Item { kNone, kChunk, kEnd };
  // Takes the oldest chunk into *out (its storage reused), or the end marker
  // once every chunk before it has been taken.
  Item Pop(std::string* out);

 private:
  void Loop(Reader* reader);
  void Notify();

  int notify_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable space_;
  bool stopping_ = false;
  bool ended_ = false;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::array<std::size_t, kSlots> sizes_{};
  std::vector<char> slots_;
};

}  // namespace tarvilo::prompt::detail
