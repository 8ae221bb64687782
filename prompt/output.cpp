/*
 * Builds terminal output in memory and sends it to a file descriptor on request. The VT100Writer
 * operations append text or control sequences to one buffer, and PosixWriter::Flush writes that
 * buffer out and uses Consume to drop what was accepted. Text passes through Write, which replaces
 * ESC, while the writer's own sequences go through WriteRaw or straight into the buffer.
 * Separately, a mutex-guarded slot holds the pointer to the current console writer, which it does
 * not own.
 */
#include "prompt/output.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "prompt/strings/strings.h"

namespace tarvilo::prompt {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
constexpr char kFormatSeparator = ';';

// A buffer that has grown past this (a large paste) is released after a
// complete flush; below it the storage is kept so that steady typing never
// allocates.
constexpr std::size_t kKeptCapacity = 64 * 1024;

// Indexed by the enum value, so the order must follow DisplayAttribute.
constexpr std::array<std::string_view, 11> kDisplayAttributeParameters = {
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
// Indexed by Color, as is the background table: Red is 10 and gives "91". Entry 0 is the default
// colour and doubles as the fallback for unknown values.
constexpr std::array<std::string_view, 17> kForegroundANSIColors = {
    "39", "30", "31", "32", "33", "34", "35", "36", "37",
    "90", "91", "92", "93", "94", "95", "96", "97"};
constexpr std::array<std::string_view, 17> kBackgroundANSIColors = {
    "49",  "40",  "41",  "42",  "43",  "44",  "45",  "46", "47",
    "100", "101", "102", "103", "104", "105", "106", "107"};

void AppendInt(std::string& out, int n) {
  // Room for the longest 32-bit int, "-2147483648", which takes 11 characters; to_chars adds no
  // terminator.
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

struct ConsoleSlot {
  std::mutex mu;
  Writer* writer = nullptr;
};

ConsoleSlot& Slot() {
  // Built on first use, so registration does not depend on the order in which static objects are
  // initialised.
  static ConsoleSlot slot;
  return slot;
}

}  // namespace

std::size_t VT100Writer::Write(std::string_view bytes) {
  const std::size_t start = buffer_.size();
  buffer_.append(bytes);
  // The scan begins at the newly added bytes, so control sequences already in the buffer keep
  // their ESC. Replacement is one byte for one byte: "a", ESC, "[2Jb" becomes "a?[2Jb".
  for (std::size_t i = buffer_.find(kEsc, start); i != std::string::npos;
       i = buffer_.find(kEsc, i + 1)) {
    buffer_[i] = '?';
  }
  return bytes.size();
}

void VT100Writer::WriteRaw(std::string_view bytes) { buffer_.append(bytes); }
void VT100Writer::WriteRawString(std::string_view text) { WriteRaw(text); }
std::size_t VT100Writer::WriteString(std::string_view text) { return Write(text); }

void VT100Writer::AskForCPR() { WriteRaw("\x1b[6n"); }
void VT100Writer::SaveCursor() {
  // The literal is split because "\x1b7" would be read as a single, longer hex escape.
  WriteRaw(
      "\x1b"
      "7");
}
void VT100Writer::UnSaveCursor() {
  WriteRaw(
      "\x1b"
      "8");
}
void VT100Writer::HideCursor() { WriteRaw("\x1b[?25l"); }
void VT100Writer::ShowCursor() { WriteRaw("\x1b[?12l\x1b[?25h"); }

void VT100Writer::WriteCount(char final_byte, int n) {
  buffer_.push_back(kEsc);
  buffer_.push_back('[');
  AppendInt(buffer_, n);
  buffer_.push_back(final_byte);
}

// Zero must write nothing, because terminals treat a count of 0 as 1. A negative count is handed
// to the opposite move, so CursorUp(-3) writes the sequence for three rows down.
void VT100Writer::CursorUp(int n) {
  if (n < 0) return CursorDown(-n);
  if (n > 0) WriteCount('A', n);
}

void VT100Writer::CursorDown(int n) {
  if (n < 0) return CursorUp(-n);
  if (n > 0) WriteCount('B', n);
}

void VT100Writer::CursorForward(int n) {
  if (n < 0) return CursorBackward(-n);
  if (n > 0) WriteCount('C', n);
}

void VT100Writer::CursorBackward(int n) {
  if (n < 0) return CursorForward(-n);
  if (n > 0) WriteCount('D', n);
}

void VT100Writer::CursorGoTo(int row, int col) {
  if (row == 0 && col == 0) {
    WriteRaw("\x1b[H");
    return;
  }
  buffer_.push_back(kEsc);
  buffer_.push_back('[');
  AppendInt(buffer_, row);
  buffer_.push_back(';');
  AppendInt(buffer_, col);
  buffer_.push_back('H');
}

void VT100Writer::EraseScreen() { WriteRaw("\x1b[2J"); }
void VT100Writer::EraseUp() { WriteRaw("\x1b[1J"); }
void VT100Writer::EraseDown() { WriteRaw("\x1b[J"); }
void VT100Writer::EraseStartOfLine() { WriteRaw("\x1b[1K"); }
void VT100Writer::EraseEndOfLine() { WriteRaw("\x1b[K"); }
void VT100Writer::EraseLine() { WriteRaw("\x1b[2K"); }

void VT100Writer::ScrollDown() {
  WriteRaw(
      "\x1b"
      "D");
}
void VT100Writer::ScrollUp() {
  WriteRaw(
      "\x1b"
      "M");
}

void VT100Writer::SetTitle(std::string_view title) {
  WriteRaw("\x1b]2;");
  // Any control character could end the title sequence early and let the
  // rest of the title act on the terminal, so all of them are dropped: C0,
  // DEL and the C1 range (as UTF-8).
  for (std::size_t i = 0; i < title.size();) {
    std::size_t size = 0;
    char32_t r = strings::DecodeRune(title.substr(i), &size);
    if (!strings::IsControl(r)) buffer_.append(title.substr(i, size));
    i += size;
  }
  buffer_.push_back(kBel);
}

void VT100Writer::ClearTitle() { WriteRaw("\x1b]2;\x07"); }

void VT100Writer::SetDisplayAttributes(Color fg, Color bg,
                                       std::span<const DisplayAttribute> attrs) {
  buffer_.push_back(kEsc);
  buffer_.push_back('[');
  // Each attribute brings its own separator, so an empty list still gives a well-formed sequence.
  // Attributes come before colours because a reset placed later would undo them: bold and
  // underline with Red on the default gives "1;4;91;49".
  for (DisplayAttribute a : attrs) {
    auto i = static_cast<std::size_t>(a);
    if (i < kDisplayAttributeParameters.size()) {
      buffer_.append(kDisplayAttributeParameters[i]);
      buffer_.push_back(kFormatSeparator);
    }
  }
  // A negative value becomes a huge unsigned one, so the single upper-bound check catches it too.
  auto f = static_cast<std::size_t>(fg);
  buffer_.append(f < kForegroundANSIColors.size() ? kForegroundANSIColors[f]
                                                  : kForegroundANSIColors[0]);
  buffer_.push_back(kFormatSeparator);
  auto b = static_cast<std::size_t>(bg);
  buffer_.append(b < kBackgroundANSIColors.size() ? kBackgroundANSIColors[b]
                                                  : kBackgroundANSIColors[0]);
  buffer_.push_back('m');
}

void VT100Writer::SetColor(Color fg, Color bg, bool bold) {
  const DisplayAttribute attr =
      bold ? DisplayAttribute::DisplayBold : DisplayAttribute::DisplayReset;
  SetDisplayAttributes(fg, bg, std::span<const DisplayAttribute>(&attr, 1));
}

void VT100Writer::Consume(std::size_t n) {
  if (n >= buffer_.size()) {
    if (buffer_.capacity() > kKeptCapacity) {
      // clear() would keep the capacity; swapping with an empty string gives the storage back.
      std::string().swap(buffer_);
    } else {
      buffer_.clear();
    }
    return;
  }
  // The unsent rest moves to the front, ready for the next Flush.
  buffer_.erase(0, n);
}

PosixWriter::~PosixWriter() {
  // Only closes the descriptor; bytes not yet flushed are lost with the buffer.
  if (owned_ && fd_ >= 0) ::close(fd_);
}

std::error_code PosixWriter::Flush() {
  // This view stays valid during the loop because the buffer is changed only by Consume, just
  // before returning.
  const std::string_view data = buffered();
  std::size_t offset = 0;
  int failures = 0;
  for (;;) {
    ssize_t n = ::write(fd_, data.data() + offset, data.size() - offset);
    if (n >= 0) {
      offset += static_cast<std::size_t>(n);
      // Checked after the write, so an empty buffer finishes after one zero-length write. A
      // partial write goes round again from the new offset.
      if (offset >= data.size()) {
        Consume(data.size());
        return {};
      }
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // A non-blocking terminal that is full: wait until it takes more.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // The count covers the whole flush and is not reset by progress: three failures are retried
    // and the fourth is returned.
    if (failures++ < flushMaxRetryCount) continue;
    Consume(offset);
    return {err, std::generic_category()};
  }
}

std::unique_ptr<PosixWriter> NewStdoutWriter() { return std::make_unique<PosixWriter>(1); }

void RegisterWriter(Writer* w) {
  ConsoleSlot& s = Slot();
  std::lock_guard lock(s.mu);
  s.writer = w;
}

void UnregisterWriter(Writer* w) {
  ConsoleSlot& s = Slot();
  std::lock_guard lock(s.mu);
  // A writer that was already replaced must not clear its successor: after registering A then B,
  // unregistering A leaves B. Unregistering B empties the slot and does not bring A back.
  if (s.writer == w) s.writer = nullptr;
}

Writer* ConsoleWriter() {
  ConsoleSlot& s = Slot();
  std::lock_guard lock(s.mu);
  // The lock covers only reading the pointer, so the writer must outlive the caller's use of it.
  return s.writer;
}

}  // namespace tarvilo::prompt
