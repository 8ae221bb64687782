// The personality routes and the poster over loopback.
#include <gtest/gtest.h>

#include "internal/api/server_fixture.h"
#include "internal/base/json.h"
#include "internal/poster/poster.h"
#include "internal/testutil/testutil.h"
#include "internal/theme/theme.h"

namespace vellicor::api {
namespace {

using testing::RawResponse;
namespace json = base::json;

class PersonalityRoutes : public testing::ServerFixture {
 protected:
  // This path is what lets the save routes work; without it they answer 503.
  void ConfigureServer(Server& server) override { server.WithPersonalityPath(path_); }
  json::Json Doc(const RawResponse& res) { return json::Parse(res.body).value_or(json::Json()); }
  // Must stay above path_, whose initialiser calls it: members are initialised in the order they
  // are declared.
  testutil::TempDir files_;
  std::string path_ = files_.Join("personality.json");
};

TEST_F(PersonalityRoutes, SelectAutoAndRefresh) {
  // Nothing has been saved yet, so this shows that a missing file reads as automatic mode.
  RawResponse first = Call("GET", "/api/personality");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(Doc(first)["mode"], "auto");
  EXPECT_EQ(Doc(first)["current"], theme::OfTheDay(base::Time::Now()).ID);
  EXPECT_EQ(Doc(first)["packs"].size(), 4u);

  // The text after the object is deliberate: the handler parses the first object and ignores what
  // follows it.
  RawResponse chosen =
      Call("POST", "/api/personality/select", R"({"pack_id":"graddock"} trailing)");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  json::Json doc = Doc(chosen);
  EXPECT_EQ(doc["mode"], "manual");
  EXPECT_EQ(doc["current"], "graddock");
  // Adds up the flags as 0 or 1, so a total of 1 means that exactly one pack is marked current.
  int current = 0;
  for (const auto& p : doc["packs"]) {
    current += p["current"].get<bool>();
    EXPECT_EQ(p["version"], "built-in");
    EXPECT_EQ(p["installed"], true);
  }
  EXPECT_EQ(current, 1);
  // Pins the order of the list too: graddock is the second built-in pack.
  EXPECT_EQ(doc["packs"][1]["current"], true);
  // The exact bytes of the file: two-space indent and no final newline.
  EXPECT_EQ(testutil::ReadFileOrEmpty(path_),
            "{\n  \"mode\": \"manual\",\n  \"pack_id\": \"graddock\"\n}");

  RawResponse unknown = Call("POST", "/api/personality/select", R"({"pack_id":"Graddock"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Detail(unknown), "Unknown Personality Pack: Graddock");
  EXPECT_EQ(Detail(Call("POST", "/api/personality/select", "")), "invalid JSON body");
  // null reads as an empty object, as on every route: no pack named.
  EXPECT_EQ(Detail(Call("POST", "/api/personality/select", "null")), "Unknown Personality Pack: ");
  EXPECT_EQ(Call("POST", "/api/personality/select", R"({"pack_id":3})").status, 400);

  // The body is not JSON, and the route accepts it because it never parses it.
  RawResponse autoed = Call("POST", "/api/personality/auto", "ignored");
  ASSERT_EQ(autoed.status, 200);
  EXPECT_EQ(Doc(autoed)["mode"], "auto");
  // The earlier pack_id is gone, not left behind or written as an empty string.
  EXPECT_EQ(testutil::ReadFileOrEmpty(path_), "{\n  \"mode\": \"auto\"\n}");

  RawResponse refresh = Call("POST", "/api/personality/refresh", R"({"x":1})");
  EXPECT_EQ(refresh.status, 501);
  EXPECT_EQ(Detail(refresh),
            "this daemon ships built-in Personality Packs only; there is no remote catalog to "
            "refresh");
}

TEST(PersonalityRoutesUnconfigured, SavingAnswers503) {
  // A server that was given no personality path.
  Server server(nullptr, nullptr, nullptr, nullptr);
  Request r;
  r.method = "POST";
  r.target = r.path = "/api/personality/auto";
  r.headers.emplace_back("Host", "127.0.0.1:7654");
  Response res = server.Handle(r);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"detail\":\"personality selection is not configured on this daemon\"}\n");
}

TEST_F(PersonalityRoutes, PosterOfAPackFromItsTemplate) {
  RawResponse unknown = Call("GET", "/theme-assets/nobody/poster.png");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Detail(unknown), "no template for this theme");
  // This pack has a template flag, so it passes the first check and fails on reading the file. It
  // has to run before the reader below is installed, which supplies that file.
  EXPECT_EQ(Detail(Call("GET", "/theme-assets/zorvane/poster.png")), "template asset missing");

  // Four bytes a pixel, all 255: an opaque white picture of 3,264,000 bytes, on which any drawn
  // text shows up as a difference.
  poster::Image plain{1200, 680, std::vector<uint8_t>(1200 * 680 * 4, 255)};
  const std::string tpl = poster::EncodePNG(plain).value();
  // Stands in for the shipped assets with one template and one quote; any other path reads as
  // missing.
  theme::SetAssetReader([&tpl](const std::string& path) -> std::optional<std::string> {
    if (path == "theme-assets/zorvane/template.png") return tpl;
    if (path == "theme-assets/zorvane/quotes.txt") return "A quiet queue is a kept promise.\n";
    return std::nullopt;
  });
  RawResponse res = Call("GET", "/theme-assets/zorvane/poster.png");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "image/png");
  EXPECT_EQ(res.Header("Cache-Control"), "");
  auto img = poster::DecodePNG(res.body);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 1200);
  EXPECT_EQ(img->height, 680);
  EXPECT_NE(img->pixels, plain.pixels);  // the quote is on it
}

}  // namespace
}  // namespace vellicor::api
