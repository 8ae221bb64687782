/*
 * Writes a quotation onto a PNG template and returns the result as a new PNG. Render decodes the
 * template to RGBA, FitText picks a type size by wrapping the text at ever smaller sizes,
 * DrawLines centres and blends the lines, and EncodePNG packs the pixels. The face that measured
 * the chosen size is handed on to the drawing step, so the line breaks and the drawn glyphs agree.
 * Failures travel up as results, and the only data shared between calls is the read-only typeface.
 */
#include "internal/poster/poster.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <utf8proc.h>
#include <zlib.h>

#include <cstring>

#include "internal/base/text.h"

// The typeface's bytes, placed in the program by the assembler so that no
// file is read at run time (the path comes from the build).
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global vellicor_poster_font\n"
    "vellicor_poster_font:\n"
    ".incbin \"" VELLICOR_POSTER_FONT
    "\"\n"
    ".global vellicor_poster_font_end\n"
    "vellicor_poster_font_end:\n"
    ".previous\n");
// Both names are labels, not stored pointers: declared as arrays they yield addresses, and the
// difference of the two is the typeface's size. C linkage keeps the names as the assembler wrote
// them.
extern "C" const unsigned char vellicor_poster_font[];
extern "C" const unsigned char vellicor_poster_font_end[];

namespace vellicor::poster {
namespace {

constexpr int kDPI = 96;
// The two sizes must differ by a multiple of the step of 2 in FitText. Otherwise its loop would
// skip kSmallest and end in an error when nothing fits.
constexpr int kLargest = 34;
constexpr int kSmallest = 14;

// Integer arithmetic rounds down: 34 gives 44 and 14 gives 18.
int LineHeight(int points) { return points * 13 / 10; }

// Decodes UTF-8 without ever failing. Each undecodable byte becomes U+FFFD and counts as one byte,
// so the loop always advances: "a", 0xFF, "b" gives three code points.
std::vector<char32_t> Runes(std::string_view text) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t r = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
    if (n <= 0) {
      r = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(r));
    p += n;
    left -= n;
  }
  return out;
}

class FreeTypeFace final : public Face {
 public:
  // The face belongs to the library and has to go first. The null checks cover an object that Open
  // abandoned halfway.
  ~FreeTypeFace() override {
    if (face_ != nullptr) FT_Done_Face(face_);
    if (lib_ != nullptr) FT_Done_FreeType(lib_);
  }

  static base::Result<std::unique_ptr<Face>> Open(int points) {
    auto f = std::make_unique<FreeTypeFace>();
    if (FT_Init_FreeType(&f->lib_) != 0) {
      return base::Unexpected(base::Error("poster: cannot start the font engine"));
    }
    const auto size = static_cast<FT_Long>(vellicor_poster_font_end - vellicor_poster_font);
    // FreeType reads from this memory for as long as the face lives and makes no copy, which suits
    // bytes that stay in the program image.
    if (FT_New_Memory_Face(f->lib_, vellicor_poster_font, size, 0, &f->face_) != 0) {
      return base::Unexpected(base::Error("poster: cannot parse the typeface"));
    }
    // Sizes are in 1/64 point, and a width of 0 means the same as the height.
    if (FT_Set_Char_Size(f->face_, 0, points * 64, kDPI, kDPI) != 0) {
      return base::Unexpected(base::Error("poster: cannot size the typeface"));
    }
    return std::unique_ptr<Face>(std::move(f));
  }

  int Width(std::string_view text) override {
    int64_t total = 0;
    Walk(text, false, [&](int64_t pen, const FT_GlyphSlot) { total = pen; });
    // Rounds up to whole pixels: 64 units give 1, 65 give 2.
    return static_cast<int>((total + 63) >> 6);
  }

  // Here (x, y) is the start of the baseline, not a top corner: bitmap_top counts upwards from it.
  // Pixels outside the image are skipped, so text may overhang an edge.
  void Draw(Image& image, int x, int y, std::string_view text, Color color) override {
    Walk(text, true, [&](int64_t pen, const FT_GlyphSlot g) {
      const FT_Bitmap& bm = g->bitmap;
      const int left = x + static_cast<int>(pen >> 6) + g->bitmap_left;
      const int top = y - g->bitmap_top;
      for (unsigned row = 0; row < bm.rows; ++row) {
        const int py = top + static_cast<int>(row);
        if (py < 0 || py >= image.height) continue;
        for (unsigned col = 0; col < bm.width; ++col) {
          const int px = left + static_cast<int>(col);
          if (px < 0 || px >= image.width) continue;
          // Rows are pitch bytes apart, which can be more than the glyph's width. Each byte is a
          // coverage from 0 to 255.
          const unsigned coverage = bm.buffer[row * static_cast<unsigned>(bm.pitch) + col];
          const unsigned a = coverage * color.a / 255;
          if (a == 0) continue;
          uint8_t* d = &image.pixels[(static_cast<size_t>(py) * image.width + px) * 4];
          // The source alpha of 255 keeps opaque pixels opaque, as (255 * a + 255 * (255 - a)) /
          // 255 is 255. That lets EncodePNG still choose RGB.
          const uint8_t src[4] = {color.r, color.g, color.b, 255};
          for (int c = 0; c < 4; ++c)
            d[c] = static_cast<uint8_t>((src[c] * a + d[c] * (255 - a)) / 255);
        }
      }
    });
  }

 private:
  // Calls `at` for each glyph with the pen position before it (1/64 px,
  // from the text's origin); the last call, with no glyph, gives the end.
  template <typename F>
  void Walk(std::string_view text, bool render, F&& at) {
    int64_t pen = 0;
    FT_UInt previous = 0;
    const FT_Int32 flags = render ? FT_LOAD_RENDER : FT_LOAD_DEFAULT;
    for (char32_t r : Runes(text)) {
      const FT_UInt glyph = FT_Get_Char_Index(face_, r);
      // Glyph 0 stands for a missing character and also marks the start of the text; neither takes
      // part in kerning.
      if (previous != 0 && glyph != 0 && FT_HAS_KERNING(face_)) {
        FT_Vector kern{};
        if (FT_Get_Kerning(face_, previous, glyph, FT_KERNING_DEFAULT, &kern) == 0) pen += kern.x;
      }
      if (FT_Load_Glyph(face_, glyph, flags) != 0) continue;
      // The glyph slot is overwritten by the next load, so the callback has to finish with the
      // bitmap before it returns. Drawing gets only these calls, measuring only the final one.
      if (render) at(pen, face_->glyph);
      pen += face_->glyph->advance.x;
      previous = glyph;
    }
    if (!render) at(pen, nullptr);
  }

  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

}  // namespace

FaceMaker BuiltinFaces() { return &FreeTypeFace::Open; }

// Fills lines greedily and collapses runs of white space. A word wider than max_width is not split
// but gets a line of its own, and blank text gives no lines.
std::vector<std::string> Wrap(Face& face, std::string_view text, int max_width) {
  std::vector<std::string> lines;
  std::string current;
  for (std::string_view word : base::Fields(text)) {
    std::string trial = current.empty() ? std::string(word) : current + " " + std::string(word);
    if (!current.empty() && face.Width(trial) > max_width) {
      lines.push_back(std::move(current));
      current = std::string(word);
    } else {
      current = std::move(trial);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// Wraps afresh at each size, since smaller type moves the breaks. If a text takes three lines
// throughout and the height is 100, size 28 needs 108 and fails, while 26 needs 99 and is taken.
// The smallest size is accepted even when too tall.
base::Result<Fitted> FitText(const FaceMaker& faces, std::string_view quote, const Region& region) {
  for (int points = kLargest; points >= kSmallest; points -= 2) {
    VL_ASSIGN_OR_RETURN(auto face, faces(points));
    std::vector<std::string> lines = Wrap(*face, quote, region.Width);
    const int64_t height = static_cast<int64_t>(LineHeight(points)) * lines.size();
    if (height <= region.Height || points == kSmallest) {
      return Fitted{std::move(lines), std::move(face), points};
    }
  }
  return base::Unexpected(base::Error("poster: no size to try"));  // unreachable
}

void DrawLines(Image& image, Face& face, const std::vector<std::string>& lines, int points,
               const Region& region) {
  const int line_height = LineHeight(points);
  const int total = line_height * static_cast<int>(lines.size());
  // Centres the block, then steps down to the first baseline. With Y 50, height 200 and two lines
  // at 20 points, the total is 52, so the baselines lie at 50 + 74 + 20 = 144 and at 170.
  const int first_baseline = region.Y + (region.Height - total) / 2 + points;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int x = region.X + (region.Width - face.Width(lines[i])) / 2;
    face.Draw(image, x, first_baseline + static_cast<int>(i) * line_height, lines[i], kTextColor);
  }
}

base::Result<Image> DecodePNG(std::string_view png) {
  png_image img;
  // libpng expects a zeroed structure with the version set before reading begins.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, png.data(), png.size()) == 0) {
    return base::Unexpected(base::Error(std::string("png: ") + img.message));
  }
  // Chosen between the two read calls, this makes libpng convert whatever the file holds to 8-bit
  // RGBA. PNG_IMAGE_SIZE depends on it, so it must come before the resize.
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    const std::string message = img.message;
    png_image_free(&img);
    return base::Unexpected(base::Error("png: " + message));
  }
  return out;
}

namespace {

// Big-endian, as PNG requires: 258 becomes 0, 0, 1, 2.
void PutU32(std::string& out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

void PutChunk(std::string& out, const char* type, std::string_view data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  // Marks the point after the length, because the checksum covers type and data but not the
  // length. The pointer is taken only after the appends, which may move the buffer.
  const size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  const auto* p = reinterpret_cast<const Bytef*>(out.data() + start);
  PutU32(out, static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(out.size() - start))));
}

}  // namespace

// PNG written here rather than by libpng: libpng's simplified writer tries
// every row filter and takes several times longer, and its full API needs
// longjmp. An opaque image goes out as RGB, each row filtered by "Up" (the
// one that suits gradients and flat areas), compressed at zlib's default.
base::Result<std::string> EncodePNG(const Image& image) {
  const size_t w = static_cast<size_t>(image.width);
  const size_t h = static_cast<size_t>(image.height);
  if (w == 0 || h == 0 || image.pixels.size() != w * h * 4) {
    return base::Unexpected(base::Error("png: image has no pixels or the wrong number"));
  }
  bool opaque = true;
  for (size_t i = 3; i < image.pixels.size() && opaque; i += 4) opaque = image.pixels[i] == 255;
  const size_t channels = opaque ? 3 : 4;
  const size_t row = w * channels;
  std::string raw((row + 1) * h, '\0');
  // The row above the first counts as zeros, so the first row is stored unchanged.
  std::vector<uint8_t> prev(row, 0), cur(row);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* src = &image.pixels[y * w * 4];
    for (size_t x = 0; x < w; ++x) std::memcpy(&cur[x * channels], &src[x * 4], channels);
    char* dst = &raw[y * (row + 1)];
    dst[0] = 2;  // Up
    // Differences wrap modulo 256: 10 below 250 is stored as 16, and a decoder gets 250 + 16 =
    // 266, which is 10 again.
    for (size_t i = 0; i < row; ++i) dst[i + 1] = static_cast<char>(cur[i] - prev[i]);
    prev.swap(cur);
  }
  // Holds the worst-case size going in and the real one after compress2, to which the buffer is
  // then cut.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string idat(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(idat.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return base::Unexpected(base::Error("png: compression failed"));
  }
  idat.resize(size);
  std::string header;
  PutU32(header, static_cast<uint32_t>(w));
  PutU32(header, static_cast<uint32_t>(h));
  // Braces make this a list of five bytes, which completes the 13-byte header. Type 2 is RGB and 6
  // is RGBA, matching the channels chosen above.
  header += std::string{8, opaque ? '\2' : '\6', 0, 0, 0};  // depth, colour type, methods
  std::string out = "\x89PNG\r\n\x1a\n";
  PutChunk(out, "IHDR", header);
  PutChunk(out, "IDAT", idat);
  PutChunk(out, "IEND", "");
  return out;
}

base::Result<std::string> Render(std::string_view template_png, std::string_view quote,
                                 const Region& region, const FaceMaker& faces) {
  VL_ASSIGN_OR_RETURN(auto image, DecodePNG(template_png));
  VL_ASSIGN_OR_RETURN(auto fitted, FitText(faces, quote, region));
  DrawLines(image, *fitted.face, fitted.lines, fitted.points, region);
  return EncodePNG(image);
}

}  // namespace vellicor::poster
