/*
 * Builds small folder trees under the test home and checks which paths the iterator reports, in
 * what state a walk ends, and who closes the handle. The walks over known folders go through one
 * helper that drains the iterator and returns the paths seen, so a test can look at the finished
 * iterator afterwards.
 */
#include "basic/utils/ZoCDirIterator.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_dir_iterator_test {

class ZoCDirIteratorTest : public test::TestWithHome {
 protected:
  std::string Dir() const { return home_.root() + "/walk"; }

  static std::vector<std::string> Walk(ZoCDirIterator& it) {
    std::vector<std::string> seen;
    for (; it.Valid(); it.Next()) {
      seen.push_back(it.Path().ToString());
    }
    // readdir promises no order, so the paths are sorted before being compared with a fixed list.
    std::sort(seen.begin(), seen.end());
    return seen;
  }
};

TEST_F(ZoCDirIteratorTest, VisitsEachEntryOnceThenStaysFinished) {
  ASSERT_TRUE(test::WriteFile(Dir() + "/a.vurk", "a"));
  ASSERT_TRUE(test::WriteFile(Dir() + "/b.mmap2", "b"));
  ASSERT_TRUE(test::WriteFile(Dir() + "/sub/inner", "i"));

  // Braces are needed: with parentheses this would declare a function.
  ZoCDirIterator it{ZoCPath(Dir())};
  EXPECT_EQ((std::vector<std::string>{Dir() + "/a.vurk", Dir() + "/b.mmap2", Dir() + "/sub"}),
            Walk(it));
  EXPECT_FALSE(it.Valid());
  EXPECT_EQ(Dir(), it.Path().ToString());
  // Once finished, stepping on must not wander into the parent folder.
  it.Next();
  EXPECT_FALSE(it.Valid());
  EXPECT_EQ(Dir(), it.Path().ToString());
}

TEST_F(ZoCDirIteratorTest, EmptyMissingAndFileAreNothingToWalk) {
  ASSERT_TRUE(ZoCPath(Dir() + "/empty").CreateDirectories());
  ASSERT_TRUE(test::WriteFile(Dir() + "/file", "f"));
  // The empty folder opens and runs out after its dot entries, while the other two fail in
  // opendir; all three end without a handle and with the path unchanged.
  for (const std::string& path : {Dir() + "/empty", Dir() + "/missing", Dir() + "/file"}) {
    ZoCDirIterator it{ZoCPath(path)};
    EXPECT_FALSE(it.Valid()) << path;
    EXPECT_EQ(path, it.Path().ToString()) << path;
  }
}

TEST_F(ZoCDirIteratorTest, TakesOverAnOpenHandleAndWalksTheRootWithoutLosingIt) {
  ASSERT_TRUE(test::WriteFile(Dir() + "/only", "o"));
  DIR* handle = opendir(Dir().c_str());
  ASSERT_NE(nullptr, handle);
  // The iterator now owns the handle, so the test must not close it.
  ZoCDirIterator given(ZoCPath(Dir()), handle);
  EXPECT_EQ(std::vector<std::string>{Dir() + "/only"}, Walk(given));

  // Entries of "/" stay absolute after stepping from one to the next.
  ZoCDirIterator root{ZoCPath("/")};
  std::vector<std::string> seen;
  for (int i = 0; root.Valid() && i < 3; ++i, root.Next()) {
    seen.push_back(root.Path().ToString());
  }
  ASSERT_FALSE(seen.empty());
  for (const std::string& path : seen) {
    EXPECT_EQ('/', path[0]) << path;
    // symlink_status does not follow links, so a dangling link in the root still counts as
    // existing.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
  }
  // Left unfinished: the destructor closes the handle (ASan's leak check).
}

}  // namespace
}  // namespace zomirel
