/*
 * Drives a Manager over a real file in a temporary folder with a clock that moves only when a test
 * advances it, so expiry, lock and window limits can be hit to the second. The fixture opens the
 * manager before each test; Pair and Wrong wrap the code exchange, and calling Open again replaces
 * the manager by one that has only the file to go on, which stands for a restart. The last test
 * works without the fixture because it scripts the random bytes.
 */
#include "internal/browserpair/browserpair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace vellicor::browserpair {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    auto m = Manager::New(path_, &clock_);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    m_ = std::move(*m);
  }

  // Pairs one browser; returns its token.
  std::string Pair(const std::string& label = "laptop") {
    const std::string code = m_->NewCode().Code;
    auto r = m_->Exchange(code, label);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? r->Token : "";
  }

  // Gives the error text, or "paired" if the exchange unexpectedly works, so one comparison covers
  // both outcomes.
  std::string Wrong(const std::string& code) {
    auto r = m_->Exchange(code, "x");
    return r ? "paired" : r.error().message();
  }

  testutil::TempDir dir_;
  std::string path_ = dir_.Join("paired-browsers.json");
  base::FakeClock clock_{base::Time::FromUnix(1'800'000'000)};
  std::unique_ptr<Manager> m_;
};

TEST_F(PairingTest, CodeFormsThatPairAndThoseThatDoNot) {
  struct Case {
    std::string (*form)(const std::string& display);
    bool pairs;
  } cases[] = {
      {[](const std::string& d) { return d; }, true},
      {[](const std::string& d) { return base::ToLowerASCII(d); }, true},
      {[](const std::string& d) { return d.substr(0, 4) + " " + d.substr(5); }, true},
      {[](const std::string& d) { return d.substr(0, 4) + d.substr(5); }, true},
      {[](const std::string& d) { return d.substr(0, d.size() - 1); }, false},
  };
  // The display form has its hyphen at index 4, so substr(5) starts at the second half. Over all
  // five cases only five exchanges fail, below the ten that would lock.
  for (const auto& c : cases) {
    const std::string display = m_->NewCode().Code;
    ASSERT_EQ(display.size(), 9u);
    EXPECT_EQ(display[4], '-');
    for (char ch : display) {
      if (ch != '-') {
        EXPECT_NE(kAlphabet.find(ch), std::string_view::npos) << display;
      }
    }
    auto r = m_->Exchange(c.form(display), "b");
    EXPECT_EQ(r.has_value(), c.pairs) << c.form(display);
    if (r) {
      EXPECT_EQ(r->Token.size(), 64u);
      EXPECT_EQ(r->ID.size(), 12u);
      EXPECT_EQ(r->ExpiresAt, clock_.Now() + kTokenTTL);
      // Each code pairs one browser.
      EXPECT_EQ(Wrong(c.form(display)), "invalid or expired pairing code");
    }
  }
}

TEST_F(PairingTest, CodeLivesExactlyTwoMinutesAndFiveWrongTriesVoidIt) {
  std::string code = m_->NewCode().Code;
  clock_.Advance(120s);
  // At exactly 120 s the code is dead already, since Exchange wants now to be before the expiry.
  EXPECT_EQ(Wrong(code), "invalid or expired pairing code");

  code = m_->NewCode().Code;
  clock_.Advance(119s);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Wrong("AAAA-AAAA"), "invalid or expired pairing code");
  // The five tries emptied the code, so the right one fails with a second of its life left.
  EXPECT_EQ(Wrong(code), "invalid or expired pairing code");
}

TEST_F(PairingTest, TenFailuresInAMinuteLockTheExchange) {
  // "nothing" has seven characters and so cannot match an eight-character code; the tenth failure
  // starts the lock.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Wrong("nothing"), "invalid or expired pairing code");
  const std::string code = m_->NewCode().Code;
  clock_.Advance(30s);
  // Tries during the lock are neither counted nor extend it.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Wrong(code), "too many wrong codes; wait a minute and ask for a new code");
  }
  clock_.Advance(30s);
  // 60 s after the tenth failure the lock has just ended, and the code, drawn at its start, still
  // has 60 s to live.
  EXPECT_TRUE(m_->Exchange(code, "x").has_value());
}

TEST_F(PairingTest, FailuresOlderThanTheWindowDoNotCount) {
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Wrong("nothing"), "invalid or expired pairing code");
  clock_.Advance(60s);
  // The nine earlier failures are exactly 60 s old and get pruned, so this one counts as the first
  // and no lock follows.
  EXPECT_EQ(Wrong("nothing"), "invalid or expired pairing code");
  const std::string code = m_->NewCode().Code;
  EXPECT_TRUE(m_->Exchange(code, "x").has_value());
}

TEST_F(PairingTest, TwentyBrowsersFillItAndTheCodeSurvives) {
  for (int i = 0; i < 20; ++i) Pair("b" + std::to_string(i));
  const std::string code = m_->NewCode().Code;
  auto full = m_->Exchange(code, "one more");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "too many paired browsers; revoke one first");
  // Freeing one place is enough: the refused exchange returned before the code was spent.
  ASSERT_TRUE(m_->Revoke(m_->List().front().ID));
  EXPECT_TRUE(m_->Exchange(code, "one more").has_value());
}

TEST_F(PairingTest, LabelsAreTrimmedDefaultedAndCutBetweenCharacters) {
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"  phone \n", "phone"},
      {"", "browser"},
      {"   ", "browser"},
      {std::string(100, 'x'), std::string(60, 'x')},
      // 59 bytes, then a two-byte character that would end at byte 61.
      {std::string(59, 'a') + "\xc3\xa9" + "z", std::string(59, 'a')},
  };
  for (const auto& c : cases) {
    Pair(c.given);
    EXPECT_EQ(m_->List().back().Label, c.stored);
  }
}

TEST_F(PairingTest, UseKeepsABrowserAliveAndThirtyIdleDaysEndIt) {
  const std::string used = Pair("used");
  const std::string idle = Pair("idle");
  for (int day = 0; day < 40; ++day) {
    // Each use sets the expiry to 30 days from then, so 40 days pass without a gap long enough to
    // end it.
    clock_.Advance(24h);
    ASSERT_TRUE(m_->Verify(used).has_value()) << day;
  }
  EXPECT_FALSE(m_->Verify(idle).has_value());
  auto listed = m_->List();
  // Verify refused the idle browser but left it in the list; List is what prunes it.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Label, "used");
  EXPECT_TRUE(listed[0].Hash.empty());
  EXPECT_FALSE(m_->Verify("").has_value());
  EXPECT_FALSE(m_->Verify(used.substr(0, 63)).has_value());
}

TEST_F(PairingTest, FileHoldsHashesNotTokensAndSurvivesARestart) {
  const std::string token = Pair("laptop");
  const std::string text = testutil::ReadFileOrEmpty(path_);
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_NE(text.find("\"hash\""), std::string::npos);
  EXPECT_EQ(text.substr(0, 4), "[\n  ");
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The new manager knows the token only by the hash in the file.
  Open();
  auto b = m_->Verify(token);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Label, "laptop");
  EXPECT_EQ(json::Parse(BrowserJSON(*b))->contains("hash"), false);
}

TEST_F(PairingTest, RevokingLeavesNullOrEmptyListBothReadBack) {
  Pair("a");
  Pair("b");
  const std::string third = Pair("c");
  clock_.Advance(kTokenTTL - 1s);
  // Used one second before its expiry, this one gets another 30 days while the other two stay at
  // one second left.
  ASSERT_TRUE(m_->Verify(third).has_value());
  clock_.Advance(2s);  // a and b expired, not yet dropped
  EXPECT_EQ(m_->RevokeAll(), 3u);
  EXPECT_EQ(testutil::ReadFileOrEmpty(path_), "null");
  Open();
  EXPECT_EQ(m_->Count(), 0u);

  // The comma operator runs Pair before List, so there is an entry to take the id from.
  const std::string id = (Pair(), m_->List().front().ID);
  EXPECT_FALSE(m_->Revoke("nope"));
  EXPECT_TRUE(m_->Revoke(id));
  EXPECT_EQ(testutil::ReadFileOrEmpty(path_), "[]");
  Open();
  EXPECT_EQ(m_->Count(), 0u);
}

TEST_F(PairingTest, UnreadableOrBrokenFileRefusesToLoad) {
  testutil::WriteFileOrDie(path_, "[{\"id\":", 0600);
  EXPECT_FALSE(Manager::New(path_, &clock_).has_value());
  testutil::WriteFileOrDie(path_, "{}", 0600);
  EXPECT_FALSE(Manager::New(path_, &clock_).has_value());
}

TEST(PairingCode, EveryByteMapsEvenlyOrIsDrawnAgain) {
  // 248 and above are drawn again one byte at a time.
  std::string script = std::string("\xf8\xff", 2) + std::string(6, '\0');
  std::string extra = std::string("\x01\xfa\x02", 3);
  size_t extra_at = 0;
  // Captures by reference, so the copy that the manager keeps advances the same extra_at. A
  // request for one byte is a redraw, one for kCodeLength the first draw.
  auto random = [&](size_t n) -> std::string {
    if (n == 1) return std::string(1, extra[extra_at++]);
    if (n == kCodeLength) return script;
    return std::string(n, '\x07');
  };
  testutil::TempDir dir;
  base::FakeClock clock(base::Time::FromUnix(1'800'000'000));
  auto m = Manager::New(dir.Join("p.json"), &clock, random);
  ASSERT_TRUE(m.has_value());
  // 0xf8 -> 0x01 (B); 0xff -> 0xfa -> 0x02 (C); then six zeros (A).
  EXPECT_EQ((*m)->NewCode().Code, "BCAA-AAAA");
  EXPECT_EQ(FormatCode("ABCDEFGH"), "ABCD-EFGH");
}

}  // namespace
}  // namespace vellicor::browserpair
