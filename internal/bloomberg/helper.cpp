#include "internal/bloomberg/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/ownership.h"
#include "internal/base/text.h"
#include "internal/bloomberg/bloomberg.h"
#include "internal/platform/run.h"
#include "internal/platform/spawn.h"

// The helper's bytes, placed in the program by the assembler so that the
// daemon can install it without any file beside the executable (the path
// comes from the build).
__asm__(
    ".section .rodata\n"
    ".global vellicor_bbg_helper\n"
    "vellicor_bbg_helper:\n"
    ".incbin \"" VELLICOR_BBG_HELPER
    "\"\n"
    ".global vellicor_bbg_helper_end\n"
    "vellicor_bbg_helper_end:\n"
    ".previous\n");
extern "C" const char vellicor_bbg_helper[];
extern "C" const char vellicor_bbg_helper_end[];

namespace vellicor::bloomberg {
namespace {

namespace json = base::json;
using Steady = std::chrono::steady_clock;

constexpr char kHelperDir[] = "bloomberg";
constexpr char kHelperFile[] = "bbg_helper.py";
// A helper that writes more than this keeps only the first part: its one
// answer line is short, and a runaway one must not fill the daemon.
constexpr size_t kMaxOutput = 1 << 20;

// What a child run to its end left behind.
struct Captured {
  std::string out;
  std::string err;
  std::optional<base::Error> failure;  // start failure, non-zero exit, or killed
};

// Appends what fd has ready; false at its end (or on an error).
bool ReadSome(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    into.append(buf,
                std::min(static_cast<size_t>(n), kMaxOutput - std::min(kMaxOutput, into.size())));
  }
}

// Runs the child with both outputs collected. At the limit, or when ctx
// ends, its process group is killed; once it has ended (or been killed),
// its outputs get at most kLookupWaitDelay to reach their end, since a
// process it left behind may hold them open.
Captured RunCaptured(const base::Context& ctx, platform::SpawnOptions opts) {
  Captured c;
  int out_fds[2], err_fds[2];
  if (pipe2(out_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    c.failure = base::PosixError("pipe", errno);
    return c;
  }
  base::UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
  if (pipe2(err_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    c.failure = base::PosixError("pipe", errno);
    return c;
  }
  base::UniqueFd err_read(err_fds[0]), err_write(err_fds[1]);
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    c.failure = base::PosixError("eventfd", errno);
    return c;
  }
  // The child's ends are blocking, as programs expect of their output.
  fcntl(out_write.get(), F_SETFL, 0);
  fcntl(err_write.get(), F_SETFL, 0);
  opts.stdin_fd = -1;  // /dev/null: empty input
  opts.stdout_fd = out_write.get();
  opts.stderr_fd = err_write.get();
  auto child = platform::Spawn(opts);
  if (!child) {
    c.failure = child.error();
    return c;
  }
  out_write.Reset();
  err_write.Reset();

  const base::Context run_ctx = ctx.WithTimeout(kLookupTimeout);
  std::atomic<bool> killed = false;
  std::mutex mu;
  std::optional<base::Result<platform::ExitStatus>> status;  // guarded by mu
  auto notify = [fd = wake.get()] { [[maybe_unused]] int rc = eventfd_write(fd, 1); };
  base::DoneRegistration on_done = run_ctx.OnDone([&] {
    killed = true;
    child->SignalGroup(SIGKILL);
    notify();
  });
  // Reaps the child, so that its end starts the drain limit as a kill does.
  std::jthread waiter([&] {
    auto s = child->Wait();
    std::lock_guard lock(mu);
    status = std::move(s);
    notify();
  });

  bool out_open = true, err_open = true;
  std::optional<Steady::time_point> drain_until;
  while (out_open || err_open) {
    if (!drain_until) {
      std::lock_guard lock(mu);
      if (killed || status) drain_until = Steady::now() + kLookupWaitDelay;
    }
    int timeout = -1;
    if (drain_until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until - Steady::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[3] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                     {err_open ? err_read.get() : -1, POLLIN, 0},
                     {wake.get(), POLLIN, 0}};
    const int n = poll(fds, 3, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[2].revents != 0) {
      eventfd_t ignored;
      [[maybe_unused]] int rc = eventfd_read(wake.get(), &ignored);
    }
    if (out_open && fds[0].revents != 0) out_open = ReadSome(out_read.get(), c.out);
    if (err_open && fds[1].revents != 0) err_open = ReadSome(err_read.get(), c.err);
  }
  // The waiter ends once the child has: either it exited, or the kill at
  // the limit (still registered here) ends it.
  waiter.join();
  on_done.Reset();

  if (!*status) {
    c.failure = status->error();
  } else if (killed && !(*status)->exited) {
    // Our kill, not an exit that the limit happened to follow.
    c.failure = ctx.Done() ? ctx.Err().error()
                           : base::ErrDeadlineExceeded.WrapAs(fmt::format(
                                 "timed out after {}", base::FormatDuration(kLookupTimeout)));
  } else if (auto text = platform::FailureText(**status)) {
    c.failure = base::Error(*text);
  }
  return c;
}

}  // namespace

std::string_view HelperScript() {
  return std::string_view(vellicor_bbg_helper,
                          static_cast<size_t>(vellicor_bbg_helper_end - vellicor_bbg_helper));
}

base::Result<std::string> EnsureHelper(const std::string& config_dir) {
  const std::string dir = base::JoinPath(config_dir, kHelperDir);
  if (auto s = base::MakeDirs(dir, 0755); !s) {
    return base::Unexpected(s.error().Wrap("bloomberg: create helper dir"));
  }
  // Streams run the file by its path: nobody else may write where it
  // stands, and everything below goes through the folder checked.
  std::optional<mode_t> narrowed_from;
  auto folder = base::OpenSecureFolderAt(AT_FDCWD, dir, dir, &narrowed_from);
  if (!folder) return base::Unexpected(folder.error().Wrap("bloomberg: create helper dir"));
  if (narrowed_from) base::Logf("bloomberg: {}", base::NarrowedText(dir, *narrowed_from));
  const std::string target = base::JoinPath(dir, kHelperFile);
  const std::string_view script = HelperScript();
  // Unchanged bytes in a file of ours that nobody else can change are left
  // alone, so that a start rewrites nothing; a link is never read through.
  if (base::UniqueFd fd(openat(folder->get(), kHelperFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      fd.valid()) {
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 07777) == 0644) {
      if (auto installed = base::ReadFdLimited(fd.get(), target, script.size());
          installed && *installed == script) {
        return target;
      }
    }
  }
  if (auto s = base::WriteFileAtomicAt(folder->get(), dir, kHelperFile, script, 0644); !s) {
    const bool renaming = base::HasPrefix(s.error().message(), "rename ");
    return base::Unexpected(
        s.error().Wrap(renaming ? "bloomberg: install helper" : "bloomberg: write helper"));
  }
  return target;
}

base::Status RefreshHelperFor(const std::string& config_dir, std::string_view command) {
  if (command.find(kHelperFile) == std::string_view::npos) return {};
  if (auto helper = EnsureHelper(config_dir); !helper) return base::Unexpected(helper.error());
  return {};
}

PythonCommand ResolvePython() {
  const char* v = getenv("VELLICOR_PYTHON");
  const std::string_view path = v != nullptr ? base::TrimSpace(v) : std::string_view();
  return PythonCommand{path.empty() ? "python3" : std::string(path), {}};
}

std::string ToJSON(const LookupResult& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("security").String(r.Security);
  w.Key("field").String(r.Field);
  json::WriteValue(w.Key("value"), r.Value);
  w.Key("as_of").String(r.AsOf);
  w.EndObject();
  return w.Take();
}

std::string lastNonEmptyLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  while (!text.empty()) {
    const size_t nl = text.rfind('\n');
    const std::string_view line =
        base::TrimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return "";
}

base::Result<LookupResult> runLookup(const base::Context& ctx, const std::string& helper_path,
                                     const std::string& security, const std::string& field) {
  const PythonCommand py = ResolvePython();
  const Settings settings = SettingsFromEnv();
  platform::SpawnOptions opts;
  opts.path = py.Path;
  opts.search_path = py.Path.find('/') == std::string::npos;
  opts.argv = {py.Path};
  opts.argv.insert(opts.argv.end(), py.ExtraArgs.begin(), py.ExtraArgs.end());
  for (const std::string& arg :
       {helper_path, std::string("lookup"), std::string("--security"), security,
        std::string("--field"), field, std::string("--host"), settings.Host, std::string("--port"),
        std::to_string(settings.Port)}) {
    opts.argv.push_back(arg);
  }
  Captured run = RunCaptured(ctx, std::move(opts));
  if (run.failure && run.out.empty()) {
    const std::string_view err = base::TrimSpace(run.err);
    std::string text = "bloomberg: run helper lookup: " + run.failure->message();
    if (!err.empty()) text += ": " + std::string(err);
    return base::Unexpected(run.failure->WrapAs(std::move(text)));
  }
  const std::string line = lastNonEmptyLine(run.out);
  if (line.empty())
    return base::Unexpected(base::Error("bloomberg: helper lookup produced no output"));
  auto parsed = json::Parse(line);
  if (parsed && !parsed->is_object()) {
    parsed = base::Unexpected(
        base::Errorf("json: cannot read {} as the lookup line", parsed->type_name()));
  }
  bool ok = false;
  LookupResult r;
  std::string error;
  if (parsed && !(json::ReadMember(*parsed, "ok", &ok) &&
                  json::ReadMember(*parsed, "security", &r.Security) &&
                  json::ReadMember(*parsed, "field", &r.Field) &&
                  json::ReadMember(*parsed, "as_of", &r.AsOf) &&
                  json::ReadMember(*parsed, "error", &error))) {
    parsed = base::Unexpected(base::Error("json: a member of the lookup line has the wrong type"));
  }
  if (!parsed)
    return base::Unexpected(parsed.error().Wrap("bloomberg: parse helper lookup output"));
  if (!ok) return base::Unexpected(base::Error(error));
  if (const json::Json* v = json::Find(*parsed, "value")) r.Value = *v;
  return r;
}

LookupFunc RunLookup = runLookup;

}  // namespace vellicor::bloomberg
