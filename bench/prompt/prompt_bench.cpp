// Line editor benchmarks.
//
// Goals: one frame with a 10-row completion menu and a 2,000-character input
// renders in under 100 us, and a keystroke in the steady state allocates
// nothing. Allocations are counted by replacing the global operator new; the
// completer's own (it returns a fresh list, as the client's does) are left
// out, because what a completer costs is the completer's business.
//
//   RenderFrame/ascii, RenderFrame/wide   one Render into /dev/null
//   Keystroke                             a key typed on a pseudo-terminal,
//                                         through the reader, the run loop,
//                                         the completer and the renderer,
//                                         until the frame is back
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "prompt/prompt.h"

namespace {

std::atomic<long> g_allocations{0};
// Allocations of the bench's own machinery are not the editor's.
thread_local bool g_exempt = false;

}  // namespace

// GCC cannot see that this operator new and the deletes below pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (!g_exempt) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace prompt = tarvilo::prompt;

namespace {

class Exempt {
 public:
  Exempt() : was_(g_exempt) { g_exempt = true; }
  ~Exempt() { g_exempt = was_; }

 private:
  bool was_;
};

// 40 suggestions of the shape the client offers: commands and job names with
// descriptions.
std::vector<prompt::Suggest> Suggestions() {
  std::vector<prompt::Suggest> list;
  for (int i = 0; i < 40; ++i) {
    list.push_back({"/command-" + std::to_string(i), "does thing number " + std::to_string(i)});
  }
  return list;
}

prompt::Completion Complete(const prompt::Document&) {
  Exempt exempt;
  return prompt::Completion{Suggestions(), 0, 0};
}

std::string Input(bool wide) {
  std::string text;
  while (prompt::strings::RuneCountInString(text) < 2000) {
    text += wide ? "\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81t\xc3\xa9 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd "
                 : "run nightly-backup --since yesterday ";
  }
  return text;
}

void RenderFrame(benchmark::State& state, bool wide) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  prompt::Renderer renderer(std::make_unique<prompt::PosixWriter>(null_fd, true));
  renderer.UpdateWinSize(prompt::WinSize{50, 120});
  prompt::Buffer buffer;
  buffer.InsertTextMoveCursor(Input(wide), renderer.UserInputColumns(), renderer.row(), false);
  prompt::CompletionManager completion(10);
  completion.set_completer(Complete);
  completion.Update(buffer.Document());
  for (int i = 0; i < 15; ++i) completion.Next();  // a selection, the window scrolled
  renderer.Render(buffer, completion, nullptr);    // warm-up: buffers reach their size

  const long before = g_allocations.load();
  for (auto _ : state) renderer.Render(buffer, completion, nullptr);
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void RenderFrameAscii(benchmark::State& state) { RenderFrame(state, false); }
void RenderFrameWide(benchmark::State& state) { RenderFrame(state, true); }
BENCHMARK(RenderFrameAscii)->Name("RenderFrame/ascii")->Unit(benchmark::kMicrosecond);
BENCHMARK(RenderFrameWide)->Name("RenderFrame/wide")->Unit(benchmark::kMicrosecond);

// The master side of a pseudo-terminal: types keys and waits for the end of
// each frame the prompt draws.
class Terminal {
 public:
  Terminal() {
    Exempt exempt;
    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 120;
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, &ws) != 0) std::abort();
    path_ = name;
  }
  ~Terminal() {
    ::close(master_);
    ::close(slave_);
  }
  const std::string& path() const { return path_; }

  void Type(std::string_view key) {
    if (::write(master_, key.data(), key.size()) != static_cast<ssize_t>(key.size())) std::abort();
  }
  // Reads until a frame ends: its last bytes show the cursor again.
  void WaitFrame() {
    constexpr std::string_view kFrameEnd = "\x1b[?25h";
    std::size_t matched = 0;
    char buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) std::abort();
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) std::abort();
      for (ssize_t i = 0; i < n; ++i) {
        matched = buf[i] == kFrameEnd[matched] ? matched + 1 : (buf[i] == kFrameEnd[0] ? 1 : 0);
        if (matched == kFrameEnd.size()) {
          if (i + 1 == n) return;
          matched = 0;
        }
      }
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

void Keystroke(benchmark::State& state) {
  Terminal tty;
  std::unique_ptr<prompt::Prompt> p;
  {
    Exempt exempt;
    p = prompt::New([](const std::string&) {},
                    {prompt::WithReader(std::make_unique<prompt::PosixReader>(tty.path(), -1)),
                     prompt::WithWriter(std::make_unique<prompt::PosixWriter>(
                         ::open(tty.path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC), true)),
                     prompt::WithCompleter(Complete), prompt::WithMaxSuggestion(10),
                     prompt::WithInitialText(Input(false))});
  }
  std::thread loop([&] { p->Run(); });
  tty.WaitFrame();
  // Warm-up: every buffer reaches its steady size.
  for (int i = 0; i < 50; ++i) {
    tty.Type("a");
    tty.WaitFrame();
    tty.Type("\x7f");
    tty.WaitFrame();
  }

  const long before = g_allocations.load();
  for (auto _ : state) {
    tty.Type("a");
    tty.WaitFrame();
    tty.Type("\x7f");
    tty.WaitFrame();
  }
  state.counters["allocs_per_key"] = static_cast<double>(g_allocations.load() - before) /
                                     static_cast<double>(2 * state.iterations());
  tty.Type("\x15");  // Ctrl-U, then Ctrl-D on the empty line ends the run
  tty.WaitFrame();
  tty.Type("\x04");
  loop.join();
}
BENCHMARK(Keystroke)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
