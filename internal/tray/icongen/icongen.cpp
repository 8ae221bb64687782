// Draws the tray's icon at build time and writes it as a C++ string
// literal, so that the program carries it in read-only data that is paged
// in only when read. The PNGs are written without compression (stored
// deflate blocks), so that no image library is needed.
// ICO: a 6-byte header (0, type 1, count), one 16-byte entry per image
// (width and height with 0 for 256, 0 colours, 1 plane, 32 bits, size,
// offset), then the PNGs.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Table-driven CRC-32 with the low bit first. Inverting on entry and on exit cancels out between
// calls, so a checksum can be continued by passing the previous result as crc.
uint32_t Crc32(std::string_view data, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void PutBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
void PutLE16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void PutLE32(std::string& out, uint32_t v) {
  PutLE16(out, v & 0xffff);
  PutLE16(out, v >> 16);
}

// The length counts the data alone, while the checksum covers type and data, hence the joined
// body.
void Chunk(std::string& png, std::string_view type, std::string_view data) {
  PutBE32(png, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body += data;
  png += body;
  PutBE32(png, Crc32(body));
}

// zlib stream of stored blocks.
std::string Stored(std::string_view raw) {
  std::string out("\x78\x01", 2);
  size_t pos = 0;
  // The body runs once even for empty input, because the stream needs a block marked as final.
  do {
    // A stored block's length has 16 bits. The 256-pixel image has 256 * (1 + 1024) = 262400 raw
    // bytes, so it takes four full blocks and a last one of 260.
    const size_t n = std::min<size_t>(65535, raw.size() - pos);
    out += static_cast<char>(pos + n == raw.size() ? 1 : 0);
    PutLE16(out, static_cast<uint32_t>(n));
    PutLE16(out, static_cast<uint32_t>(~n & 0xffff));
    out.append(raw.substr(pos, n));
    pos += n;
  } while (pos < raw.size());
  // Adler-32 over the uncompressed bytes. Reducing at each step keeps both sums below 65521, so
  // each fits its 16-bit half.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  PutBE32(out, (b << 16) | a);
  return out;
}

// Projects the point onto the line through both ends and clamps the position to the segment, so
// beyond an end the distance is to that end. The ends must differ, or the division is by zero.
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// 0 outside, 1 orange, 2 black, at a point of the unit square.
int Shade(double x, double y) {
  constexpr double r = 0.22;
  // Measures from the nearest point of a square inset by r, which rounds the corners. (0.05, 0.05)
  // clamps to (0.22, 0.22), about 0.24 away and so outside; (0.05, 0.5) is 0.17 away and inside.
  const double cx = std::clamp(x, r, 1 - r), cy = std::clamp(y, r, 1 - r);
  if (std::hypot(x - cx, y - cy) > r) return 0;
  constexpr double half = 0.055;
  // Two strokes for the V, two for the L; y grows downwards, so 0.72 is the foot of the letters.
  const bool mark = SegmentDistance(x, y, 0.17, 0.28, 0.32, 0.72) < half ||
                    SegmentDistance(x, y, 0.32, 0.72, 0.47, 0.28) < half ||
                    SegmentDistance(x, y, 0.59, 0.28, 0.59, 0.72) < half ||
                    SegmentDistance(x, y, 0.59, 0.72, 0.84, 0.72) < half;
  return mark ? 2 : 1;
}

std::string RenderPNG(int size) {
  std::string raw;
  constexpr int kSamples = 4;
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < size; ++x) {
      int orange = 0, black = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples lie at the centres of a 4 by 4 grid in the pixel, scaled to the unit square so
          // that the drawing is the same at each size.
          const int s =
              Shade((x + (sx + 0.5) / kSamples) / size, (y + (sy + 0.5) / kSamples) / size);
          orange += s == 1;
          black += s == 2;
        }
      }
      const int total = kSamples * kSamples, covered = orange + black;
      // Colour is averaged over the covered samples alone and coverage goes into alpha, so edges
      // do not darken. With 8 orange, 4 black and 4 empty samples, red is 249 * 8 / 12 = 166 and
      // alpha 255 * 12 / 16 = 191. An uncovered pixel skips the division.
      const auto channel = [&](int lit) {
        return static_cast<char>(covered ? lit * orange / covered : 0);
      };
      raw += channel(0xf9);
      raw += channel(0x73);
      raw += channel(0x16);
      raw += static_cast<char>(255 * covered / total);
    }
  }
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  PutBE32(ihdr, size);
  PutBE32(ihdr, size);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", Stored(raw));
  Chunk(png, "IEND", "");
  return png;
}

std::string RenderICO() {
  constexpr std::array<int, 4> kSizes = {16, 32, 48, 256};
  std::string head, images;
  PutLE16(head, 0);
  PutLE16(head, 1);
  PutLE16(head, kSizes.size());
  // Offsets count from the start of the file: the first PNG begins at 6 + 16 * 4 = 70, the next
  // one right after it.
  uint32_t offset = 6 + 16 * kSizes.size();
  for (int size : kSizes) {
    const std::string png = RenderPNG(size);
    head += static_cast<char>(size == 256 ? 0 : size);
    head += static_cast<char>(size == 256 ? 0 : size);
    head += std::string("\0\0", 2);
    PutLE16(head, 1);
    PutLE16(head, 32);
    PutLE32(head, static_cast<uint32_t>(png.size()));
    PutLE32(head, offset);
    offset += png.size();
    images += png;
  }
  return head + images;
}

}  // namespace

// icongen OUTPUT: writes `constexpr char kIconICO[] = "...";`.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: icongen OUTPUT\n");
    return 2;
  }
  const std::string ico = RenderICO();
  std::string out = "// Generated by internal/tray/icongen; the tray icon as an ICO file.\n";
  out += "constexpr char kIconICO[] =\n";
  for (size_t i = 0; i < ico.size(); i += 64) {
    out += "    \"";
    for (size_t j = i; j < std::min(ico.size(), i + 64); ++j) {
      char hex[5];
      // The cast keeps bytes above 0x7f from being sign-extended to eight hex digits. A hex escape
      // runs on over following hex digits, so each byte is escaped and the next backslash or quote
      // ends it.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(ico[j]));
      out += hex;
    }
    out += "\"\n";
  }
  out += "    ;\n";
  std::FILE* f = std::fopen(argv[1], "wb");
  // Closing flushes what is still buffered, so its result counts as part of the write.
  if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() ||
      std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
