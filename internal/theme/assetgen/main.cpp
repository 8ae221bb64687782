// Draws the personality packs' pictures: for each pack a poster template
// (1,200 x 680, RGB, dark behind its quote region so that the light quote
// text reads) and a portrait (660 x 565). The output is committed to the
// page tree; run this again only to change the pictures:
//   theme-assetgen <page tree>/theme-assets
// The drawing is deterministic: the same program draws the same bytes.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/poster/poster.h"
#include "internal/theme/theme.h"

namespace {

using vellicor::poster::Color;
using vellicor::poster::Image;

// Channels run from 0 to 255 but stay doubles, so a colour from Mix is rounded just once, when
// Blend writes it to a byte.
struct RGB {
  double r, g, b;
};

// The gradient runs from top to bottom, and main swaps the two for the portrait. Shade must stay
// dark: besides the silhouettes it fills the panel behind the light quote text.
struct Palette {
  RGB top, bottom, accent, second, shade;
};

// An id without a branch of its own, such as "pellith", gets the last palette.
Palette PaletteOf(const std::string& id) {
  if (id == "zorvane")
    return {{22, 48, 88}, {214, 132, 74}, {240, 196, 92}, {236, 238, 242}, {12, 16, 28}};
  if (id == "graddock")
    return {{40, 46, 54}, {92, 110, 118}, {196, 82, 52}, {168, 176, 180}, {10, 12, 16}};
  if (id == "hollimar")
    return {{58, 86, 62}, {206, 176, 112}, {150, 52, 40}, {246, 232, 196}, {14, 18, 12}};
  return {{78, 40, 96}, {232, 150, 120}, {62, 168, 176}, {250, 214, 92}, {20, 12, 26}};
}

// A fixed pseudo-random sequence, so that the pictures never change by
// themselves.
struct Rand {
  // Unsigned, so the multiplication in Next wraps modulo 2^32 by definition and the same seed
  // gives the same sequence.
  uint32_t s;
  double Next() {
    s = s * 1664525u + 1013904223u;
    // Dropping the low 8 bits, the least random ones of such a generator, leaves 24, so the result
    // lies in [0, 1).
    return (s >> 8) / double(1 << 24);
  }
};

// Opaque white, four bytes a pixel. Blend writes the first three and leaves the alpha byte at 255.
Image Blank(int w, int h) { return Image{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 255)}; }

// Pixels outside the image are ignored, so shapes may hang over the edges without clipping
// themselves. Opacity a is capped at 1: a channel of 200 at 0.25 over 100 gives 125.
void Blend(Image& img, int x, int y, RGB c, double a) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height || a <= 0) return;
  a = std::min(a, 1.0);
  uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * 4];
  p[0] = uint8_t(std::lround(c.r * a + p[0] * (1 - a)));
  p[1] = uint8_t(std::lround(c.g * a + p[1] * (1 - a)));
  p[2] = uint8_t(std::lround(c.b * a + p[2] * (1 - a)));
}

// Linear per channel: t = 0 gives a and t = 1 gives b. t is not clamped.
RGB Mix(RGB a, RGB b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Smooth: the poster is encoded afresh on every request, and a picture
// without grain compresses several times faster.
void Gradient(Image& img, RGB top, RGB bottom) {
  for (int y = 0; y < img.height; ++y) {
    // Dividing by height - 1 makes the last row exactly `bottom`; the image needs at least two
    // rows.
    const RGB c = Mix(top, bottom, double(y) / (img.height - 1));
    for (int x = 0; x < img.width; ++x) Blend(img, x, y, c, 1);
  }
}

void Disc(Image& img, double cx, double cy, double r, RGB c, double a) {
  // The box reaches a pixel beyond the radius to take in the soft edge.
  for (int y = int(cy - r - 1); y <= int(cy + r + 1); ++y) {
    for (int x = int(cx - r - 1); x <= int(cx + r + 1); ++x) {
      const double d = std::hypot(x - cx, y - cy);
      // The edge fades over one pixel: full opacity up to r - 0.5 from the centre, half at r, none
      // from r + 0.5.
      Blend(img, x, y, c, a * std::clamp(r - d + 0.5, 0.0, 1.0));
    }
  }
}

// A filled polygon, by even-odd scanlines.
void Polygon(Image& img, const std::vector<std::pair<double, double>>& pts, RGB c, double a) {
  double lo = 1e9, hi = -1e9;
  for (auto [x, y] : pts) lo = std::min(lo, y), hi = std::max(hi, y);
  for (int y = std::max(0, int(lo)); y <= std::min(img.height - 1, int(hi)); ++y) {
    std::vector<double> xs;
    // Rows are sampled at their centre.
    const double sy = y + 0.5;
    for (size_t i = 0; i < pts.size(); ++i) {
      auto [x1, y1] = pts[i];
      auto [x2, y2] = pts[(i + 1) % pts.size()];
      // Counting one end of an edge and not the other makes a corner that lies on the scanline
      // count correctly, so crossings come in pairs. It also skips horizontal edges, for which the
      // division would be by zero. An edge from (0, 0) to (10, 10) crosses sy = 4.5 at x = 4.5.
      if ((y1 <= sy) != (y2 <= sy)) xs.push_back(x1 + (sy - y1) * (x2 - x1) / (y2 - y1));
    }
    std::sort(xs.begin(), xs.end());
    // Once sorted, crossings 0 and 1 bound the first filled span, 2 and 3 the next.
    for (size_t i = 0; i + 1 < xs.size(); i += 2) {
      for (int x = int(xs[i]); x <= int(xs[i + 1]); ++x) Blend(img, x, y, c, a);
    }
  }
}

void Stroke(Image& img, double x1, double y1, double x2, double y2, double w, RGB c, double a) {
  const double len = std::hypot(x2 - x1, y2 - y1);
  for (double t = 0; t <= len; t += 0.5) {
    Disc(img, x1 + (x2 - x1) * t / len, y1 + (y2 - y1) * t / len, w / 2, c, a * 0.25);
  }
}

// (x, y) is a point on the deck line: the hull lies below it, the mast and sails above. All
// offsets scale with s.
void Ship(Image& img, double x, double y, double s, const Palette& p) {
  Polygon(img,
          {{x - 120 * s, y}, {x + 140 * s, y}, {x + 100 * s, y + 40 * s}, {x - 90 * s, y + 40 * s}},
          p.shade, 0.9);
  Stroke(img, x, y, x, y - 190 * s, 5 * s, p.shade, 1);
  Polygon(img, {{x + 6 * s, y - 180 * s}, {x + 6 * s, y - 20 * s}, {x + 110 * s, y - 20 * s}},
          p.second, 0.9);
  Polygon(img, {{x - 6 * s, y - 150 * s}, {x - 6 * s, y - 20 * s}, {x - 90 * s, y - 20 * s}},
          p.second, 0.75);
}

// Seen from above with the nose to the right; the two wings are the same polygon mirrored about y.
void Plane(Image& img, double x, double y, double s, const Palette& p) {
  Polygon(img, {{x - 70 * s, y}, {x + 70 * s, y - 6 * s}, {x + 80 * s, y}, {x + 70 * s, y + 6 * s}},
          p.shade, 0.85);
  Polygon(img, {{x, y}, {x + 20 * s, y}, {x - 30 * s, y + 60 * s}, {x - 45 * s, y + 60 * s}},
          p.shade, 0.85);
  Polygon(img, {{x, y}, {x + 20 * s, y}, {x - 30 * s, y - 60 * s}, {x - 45 * s, y - 60 * s}},
          p.shade, 0.85);
}

// The ridge swings at most 30 + 14 = 44 pixels either side of `base`; `phase` shifts just the
// longer wave.
void Hills(Image& img, double base, const Palette& p, double phase) {
  for (int x = 0; x < img.width; ++x) {
    const double top = base + 30 * std::sin(x / 140.0 + phase) + 14 * std::sin(x / 53.0);
    for (int y = int(top); y < img.height; ++y) Blend(img, x, y, p.shade, 0.55);
  }
}

// y is the underside of the horse's body, not the ground: the legs run on to y + 52 * s, which is
// 78 pixels lower at s = 1.5.
void Rider(Image& img, double x, double y, double s, const Palette& p) {
  Polygon(img,
          {{x - 60 * s, y - 30 * s},
           {x + 50 * s, y - 36 * s},
           {x + 78 * s, y - 70 * s},
           {x + 92 * s, y - 58 * s},
           {x + 66 * s, y - 16 * s},
           {x + 40 * s, y},
           {x - 50 * s, y}},
          p.shade, 0.95);
  for (double lx : {-44.0, -26.0, 28.0, 42.0}) {
    Stroke(img, x + lx * s, y - 4 * s, x + lx * s + 6 * s, y + 52 * s, 7 * s, p.shade, 1);
  }
  Disc(img, x - 6 * s, y - 70 * s, 14 * s, p.shade, 1);
  Stroke(img, x - 6 * s, y - 56 * s, x - 4 * s, y - 28 * s, 14 * s, p.shade, 1);
  Stroke(img, x + 8 * s, y - 120 * s, x - 30 * s, y + 10 * s, 4 * s, p.accent, 1);
  Polygon(img, {{x + 8 * s, y - 120 * s}, {x + 46 * s, y - 110 * s}, {x + 4 * s, y - 100 * s}},
          p.accent, 1);
}

// x0 and x1 bound the centres and starting points, not the paint: a disc can spill 60 pixels past
// them and a stroke can end 240 to the right of x1.
void Splashes(Image& img, Rand& rnd, const Palette& p, double x0, double x1) {
  const RGB colours[] = {p.accent, p.second, {220, 70, 80}, {80, 120, 210}, p.shade};
  for (int i = 0; i < 26; ++i) {
    const double x = x0 + rnd.Next() * (x1 - x0);
    const double y = 60 + rnd.Next() * (img.height - 120);
    Disc(img, x, y, 14 + rnd.Next() * 46, colours[i % 5], 0.55);
  }
  for (int i = 0; i < 7; ++i) {
    const double x = x0 + rnd.Next() * (x1 - x0), y = 80 + rnd.Next() * (img.height - 160);
    Stroke(img, x, y, x + 120 + rnd.Next() * 120, y + (rnd.Next() - 0.5) * 140, 16,
           colours[(i + 2) % 5], 0.8);
  }
}

// `right` is the width the motif is laid out in: 560 on the template, to leave room for the quote,
// and the full 660 on the portrait. Only the splashes draw from rnd.
void Motif(Image& img, const vellicor::theme::Theme& t, const Palette& p, Rand& rnd, double right) {
  Disc(img, right * 0.72, img.height * 0.22, img.height * 0.09, p.accent, 0.85);
  if (t.ID == "zorvane") {
    Ship(img, right * 0.45, img.height * 0.74, 1.15, p);
    Plane(img, right * 0.3, img.height * 0.25, 0.9, p);
  } else if (t.ID == "graddock") {
    Ship(img, right * 0.5, img.height * 0.78, 1.5, p);
    // The lower ends are 26 pixels apart and the upper ones 40, so the three strokes fan out.
    for (int i = 0; i < 3; ++i)
      Stroke(img, right * 0.58 + i * 26, img.height * 0.42, right * 0.55 + i * 40,
             img.height * 0.12, 18, p.second, 0.5);
  } else if (t.ID == "hollimar") {
    Hills(img, img.height * 0.72, p, 0.7);
    Rider(img, right * 0.4, img.height * 0.7, 1.5, p);
  } else {
    Splashes(img, rnd, p, 40, right - 40);
  }
}

// The quote's backdrop: dark, with a thin accent frame, a little larger
// than the region so the text never touches its edge.
void QuotePanel(Image& img, const vellicor::theme::Region& q, const Palette& p) {
  const int pad = 18;
  for (int y = q.Y - pad; y < q.Y + q.Height + pad; ++y) {
    // A tenth of the backdrop shows through: a channel of 250 under a shade of 12 becomes 36. The
    // assets test wants the region's mean brightness below 60.
    for (int x = q.X - pad; x < q.X + q.Width + pad; ++x) Blend(img, x, y, p.shade, 0.9);
  }
  // Drawn after the fill, which would otherwise darken it. The -1 puts the far lines on the last
  // filled row and column.
  for (int x = q.X - pad; x < q.X + q.Width + pad; ++x) {
    Blend(img, x, q.Y - pad, p.accent, 1);
    Blend(img, x, q.Y + q.Height + pad - 1, p.accent, 1);
  }
  for (int y = q.Y - pad; y < q.Y + q.Height + pad; ++y) {
    Blend(img, q.X - pad, y, p.accent, 1);
    Blend(img, q.X + q.Width + pad - 1, y, p.accent, 1);
  }
}

void Title(Image& img, const std::string& text, int x, int y, int points, Color c) {
  // Without a face for this size the picture simply goes without its title.
  auto face = vellicor::poster::BuiltinFaces()(points);
  if (face) (*face)->Draw(img, x, y, text, c);
}

bool WriteRGB(const Image& img, const std::string& path) {
  std::vector<uint8_t> rgb(size_t(img.width) * img.height * 3);
  for (size_t i = 0, j = 0; i < img.pixels.size(); i += 4, j += 3)
    std::memcpy(&rgb[j], &img.pixels[i], 3);
  png_image out;
  // libpng's simplified API expects a zeroed struct with the version set before the call.
  std::memset(&out, 0, sizeof out);
  out.version = PNG_IMAGE_VERSION;
  out.width = png_uint_32(img.width);
  out.height = png_uint_32(img.height);
  out.format = PNG_FORMAT_RGB;
  // Row stride 0 means tightly packed rows, as built above. A return of 0 is failure, with the
  // reason in out.message.
  if (png_image_write_to_file(&out, path.c_str(), 0, rgb.data(), 0, nullptr) == 0) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), out.message);
    return false;
  }
  return true;
}

}  // namespace

// Nothing here creates the pack folders, so <root>/<id> must exist. Exits with 2 on wrong usage
// and 1 at the first failed write; pictures already written stay.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: theme-assetgen <theme-assets folder>\n");
    return 2;
  }
  const std::string root = argv[1];
  uint32_t seed = 7;
  for (const auto& t : vellicor::theme::Builtins()) {
    const Palette p = PaletteOf(t.ID);
    // The seeds are 108, 209, 310 and 411 by position in Builtins(), so reordering the packs can
    // change their pictures. Both pictures of a pack share one sequence, which gives the portrait
    // different splashes from the template.
    Rand rnd{seed += 101};
    Image tpl = Blank(1200, 680);
    Gradient(tpl, p.top, p.bottom);
    Motif(tpl, t, p, rnd, 560);
    // Must follow the motif, whose strokes can reach into the quote region, so that the panel
    // covers them.
    QuotePanel(tpl, t.QuoteRegion, p);
    Title(tpl, t.DisplayName, t.QuoteRegion.X - 18, t.QuoteRegion.Y - 44, 40, {250, 250, 250, 255});
    Image portrait = Blank(660, 565);
    // The template's gradient upside down.
    Gradient(portrait, p.bottom, p.top);
    Motif(portrait, t, p, rnd, 660);
    Disc(portrait, 330, 250, 92, p.shade, 0.92);
    Polygon(portrait, {{190, 565}, {470, 565}, {440, 380}, {220, 380}}, p.shade, 0.92);
    Title(portrait, t.DisplayName, 24, 540, 30, {250, 250, 250, 255});
    const std::string dir = root + "/" + t.ID;
    if (!WriteRGB(tpl, dir + "/template.png") || !WriteRGB(portrait, dir + "/portrait.png"))
      return 1;
  }
  return 0;
}
