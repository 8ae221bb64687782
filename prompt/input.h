// Terminal input of the line editor: a reader of key bytes from the user's
// terminal in raw, non-blocking mode, and the terminal's window size.
//
// A reader alternates between open (raw, non-blocking) and closed (terminal
// restored). It is used by one thread at a time, except GetWinSize, which may
// be asked from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace tarvilo::prompt {

// The terminal's height and width in cells.
struct WinSize {
  std::uint16_t Row = 0;
  std::uint16_t Col = 0;
};

inline constexpr std::uint16_t DefRowCount = 25;
inline constexpr std::uint16_t DefColCount = 80;

class Reader {
 public:
  virtual ~Reader() = default;
  // Restores the terminal and releases the descriptor.
  virtual std::error_code Close() = 0;
  // The window size; DefRowCount by DefColCount when the terminal cannot tell.
  virtual WinSize GetWinSize() = 0;
  // Makes the terminal raw and non-blocking.
  virtual std::error_code Open() = 0;
  // One read of at most buf.size() bytes. With nothing waiting it fails at
  // once with std::errc::resource_unavailable_try_again; 0 means the input
  // has ended (the terminal hung up).
  virtual std::expected<std::size_t, std::error_code> Read(std::span<char> buf) = 0;
  // A descriptor that polls readable when Read has something to return, or
  // -1 when the reader has none (it is then polled every 10 ms).
  virtual int Fd() const = 0;
};

// Reads the controlling terminal, or a descriptor the caller owns when there
// is no terminal device.
class PosixReader : public Reader {
 public:
  // `device` is opened by Open ("/dev/tty" for the controlling terminal);
  // when it cannot be opened, `fallback_fd` (standard input) is used instead.
  // A fallback descriptor belongs to the caller: Close puts back its file
  // flags and never closes it.
  explicit PosixReader(std::string device = "/dev/tty", int fallback_fd = 0);
  ~PosixReader() override;
  PosixReader(const PosixReader&) = delete;
  PosixReader& operator=(const PosixReader&) = delete;

  std::error_code Close() override;
  WinSize GetWinSize() override;
  std::error_code Open() override;
  std::expected<std::size_t, std::error_code> Read(std::span<char> buf) override;
  int Fd() const override { return fd_; }

  bool is_open() const { return open_; }

 private:
  std::string device_;
  int fallback_fd_;
  int fd_;              // the descriptor read; the fallback while closed
  bool owned_ = false;  // fd_ was opened by us and is ours to close
  bool open_ = false;
  int saved_flags_ = -1;  // file status flags of a borrowed descriptor
};

// A reader on the controlling terminal that falls back to standard input.
std::unique_ptr<PosixReader> NewStdinReader();

}  // namespace tarvilo::prompt
