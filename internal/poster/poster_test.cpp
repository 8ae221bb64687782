#include "internal/poster/poster.h"

#include <gtest/gtest.h>

#include <string>

namespace vellicor::poster {
namespace {

// A face whose every character is `points` / 2 pixels wide, and which
// records where lines were drawn.
class FixedFace final : public Face {
 public:
  // drawn may be null, and then nothing is recorded; otherwise the vector must outlive the face.
  explicit FixedFace(int points, std::vector<std::pair<int, int>>* drawn)
      : points_(points), drawn_(drawn) {}
  // Multiplies before halving, so an odd size loses at most half a pixel over the whole text, not
  // per character.
  int Width(std::string_view text) override { return static_cast<int>(text.size()) * points_ / 2; }
  void Draw(Image&, int x, int y, std::string_view, Color) override {
    if (drawn_ != nullptr) drawn_->emplace_back(x, y);
  }

 private:
  int points_;
  std::vector<std::pair<int, int>>* drawn_;
};

FaceMaker FixedFaces(std::vector<std::pair<int, int>>* drawn = nullptr) {
  return [drawn](int points) -> base::Result<std::unique_ptr<Face>> {
    return std::unique_ptr<Face>(std::make_unique<FixedFace>(points, drawn));
  };
}

// The width limit is inclusive: "one two" is 7 x 5 = 35 px and just fits 35, while adding " three"
// would make 65. Blank text gives no lines at all, not one empty line.
TEST(Poster, WrapsGreedilyByWholeWords) {
  FixedFace face(10, nullptr);  // 5 px a character
  struct Case {
    std::string text;
    int max;
    std::vector<std::string> lines;
  } cases[] = {
      {"one two three", 35, {"one two", "three"}},
      {"  one   two  ", 100, {"one two"}},
      {"a extraordinarily b", 20, {"a", "extraordinarily", "b"}},
      {"   ", 100, {}},
      {"", 100, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(face, c.text, c.max), c.lines) << c.text;
}

TEST(Poster, FitsAtTheLargestSizeThatHoldsTheLines) {
  // 34 pt: 17 px a character; two lines of up to 20 characters in 340 px,
  // line height 44, 2 x 44 <= 190.
  auto fitted = FitText(FixedFaces(), "aaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbb", {0, 0, 340, 190});
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(fitted->points, 34);
  EXPECT_EQ(fitted->lines.size(), 2u);
}

TEST(Poster, OverflowsEvenlyAtTheSmallestSize) {
  // At 14 pt (7 px a character, line height 18) nine words of 10
  // characters each need nine lines in 75 px: 162 > 158.
  std::string quote;
  // The trailing space must not produce a tenth line. Two words would need 21 x 7 = 147 px, so
  // each stands alone.
  for (int i = 0; i < 9; ++i) quote += std::string(10, 'a' + i) + " ";
  std::vector<std::pair<int, int>> drawn;
  auto fitted = FitText(FixedFaces(&drawn), quote, {100, 200, 75, 158});
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(fitted->points, 14);
  ASSERT_EQ(fitted->lines.size(), 9u);
  Image image;
  DrawLines(image, *fitted->face, fitted->lines, fitted->points, {100, 200, 75, 158});
  ASSERT_EQ(drawn.size(), 9u);
  // Block 162 px high centred on 158: starts 2 px above the region
  // (integer division toward zero), first baseline 14 px below that.
  EXPECT_EQ(drawn[0], std::make_pair(100 + (75 - 70) / 2, 200 + (158 - 162) / 2 + 14));
  // Nine lines have eight steps of 18 px between their baselines, 144 px in all.
  EXPECT_EQ(drawn[8].second - drawn[0].second, 8 * 18);
}

Image Plain(int w, int h) {
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = 20;
    img.pixels[i + 1] = 30;
    img.pixels[i + 2] = 40;
    img.pixels[i + 3] = 255;
  }
  return img;
}

TEST(Poster, RendersTheQuoteIntoTheRegionOnly) {
  const Region region{575, 250, 550, 190};
  auto tpl = EncodePNG(Plain(1200, 680));
  ASSERT_TRUE(tpl.has_value());

  // An empty quote must leave each template pixel as it was.
  auto bare = Render(*tpl, "", region);
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  auto bare_img = DecodePNG(*bare);
  ASSERT_TRUE(bare_img.has_value());
  EXPECT_EQ(bare_img->pixels, Plain(1200, 680).pixels);

  auto poster = Render(*tpl, "Every schedule is a promise kept in the dark.", region);
  ASSERT_TRUE(poster.has_value()) << poster.error().message();
  auto img = DecodePNG(*poster);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 1200);
  EXPECT_EQ(img->height, 680);
  int inside = 0, outside = 0;
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x) {
      const uint8_t* p = &img->pixels[(static_cast<size_t>(y) * img->width + x) * 4];
      // Whatever differs from the background colour counts as text, including the blended edges of
      // glyphs.
      if (p[0] == 20 && p[1] == 30 && p[2] == 40) continue;
      const bool in = x >= region.X && x < region.X + region.Width && y >= region.Y &&
                      y < region.Y + region.Height;
      (in ? inside : outside)++;
      // Full red occurs only where the text colour covers the pixel completely, so green must be
      // full too.
      if (p[0] == 240) {
        EXPECT_EQ(p[1], 240);
      }
    }
  }
  EXPECT_GT(inside, 500);
  EXPECT_EQ(outside, 0);
}

TEST(Poster, EncodedPicturesReadBackPixelForPixel) {
  Image opaque = Plain(37, 5);
  // Byte 28 is the red of the eighth pixel in the first row.
  opaque.pixels[4 * 7] = 0;  // a red step between neighbours
  Image clear = Plain(3, 2);
  // One alpha below 255, here the first pixel's, is enough to make the picture not opaque.
  clear.pixels[3] = 10;
  for (const Image& img : {opaque, clear}) {
    auto png = EncodePNG(img);
    ASSERT_TRUE(png.has_value());
    auto back = DecodePNG(*png);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->width, img.width);
    EXPECT_EQ(back->pixels, img.pixels);
  }
  // Opaque pictures go out as RGB (colour type 2), others as RGBA (6).
  EXPECT_EQ(EncodePNG(opaque)->at(25), 2);
  // Offset 25 follows the 8-byte signature, the chunk's length and type (8), width and height (8)
  // and the bit depth (1).
  EXPECT_EQ(EncodePNG(clear)->at(25), 6);
  EXPECT_FALSE(EncodePNG(Image{}).has_value());
}

TEST(Poster, RefusesWhatIsNotAPicture) {
  auto r = Render("not a png", "quote", {0, 0, 10, 10});
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(r.error().message().rfind("png: ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace vellicor::poster
