/*
 * Parses the embedded icon by hand and checks its directory and the outline of each PNG. LE reads
 * the little-endian ICO fields and BE32 the big-endian PNG ones; neither checks bounds, so sizes
 * are asserted first.
 */
#include "internal/tray/icon.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vellicor::tray {
namespace {

uint32_t LE(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

uint32_t BE32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(Icon, AnICOOfFourPNGs) {
  const std::string ico(Icon());
  ASSERT_GT(ico.size(), 6u + 4 * 16);
  EXPECT_EQ(LE(ico, 0, 2), 0u);
  EXPECT_EQ(LE(ico, 2, 2), 1u);
  ASSERT_EQ(LE(ico, 4, 2), 4u);
  const uint32_t sizes[] = {16, 32, 48, 256};
  for (int i = 0; i < 4; ++i) {
    const size_t entry = 6 + 16 * i;
    // A single byte cannot hold 256, so that size is stored as 0.
    EXPECT_EQ(LE(ico, entry, 1), sizes[i] % 256);
    EXPECT_EQ(LE(ico, entry + 6, 2), 32u);
    const uint32_t size = LE(ico, entry + 8, 4), offset = LE(ico, entry + 12, 4);
    ASSERT_LE(offset + size, ico.size());
    const std::string png = ico.substr(offset, size);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The first chunk's type follows the 8-byte signature and a 4-byte length; width and height
    // come right after it.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(BE32(png, 16), sizes[i]);
    EXPECT_EQ(BE32(png, 20), sizes[i]);
    // The closing chunk has no data, so its type sits just before the final 4-byte checksum.
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  }
}

}  // namespace
}  // namespace vellicor::tray
