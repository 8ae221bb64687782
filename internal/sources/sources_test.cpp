/*
 * Checks the parsing of sources.json, request paths and media types as plain functions against
 * tables of inputs and exact results, then drives a Registry against HTTP servers on this machine.
 * The fixture starts a fake server and writes a sources.json whose one source, "site", points at
 * it, so a fetch runs from the file through the path check to a real socket. Tests change the
 * configuration by rewriting that file under a live Registry and rely on its next call to reload
 * it. A second, hand-written socket server covers an answer that begins and then stops halfway.
 */
#include "internal/sources/sources.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "internal/base/text.h"
#include "internal/fakebackend/fakebackend.h"
#include "internal/testutil/testutil.h"

namespace vellicor::sources {
namespace {

using namespace std::chrono_literals;
using fakebackend::Reply;

// Gives an empty string when Parse succeeds, so input that is wrongly accepted shows up as a
// mismatch with the expected text.
std::string ErrorOf(std::string_view data) {
  auto cfg = Parse(data);
  return cfg ? "" : cfg.error().message();
}

// A source with a bad id is named by its position ("source 0"), since the id cannot serve as a
// name; later complaints name the source by its id. Every case but the one for duplicate ids,
// which needs two sources, holds at most one.
TEST(Parse, RefusesWithExactMessages) {
  struct Case {
    std::string data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"sources":[{"id":"Docs","base_url":"http://a","allow_paths":["/"]}]})",
       R"(sources.json: source 0: id "Docs" must match [a-z0-9-]{1,64})"},
      {R"({"sources":[{"id":"a","base_url":"http://a/app","allow_paths":["/"]}]})",
       R"(sources.json: source "a": base_url: "http://a/app" must be just scheme://host[:port])"},
      {R"({"sources":[{"id":"a","base_url":"ftp://a","allow_paths":["/"]}]})",
       R"(sources.json: source "a": base_url: "ftp://a" must be http:// or https://)"},
      {R"({"sources":[{"id":"a","base_url":"http://u@a","allow_paths":["/"]}]})",
       R"(sources.json: source "a": base_url: "http://u@a" must be just scheme://host[:port])"},
      {R"({"sources":[{"id":"a","base_url":"http://a?x","allow_paths":["/"]}]})",
       R"(sources.json: source "a": base_url: "http://a?x" must be just scheme://host[:port])"},
      {R"({"sources":[{"id":"a","base_url":"http://a","link_base":"http://b/x","allow_paths":["/"]}]})",
       R"(sources.json: source "a": link_base: "http://b/x" must be just scheme://host[:port])"},
      {R"({"sources":[{"id":"a","base_url":"http://a","allow_paths":[]}]})",
       R"(sources.json: source "a": allow_paths is empty)"},
      {R"({"sources":[{"id":"a","base_url":"http://a","allow_paths":["/docs?x"]}]})",
       R"(sources.json: source "a": allow_paths entry "/docs?x" must start with / and have no ?, # or \)"},
      {R"({"sources":[{"id":"a","base_url":"http://a","allow_paths":["docs"]}]})",
       R"(sources.json: source "a": allow_paths entry "docs" must start with / and have no ?, # or \)"},
      {R"({"sources":[{"id":"a","base_url":"http://a","allow_paths":["/"]},)"
       R"({"id":"a","base_url":"http://b","allow_paths":["/"]}]})",
       R"(sources.json: duplicate source id "a")"},
      {R"({"sources":[{"id":"a","name":"x","base_url":"http://a","allow_paths":["/"]}]})",
       R"(sources.json: json: unknown field "name")"},
      {R"({"extra":1})", R"(sources.json: json: unknown field "extra")"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.data), c.error) << c.data;
  // Empty input is an error too, unlike an empty object. Only the prefix is compared, so the
  // wording of the JSON error stays free.
  EXPECT_TRUE(base::HasPrefix(ErrorOf(""), "sources.json: "));
}

// One input carries many tolerated oddities: a byte order mark, keys in other case, blanks around
// values, a trailing slash and text after the JSON value. The scheme is lower-cased but the host
// keeps its case, and a source without content_types gets the defaults.
TEST(Parse, Normalises) {
  auto cfg = Parse(
      "\xEF\xBB\xBF"
      R"({"SOURCES":[{"id":"a","Base_URL":" HTTP://Example.com:8080/ ","allow_paths":["/docs/"],)"
      R"("content_types":[" Text/HTML "]},{"id":"b","base_url":"https://b","allow_paths":["/"]}]} trailing)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  ASSERT_EQ(cfg->Sources.size(), 2u);
  EXPECT_EQ(cfg->Sources[0].BaseURL, "http://Example.com:8080");
  EXPECT_EQ(cfg->Sources[0].ContentTypes, std::vector<std::string>{"text/html"});
  EXPECT_EQ(cfg->Sources[1].ContentTypes, kDefaultContentTypes);
  // A null document, an empty object and a null list mean no sources, not a broken file.
  for (std::string_view empty : {"null", "{}", R"({"sources":null})"}) {
    auto none = Parse(empty);
    ASSERT_TRUE(none.has_value()) << empty;
    EXPECT_TRUE(none->Sources.empty());
  }
}

// The second column holds the decoded path when ok is true and the error text when it is false.
TEST(CheckPath, Table) {
  struct Case {
    std::string path;
    std::string decoded_or_error;
    bool ok;
  };
  // The length limit counts the leading slash: 1 + 1023 bytes pass, 1 + 1024 do not. A # is
  // refused even in the query, while // is refused only in the path. Dot segments are looked for
  // after decoding and with any ";" suffix cut off, so "..%3b" and "..;a=b" count as "..", but
  // "..." does not. "%252e%252e" decodes once to "%2e%2e" and is still refused. A plus sign stays
  // a plus.
  const std::vector<Case> cases = {
      {"docs", "path must start with /", false},
      {"/" + std::string(1023, 'a'), "/" + std::string(1023, 'a'), true},
      {"/" + std::string(1024, 'a'), "path is longer than 1024 characters", false},
      {"/a b", "path contains a space, control character, # or \\", false},
      {"/a\tb", "path contains a space, control character, # or \\", false},
      {"/a?x=#", "path contains a space, control character, # or \\", false},
      {"/a\\b", "path contains a space, control character, # or \\", false},
      {"/caf\xC3\xA9", "/caf\xC3\xA9", true},
      {"/a//b", "path contains //", false},
      {"/a?x=//", "/a", true},
      {"/a%2Fb", "path contains an encoded /, \\ or NUL", false},
      {"/a%5c", "path contains an encoded /, \\ or NUL", false},
      {"/a%00", "path contains an encoded /, \\ or NUL", false},
      {"/a%zz", "path is not valid percent-encoding: invalid URL escape \"%zz\"", false},
      {"/a%4", "path is not valid percent-encoding: invalid URL escape \"%4\"", false},
      {"/a/%2e%2e/b", "path contains . or .. segments", false},
      {"/a/./b", "path contains . or .. segments", false},
      {"/docs/..;/x", "path contains . or .. segments", false},
      {"/docs/..;a=b/x", "path contains . or .. segments", false},
      {"/docs/.;/x", "path contains . or .. segments", false},
      {"/docs/%2e%2e;/x", "path contains . or .. segments", false},
      {"/docs/..%3b/x", "path contains . or .. segments", false},
      {"/docs/%252e%252e/x", "path contains . or .. segments", false},
      {"/docs/...;/x", "/docs/...;/x", true},
      {"/docs/a;b/x", "/docs/a;b/x", true},
      {"/a/b?x=1", "/a/b", true},
      {"/a+b%20c", "/a+b c", true},
  };
  for (const Case& c : cases) {
    auto got = CheckPath(c.path);
    EXPECT_EQ(got.has_value(), c.ok) << c.path;
    EXPECT_EQ(got ? *got : got.error().message(), c.decoded_or_error) << c.path;
  }
}

// The type and the parameter names are matched in lower case, but a value loses only its quotes:
// "UTF-8" keeps its capitals, so callers that compare charsets must ignore case themselves.
TEST(ParseMediaType, Table) {
  auto mt = ParseMediaType(R"(TEXT/HTML; Charset="UTF-8")");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->Type, "text/html");
  EXPECT_EQ(mt->Param("charset"), "UTF-8");
  // These lack a subtype, a type or a parameter's value, or have a blank inside the type.
  for (std::string_view bad : {"", "text", "text/", "/html", "text/html; charset", "te xt/html"}) {
    EXPECT_FALSE(ParseMediaType(bad).has_value()) << bad;
  }
}

// Each test gets its own folder and server, so files and recorded requests do not carry over from
// one test to the next.
class RegistryTest : public ::testing::Test {
 protected:
  // The slash after the server's URL makes each fetch depend on base_url being normalised. The two
  // allow_paths differ on purpose: "/docs" also admits longer names such as "/docsets", while
  // "/api/" does not admit "/api". A fatal failure here keeps the test body from running.
  void SetUp() override {
    auto s = fakebackend::Server::Start();
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    Write(R"({"sources":[{"id":"site","base_url":")" + server_->URL() +
          R"(/","link_base":"https://links.example","allow_paths":["/docs","/api/"]}]})");
  }
  // A Registry that already read the file notices the new text only if its size or modification
  // time differs, so tests that rewrite it do well to change the length.
  void Write(const std::string& data) { testutil::WriteFileOrDie(path_, data); }

  testutil::TempDir dir_;
  // Initialised from dir_, which must therefore stay declared above it.
  std::string path_ = dir_.Join("sources.json");
  std::unique_ptr<fakebackend::Server> server_;
};

// Follows one file through valid, invalid, mended and deleted, with the same Registry throughout.
TEST_F(RegistryTest, SnapshotFollowsTheFile) {
  Registry reg(dir_.Join("missing.json"));
  // A missing file is not an error: the JSON has no "error" key, only exists=false and an empty
  // list.
  EXPECT_EQ(ToJSON(reg.GetSnapshot()),
            R"({"path":")" + dir_.Join("missing.json") + R"(","exists":false,"sources":[]})");
  EXPECT_EQ(ToJSON(reg.GetReport()), R"({"exists":false,"sources":[]})");

  Registry file(path_);
  const std::string url = server_->URL();
  EXPECT_EQ(ToJSON(file.GetReport()),
            R"({"exists":true,"sources":[{"id":"site","allow_paths":["/docs","/api/"],)"
            R"("content_types":["text/html","text/csv","application/json"]}]})");
  // The closing quote straight after the URL also shows that the slash added in SetUp was dropped.
  EXPECT_NE(ToJSON(file.GetSnapshot()).find(R"("base_url":")" + url + R"(")"), std::string::npos);

  Write(R"({"sources":[{"id":"X","base_url":"http://a","allow_paths":["/"]}]})");
  // An invalid file discards the sources read earlier; the last good list does not stay in force.
  Snapshot bad = file.GetSnapshot();
  EXPECT_TRUE(bad.Exists);
  EXPECT_EQ(bad.Error, R"(sources.json: source 0: id "X" must match [a-z0-9-]{1,64})");
  EXPECT_TRUE(bad.Sources.empty());
  // "site" was valid a moment ago. The broken file is reported ahead of any lookup of the id, so
  // the code is not "source_not_allowed".
  auto fetched = file.Fetch(base::Context::Background(), "site", "/docs");
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().Code, "sources_config_invalid");
  EXPECT_EQ(fetched.error().message(), "this machine's sources.json is invalid: " + bad.Error);

  // A mended file of another size is picked up at the next call.
  Write(R"({"sources":[{"id":"xy","base_url":"http://a","allow_paths":["/"]}]})");
  // "xy" is one byte longer than "X", so the reload does not depend on how finely the file system
  // records times.
  Snapshot mended = file.GetSnapshot();
  EXPECT_EQ(mended.Error, "");
  ASSERT_EQ(mended.Sources.size(), 1u);
  EXPECT_EQ(mended.Sources[0].ID, "xy");

  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_FALSE(file.GetSnapshot().Exists);
}

// An empty content_type leaves the header out altogether, which the "untyped" case below needs; it
// does not send an empty header.
Reply Page(int status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// The path is decoded only for checking. On the wire %20 and %41 must stay as they are, and the
// query must follow the path unchanged.
TEST_F(RegistryTest, FetchSendsThePathAsReceived) {
  server_->On("GET", "/docs/a%20b", Page(200, "TEXT/HTML; charset=UTF-8", "<p>hi</p>"));
  Registry reg(path_);
  auto got = reg.Fetch(base::Context::Background(), "site", "/docs/a%20b?x=1&y=%41");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->ContentType, "TEXT/HTML; charset=UTF-8");
  EXPECT_EQ(got->Body, "<p>hi</p>");
  EXPECT_EQ(got->Bytes, 9);
  EXPECT_EQ(got->LinkBase, "https://links.example");
  const auto reqs = server_->Requests();
  // Exactly one request also shows that nothing was retried.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/docs/a%20b?x=1&y=%41");
  EXPECT_EQ(reqs[0].Header("User-Agent").value_or(""), "vellicor-page/1");
  EXPECT_EQ(reqs[0].Header("Accept").value_or(""), "text/html, text/csv, application/json");
  // The request may carry these three headers and no others; one added by the HTTP client on its
  // own would fail here.
  for (const auto& [name, value] : reqs[0].headers) {
    EXPECT_TRUE(base::EqualFold(name, "Host") || base::EqualFold(name, "User-Agent") ||
                base::EqualFold(name, "Accept"))
        << name;
  }
}

TEST_F(RegistryTest, FetchRefusals) {
  // The redirect points at a path that allow_paths would admit, so it is refused for being a
  // redirect, not for its target.
  Reply moved = Page(301, "", "");
  moved.headers.emplace_back("Location", "/docs/ok");
  server_->On("GET", "/docs/moved", moved);
  server_->On("GET", "/docs/missing", Page(404, "text/html", "no"));
  server_->On("GET", "/docs/latin", Page(200, "text/html; charset=ISO-8859-1", "x"));
  server_->On("GET", "/docs/untyped", Page(200, "", "x"));
  server_->On("GET", "/docs/image", Page(200, "image/png", "x"));
  // One byte over the cap, 1048577 in all; the "limit" page below is exactly 1048576 and must
  // pass.
  server_->On("GET", "/docs/big", Page(200, "text/html", std::string(kMaxBodyBytes + 1, 'a')));
  server_->On("GET", "/docs/limit", Page(200, "text/html", std::string(kMaxBodyBytes, 'a')));
  // The byte 0xFF cannot occur anywhere in UTF-8, so this page fails on its body although its type
  // is allowed and it names no charset.
  server_->On("GET", "/docs/ff", Page(200, "text/html", "ok\xFF"));
  // Status stays 0 except where the server's own status is the reason for the refusal.
  struct Case {
    std::string id, path, code, message;
    int status = 0;
  };
  // The first four cases are refused on the id or the path alone. "/doc" is shorter than the
  // prefix "/docs", and "/api" lacks the slash that "/api/" asks for.
  const std::vector<Case> cases = {
      {"other", "/docs", "source_not_allowed",
       R"(source "other" is not in this machine's sources.json)"},
      {"site", "docs", "path_not_allowed", "path must start with /"},
      {"site", "/doc", "path_not_allowed",
       R"(path "/doc" is not under source "site"'s allow_paths)"},
      {"site", "/api", "path_not_allowed",
       R"(path "/api" is not under source "site"'s allow_paths)"},
      {"site", "/docs/moved", "redirect_not_followed",
       "site answered with a redirect (HTTP 301); redirects are not followed", 301},
      {"site", "/docs/missing", "upstream_status", "site returned HTTP 404", 404},
      {"site", "/docs/latin", "invalid_encoding",
       "site sent charset iso-8859-1; only UTF-8 is supported"},
      {"site", "/docs/untyped", "content_type_not_allowed",
       R"(site sent an unreadable Content-Type "")"},
      {"site", "/docs/image", "content_type_not_allowed",
       R"(site sent image/png, which source "site" does not allow)"},
      {"site", "/docs/big", "too_large", "site's response is larger than 1048576 bytes"},
      {"site", "/docs/ff", "invalid_encoding", "site's response is not valid UTF-8"},
  };
  // One Registry serves all the cases, so a refusal must leave it fit for the next fetch.
  Registry reg(path_);
  for (const Case& c : cases) {
    auto got = reg.Fetch(base::Context::Background(), c.id, c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().Code, c.code) << c.path;
    EXPECT_EQ(got.error().message(), c.message) << c.path;
    EXPECT_EQ(got.error().Status, c.status) << c.path;
  }
  // The redirect's target was never asked for.
  for (const auto& r : server_->Requests()) EXPECT_NE(r.path, "/docs/ok");
  // A plain prefix: /docs admits /docsets; exactly the cap is accepted.
  server_->On("GET", "/docsets", Page(200, "text/html", "sets"));
  EXPECT_TRUE(reg.Fetch(base::Context::Background(), "site", "/docsets").has_value());
  auto limit = reg.Fetch(base::Context::Background(), "site", "/docs/limit");
  ASSERT_TRUE(limit.has_value()) << limit.error().message();
  EXPECT_EQ(limit->Bytes, static_cast<int64_t>(kMaxBodyBytes));
}

// Tells apart a server that accepts the request but stays silent and a port where the connection
// fails outright.
TEST_F(RegistryTest, FetchTimesOutAndReportsUnreachable) {
  server_->On("GET", "/docs/silent", fakebackend::HeldReply());
  Registry reg(path_, 300ms);
  auto got = reg.Fetch(base::Context::Background(), "site", "/docs/silent");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Code, "timeout");
  EXPECT_EQ(got.error().message(), "site did not answer within 300ms");
  // Released only after Fetch has returned; an earlier release would let the server answer and
  // there would be no timeout to see.
  server_->Release();

  const int port = testutil::FreePort();
  Write(R"({"sources":[{"id":"gone","base_url":"http://127.0.0.1:)" + std::to_string(port) +
        R"(","allow_paths":["/"]}]})");
  // The same Registry is used, so this call also has to reload the file to know "gone".
  auto refused = reg.Fetch(base::Context::Background(), "gone", "/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code, "upstream_unreachable");
  EXPECT_TRUE(base::HasPrefix(refused.error().message(), "gone is unreachable: "))
      << refused.error().message();
}

// A server that sends the head of an answer and part of its body, then
// stalls until the client goes away.
class StallingServer {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back.
  // Listening starts before the thread does, so a client can connect even if accept has not been
  // reached yet.
  StallingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      std::string request;
      // A request may arrive in pieces, so reading goes on until the blank line that ends its
      // head.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // The head promises 100 bytes but only the 3 of "abc" follow, so the client is left waiting
      // for 97 more.
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\nabc";
      (void)!write(conn, head.data(), head.size());
      // Holds the connection open until the client closes it; closing it here first would look
      // like a cut-off body, not a stall.
      while (read(conn, buf, sizeof buf) > 0) {
      }
      close(conn);
    });
  }
  // On Linux the shutdown wakes a thread still waiting in accept. The descriptor is closed only
  // after the join, so the thread cannot use a number that was already given to another file.
  ~StallingServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(RegistryTest, ABodyThatStallsAfterTheHeadDidNotFinish) {
  // Declared before reg and so destroyed after it: the destructor waits for a thread that ends
  // once the client has let go of the connection.
  StallingServer stalling;
  Write(R"({"sources":[{"id":"slow","base_url":"http://127.0.0.1:)" +
        std::to_string(stalling.port()) + R"(","allow_paths":["/"]}]})");
  Registry reg(path_, 300ms);
  auto got = reg.Fetch(base::Context::Background(), "slow", "/page");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Code, "timeout");
  // The time limit covers the body as well as the head. "Did not finish" means the head had
  // arrived; the silent server above gets "did not answer".
  EXPECT_EQ(got.error().message(), "slow did not finish within 300ms");
}

}  // namespace
}  // namespace vellicor::sources
