// The quote poster: a personality pack's template picture with the day's
// quote set, centred, into a fixed rectangle of it. The typeface (DejaVu
// Sans, regular) is compiled in and parsed for each rendering; nothing is
// kept between renderings.
//
// Text is fitted by trying 34, 32, ... 14 points: the first size whose
// greedily wrapped lines, 1.3 x size apart, fit the region's height wins;
// when none does, 14 points is used and the block overflows the region
// equally above and below.
//
// Thread-safe: every call works on its own face and image.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vellicor::poster {

struct Region {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
};

// 8-bit RGBA pixels, row after row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

struct Color {
  uint8_t r, g, b, a;
};
inline constexpr Color kTextColor{240, 240, 240, 255};

// A typeface at one size: how wide a text is and how to draw it.
class Face {
 public:
  virtual ~Face() = default;
  // The text's advance width in whole pixels (1/64 pixels rounded up).
  virtual int Width(std::string_view text) = 0;
  // Draws the text with its origin (left end of the baseline) at (x, y).
  virtual void Draw(Image& image, int x, int y, std::string_view text, Color color) = 0;
};

// The face of the given size in points; nullptr with an error when the
// typeface cannot be loaded.
using FaceMaker = std::function<base::Result<std::unique_ptr<Face>>(int points)>;

// The compiled-in typeface at 96 dpi with full hinting.
FaceMaker BuiltinFaces();

// Words of `text` joined greedily into lines no wider than max_width; a
// word wider than that stands on a line of its own.
std::vector<std::string> Wrap(Face& face, std::string_view text, int max_width);

struct Fitted {
  std::vector<std::string> lines;
  std::unique_ptr<Face> face;
  int points = 0;
};
base::Result<Fitted> FitText(const FaceMaker& faces, std::string_view quote, const Region& region);

// Draws the lines centred in the region, each line on its own.
void DrawLines(Image& image, Face& face, const std::vector<std::string>& lines, int points,
               const Region& region);

base::Result<Image> DecodePNG(std::string_view png);
base::Result<std::string> EncodePNG(const Image& image);

// The template (PNG bytes) with the quote drawn into the region, as PNG.
base::Result<std::string> Render(std::string_view template_png, std::string_view quote,
                                 const Region& region, const FaceMaker& faces = BuiltinFaces());

}  // namespace vellicor::poster
