// A real pseudo-terminal for tests: the program under test reads and writes
// the slave side like a user's terminal, and the test types on the master
// side and watches a VtScreen that a helper thread feeds with everything the
// program writes.
//
// Waits are event-driven: WaitFor wakes whenever output arrives and checks
// its condition once the master has nothing more to read, up to a deadline.
#pragma once

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "prompt/input.h"
#include "prompt/output.h"
#include "prompt/testing/vt_screen.h"

namespace tarvilo::prompt::testing {

inline constexpr std::chrono::milliseconds kWait{5000};

class PtyTerminal {
 public:
  explicit PtyTerminal(int rows = 24, int cols = 80);
  ~PtyTerminal();
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  // The test's own descriptor on the slave side (for its attributes).
  int slave_fd() const { return slave_fd_; }

  // A reader that opens this terminal as the program's terminal device.
  std::unique_ptr<PosixReader> NewReader() const;
  // A writer on its own descriptor of this terminal.
  std::unique_ptr<PosixWriter> NewWriter() const;

  // Types bytes as the user would.
  void Send(std::string_view bytes);

  // Waits until `done` holds for the screen; false at the deadline.
  bool WaitFor(const std::function<bool(const VtScreen&)>& done,
               std::chrono::milliseconds timeout = kWait);
  // Waits until the screen shows `text` somewhere.
  bool WaitForText(std::string_view text, std::chrono::milliseconds timeout = kWait);
  // Waits until `done` holds for everything written so far.
  bool WaitForOutput(const std::function<bool(std::string_view)>& done,
                     std::chrono::milliseconds timeout = kWait);
  // Waits until more than `size` bytes have been written in all, and the
  // screen has taken all of them.
  bool WaitForOutputBeyond(std::size_t size, std::chrono::milliseconds timeout = kWait);
  std::size_t OutputSize() const;
  // Waits until the terminal is (or is no longer) in raw mode.
  bool WaitRaw(bool raw, std::chrono::milliseconds timeout = kWait);

  VtScreen Screen() const;
  std::string Output() const;

  // Changes the window size (the program learns it from SIGWINCH).
  void Resize(int rows, int cols);
  // Closes the master side: the terminal hangs up.
  void HangUp();

  termios Attributes() const;

 private:
  void Drain();
  void StopDrain();

  int master_fd_ = -1;
  int slave_fd_ = -1;
  int stop_fd_ = -1;
  std::string slave_path_;
  std::thread drain_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  VtScreen screen_;
  std::string output_;
  bool quiet_ = true;  // nothing more was waiting after the last read
};

}  // namespace tarvilo::prompt::testing
