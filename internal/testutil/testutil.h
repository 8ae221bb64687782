// Small helpers shared by the tests: a private temporary folder per test,
// scoped changes of environment variables, a free loopback port, bounded
// polling, and the capture of the process's log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/files.h"

namespace vellicor::testutil {

// A new folder, removed with everything in it when the object goes out of
// scope, also when an assertion failed. Aborts the process when it cannot be
// made: a test or bench without its folder would prove nothing.
class TempDir {
 public:
  // Below the test process's temporary root.
  TempDir();
  // "<parent>/<prefix>-XXXXXX": benchmarks keep theirs on the disk whose
  // writes they measure.
  TempDir(const std::string& parent, const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the lifetime
// of the object and restores the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);
// Writes a whole file, creating it with the given mode; aborts the test
// process on failure (a fixture that cannot be written is a broken test).
void WriteFileOrDie(const std::string& path, const std::string& data, int mode = 0644);

// A loopback port that nothing listens on right now: for a server a test
// starts, or for a connection that must be refused. Aborts the test process
// when the kernel gives none.
int FreePort();
// A new TCP connection to 127.0.0.1:port; an invalid descriptor when it
// cannot be made (nothing listens there).
base::UniqueFd ConnectLoopback(int port);
// A new connection to the Unix stream socket at `path`; an invalid
// descriptor when it cannot be made.
base::UniqueFd ConnectUnix(const std::string& path);

// Sends each of `lines` with a newline on one new connection to the Unix
// socket at `path`, reading an answer line after each; fewer answers when
// the connection cannot be made or ends first.
std::vector<std::string> ExchangeLines(const std::string& path,
                                       const std::vector<std::string>& lines);

// How many processes of the machine show `text` in their command line, as
// ps shows it to every local user.
int ProcessesShowing(const std::string& text);

// Polls `ready` every millisecond until it holds or `limit` has passed; for
// states that no event announces (a file's content, another process's end,
// an entry re-armed by a timer thread). Bounded, so that a failure cannot
// hang the suite; the last check comes after the limit. The default is
// generous because a machine busy with other work can be slow to get there,
// and only a failing test waits it out.
bool Eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// Collects the lines the process logs while alive, so that tests wait for a
// line instead of sleeping. It owns the logger's one hook: one at a time.
class LogCapture {
 public:
  // Whether the captured lines still reach standard error: tests whose code
  // logs a line per fire keep their failure output readable with kQuiet.
  enum class Echo { kStderr, kQuiet };

  explicit LogCapture(Echo echo = Echo::kStderr);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool Contains(std::string_view text) const;
  // The lines containing `text`, in the order they were logged.
  std::vector<std::string> Matching(std::string_view text) const;
  // Waits up to 30 s until `count` lines contain `text`.
  bool WaitFor(std::string_view text, size_t count = 1);

 private:
  const Echo echo_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Runs `fn` in a forked child that has dropped to uid and gid 65534 and
// returns the text it returned ("(setuid failed)" when it could not drop).
// For tests of access checks; REQUIRES: root.
std::string RunAsNobody(const std::function<std::string()>& fn);

}  // namespace vellicor::testutil
