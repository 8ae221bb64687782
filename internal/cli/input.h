// The client's one buffered reader of standard input: piped command lines
// and the answers to questions (/login, the option and theme editors) come
// from the same buffer, so a question takes the line after the command that
// asked it, not whatever a second reader happened to buffer.
//
// Lines are handed over as they arrive (a command piped in runs before the
// next one is written); a line longer than kMaxInputLine stops the reading.
// Consumed bytes are wiped from the buffer: an answer may be a password.
//
// Not thread-safe: the client reads on its one command thread.
#pragma once

#include <cstddef>
#include <string>

namespace vellicor::cli {

// A standard-input line longer than this stops the reading.
inline constexpr size_t kMaxInputLine = 64 * 1024;

class LineReader {
 public:
  enum class Status {
    kLine,         // a line ended by a line feed
    kLast,         // text at the end of the input without a line feed
    kEnd,          // the input ended
    kTooLong,      // a line over kMaxInputLine; nothing more is read (and every
                   // later call says so again)
    kError,        // a read failed; error() says why
    kInterrupted,  // with interrupt_cancels on, an interrupt (Ctrl-C) came
                   // while waiting; the line typed so far is dropped
  };

  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, without its line feed and a carriage return before it.
  Status Next(std::string* line);
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }
  // On, an interrupt signal while Next waits answers kInterrupted (the
  // interactive prompt, whose questions Ctrl-C cancels); off, the signal
  // does whatever its handler does, and ending the process is the default.
  void set_interrupt_cancels(bool on) { interrupt_cancels_ = on; }

 private:
  // Hands out the first `n` bytes of the buffer and drops `n + skip`.
  void Take(size_t n, size_t skip, std::string* line);
  Status TooLong();

  int fd_;
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
  bool ended_ = false;
  bool too_long_ = false;
  bool interrupt_cancels_ = false;
  std::string error_;
};

// Overwrites a text's bytes before it is released.
void Wipe(std::string& s);

}  // namespace vellicor::cli
