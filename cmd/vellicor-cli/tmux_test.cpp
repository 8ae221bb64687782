// The interactive client as a person uses it: the real vellicor-cli in a
// private tmux server, against a real daemon seeded over HTTP, typed at key
// by key and read back from the pane. Two inputs the client has not read
// yet arrive as one read, and one read is one input to it (text and Enter
// make a pasted line, two arrow keys one unknown sequence): so each input
// goes once the one before has shown its effect on the pane, or, for the
// few that show none, once the client has read it. Every check polls the
// pane every 50 ms, so no sleep decides a result.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cli/commands.h"
#include "internal/cli/shell.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/platform/spawn.h"
#include "internal/termstyle/style.h"
#include "internal/testutil/daemon.h"
#include "internal/testutil/testutil.h"

namespace vellicor::cli {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr auto kPoll = 50ms;
// How long the pane may take to show what a step waits for: generous, since
// a busy machine draws slowly, and spent only by a failing step.
constexpr auto kLimit = 30s;

std::string ReadAllFd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string TmuxPath() {
  for (const char* p : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

std::string RTrim(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// One private tmux server with one pane that runs the client once (through
// a small script that records the terminal's settings before and after and
// the client's exit status), then idles so the pane can still be read.
// With `args` (one-shot commands), the script then runs the client once
// more with the same arguments, its output into a file, as a script would.
class Pane {
 public:
  Pane(const testutil::TempDir& dir, testutil::EnvChanges env, int cols, int rows, int port,
       const std::vector<std::string>& args = {})
      : dir_(dir) {
    // The server's socket: a path of its own, short whatever TMPDIR is
    // (a socket path has about 100 bytes at most).
    env["TMUX_TMPDIR"] = socket_dir_.path();
    env["TMUX"] = std::nullopt;
    env_ = testutil::EnvironmentWith(env);
    std::string client =
        "TERM=xterm-256color LC_ALL=C.UTF-8 '" VELLICOR_CLI_BIN "' --port " + std::to_string(port);
    for (const std::string& a : args) client += " '" + a + "'";
    std::string script = "#!/bin/sh\n";
    script += "stty -g > '" + dir.Join("stty.before") + "'\n";
    script += client + "\n";
    script += "echo $? > '" + dir.Join("status.tmp") + "'\n";
    if (!args.empty()) script += client + " > '" + dir.Join("piped") + "'\n";
    script += "stty -g > '" + dir.Join("stty.after") + "'\n";
    script += "mv '" + dir.Join("status.tmp") + "' '" + dir.Join("status") + "'\n";
    script += "exec sleep 600\n";
    testutil::WriteFileOrDie(dir.Join("run.sh"), script, 0755);
    started_ = Tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows),
                     "sh " + dir.Join("run.sh")})
                   .has_value();
  }
  ~Pane() { (void)Tmux({"kill-server"}); }
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  bool started() const { return started_; }

  std::optional<std::string> Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {TmuxPath(), "-L", "vl", "-f", "/dev/null"});
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    base::UniqueFd r(out[0]), w(out[1]);
    platform::SpawnOptions opts;
    opts.path = args[0];
    opts.argv = args;
    opts.env = env_;
    opts.stdout_fd = w.get();
    auto child = platform::Spawn(opts);
    if (!child) return std::nullopt;
    w.Reset();
    std::string text = ReadAllFd(r.get());
    auto st = child->Wait();
    if (!st || !st->exited || st->code != 0) return std::nullopt;
    return text;
  }

  Lines Capture() {
    Lines lines;
    if (auto text = Tmux({"capture-pane", "-p"})) {
      for (const std::string& l : base::Split(*text, '\n')) lines.push_back(RTrim(l));
    }
    return lines;
  }

  // The pane with all its scrollback, oldest first; with `joined`, a line
  // the terminal wrapped comes back as the one line it was written as.
  Lines CaptureAll(bool joined = false) {
    Lines lines;
    std::vector<std::string> args = {"capture-pane", "-p", "-S", "-"};
    if (joined) args.emplace_back("-J");
    if (auto text = Tmux(std::move(args))) {
      for (const std::string& l : base::Split(*text, '\n')) lines.push_back(RTrim(l));
    }
    return lines;
  }
  // Checks `done` against the pane every kPoll (each check starts tmux) until
  // it holds or kLimit has passed.
  static bool Poll(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(kPoll);
    }
    return true;
  }
  // The screen and the cursor's place on it, read by one tmux command so
  // that both show the same moment.
  struct Snapshot {
    Lines lines;
    int x = -1, y = -1;
    // The line the cursor is on: the prompt's input line.
    std::string CursorLine() const {
      return y >= 0 && y < static_cast<int>(lines.size()) ? lines[static_cast<size_t>(y)] : "";
    }
    // What stands on the cursor's line left of the cursor (cut by bytes:
    // the rows type plain ASCII).
    std::string BeforeCursor() const {
      std::string line = CursorLine();
      if (x < 0) return "";
      line.resize(static_cast<size_t>(x), ' ');
      return line;
    }
  };
  Snapshot Snap() {
    Snapshot snap;
    auto text = Tmux({"display", "-p", "#{cursor_x},#{cursor_y}", ";", "capture-pane", "-p"});
    if (!text) return snap;
    const size_t nl = text->find('\n');
    std::sscanf(text->substr(0, nl).c_str(), "%d,%d", &snap.x, &snap.y);
    if (nl == std::string::npos) return snap;
    for (const std::string& l : base::Split(text->substr(nl + 1), '\n')) {
      snap.lines.push_back(RTrim(l));
    }
    return snap;
  }
  std::string CursorLine() { return Snap().CursorLine(); }
  bool WaitCursorLine(std::string_view want) {
    std::string last;
    if (Poll([&] { return (last = CursorLine()) == want; })) return true;
    ADD_FAILURE() << "the cursor's line never read \"" << want << "\"; it reads \"" << last
                  << "\"; the pane shows:\n"
                  << base::JoinStrings(Capture(), "\n");
    return false;
  }
  bool Resize(int cols, int rows) {
    return Tmux({"resize-window", "-x", std::to_string(cols), "-y", std::to_string(rows)})
        .has_value();
  }

  // Polls the pane until `done` holds; on failure the last capture is
  // reported.
  bool WaitFor(const std::function<bool(const Lines&)>& done, std::string_view what) {
    Lines lines;
    if (Poll([&] { return done(lines = Capture()); })) return true;
    ADD_FAILURE() << "pane never showed " << what << "; it shows:\n"
                  << base::JoinStrings(lines, "\n");
    return false;
  }
  bool WaitLine(std::string_view want) {
    return WaitFor([&](const Lines& ls) { return Has(ls, want); },
                   fmt::format("line \"{}\"", want));
  }
  bool WaitStart(std::string_view prefix) {
    return WaitFor(
        [&](const Lines& ls) {
          for (const auto& l : ls) {
            if (l.starts_with(prefix)) return true;
          }
          return false;
        },
        fmt::format("a line starting \"{}\"", prefix));
  }
  bool WaitText(std::string_view text) {
    return WaitFor(
        [&](const Lines& ls) {
          for (const auto& l : ls) {
            if (l.find(text) != std::string::npos) return true;
          }
          return false;
        },
        fmt::format("text \"{}\"", text));
  }

  // A row of the prompt's suggestion list that begins with `text`.
  bool WaitSuggestion(std::string_view text) {
    return WaitFor(
        [&](const Lines& ls) {
          for (const auto& l : ls) {
            const size_t at = l.find_first_not_of(' ');
            if (at > 0 && at != std::string::npos && l.compare(at, text.size(), text) == 0) {
              return true;
            }
          }
          return false;
        },
        fmt::format("a suggestion \"{}\"", text));
  }

  static bool Has(const Lines& ls, std::string_view want) {
    return std::find(ls.begin(), ls.end(), want) != ls.end();
  }
  static int Count(const Lines& ls, std::string_view text) {
    int n = 0;
    for (const auto& l : ls) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // One named key, sent at once: the row waits for its effect before it
  // sends anything else.
  void Press(std::string_view key) { (void)Tmux({"send-keys", std::string(key)}); }
  // Text as one paste, sent at once; the row waits for its effect.
  void Paste(std::string_view text) { (void)Tmux({"send-keys", "-l", std::string(text)}); }
  // Text typed where it is echoed (the prompt's input, a question's
  // answer); returns once it stands left of the cursor. At the prompt only
  // once it is drawn: while a command runs, the terminal echoes keys
  // itself, before anyone reads them.
  bool Type(std::string_view text) {
    Paste(text);
    Snapshot last;
    if (Poll([&] { return (last = Snap()).BeforeCursor().ends_with(text); })) return true;
    ADD_FAILURE() << "\"" << text << "\" never showed left of the cursor; its line reads \""
                  << last.CursorLine() << "\"; the pane shows:\n"
                  << base::JoinStrings(last.lines, "\n");
    return false;
  }
  // A line typed and entered: Enter goes once the text shows.
  void Line(std::string_view text) {
    if (Type(text)) Press("Enter");
  }
  // An answer the terminal does not echo (a password). The terminal's own
  // line editing reads it, which ends a line at Enter however the bytes
  // arrive, so the Enter needs nothing to wait for.
  void SecretLine(std::string_view text) {
    Paste(text);
    Press("Enter");
  }
  // A menu's filter, one key per character (a menu takes one key per
  // read), each once the title shows the filter so far.
  bool Filter(std::string_view text) {
    for (size_t i = 1; i <= text.size(); ++i) {
      Paste(text.substr(i - 1, 1));
      if (!WaitText(fmt::format("[filter: {}]", text.substr(0, i)))) return false;
    }
    return true;
  }
  // A key whose effect the pane does not show: returns once the client
  // has read it. Only while the client reads nothing else (it waits for a
  // key, and the key makes it read nothing more), or another read would
  // pass for it.
  bool PressUnseen(std::string_view key, bool literal = false) {
    const long long before = ClientReadBytes();
    std::vector<std::string> send = {"send-keys"};
    if (literal) send.emplace_back("-l");
    send.emplace_back(key);
    (void)Tmux(std::move(send));
    long long now = before;
    if (Poll([&] { return (now = ClientReadBytes()) > before; })) return true;
    ADD_FAILURE() << "the client never read \"" << key << "\" (" << now << " bytes read)";
    return false;
  }
  // An arrow key in a list menu or on the field screen: returns once the
  // marked row has moved.
  bool Move(std::string_view key) {
    std::string before;
    if (!WaitFor([&](const Lines& ls) { return !(before = MarkedRow(ls)).empty(); },
                 "a marked row")) {
      return false;
    }
    Press(key);
    return WaitFor(
        [&](const Lines& ls) {
          const std::string now = MarkedRow(ls);
          return !now.empty() && now != before;
        },
        fmt::format("the marked row move from \"{}\" on {}", before, key));
  }
  // The row of a menu or field screen that bears the marker.
  static std::string MarkedRow(const Lines& ls) {
    for (const auto& l : ls) {
      if (l.starts_with("│ > ")) return l;
    }
    return "";
  }
  // Waits until the prompt's suggestion `text` is the selected one, or,
  // with `selected` false, until it is not: its row gone, or drawn without
  // the selected suggestions' blue background (which tmux writes back as
  // SGR 104; the others' dark blue as 44). The colour is all that changes
  // when Enter closes the list and the same suggestion stays in it.
  bool WaitSelected(std::string_view text, bool selected = true) {
    Lines last;
    auto is_selected = [&] {
      last.clear();
      if (auto styled = Tmux({"capture-pane", "-p", "-e"})) last = base::Split(*styled, '\n');
      return std::any_of(last.begin(), last.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos && l.find("\x1b[104m") != std::string::npos;
      });
    };
    if (Poll([&] { return is_selected() == selected; })) return true;
    ADD_FAILURE() << "the suggestion \"" << text << "\" never was " << (selected ? "" : "un")
                  << "selected; the pane shows:\n"
                  << base::JoinStrings(last, "\n");
    return false;
  }

  std::pair<int, int> Cursor() {
    auto text = Tmux({"display", "-p", "#{cursor_x},#{cursor_y}"});
    int x = -1, y = -1;
    if (text) std::sscanf(text->c_str(), "%d,%d", &x, &y);
    return {x, y};
  }

  // The bytes the client has read so far, from its terminal and anything
  // else; -1 when they cannot be told.
  long long ClientReadBytes() {
    if (client_pid_ <= 0) client_pid_ = ClientPid();
    const std::string io =
        testutil::ReadFileOrEmpty("/proc/" + std::to_string(client_pid_) + "/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
  }

  // The client's process: the only child of the pane's shell.
  pid_t ClientPid() {
    auto text = Tmux({"display", "-p", "#{pane_pid}"});
    if (!text) return -1;
    const std::string sh = std::string(base::TrimSpace(*text));
    const std::string children =
        testutil::ReadFileOrEmpty("/proc/" + sh + "/task/" + sh + "/children");
    return static_cast<pid_t>(std::atol(children.c_str()));
  }

  // The client's exit status once it has ended; -1 when it did not.
  int Status() {
    const std::string path = dir_.Join("status");
    if (!testutil::Eventually([&] { return access(path.c_str(), F_OK) == 0; }, kLimit)) return -1;
    return std::atoi(testutil::ReadFileOrEmpty(path).c_str());
  }
  // What the one-shot commands printed into a file.
  std::string Piped() { return testutil::ReadFileOrEmpty(dir_.Join("piped")); }
  bool TerminalRestored() {
    return testutil::ReadFileOrEmpty(dir_.Join("stty.before")) ==
           testutil::ReadFileOrEmpty(dir_.Join("stty.after"));
  }

 private:
  const testutil::TempDir& dir_;
  testutil::TempDir socket_dir_{"/tmp", "vlt"};
  std::vector<std::string> env_;
  bool started_ = false;
  pid_t client_pid_ = -1;
};

// What a row has at hand: the pane, the daemon's port, the daemon (when
// started) and the client's configuration folder.
struct World {
  Pane& pane;
  int port;
  testutil::DaemonProcess* daemon;
  std::string config_dir;
};

struct Row {
  const char* name;
  int cols = 100;
  int rows = 30;
  // kNone: no daemon at the port; kDaemon: the seeded daemon; kSignIn: a
  // loopback fake of the sign-in routes.
  enum Target { kNone, kDaemon, kSignIn } target = kDaemon;
  std::function<void(World&)> run;
  // The client's arguments after the port: one-shot commands instead of
  // the prompt.
  std::vector<std::string> args = {};
  // Runs against the seeded daemon before the client starts.
  std::function<void(testutil::DaemonProcess&)> seed = {};
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string ConnectLine(int port) { return fmt::format("vl > /connect 127.0.0.1 {}", port); }

// The prompt is up with its initial text; the line is emptied for the row.
void Ready(World& w) {
  ASSERT_TRUE(w.pane.WaitLine(ConnectLine(w.port)));
  w.pane.Press("C-u");
  ASSERT_TRUE(w.pane.WaitLine("vl >"));
}

// Adds a job through the daemon; its id.
std::string AddJob(World& w, const std::string& body) {
  auto r = w.daemon->Call("POST", "/api/jobs", body);
  if (!r || r->status != 201) {
    ADD_FAILURE() << "job not created: " << (r ? r->body : r.error().message());
    return "";
  }
  auto doc = base::json::Parse(r->body);
  return doc ? (*doc)["id"].get<std::string>() : "";
}

// An HTTP job: the tallest field screen.
constexpr const char* kHttpJob =
    R"({"name":"ping-api","trigger_type":"http","http_url":"https://example.test/health",)"
    R"("http_method":"GET","schedule_type":"cron","schedule_config":{"minute":"*/5","hour":"*",)"
    R"("day_of_week":"*","tz":"Europe/Paris"},"description":"checks the API"})";

// Lines of `ls` that start with `prefix`.
int CountStart(const Lines& ls, std::string_view prefix) {
  int n = 0;
  for (const auto& l : ls) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

// The field screen of the HTTP job at the pane's size: it fits, the key
// changes the row the user sees, and no key leaves a copy of the screen in
// the scrollback; a change shows the whole record afresh.
void FieldScreenFits(World& w) {
  Pane& p = w.pane;
  Ready(w);
  const std::string id = AddJob(w, kHttpJob);
  ASSERT_FALSE(id.empty());
  p.Line("/jobs");
  ASSERT_TRUE(p.WaitText("Jobs  (type to filter"));
  // At 40 columns the title is cut before the filter it shows, and "p"
  // keeps every job in the list: each key goes once the client has read
  // the one before.
  for (char c : std::string_view("ping")) ASSERT_TRUE(p.PressUnseen(std::string(1, c), true));
  ASSERT_TRUE(p.WaitText("> ping-api"));
  p.Press("Enter");
  ASSERT_TRUE(p.WaitText("> enabled "));
  Lines ls = p.Capture();
  EXPECT_EQ(Pane::Count(ls, "ping-api"), 1) << base::JoinStrings(ls, "\n");  // the title
  EXPECT_EQ(CountStart(ls, "│ Status"), 1) << base::JoinStrings(ls, "\n");
  // Someone else changes the job meanwhile; the next change's answer
  // carries that too.
  auto changed = w.daemon->Call("PATCH", "/api/jobs/" + id, R"({"description":"changed behind"})");
  ASSERT_TRUE(changed.has_value());
  ASSERT_EQ(changed->status, 200) << changed->body;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.Move("Down"));
  ASSERT_TRUE(p.WaitText("> overlap_policy "));
  p.Press("Right");
  ASSERT_TRUE(p.WaitText("‹ queue ›"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.Move("Up"));  // past the top to the last row
  ASSERT_TRUE(p.WaitText("> updated_at "));
  EXPECT_EQ(Pane::Count(p.Capture(), "ping-api"), 1);
  EXPECT_TRUE(p.WaitText("changed behind"));
  p.Press("Down");  // wraps to the top
  ASSERT_TRUE(p.WaitText("> enabled "));
  ls = p.Capture();
  const std::string screen = base::JoinStrings(ls, "\n");
  EXPECT_EQ(Pane::Count(ls, "ping-api"), 1) << screen;
  EXPECT_EQ(CountStart(ls, "│ Status"), 1) << screen;
  EXPECT_EQ(CountStart(ls, "╰"), 1) << screen;  // the frame's foot is on the screen
  // Nothing of the screen went up into the scrollback.
  const Lines all = p.CaptureAll();
  EXPECT_EQ(CountStart(all, "│ Status"), 1) << base::JoinStrings(all, "\n");
  EXPECT_EQ(CountStart(all, "│ Metadata"), CountStart(ls, "│ Metadata"))
      << base::JoinStrings(all, "\n");
  auto job = w.daemon->Call("GET", "/api/jobs/" + id);
  ASSERT_TRUE(job.has_value());
  EXPECT_NE(job->body.find(R"("overlap_policy":"queue")"), std::string::npos) << job->body;
}

// A finished run of a job with a long name, for /runs ls.
void SeedRun(testutil::DaemonProcess& daemon) {
  auto job = daemon.Call("POST", "/api/jobs",
                         R"({"name":"nightly-database-backup","trigger_type":"command",)"
                         R"("command":"true","schedule_type":"manual"})");
  ASSERT_TRUE(job.has_value());
  ASSERT_EQ(job->status, 201) << job->body;
  auto doc = base::json::Parse(job->body);
  ASSERT_TRUE(doc.has_value());
  const std::string id = (*doc)["id"].get<std::string>();
  auto run = daemon.Call("POST", "/api/jobs/" + id + "/trigger");
  ASSERT_TRUE(run.has_value());
  ASSERT_LT(run->status, 300) << run->body;
  ASSERT_TRUE(testutil::Eventually([&] {
    auto runs = daemon.Call("GET", "/api/runs");
    return runs && runs->body.find(R"("status":"success")") != std::string::npos;
  }));
}

// The tables of one-shot commands on an 80-column terminal: no line is
// wider, so the terminal wraps none and every box stays whole; piped, the
// same tables keep every cell whole.
void OneShotTablesFit(World& w) {
  Pane& p = w.pane;
  ASSERT_EQ(p.Status(), 0);
  const Lines all = p.CaptureAll(true);
  const std::string screen = base::JoinStrings(all, "\n");
  std::optional<int> box;  // the open box's width
  int boxes = 0;
  for (const std::string& l : all) {
    const int width = termstyle::VisibleWidth(l);
    EXPECT_LE(width, 80) << l << "\n" << screen;
    if (l.starts_with("╭")) {
      EXPECT_FALSE(box.has_value()) << screen;
      box = width;
      ++boxes;
    } else if (box) {
      EXPECT_EQ(width, *box) << l << "\n" << screen;
      if (l.starts_with("╰")) {
        box.reset();
      } else {
        EXPECT_TRUE(l.starts_with("│ ") && l.ends_with(" │")) << l << "\n" << screen;
      }
    }
  }
  EXPECT_FALSE(box.has_value()) << "a box without its foot:\n" << screen;
  EXPECT_EQ(boxes, 2) << screen;
  // The names and arguments stay whole, the descriptions are cut.
  for (const CommandSpec& c : Commands()) {
    EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                            [&](const std::string& l) {
                              return l.starts_with(fmt::format("│ {} ", c.name)) &&
                                     l.find(c.args) != std::string::npos;
                            }))
        << c.name << "\n"
        << screen;
  }
  EXPECT_NE(screen.find("…"), std::string::npos) << screen;

  const std::string piped = p.Piped();
  // The run's ID stays whole, for /runs rm to take; the job's name gets
  // what is left.
  const size_t name = piped.find(" nightly-database-backup success ");
  ASSERT_NE(name, std::string::npos) << piped;
  const size_t id = piped.rfind("│ ", name);
  ASSERT_NE(id, std::string::npos) << piped;
  EXPECT_NE(screen.find(piped.substr(id, name - id) + " night… success "), std::string::npos)
      << screen;
  EXPECT_EQ(piped.find("…"), std::string::npos) << piped;
  EXPECT_EQ(piped.find('\x1b'), std::string::npos) << piped;
  for (const CommandSpec& c : Commands()) {
    EXPECT_NE(piped.find(std::string(c.desc)), std::string::npos) << c.desc << "\n" << piped;
  }
}

const Row kRows[] = {
    {"Start", 100, 30, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       ASSERT_TRUE(p.WaitLine(ConnectLine(w.port)));
       const Lines ls = p.Capture();
       EXPECT_TRUE(p.WaitStart(fmt::format("│ Target          127.0.0.1:{}", w.port)));
       EXPECT_TRUE(p.WaitStart("│ Daemon          reachable · scheduler running"));
       EXPECT_TRUE(p.WaitStart("│ Jobs            3 total · 2 enabled"));
       EXPECT_TRUE(p.WaitLine("Enter connect · Ctrl+C clear · /help commands"));
       int last = static_cast<int>(ls.size()) - 1;
       while (last >= 0 && ls[static_cast<size_t>(last)].empty()) --last;
       ASSERT_GE(last, 0);
       EXPECT_EQ(ls[static_cast<size_t>(last)], ConnectLine(w.port));
       const auto [x, y] = p.Cursor();
       EXPECT_EQ(y, last);
       EXPECT_EQ(x, static_cast<int>(ConnectLine(w.port).size()));
     }},
    {"DaemonDown", 100, 30, Row::kNone,
     [](World& w) {
       Pane& p = w.pane;
       ASSERT_TRUE(p.WaitLine(ConnectLine(w.port)));
       const Lines ls = p.Capture();
       EXPECT_EQ(Pane::Count(ls, "│ Daemon          not connected"), 1);
       EXPECT_EQ(Pane::Count(ls, "Jobs"), 0);
       EXPECT_EQ(Pane::Count(ls, "Cannot reach"), 0);
     }},
    {"Completion", 100, 30, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       ASSERT_TRUE(p.Type("/run "));
       ASSERT_TRUE(p.Type("LOG"));
       ASSERT_TRUE(p.WaitFor(
           [](const Lines& ls) {
             int rows = 0;
             for (const auto& l : ls) rows += l.find("backup-") != std::string::npos ? 1 : 0;
             return rows == 1 && Pane::Count(ls, "backup-logs") == 1;
           },
           "one suggestion row backup-logs"));
       p.Press("Tab");
       ASSERT_TRUE(p.WaitLine("vl > /run backup-logs"));
       ASSERT_TRUE(p.WaitSelected("backup-logs"));
       p.Press("Enter");  // closes the list
       ASSERT_TRUE(p.WaitSelected("backup-logs", false));
       p.Press("Enter");
       EXPECT_TRUE(p.WaitStart("Triggered: backup-logs  run_id="));
     }},
    {"Help", 100, 30, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       p.Line("/help");
       ASSERT_TRUE(p.WaitLine("Commands  (type to filter, Enter=detail, Esc=close)"));
       EXPECT_TRUE(p.WaitStart("│   (1-10 of 23)"));
       ASSERT_TRUE(p.Filter("ru"));
       ASSERT_TRUE(p.WaitLine("Commands  (type to filter, Enter=detail, Esc=close)  [filter: ru]"));
       Lines ls = p.Capture();
       const auto title = std::find(ls.begin(), ls.end(),
                                    "Commands  (type to filter, Enter=detail, Esc=close)  "
                                    "[filter: ru]");
       ASSERT_NE(title, ls.end());
       ls.erase(ls.begin(), title);
       EXPECT_EQ(Pane::Count(ls, "│ > /run "), 1);
       EXPECT_EQ(Pane::Count(ls, "│   /runs "), 1);
       EXPECT_EQ(Pane::Count(ls, "│ "), 2) << base::JoinStrings(ls, "\n");  // those two only
     }},
    // The title is wider than the terminal: each drawing takes one more
    // row than it has lines, and erasing by lines would stack copies.
    {"NarrowHelp", 40, 30, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       p.Line("/help");
       ASSERT_TRUE(p.WaitText("(1-10 of 23)"));
       for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.Move("Down"));
       ASSERT_TRUE(p.WaitText("> /run"));
       const Lines ls = p.Capture();
       EXPECT_EQ(Pane::Count(ls, "Commands  (type to filter"), 1) << base::JoinStrings(ls, "\n");
       EXPECT_EQ(Pane::Count(ls, "(1-10 of 23)"), 1);
     }},
    {"Browser", 160, 40, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       p.Line("/jobs");
       ASSERT_TRUE(p.WaitLine("Jobs  (type to filter, Enter=detail, Esc=close)"));
       p.Press("Enter");
       ASSERT_TRUE(p.WaitStart("│ > enabled          ‹ yes ›"));
       EXPECT_TRUE(p.WaitStart("│ ↑↓ field   ←→ change   Space toggle   Esc jobs"));
       p.Press("Space");
       ASSERT_TRUE(p.WaitStart("│ > enabled          ‹ no ›"));
       EXPECT_EQ(Pane::Count(p.Capture(), "enabled  "), 1);  // drawn in place
       auto jobs = w.daemon->Call("GET", "/api/jobs");
       ASSERT_TRUE(jobs.has_value());
       auto doc = base::json::Parse(jobs->body);
       ASSERT_TRUE(doc.has_value());
       for (const auto& j : *doc) {
         if (j["name"] == "backup-db") {
           EXPECT_EQ(j["enabled"], false);
         }
       }
     }},
    {"SignIn", 100, 30, Row::kSignIn,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       p.Line("/login");
       ASSERT_TRUE(p.WaitLine("Email:"));
       p.Line("me@x.test");
       ASSERT_TRUE(p.WaitLine("Password (leave blank to get a code by email):"));
       p.SecretLine("hunter2");
       ASSERT_TRUE(p.WaitLine("Signed in as me@x.test"));
       const Lines ls = p.Capture();
       EXPECT_EQ(Pane::Count(ls, "hunter2"), 0) << base::JoinStrings(ls, "\n");
     }},
    {"Quit", 100, 30, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       p.Line("/version");
       ASSERT_TRUE(p.WaitStart("CLI:"));
       ASSERT_TRUE(p.WaitCursorLine("vl >"));  // the prompt reads keys again
       p.Line("/quit");
       EXPECT_TRUE(p.WaitLine("bye"));
       EXPECT_EQ(p.Status(), 0);
       EXPECT_TRUE(p.TerminalRestored());
       const std::string history = testutil::ReadFileOrEmpty(w.config_dir + "/cli_history");
       EXPECT_NE(history.find("/version\n"), std::string::npos) << history;
       EXPECT_EQ(history.find("/quit"), std::string::npos) << history;
     }},
    {"FieldScreen80x24", 80, 24, Row::kDaemon, FieldScreenFits},
    {"FieldScreen40Columns", 40, 24, Row::kDaemon, FieldScreenFits},
    // Down walks forward through the history when nothing is to complete.
    {"DownThroughHistory", 100, 30, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       p.Line("/version");
       ASSERT_TRUE(p.WaitStart("CLI:"));
       ASSERT_TRUE(p.WaitCursorLine("vl >"));  // the prompt reads keys again
       p.Line("/history 1");
       ASSERT_TRUE(p.WaitCursorLine("vl >"));
       p.Press("Up");
       ASSERT_TRUE(p.WaitCursorLine("vl > /history 1"));
       p.Press("Up");
       ASSERT_TRUE(p.WaitCursorLine("vl > /version"));
       p.Press("Down");
       ASSERT_TRUE(p.WaitCursorLine("vl > /history 1"));
       p.Press("Down");
       EXPECT_TRUE(p.WaitCursorLine("vl >"));
     }},
    // The daemon goes away: completion asks it for names and must not
    // print into the prompt's frame; one line above the prompt says so.
    {"DaemonStoppedWhileCompleting", 100, 30, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       w.daemon->Stop();
       ASSERT_TRUE(p.Type("/run "));
       ASSERT_TRUE(p.Type("b"));
       // Fetches the names afresh, and with none to complete changes
       // nothing on the pane.
       ASSERT_TRUE(p.PressUnseen("Right"));
       ASSERT_TRUE(p.Type("x"));
       ASSERT_TRUE(p.WaitCursorLine("vl > /run bx"));
       const Lines ls = p.Capture();
       EXPECT_EQ(Pane::Count(ls, "Cannot reach"), 1) << base::JoinStrings(ls, "\n");
       EXPECT_TRUE(Pane::Has(ls, "Cannot reach Vellicor — is the server running?"));
       EXPECT_TRUE(Pane::Has(ls, "vl > /run")) << base::JoinStrings(ls, "\n");
       p.Press("Enter");  // the command itself still says so
       EXPECT_TRUE(p.WaitText("Cannot reach Vellicor"));
     }},
    // The picker puts the name in quotes; completion reads it as /edit does.
    {"QuotedEditName", 100, 30, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       p.Line("/edit");
       ASSERT_TRUE(p.WaitText("Jobs  (type to filter, Enter=edit this job"));
       ASSERT_TRUE(p.Filter("nightly"));
       ASSERT_TRUE(p.WaitText("> nightly report"));
       p.Press("Enter");
       ASSERT_TRUE(p.WaitCursorLine("vl > /edit \"nightly report\""));
       ASSERT_TRUE(p.Type("wi"));
       ASSERT_TRUE(p.WaitSuggestion("windowed"));
       p.Press("Tab");
       ASSERT_TRUE(p.WaitCursorLine("vl > /edit \"nightly report\" windowed"));
       ASSERT_TRUE(p.WaitSelected("windowed"));
       p.Press("Enter");  // closes the menu
       ASSERT_TRUE(p.WaitSelected("windowed", false));
       ASSERT_TRUE(p.Type(" t"));
       ASSERT_TRUE(p.WaitSuggestion("true"));
       p.Press("Tab");
       ASSERT_TRUE(p.WaitCursorLine("vl > /edit \"nightly report\" windowed true"));
       ASSERT_TRUE(p.WaitSelected("true"));
       p.Press("Enter");  // closes the menu
       ASSERT_TRUE(p.WaitSelected("true", false));
       p.Press("Enter");
       EXPECT_TRUE(p.WaitLine("Updated: nightly report  (windowed)"));
     }},
    // Off the end of the list, the word typed comes back as typed.
    {"RestoreAfterTheList", 100, 30, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       ASSERT_TRUE(p.Type("/run BACK"));
       ASSERT_TRUE(p.WaitSuggestion("backup-logs"));
       p.Press("Tab");
       ASSERT_TRUE(p.WaitCursorLine("vl > /run backup-db"));
       p.Press("Down");
       ASSERT_TRUE(p.WaitCursorLine("vl > /run backup-logs"));
       p.Press("Down");
       EXPECT_TRUE(p.WaitCursorLine("vl > /run BACK"));
     }},
    // A resize with a list menu open, then with a wrapped input and its
    // suggestions: no piece of the old frame stays above the new one.
    {"ResizeWithAMenuOpen", 100, 30, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       p.Line("/help");
       ASSERT_TRUE(p.WaitText("(1-10 of 23)"));
       ASSERT_TRUE(p.Resize(50, 30));
       auto once = [&](std::string_view text) {
         return p.WaitFor([&](const Lines& ls) { return Pane::Count(ls, text) == 1; },
                          fmt::format("\"{}\" once", text));
       };
       EXPECT_TRUE(once("Commands  (type"));
       EXPECT_TRUE(once("(1-10 of 23)"));
       EXPECT_TRUE(once("> /help"));
       // A key redraws once more, from the rows the frame takes now.
       p.Press("Down");
       EXPECT_TRUE(p.WaitFor([](const Lines& ls) { return Pane::Count(ls, "> /help") == 0; },
                             "the selection moved"));
       EXPECT_TRUE(once("Commands  (type"));
       EXPECT_TRUE(once("(1-10 of 23)"));
       p.Press("Escape");
       ASSERT_TRUE(p.WaitCursorLine("vl >"));
       ASSERT_TRUE(p.Resize(100, 30));
       // Wider than the pane: the input wraps, and its end alone stands
       // on the cursor's line.
       p.Paste("/connect " + std::string(120, 'h'));
       ASSERT_TRUE(p.WaitText(std::string(40, 'h')));
       ASSERT_TRUE(p.Resize(60, 30));
       EXPECT_TRUE(once("vl > /connect"));
       EXPECT_TRUE(p.WaitFor(
           [](const Lines& ls) {
             int h = 0;
             for (const auto& l : ls) {
               // The input's rows: the first behind the prefix, the others
               // behind the continuation prefix.
               if (l.starts_with("vl > /connect") || l.starts_with(".... ")) {
                 h += static_cast<int>(std::count(l.begin(), l.end(), 'h'));
               }
             }
             return h == 120;
           },
           "the input once"));
     }},
    // A 91-character name: each row of the browser is one line, and the
    // field screen's title one line too.
    {"LongName", 80, 24, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       const std::string name = "nightly-" + std::string(83, 'n');
       ASSERT_FALSE(AddJob(w, R"({"name":")" + name +
                                  R"(","trigger_type":"command","command":"true",)"
                                  R"("schedule_type":"manual"})")
                        .empty());
       p.Line("/jobs");
       ASSERT_TRUE(p.WaitText("> backup-db"));
       Lines ls = p.Capture();
       auto title =
           std::find(ls.begin(), ls.end(), "Jobs  (type to filter, Enter=detail, Esc=close)");
       ASSERT_NE(title, ls.end()) << base::JoinStrings(ls, "\n");
       int rows = 0;
       for (auto it = title + 2; it != ls.end() && !it->starts_with("╰"); ++it) ++rows;
       EXPECT_EQ(rows, 4) << base::JoinStrings(ls, "\n");  // one line a job
       EXPECT_EQ(Pane::Count(ls, "schedule="), 4) << base::JoinStrings(ls, "\n");
       ASSERT_TRUE(p.Filter("nnnnnnnnnn"));
       ASSERT_TRUE(p.WaitText("> nightly-nnn"));
       p.Press("Enter");
       ASSERT_TRUE(p.WaitText("> enabled "));
       ls = p.Capture();
       EXPECT_EQ(Pane::Count(ls, "nightly-nnn"), 1) << base::JoinStrings(ls, "\n");
     }},
    // Ctrl-C at a line question cancels it, as an empty answer does; the
    // menus of /options do not stack.
    {"CtrlCAtAQuestion", 100, 30, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       p.Line("/options");
       ASSERT_TRUE(p.WaitText("Options  (Enter to edit, Esc to close)"));
       p.Press("Enter");
       ASSERT_TRUE(p.WaitLine("Type a new value and press Enter (empty cancels):"));
       ASSERT_TRUE(p.Type("abc"));
       p.Press("C-c");
       ASSERT_TRUE(p.WaitLine("Cancelled."));
       ASSERT_TRUE(p.WaitText("Options  (Enter to edit, Esc to close)"));
       p.Press("Enter");
       ASSERT_TRUE(p.WaitLine("Type a new value and press Enter (empty cancels):"));
       p.Line("12");
       ASSERT_TRUE(p.WaitText("Options  (Enter to edit, Esc to close)"));
       EXPECT_TRUE(p.WaitFor(
           [](const Lines& ls) {
             return Pane::Count(ls, "Options  (Enter to edit, Esc to close)") == 1 &&
                    Pane::Count(ls, "max_menu_items = 12  ") == 1;
           },
           "one options menu, with the new value"));
       p.Press("Escape");
       ASSERT_TRUE(p.WaitCursorLine("vl >"));
       p.Line("/login");
       ASSERT_TRUE(p.WaitLine("Email:"));
       ASSERT_TRUE(p.Type("me@x"));
       p.Press("C-c");
       EXPECT_TRUE(p.WaitLine("Cancelled."));
       EXPECT_TRUE(p.WaitCursorLine("vl >"));
     }},
    // A pasted line with line feeds is one entry or none, never several.
    {"MultiLinePasteHistory", 100, 30, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       p.Paste("/version\n/status");
       // The pasted line feed starts a second line of the same input.
       ASSERT_TRUE(p.WaitFor(
           [](const Lines& ls) {
             return Pane::Has(ls, "vl > /version") &&
                    std::any_of(ls.begin(), ls.end(),
                                [](const std::string& l) { return l.ends_with(" /status"); });
           },
           "the pasted lines"));
       p.Press("Enter");
       ASSERT_TRUE(p.WaitCursorLine("vl >"));
       p.Line("/version");
       ASSERT_TRUE(p.WaitStart("CLI:"));
       ASSERT_TRUE(p.WaitCursorLine("vl >"));
       const std::string history = testutil::ReadFileOrEmpty(w.config_dir + "/cli_history");
       EXPECT_EQ(history.find("/status"), std::string::npos) << history;
     }},
    {"OneShotTablesFit80Columns",
     80,
     24,
     Row::kDaemon,
     OneShotTablesFit,
     {"-c", "/help", "-c", "/runs ls"},
     SeedRun},
    {"KillInAMenu", 100, 30, Row::kDaemon,
     [](World& w) {
       Pane& p = w.pane;
       Ready(w);
       p.Line("/help");
       ASSERT_TRUE(p.WaitText("(1-10 of 23)"));
       const pid_t pid = p.ClientPid();
       ASSERT_GT(pid, 0);
       ASSERT_EQ(kill(pid, SIGTERM), 0);
       EXPECT_EQ(p.Status(), 1);
       EXPECT_TRUE(p.TerminalRestored());
     }},
};

class Tmux : public ::testing::TestWithParam<Row> {};

TEST_P(Tmux, AsAPersonSeesIt) {
  if (TmuxPath().empty()) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  const Row& row = GetParam();
  testutil::TempDir dir;
  testutil::DaemonProcess daemon(dir.Join("d"));
  std::unique_ptr<fakebackend::Server> fake;
  int port = 0;
  switch (row.target) {
    case Row::kNone:
      port = testutil::FreePort();
      break;
    case Row::kSignIn: {
      auto server = fakebackend::Server::Start();
      ASSERT_TRUE(server.has_value());
      fake = std::move(*server);
      auto signed_in = std::make_shared<std::atomic<bool>>(false);
      fake->On("GET", "/api/auth", [signed_in](const fakebackend::Request&) {
        return fakebackend::JSONReply(200, *signed_in ? R"({"signed_in":true,"email":"me@x.test"})"
                                                      : R"({"signed_in":false})");
      });
      fake->On("POST", "/api/auth/signin", [signed_in](const fakebackend::Request& r) {
        auto body = base::json::Parse(r.body);
        if (body && (*body)["password"] == "hunter2") {
          *signed_in = true;
          return fakebackend::JSONReply(200, R"({"status":"complete"})");
        }
        return fakebackend::JSONReply(401, R"({"error":"wrong password"})");
      });
      port = fake->port();
      break;
    }
    case Row::kDaemon: {
#ifndef VELLICOR_DAEMON_BIN
      GTEST_SKIP() << "the daemon is not part of this build";
#else
      auto started = daemon.Start(VELLICOR_DAEMON_BIN);
      ASSERT_TRUE(started.has_value()) << started.error().message();
      for (const char* job : {
               R"({"name":"backup-db","trigger_type":"command","command":"true",)"
               R"("schedule_type":"manual"})",
               R"({"name":"backup-logs","trigger_type":"command","command":"true",)"
               R"("schedule_type":"interval","schedule_config":{"seconds":3600}})",
               R"({"name":"nightly report","trigger_type":"command","command":"true",)"
               R"("schedule_type":"manual","enabled":false})",
           }) {
        auto r = daemon.Call("POST", "/api/jobs", job);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->status, 201) << r->body;
      }
      port = daemon.port();
#endif
      break;
    }
  }
  testutil::EnvChanges env = daemon.Env();
  env.erase("VELLICOR_DB");
  if (row.seed) {
    row.seed(daemon);
    if (HasFatalFailure()) return;
  }
  Pane pane(dir, env, row.cols, row.rows, port, row.args);
  ASSERT_TRUE(pane.started()) << "tmux did not start";
  World w{pane, port, &daemon, daemon.config_dir()};
  row.run(w);
}

INSTANTIATE_TEST_SUITE_P(Rows, Tmux, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vellicor::cli
