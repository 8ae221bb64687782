// Terminal output of the line editor.
//
// Nothing in the editor writes to the terminal directly: every operation of a
// Writer appends text or a VT100/ANSI control sequence to a memory buffer,
// and Flush hands the whole buffer to the terminal, so that one frame leaves
// the process in one write. Text given to Write and WriteString has every ESC
// byte replaced by "?", so typed or pasted input can never inject a control
// sequence; the writer's own sequences go in unchanged.
//
// A writer is used by one thread at a time. The console-writer slot is
// process-wide and guarded by its own mutex.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvilo::prompt {

// The 17 terminal colours.
enum class Color : int {
  DefaultColor = 0,
  Black,
  DarkRed,
  DarkGreen,
  Brown,
  DarkBlue,
  Purple,
  Cyan,
  LightGray,
  DarkGray,
  Red,
  Green,
  Yellow,
  Blue,
  Fuchsia,
  Turquoise,
  White,
};

// The SGR display attributes.
enum class DisplayAttribute : int {
  DisplayReset = 0,
  DisplayBold,
  DisplayLowIntensity,
  DisplayItalic,
  DisplayUnderline,
  DisplayBlink,
  DisplayRapidBlink,
  DisplayReverse,
  DisplayInvisible,
  DisplayCrossedOut,
  DisplayDefaultFont,
};

class Writer {
 public:
  virtual ~Writer() = default;

  // Appends the bytes, each ESC replaced by "?"; returns bytes.size().
  virtual std::size_t Write(std::string_view bytes) = 0;
  // Appends the bytes unchanged.
  virtual void WriteRaw(std::string_view bytes) = 0;
  virtual void WriteRawString(std::string_view text) = 0;
  // Write of the text's bytes.
  virtual std::size_t WriteString(std::string_view text) = 0;

  virtual void AskForCPR() = 0;
  virtual void SaveCursor() = 0;
  virtual void UnSaveCursor() = 0;
  virtual void HideCursor() = 0;
  virtual void ShowCursor() = 0;

  // Relative cursor moves; 0 writes nothing, a negative count moves the
  // opposite way.
  virtual void CursorUp(int n) = 0;
  virtual void CursorDown(int n) = 0;
  virtual void CursorForward(int n) = 0;
  virtual void CursorBackward(int n) = 0;
  // Absolute move; row and col as the terminal counts them.
  virtual void CursorGoTo(int row, int col) = 0;

  virtual void EraseScreen() = 0;
  virtual void EraseUp() = 0;
  virtual void EraseDown() = 0;
  virtual void EraseStartOfLine() = 0;
  virtual void EraseEndOfLine() = 0;
  virtual void EraseLine() = 0;

  // Index (down one line, scrolling at the bottom) and reverse index (up one
  // line, scrolling at the top).
  virtual void ScrollDown() = 0;
  virtual void ScrollUp() = 0;

  // The window title; control bytes in `title` are dropped.
  virtual void SetTitle(std::string_view title) = 0;
  virtual void ClearTitle() = 0;

  // One SGR sequence: the attributes in order, then foreground and
  // background. Unknown attributes are skipped, unknown colours are default.
  virtual void SetDisplayAttributes(Color fg, Color bg,
                                    std::span<const DisplayAttribute> attrs) = 0;
  // SetDisplayAttributes with DisplayBold when `bold`, else DisplayReset.
  virtual void SetColor(Color fg, Color bg, bool bold) = 0;

  // Sends the buffer to the terminal.
  virtual std::error_code Flush() = 0;
};

// Collects the VT100 form of every operation in a buffer. Flush is left to a
// subclass that knows where the bytes go.
class VT100Writer : public Writer {
 public:
  std::size_t Write(std::string_view bytes) override;
  void WriteRaw(std::string_view bytes) override;
  void WriteRawString(std::string_view text) override;
  std::size_t WriteString(std::string_view text) override;

  void AskForCPR() override;
  void SaveCursor() override;
  void UnSaveCursor() override;
  void HideCursor() override;
  void ShowCursor() override;

  void CursorUp(int n) override;
  void CursorDown(int n) override;
  void CursorForward(int n) override;
  void CursorBackward(int n) override;
  void CursorGoTo(int row, int col) override;

  void EraseScreen() override;
  void EraseUp() override;
  void EraseDown() override;
  void EraseStartOfLine() override;
  void EraseEndOfLine() override;
  void EraseLine() override;

  void ScrollDown() override;
  void ScrollUp() override;

  void SetTitle(std::string_view title) override;
  void ClearTitle() override;

  void SetDisplayAttributes(Color fg, Color bg, std::span<const DisplayAttribute> attrs) override;
  void SetColor(Color fg, Color bg, bool bold) override;

  // What has been written and not yet flushed.
  std::string_view buffered() const { return buffer_; }

 protected:
  // Drops the first n bytes of the buffer (they have reached the terminal).
  void Consume(std::size_t n);

 private:
  void WriteCount(char final_byte, int n);
  std::string buffer_;
};

// A VT100Writer bound to an output descriptor.
class PosixWriter : public VT100Writer {
 public:
  // Writes to `fd`; closes it on destruction when `owned`.
  explicit PosixWriter(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~PosixWriter() override;
  PosixWriter(const PosixWriter&) = delete;
  PosixWriter& operator=(const PosixWriter&) = delete;

  // Writes the whole buffer. Interrupted and would-block writes are retried
  // (waiting until the descriptor takes more) without counting as failures;
  // any other error is retried up to three times before it is returned.
  // Whatever reached the descriptor is dropped from the buffer, also on
  // failure, so that a later Flush never sends it twice.
  std::error_code Flush() override;

  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

inline constexpr int flushMaxRetryCount = 3;

// A writer on standard output.
std::unique_ptr<PosixWriter> NewStdoutWriter();

// The process-wide console writer: the writer of the most recently built
// renderer, which the screen-clearing key uses. Unregister clears the slot
// only when it still holds `w`.
void RegisterWriter(Writer* w);
void UnregisterWriter(Writer* w);
Writer* ConsoleWriter();

}  // namespace tarvilo::prompt
