/*
 * Checks the file server from outside, through raw HTTP exchanges with a running server. The
 * fixture starts a server on a free loopback port for each test and stops it afterwards. Expected
 * bodies and tags come from the same embedded tree that the server reads, so the tests go on
 * working when page contents change, while paths such as "dashboard/index.html" and "tokens.css"
 * must exist in it.
 */
#include "internal/api/files.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/api/client_testutil.h"
#include "internal/api/server.h"
#include "internal/web/web.h"

namespace vellicor::api {
namespace {

using testing::Exchange;
using testing::Req;

// The page tree served by a real server over loopback.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Listener::ListenAnyPort("127.0.0.1");
    ASSERT_TRUE(l.has_value());
    port_ = l->port();
    // The port has to be read before this line, because the listener moves into the lambda. The
    // lambda is mutable so that it can move the listener on into ServeListener.
    serve_ = std::thread(
        [this, l = std::move(*l)]() mutable { (void)server_.ServeListener(std::move(l)); });
  }
  void TearDown() override {
    (void)server_.Shutdown();
    // Joining waits for ServeListener to return, so the shutdown must be asked for first.
    serve_.join();
  }
  testing::RawResponse Get(std::string_view target, std::string_view headers = "") {
    return Exchange(port_, Req("GET", target, "", headers));
  }

  // The requests made in these tests need none of the services behind the API routes, so all four
  // are null.
  Server server_{nullptr, nullptr, nullptr, nullptr};
  int port_ = 0;
  std::thread serve_;
};

// Expected types are spelled out by extension and not read from File::mime, so a wrong type in the
// tree makes a test fail. A file with a new extension needs a row here unless it is served as
// application/octet-stream.
std::string TypeOf(std::string_view path) {
  const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : types) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

TEST_F(FilesTest, EveryFileIsServedWithItsBytesLengthAndType) {
  // With an empty tree the loop below would pass without checking anything.
  ASSERT_FALSE(web::Files().empty());
  for (const web::File& f : web::Files()) {
    const std::string path(f.path);
    if (path == "index.html" || path.ends_with("/index.html")) continue;  // served at its folder
    auto res = Get("/" + path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.body, f.data) << path;
    EXPECT_EQ(res.Header("Content-Length"), std::to_string(f.data.size())) << path;
    EXPECT_EQ(res.Header("Content-Type"), TypeOf(path)) << path;
    EXPECT_EQ(res.Header("Cache-Control"), "no-cache") << path;
    EXPECT_EQ(res.Header("ETag"), web::ETag(f)) << path;
  }
}

TEST_F(FilesTest, FoldersServeTheirIndexAndRedirect) {
  const web::File* dash = web::Find("dashboard/index.html");
  ASSERT_NE(dash, nullptr);
  auto page = Get("/dashboard/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, dash->data);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get("/").body, web::Find("index.html")->data);

  // The first two rows take the folder-without-slash branch of ServeFiles, the last two the branch
  // for an index.html named directly.
  const std::pair<const char*, const char*> redirects[] = {
      {"/dashboard", "/dashboard/"},
      {"/dashboard?x=1", "/dashboard/?x=1"},
      {"/index.html", "/"},
      {"/dashboard/index.html", "/dashboard/"},
  };
  for (const auto& [from, to] : redirects) {
    auto res = Get(from);
    EXPECT_EQ(res.status, 301) << from;
    EXPECT_EQ(res.Header("Location"), to) << from;
  }
}

// The paths fail at different steps of ServeFiles: dot segments and the doubled slash at the
// segment test, "/dashboard/nope/" and "/dashboard/index.html/" because no such folder exists, and
// "/Dashboard/" because names are matched with their case.
TEST_F(FilesTest, UnknownPathsAreNotFound) {
  for (const char* path :
       {"/dashboard/nope.js", "/dashboard/nope/", "/dashboard/index.html/", "/nope", "/api/nope",
        "/dashboard/../tokens.css", "/dashboard//favicon.png", "/./tokens.css",
        "/dashboard/%2e%2e/tokens.css", "/Dashboard/"}) {
    auto res = Get(path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "{\"detail\":\"not found\"}\n") << path;
  }
  // A known route with a method it does not take falls here too.
  EXPECT_EQ(Exchange(port_, Req("POST", "/api/health")).status, 404);
}

TEST_F(FilesTest, OnlyReadsAreServed) {
  auto post = Exchange(port_, Req("POST", "/dashboard/"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  // The POST above meets the method test of the folder branch, this DELETE the one of the file
  // branch.
  EXPECT_EQ(Exchange(port_, Req("DELETE", "/tokens.css")).status, 405);

  const web::File& tokens = *web::Find("tokens.css");
  auto head = Exchange(port_, Req("HEAD", "/tokens.css"));
  EXPECT_EQ(head.status, 200);
  // A HEAD answer must announce the length a GET would send, though no body follows.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(tokens.data.size()));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(FilesTest, AnUnchangedFileIsNotSentAgain) {
  const std::string tag(web::ETag(*web::Find("tokens.css")));
  // Covers a plain tag, a tag later in a list, a weak tag and the wildcard, which are the forms
  // TagMatches has to accept.
  for (const std::string& match : {tag, "\"other\", " + tag, "W/" + tag, std::string("*")}) {
    auto res = Get("/tokens.css", "If-None-Match: " + match + "\r\n");
    EXPECT_EQ(res.status, 304) << match;
    EXPECT_TRUE(res.body.empty());
    EXPECT_EQ(res.Header("ETag"), tag);
  }
  EXPECT_EQ(Get("/tokens.css", "If-None-Match: \"other\"\r\n").status, 200);
}

TEST_F(FilesTest, AFolderWithoutIndexIsListed) {
  // Every folder of the tree but those holding an index.html.
  int checked = 0;
  for (const web::File& f : web::Files()) {
    const size_t slash = f.path.rfind('/');
    // A file at the root has no folder of its own to list.
    if (slash == std::string_view::npos) continue;
    const std::string dir(f.path.substr(0, slash));
    if (web::Find(dir + "/index.html")) continue;
    auto res = Get("/" + dir + "/");
    EXPECT_EQ(res.status, 200) << dir;
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
    const std::string name(f.path.substr(slash + 1));
    // A folder is fetched once for each file directly in it, so every such entry gets checked. The
    // name is compared unescaped, which holds while it has no character that markup escaping
    // changes.
    EXPECT_NE(res.body.find("<a href=\"" + name + "\">" + name + "</a>"), std::string::npos)
        << res.body;
    ++checked;
  }
  // Reports a skip instead of a pass when no folder qualified and nothing was compared.
  if (checked == 0) GTEST_SKIP() << "every folder of the tree has an index.html";
}

}  // namespace
}  // namespace vellicor::api
