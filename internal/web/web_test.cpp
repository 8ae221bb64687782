/*
 * Checks that the built-in page tree mirrors the static folder of the source tree and that
 * lookups, folder queries and tags agree with it. The first test walks the disk and compares names
 * and bytes in both directions; the others use a few files that must exist to pin down how paths,
 * folders and validators behave. They share no state of their own and read only the process-wide
 * tree.
 */
#include "internal/web/web.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/testutil/testutil.h"

namespace vellicor::web {
namespace {

namespace fs = std::filesystem;

// The files below static/ in the source tree, by path relative to it.
std::set<std::string> FilesOnDisk() {
  std::set<std::string> out;
  const fs::path root = VELLICOR_WEB_STATIC_DIR;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Paths are cut relative to the root and written with "/" on every platform, the form the tree
    // uses.
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(root).generic_string());
  }
  return out;
}

TEST(Web, TreeHoldsExactlyTheSourceFilesWithTheirBytes) {
  const std::set<std::string> disk = FilesOnDisk();
  std::set<std::string> embedded;
  for (const File& f : Files()) {
    embedded.insert(std::string(f.path));
    EXPECT_EQ(f.data, testutil::ReadFileOrEmpty(std::string(VELLICOR_WEB_STATIC_DIR) + "/" +
                                                std::string(f.path)))
        << f.path;
  }
  // The loop above checks only files the tree holds; comparing the sets also catches a file on
  // disk that was not embedded.
  EXPECT_EQ(embedded, disk);
  EXPECT_TRUE(std::is_sorted(Files().begin(), Files().end(),
                             [](const File& a, const File& b) { return a.path < b.path; }));
  for (const char* must :
       {"index.html", "tokens.css", "dashboard/index.html", "dashboard/job-results-card.js",
        "dashboard/job-results-card.css", "dashboard/favicon.png", "dashboard/favicon.svg"}) {
    EXPECT_NE(Find(must), nullptr) << must;
  }
}

TEST(Web, FoldersAreKnownByTheirFiles) {
  EXPECT_TRUE(IsDir(""));
  EXPECT_TRUE(IsDir("dashboard"));
  // A mere prefix is no folder: IsDir looks for "dash/", which "dashboard/index.html" does not
  // start with.
  EXPECT_FALSE(IsDir("dash"));
  EXPECT_FALSE(IsDir("tokens.css"));
  EXPECT_FALSE(IsDir("dashboard/index.html"));
  EXPECT_EQ(Find("dashboard"), nullptr);
  EXPECT_EQ(Find("/tokens.css"), nullptr);

  const std::vector<std::string> root = List("");
  EXPECT_NE(std::find(root.begin(), root.end(), "dashboard/"), root.end());
  EXPECT_NE(std::find(root.begin(), root.end(), "tokens.css"), root.end());
  EXPECT_TRUE(std::is_sorted(root.begin(), root.end()));
  // The set drops duplicates, so equal sizes mean that a folder holding several files, such as
  // dashboard, is listed once.
  EXPECT_EQ(std::set<std::string>(root.begin(), root.end()).size(), root.size());
  EXPECT_TRUE(List("nope").empty());
}

TEST(Web, ReadAndTags) {
  ASSERT_NE(Find("tokens.css"), nullptr);
  EXPECT_EQ(Read("tokens.css"), std::string(Find("tokens.css")->data));
  EXPECT_EQ(Read("theme-assets/none/quotes.txt"), std::nullopt);

  const File& a = *Find("tokens.css");
  const File& b = *Find("index.html");
  EXPECT_EQ(ETag(a), ETag(a));
  EXPECT_NE(ETag(a), ETag(b));
  EXPECT_EQ(ETag(a).size(), 34u);  // 32 hex digits in quotes
  EXPECT_EQ(ETag(a).front(), '"');
}

}  // namespace
}  // namespace vellicor::web
