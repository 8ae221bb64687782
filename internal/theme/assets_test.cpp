// The packs' files as the page tree ships them: every pack has its quotes,
// its portrait and a template of the poster's size whose quote region is
// dark enough for the light quote text.
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/poster/poster.h"
#include "internal/testutil/testutil.h"
#include "internal/theme/theme.h"

namespace vellicor::theme {
namespace {

std::string Asset(const std::string& id, const std::string& name) {
  return testutil::ReadFileOrEmpty(std::string(VELLICOR_THEME_ASSETS) + "/" + id + "/" + name);
}

TEST(ThemeAssets, EveryPackShipsQuotesPortraitAndADarkQuoteRegion) {
  for (const Theme& t : Builtins()) {
    const std::string quotes = Asset(t.ID, "quotes.txt");
    EXPECT_GE(base::Split(quotes, '\n').size(), 10u) << t.ID;
    EXPECT_EQ(quotes.find('"'), std::string::npos) << t.ID;

    auto portrait = poster::DecodePNG(Asset(t.ID, "portrait.png"));
    ASSERT_TRUE(portrait.has_value()) << t.ID;
    EXPECT_EQ(portrait->width, 660);
    EXPECT_EQ(portrait->height, 565);

    auto tpl = poster::DecodePNG(Asset(t.ID, "template.png"));
    ASSERT_TRUE(tpl.has_value()) << t.ID;
    ASSERT_EQ(tpl->width, 1200);
    ASSERT_EQ(tpl->height, 680);
    const Region& q = t.QuoteRegion;
    uint64_t sum = 0;
    for (int y = q.Y; y < q.Y + q.Height; ++y) {
      for (int x = q.X; x < q.X + q.Width; ++x) {
        const uint8_t* p = &tpl->pixels[(static_cast<size_t>(y) * tpl->width + x) * 4];
        sum += (p[0] * 299u + p[1] * 587u + p[2] * 114u) / 1000;
      }
    }
    EXPECT_LT(sum / (static_cast<uint64_t>(q.Width) * q.Height), 60u) << t.ID;
  }
}

}  // namespace
}  // namespace vellicor::theme
