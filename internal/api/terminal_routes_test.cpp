// The terminal routes and their WebSocket stream over real loopback HTTP,
// with real bash sessions and Beast's WebSocket client doing what the
// hosted application does: enable, create, ticket, stream, type, resize,
// exit, kill.
#include "internal/api/terminal_routes.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <thread>

#include "internal/api/server_fixture.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace vellicor::api {
namespace {

using namespace std::chrono_literals;
using testing::RawResponse;
namespace json = base::json;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

// A WebSocket client on the stream route, as a browser page would open it.
class WsClient {
 public:
  // Connects and upgrades; ok() tells whether the handshake succeeded.
  // `rcvbuf` above 0 shrinks the socket's receive buffer, for a viewer that
  // is to fall behind quickly.
  explicit WsClient(int port, std::string origin = "null", int rcvbuf = 0) : ws_(ioc_) {
    // Each step reports through `ec` instead of throwing, and an early return leaves ok_ false for
    // the test to check.
    beast::error_code ec;
    if (rcvbuf > 0) {
      // The receive buffer has to be set before connecting, because TCP settles its window scale
      // in the handshake. That is why the socket is opened by hand here; otherwise connect opens
      // it.
      ws_.next_layer().open(net::ip::tcp::v4(), ec);
      if (ec) return;
      setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    ws_.next_layer().connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return;
    // Reads that hang fail the test instead of the suite.
    timeval tv{10, 0};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The decorator edits the upgrade request while handshake builds it, so it must be set first.
    // It takes its own copy of the origin because the stream keeps the function.
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws_.handshake("127.0.0.1", "/api/terminal/ws", ec);
    ok_ = !ec;
  }

  bool ok() const { return ok_; }

  // Whether the server has cut the connection, told without reading a
  // byte of what is waiting.
  bool CutOff() {
    // POLLRDHUP reports that the peer has closed its sending side even while unread data is
    // queued. Reading to find out would drain the buffer and let a stalled viewer catch up. The
    // timeout of 0 makes this a momentary look, to be repeated by the caller.
    pollfd p{ws_.next_layer().native_handle(), POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
  }

  bool SendText(const std::string& s) {
    beast::error_code ec;
    // The message type sticks to the stream, so both senders set it before each write. The server
    // takes text as control messages and binary as keyboard input.
    ws_.text(true);
    ws_.write(net::buffer(s), ec);
    return !ec;
  }
  bool SendBinary(const std::string& s) {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(net::buffer(s), ec);
    return !ec;
  }
  // The ticket is pasted in without escaping, so it must not contain quotes or backslashes.
  bool Hello(const std::string& ticket) { return SendText(R"({"ticket":")" + ticket + R"("})"); }

  struct Msg {
    bool ok = false;  // false: the connection ended (see close_code)
    bool binary = false;
    std::string data;
  };
  // Reads one whole message, however many frames it came in. Any error, a timeout or a regular
  // close alike, gives a Msg with ok false; the close code then tells them apart.
  Msg Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      closed_ = true;
      return {};
    }
    return {true, ws_.got_binary(), beast::buffers_to_string(buf.data())};
  }
  // Reads binary output until `want` shows up; the text messages met on the
  // way are kept in texts().
  bool ReadUntil(std::string_view want) {
    // The search covers all output so far, so text split over two messages is still found. It also
    // means that a `want` seen earlier returns at once without reading, so each wait needs a text
    // that has not appeared before.
    while (seen_.find(want) == std::string::npos) {
      Msg m = Read();
      if (!m.ok) return false;
      if (m.binary) {
        seen_ += m.data;
      } else {
        texts_.push_back(m.data);
      }
    }
    return true;
  }
  // Reads to the end; the close code, or 0 for a connection cut without one.
  int ReadToClose() {
    while (Read().ok) {
    }
    // Beast leaves the code at 0 when no close frame arrived, which is how a test recognizes a cut
    // connection.
    return ws_.reason().code;
  }
  std::string close_reason() const {
    return std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
  }
  const std::string& seen() const { return seen_; }
  const std::vector<std::string>& texts() const { return texts_; }
  // The placeholder keeps a failed comparison readable and avoids calling back() on an empty list.
  std::string LastText() const { return texts_.empty() ? "(none)" : texts_.back(); }

  // The rest until the close, sorted into output and text messages.
  int Drain() {
    // Unlike ReadToClose, this keeps what it reads, so seen() and texts() can be checked after the
    // connection has ended.
    for (;;) {
      Msg m = Read();
      if (!m.ok) return ws_.reason().code;
      if (m.binary) {
        seen_ += m.data;
      } else {
        texts_.push_back(m.data);
      }
    }
  }

 private:
  // Declared before ws_, which is built on it and has to be destroyed first.
  net::io_context ioc_;
  websocket::stream<net::ip::tcp::socket> ws_;
  bool ok_ = false;
  bool closed_ = false;
  std::string seen_;
  std::vector<std::string> texts_;
};

// Runs each test against a live server on a loopback port with a terminal attached but switched
// off, so most tests begin with Enable(). The helpers go through HTTP as a client would; the usual
// path is CreateSession, then Watch, which fetches a ticket and waits for admission.
class TerminalRoutesTest : public testing::ServerFixture {
 protected:
  TerminalRoutesTest() : shell_("SHELL", "/bin/bash") {}

  void SetUp() override {
    ServerFixture::SetUp();
    // Again, with a fake clock and a short hello time; no request has been
    // served yet.
    TerminalOptions options;
    options.clock = &clock_;
    // Short, so that the viewer that never sends its ticket is turned away quickly, yet long
    // enough for the others to send theirs over loopback.
    options.hello_timeout = 300ms;
    server_->WithTerminal(dir_.path(), testing::kFixtureToken, options);
  }

  RawResponse Auth(std::string_view method, std::string_view target, std::string_view body = "") {
    return testing::Exchange(
        port_, testing::Req(method, target, body,
                            "Authorization: Bearer " + testing::kFixtureToken + "\r\n"));
  }
  // A failed ASSERT leaves only this helper; the calling test carries on and fails at its next
  // step.
  void Enable() {
    ASSERT_EQ(Auth("POST", "/api/terminal/enable", R"({"enabled":true})").status, 200);
  }
  std::string CreateSession(const std::string& body = "{}") {
    RawResponse res = Auth("POST", "/api/terminal/sessions", body);
    EXPECT_EQ(res.status, 201) << res.body;
    auto doc = json::Parse(res.body);
    // An empty id after a failure avoids a JSON exception, so the test goes on to report the
    // status and body checked above.
    return doc && doc->contains("id") ? (*doc)["id"].get<std::string>() : "";
  }
  std::string Ticket(const std::string& id) {
    RawResponse res = Auth("POST", "/api/terminal/sessions/" + id + "/ticket");
    EXPECT_EQ(res.status, 200) << res.body;
    auto doc = json::Parse(res.body);
    return doc && doc->contains("ticket") ? (*doc)["ticket"].get<std::string>() : "";
  }
  json::Json State() {
    auto doc = json::Parse(Auth("GET", "/api/terminal").body);
    return doc ? *doc : json::Json();
  }
  // The session's viewer count.
  int Clients(const std::string& id) {
    const json::Json state = State();
    for (const auto& s : state["sessions"]) {
      if (s["id"] == id) return s["clients"].get<int>();
    }
    // -1 means that the session is not in the table, as opposed to 0 for a session nobody is
    // watching.
    return -1;
  }
  // A viewer admitted to the session (or, for an ended one, sent its end).
  std::unique_ptr<WsClient> Watch(const std::string& id) {
    // Counted before connecting, so that admission shows as a rise even when others are watching:
    // with one viewer present, the wait below ends at two.
    const int before = Clients(id);
    // An ended session sends its output and closes, so its viewer count may never be seen to rise.
    // Waiting for that would fail, which is why the state is read first.
    const bool exited = [&] {
      const json::Json state = State();
      for (const auto& s : state["sessions"]) {
        if (s["id"] == id) return s["exited"].get<bool>();
      }
      return false;
    }();
    const std::string ticket = Ticket(id);
    auto ws = std::make_unique<WsClient>(port_);
    EXPECT_TRUE(ws->ok());
    EXPECT_TRUE(ws->Hello(ticket));
    if (!exited) {
      // Hello returns once the ticket is written, not when the server has accepted it. Without
      // this wait a test could act on the session before the viewer belongs to it.
      EXPECT_TRUE(testutil::Eventually([&] { return Clients(id) > before; }));
    }
    return ws;
  }

  testutil::ScopedEnv shell_;
  // Time stands still unless a test advances it, so a slow run cannot expire a ticket, and expiry
  // times can be compared exactly.
  base::FakeClock clock_{base::Time::FromUnix(1'700'000'000)};
};

TEST_F(TerminalRoutesTest, GatesAnswerInOrder) {
  // Without a terminal (no daemon token at start): 404 before anything.
  Server bare(nullptr, nullptr, nullptr, nullptr);
  // This server has no port; the request is built by hand and passed straight to Handle.
  Request r;
  r.method = "GET";
  r.target = r.path = "/api/terminal";
  r.headers = {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + testing::kFixtureToken}};
  Response none = bare.Handle(r);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"detail\":\"terminal is not available on this build\"}\n");
  r.target = r.path = "/api/terminal/ws";
  // The stream route has its own check, which answers 403 where the gated routes say 404.
  EXPECT_EQ(bare.Handle(r).status, 403);

  RawResponse anon = Call("GET", "/api/terminal");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.Header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(Detail(anon), "a paired browser or the daemon token is required");
  // The altered token drops the first character and adds one at the end, so it has the right
  // length but the wrong content.
  EXPECT_EQ(testing::Exchange(port_, testing::Req("GET", "/api/terminal", "",
                                                  "Authorization: Bearer " +
                                                      testing::kFixtureToken.substr(1) + "x\r\n"))
                .status,
            401);

  // Switched off: the state answers, the session routes refuse.
  RawResponse state = Auth("GET", "/api/terminal");
  EXPECT_EQ(state.status, 200);
  // Comparing the whole body also pins the order of the keys and the final newline.
  EXPECT_EQ(
      state.body,
      "{\"enabled\":false,\"launchers\":[],\"presets\":[\"shell\",\"claude\"],\"sessions\":[]}\n");
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/terminal/dirs"},
           {"POST", "/api/terminal/sessions"},
           {"POST", "/api/terminal/sessions/abc/ticket"},
           {"DELETE", "/api/terminal/sessions/abc"},
           {"GET", "/api/terminal/ws"}}) {
    // The stream is called without a bearer to show that it asks for none. The other routes need
    // the token here, or they would stop at 401 before reaching the flag.
    RawResponse res = target.ends_with("/ws") ? Call(method, target) : Auth(method, target, "{}");
    EXPECT_EQ(res.status, 403) << target;
    EXPECT_EQ(Detail(res), "terminal is disabled on this machine") << target;
  }
}

TEST_F(TerminalRoutesTest, OnlyTheDaemonTokenSwitchesTheTerminalOn) {
  Request on;
  on.body = R"({"enabled":true})";
  // The scheme is written in lower case on purpose: it must be recognized like "Bearer".
  on.headers = {{"Authorization", "bearer " + testing::kFixtureToken}};
  EXPECT_EQ(server_->Authorization(on), Server::Bearer::kDaemonToken);

  TerminalRoutes& t = *server_->terminal();
  // Calling the method directly lets the test choose the bearer without pairing a browser. The
  // refusal has to come before the flag file is written, which the check of Enabled() below
  // confirms.
  Response refused = t.Enable(on, Server::Bearer::kPairedBrowser);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"detail\":\"only the daemon token can switch the terminal on\"}\n");
  EXPECT_FALSE(t.Enabled());

  // The text after the object must not matter, since only the first JSON value is read.
  RawResponse res = Auth("POST", "/api/terminal/enable", R"({"enabled":true} trailing)");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"enabled\":true}\n");
  const std::string flag = dir_.Join("terminal-enabled");
  EXPECT_EQ(testutil::ReadFileOrEmpty(flag), "1\n");
  struct stat st {};
  ASSERT_EQ(stat(flag.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Off is open to a paired browser too, and kills every session.
  const std::string id = CreateSession();
  auto viewer = Watch(id);
  Request off;
  // With no "enabled" member the value stays false, so this body switches the terminal off.
  off.body = "{}";
  Response done = t.Enable(off, Server::Bearer::kPairedBrowser);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"enabled\":false}\n");
  EXPECT_FALSE(t.Enabled());
  // 1000 is the regular close code: a killed session still says goodbye to its viewers. The exit
  // code is -1 because the shell was killed and did not exit by itself.
  EXPECT_EQ(viewer->Drain(), 1000);
  EXPECT_EQ(viewer->LastText(), R"({"code":-1,"type":"exit"})");

  // In turn: no value at all, a value that is no object, a member of the wrong type, and a good
  // object that starts at byte 1100, past the 1024 that are read, so that only spaces are left to
  // parse.
  for (std::string body : {std::string(), std::string("[]"), std::string(R"({"enabled":"yes"})"),
                           std::string(1100, ' ') + "{}"}) {
    EXPECT_EQ(Detail(Auth("POST", "/api/terminal/enable", body)), "invalid request body") << body;
  }
}

TEST_F(TerminalRoutesTest, SessionAndLauncherAnswers) {
  Enable();
  // The first four bodies fail while the route decodes them; 65536 is one more than 16 bits can
  // hold. The unknown launcher is caught by the lookup in the store, and the last three reach
  // Create, whose error text is passed on as the detail.
  struct Case {
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {R"({"cols":65536})", 400, "invalid request body"},
      {R"({"rows":-1})", 400, "invalid request body"},
      {R"({"cols":1.5})", 400, "invalid request body"},
      {R"({"name":7})", 400, "invalid request body"},
      {R"({"launcher":"nope"})", 404, "unknown launcher"},
      {R"({"preset":"launcher"})", 400, "launcher has no command"},
      {R"({"preset":"bash"})", 400, "unknown preset \"bash\""},
      {R"({"cwd":"/no/such/folder"})", 400, "cwd is not a directory"},
  };
  for (const Case& c : cases) {
    RawResponse res = Auth("POST", "/api/terminal/sessions", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(Detail(res), c.detail) << c.body;
  }

  // The id sent is replaced by one made from the name, and the spaces around the name go. Later
  // steps therefore use "say-hi".
  RawResponse put = Auth(
      "PUT", "/api/terminal/launchers",
      R"({"launchers":[{"id":"x","name":" Say Hi ","command":"echo hi; sleep 30","cwd":"/tmp"}]})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(
      put.body,
      R"({"launchers":[{"id":"say-hi","name":"Say Hi","command":"echo hi; sleep 30","cwd":"/tmp"}]})"
      "\n");
  // This refused list must leave the saved one untouched: the session created further down still
  // finds "say-hi".
  EXPECT_EQ(Detail(Auth("PUT", "/api/terminal/launchers",
                        R"({"launchers":[{"name":"","command":"x"}]})")),
            "launcher name is required (40 characters at most)");
  EXPECT_EQ(Detail(Auth("PUT", "/api/terminal/launchers", R"({"launchers":{}})")),
            "invalid request body");

  // The preset "pwsh" would be refused by itself, but the launcher overrides it before Create sees
  // it. Name and folder are left out, so both come from the launcher.
  RawResponse created =
      Auth("POST", "/api/terminal/sessions", R"({"launcher":"say-hi","preset":"pwsh"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto info = json::Parse(created.body);
  EXPECT_EQ((*info)["preset"], "launcher");
  EXPECT_EQ((*info)["name"], "Say Hi");
  EXPECT_EQ((*info)["cwd"], "/tmp");
  EXPECT_EQ((*info)["exited"], false);
  const std::string id = (*info)["id"];

  RawResponse ticket = Auth("POST", "/api/terminal/sessions/" + id + "/ticket");
  ASSERT_EQ(ticket.status, 200);
  auto t = json::Parse(ticket.body);
  EXPECT_EQ((*t)["ticket"].get<std::string>().size(), 64u);
  // A ticket lasts 60 seconds by the fake clock, which has not moved since it was issued, so the
  // comparison can be exact.
  EXPECT_EQ((*t)["expires_at"], base::FormatRFC3339(clock_.Now() + 60s));

  EXPECT_EQ(State()["sessions"].size(), 1u);
  EXPECT_EQ(Auth("DELETE", "/api/terminal/sessions/" + id).status, 204);
  // Once deleted, the id is unknown to both routes, and a second delete is an error instead of a
  // silent success.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/api/terminal/sessions/" + id},
           {"POST", "/api/terminal/sessions/" + id + "/ticket"}}) {
    RawResponse res = Auth(method, target);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(Detail(res), "no such session");
  }
  EXPECT_EQ(State()["sessions"].size(), 0u);
}

TEST_F(TerminalRoutesTest, DirsListsFoldersOnly) {
  Enable();
  const std::string home = getenv("HOME");
  testutil::TempDir tree;
  const std::string root = tree.path();
  for (const char* d : {"b", "A", ".hidden", "c"})
    std::filesystem::create_directory(root + "/" + d);
  testutil::WriteFileOrDie(root + "/file", "");
  // The link leads to a real folder and still must not be listed, while "b" itself is.
  std::filesystem::create_directory_symlink(root + "/b", root + "/link");
  std::filesystem::create_directory(home + "/inhome");

  auto dirs = [&](const std::string& query) {
    RawResponse res = Auth("GET", "/api/terminal/dirs" + query);
    auto doc = json::Parse(res.body);
    return std::make_pair(res.status, doc ? *doc : json::Json());
  };
  // The detour through b/.. and the doubled slash must clean up to the root of the tree, which the
  // reply then reports as its path.
  auto [st, doc] = dirs("?path=" + root + "/b/..//./");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(doc["path"], root);
  // Hidden folders are listed too, and the dot sorts before the letters. The plain file and the
  // link are missing.
  EXPECT_EQ(doc["dirs"], json::Json::parse(R"([".hidden","A","b","c"])"));
  EXPECT_EQ(doc["parent"], base::DirName(root));
  EXPECT_EQ(doc["home"], home);
  EXPECT_EQ(doc["truncated"], false);

  // Without a query the home folder is listed, recognized by the folder created in it above.
  auto [hst, hdoc] = dirs("");
  EXPECT_EQ(hst, 200);
  EXPECT_EQ(hdoc["path"], home);
  EXPECT_NE(hdoc["dirs"].dump().find("inhome"), std::string::npos);

  auto [rst, rdoc] = dirs("?path=/");
  EXPECT_EQ(rst, 200);
  EXPECT_EQ(rdoc["parent"], "");

  // The relative path is refused before anything is opened. A file and a missing folder both fail
  // in opendir and share one message.
  for (auto [query, detail] : std::vector<std::pair<std::string, std::string>>{
           {"?path=relative/x", "path must be an absolute folder"},
           {"?path=" + root + "/file", "cannot read that folder"},
           {"?path=" + root + "/missing", "cannot read that folder"}}) {
    RawResponse res = Auth("GET", "/api/terminal/dirs" + query);
    EXPECT_EQ(res.status, 400) << query;
    EXPECT_EQ(Detail(res), detail) << query;
  }

  testutil::TempDir many;
  // 501 is one more than kMaxDirEntries. The padded numbers make text order equal to number order,
  // so d000 to d499 stay and d500 is the one cut off.
  for (int i = 0; i < 501; ++i)
    std::filesystem::create_directory(many.Join(fmt::format("d{:03}", i)));
  auto [mst, mdoc] = dirs("?path=" + many.path());
  EXPECT_EQ(mst, 200);
  EXPECT_EQ(mdoc["dirs"].size(), 500u);
  EXPECT_EQ(mdoc["dirs"].back(), "d499");
  EXPECT_EQ(mdoc["truncated"], true);
}

TEST_F(TerminalRoutesTest, StreamTypesResizesAndEndsWithTheExitCode) {
  Enable();
  const std::string id = CreateSession(R"({"cols":80,"rows":24})");
  auto ws = Watch(id);
  // The terminal echoes what is typed, so the sum is there to tell echo from result: "hi-42"
  // appears only once the shell has run the line.
  ASSERT_TRUE(ws->SendBinary("echo hi-$((40+2))\n"));
  ASSERT_TRUE(ws->ReadUntil("hi-42")) << ws->seen();
  ASSERT_TRUE(ws->SendText(R"({"type":"resize","cols":100,"rows":40})"));
  // Ignored without a word: out of bounds, another type, not JSON.
  ASSERT_TRUE(ws->SendText(R"({"type":"resize","cols":1,"rows":10})"));
  ASSERT_TRUE(ws->SendText(R"({"type":"other","cols":50,"rows":10})"));
  ASSERT_TRUE(ws->SendText("not json"));
  // Messages on one connection are handled in order, so stty runs after all four texts. It prints
  // rows before columns: "40 100" shows that the first resize took effect and that neither 10 1
  // nor 10 50 replaced it.
  ASSERT_TRUE(ws->SendBinary("stty size\n"));
  ASSERT_TRUE(ws->ReadUntil("40 100")) << ws->seen();

  // A second viewer gets the history, then the same live output.
  auto second = Watch(id);
  // Nothing has been typed since this viewer joined, so the text can only come from the replayed
  // history.
  ASSERT_TRUE(second->ReadUntil("40 100"));
  EXPECT_EQ(json::Parse(Auth("GET", "/api/terminal").body).value()["sessions"][0]["clients"], 2);

  // The exit status of the shell must reach both viewers as the last text message, followed by a
  // regular close.
  ASSERT_TRUE(ws->SendBinary("exit 3\n"));
  EXPECT_EQ(ws->Drain(), 1000);
  EXPECT_EQ(ws->close_reason(), "session ended");
  ASSERT_FALSE(ws->texts().empty());
  EXPECT_EQ(ws->LastText(), R"({"code":3,"type":"exit"})");
  EXPECT_EQ(second->Drain(), 1000);
  EXPECT_EQ(second->LastText(), R"({"code":3,"type":"exit"})");
}

TEST_F(TerminalRoutesTest, ViewerThatStopsReadingIsCutOff) {
  Enable();
  // The command `yes` prints without pause, so a viewer that does not read falls behind soon.
  ASSERT_EQ(Auth("PUT", "/api/terminal/launchers",
                 R"({"launchers":[{"name":"flood","command":"yes flooding-the-viewer"}]})")
                .status,
            200);
  const std::string id = CreateSession(R"({"launcher":"flood"})");
  // A viewer that sends its ticket and then reads nothing.
  const std::string ticket = Ticket(id);
  // The small receive buffer fills after a few kilobytes, which pushes the backlog to the server.
  // Watch is no use here: it waits for the viewer count to rise, and this viewer may be dropped
  // before a poll sees that.
  WsClient stalled(port_, "null", 4096);
  ASSERT_TRUE(stalled.ok());
  ASSERT_TRUE(stalled.Hello(ticket));
  // It falls behind, is dropped, and its connection goes with it, while the
  // session runs on.
  EXPECT_TRUE(testutil::Eventually([&] { return stalled.CutOff(); }, 60s))
      << "the stalled viewer's connection stayed open";
  // 0 and not -1: the viewer is gone, but the session is still in the table.
  EXPECT_EQ(Clients(id), 0);
  EXPECT_EQ(State()["sessions"][0]["exited"], false);
  // Deleting the session now reaches it with no exit message: what it
  // still reads is a part of the output, then the end.
  EXPECT_EQ(Auth("DELETE", "/api/terminal/sessions/" + id).status, 204);
  // Code 0 means that no close frame came, so the connection was cut, unlike the 1000 a viewer
  // gets when its session ends.
  EXPECT_EQ(stalled.Drain(), 0);
  EXPECT_TRUE(stalled.texts().empty()) << stalled.LastText();
}

TEST_F(TerminalRoutesTest, AdmissionAndMessageLimits) {
  Enable();
  const std::string id = CreateSession();

  WsClient late(port_);
  ASSERT_TRUE(late.ok());
  // Nothing is sent, so the hello time of 300 ms runs out. 1008 is the WebSocket code for a policy
  // violation, and the reason separates a missing ticket from a bad one.
  EXPECT_EQ(late.ReadToClose(), 1008);
  EXPECT_EQ(late.close_reason(), "ticket required");

  const std::string ticket = Ticket(id);
  WsClient first(port_);
  ASSERT_TRUE(first.Hello(ticket));
  // Output reaches only an admitted viewer: the ticket is spent before the
  // second connection offers it.
  ASSERT_TRUE(first.Read().ok);
  WsClient again(port_);
  ASSERT_TRUE(again.Hello(ticket));
  EXPECT_EQ(again.ReadToClose(), 1008);
  EXPECT_EQ(again.close_reason(), "bad ticket");

  // A missing ticket, an array, text that is not JSON and a number in place of a string all get
  // the same answer as a spent ticket.
  for (std::string hello : {std::string("{}"), std::string("[1]"), std::string("ticket"),
                            std::string(R"({"ticket":5})")}) {
    WsClient bad(port_);
    ASSERT_TRUE(bad.SendText(hello));
    EXPECT_EQ(bad.ReadToClose(), 1008) << hello;
    EXPECT_EQ(bad.close_reason(), "bad ticket") << hello;
  }

  // The limit holds for every message, keyboard input included.
  WsClient big(port_);
  ASSERT_TRUE(big.Hello(Ticket(id)));
  // One byte over the limit. The result of the write is not checked, because the server may close
  // the connection while the message is still being sent.
  big.SendBinary(std::string(kTerminalMessageLimit + 1, 'x'));
  // 1009 is the WebSocket code for a message that is too big.
  EXPECT_EQ(big.ReadToClose(), 1009);

  // An expired ticket.
  const std::string old = Ticket(id);
  // One second past the ticket's life of 60.
  clock_.Advance(61s);
  WsClient expired(port_);
  ASSERT_TRUE(expired.Hello(old));
  EXPECT_EQ(expired.ReadToClose(), 1008);
}

TEST_F(TerminalRoutesTest, EndedSessionReplaysAndEndsAtOnce) {
  Enable();
  // The command ends by itself with status 4, so the session is over before anyone watches it.
  ASSERT_EQ(Auth("PUT", "/api/terminal/launchers",
                 R"({"launchers":[{"name":"four","command":"echo finished-here; exit 4"}]})")
                .status,
            200);
  const std::string id = CreateSession(R"({"launcher":"four"})");
  // Without this wait the viewer could join while the command is still running and get live output
  // instead of a replay.
  ASSERT_TRUE(testutil::Eventually([&] { return State()["sessions"][0]["exited"] == true; }));
  // Half an hour after its end the session is still kept. Watch asks for its ticket after this
  // step, so the ticket is fresh.
  clock_.Advance(30min);
  auto ws = Watch(id);
  EXPECT_EQ(ws->Drain(), 1000);
  EXPECT_NE(ws->seen().find("finished-here"), std::string::npos) << ws->seen();
  // The replayed output comes as binary, so the exit message is the only text, and it comes once.
  EXPECT_EQ(ws->texts(), std::vector<std::string>{R"({"code":4,"type":"exit"})"});
  // Together with the 30 minutes above this makes 61, just past the hour for which an ended
  // session is kept.
  clock_.Advance(31min);
  EXPECT_EQ(State()["sessions"].size(), 0u) << "gone more than an hour after its end";
}

TEST_F(TerminalRoutesTest, DeleteEndsJobControlledJobsAndTheirViewers) {
  Enable();
  const std::string id = CreateSession();
  auto ws = Watch(id);
  // The process id gives a number from 7000 to 7999, so that sleeps of another run are unlikely to
  // be counted as ours.
  const std::string marker = fmt::format("{}", 7000 + getpid() % 1000);
  // With job control the background pipeline gets a process group of its own, apart from the
  // foreground sleep. Ending the shell's group alone would miss them. With marker 7123 the sleeps
  // are 7123 and 71231, and a search for "sleep 7123" finds both.
  ASSERT_TRUE(ws->SendBinary("sleep " + marker + " | cat &\nsleep " + marker + "1\n"));
  auto running = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string cmd = testutil::ReadFileOrEmpty(e.path().string() + "/cmdline");
      // /proc separates the arguments with zero bytes; turning them into spaces lets the search
      // text match.
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      const std::string stat = testutil::ReadFileOrEmpty(e.path().string() + "/stat");
      // The state letter follows the closing parenthesis of the command name. Z marks a process
      // that has ended and only waits to be collected, so it does not count as running.
      if (cmd.find("sleep " + marker) != std::string::npos && stat.find(") Z") == std::string::npos)
        ++n;
    }
    return n;
  };
  // Both sleeps must be up before the delete; otherwise the count of 0 at the end would prove
  // nothing.
  ASSERT_TRUE(testutil::Eventually([&] { return running() >= 2; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Auth("DELETE", "/api/terminal/sessions/" + id).status, 204);
  EXPECT_EQ(ws->Drain(), 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(ws->LastText(), R"({"code":-1,"type":"exit"})");
  // Checked once, with no retry: the jobs must be gone by the time the viewer has seen its session
  // end.
  EXPECT_EQ(running(), 0);
}

TEST_F(TerminalRoutesTest, ShutdownLeavesNoShell) {
  Enable();
  const std::string id = CreateSession(R"({"name":"keeper"})");
  auto ws = Watch(id);
  // $$ is the shell's own process id. The commands run in order, so "done-42" shows that the file
  // has been written; the sum again keeps the echoed line from matching.
  ASSERT_TRUE(ws->SendBinary("echo $$ > pid; echo done-$((6*7))\n"));
  ASSERT_TRUE(ws->ReadUntil("done-42"));
  // The session was created without a folder, and the relative file name is looked for in the home
  // folder, where such a session starts.
  const std::string pid(
      base::TrimSpace(testutil::ReadFileOrEmpty(std::string(getenv("HOME")) + "/pid")));
  // With an empty id the check below would look at /proc itself, which exists.
  ASSERT_FALSE(pid.empty());
  server_->ShutdownTerminal();
  // A process keeps its /proc entry until its parent has collected it, so ShutdownTerminal must
  // have waited for the shell and not just signalled it.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "the shell outlived the shutdown";
  EXPECT_EQ(ws->Drain(), 1000);
}

}  // namespace
}  // namespace vellicor::api
