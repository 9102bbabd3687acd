/*
 * Exercises resource lookup against a folder built in the test's home, then against the default
 * folder. Because the configured folder is process-wide, the fixture sets it before each test and
 * clears it afterwards. The default case clears it itself and rebuilds the expected path from the
 * executable's own link.
 */
#include "platform/MainBundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "tests/support/TestHome.h"

namespace zomirel::platform {
namespace main_bundle_test {

class MainBundleTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    resources_ = home_.data() + "/resources";
    ASSERT_TRUE(test::WriteFile(resources_ + "/tint.fsh", "void main() {}\n"));
    // Lies one level above the resource folder, so "../outside" names a file that does exist and
    // must be refused for its slash, not for being missing.
    ASSERT_TRUE(test::WriteFile(home_.data() + "/outside.fsh", "secret"));
    // A folder with a resource-like name shows that existing is not enough: the entry must be a
    // regular file.
    ASSERT_EQ(mkdir((resources_ + "/folder.fsh").c_str(), 0700), 0);
    // The extra slash is there to be trimmed; the first check of the next test expects the path
    // without it.
    SetMainBundleResourceDirectory(resources_ + "/");
  }
  void TearDown() override { SetMainBundleResourceDirectory(""); }

  std::string resources_;
};

TEST_F(MainBundleTest, FindsRegularFilesOfTheFolderOnly) {
  EXPECT_EQ(MainBundleResourceDirectory(), resources_);
  EXPECT_EQ(PathForResource("tint", "fsh"), resources_ + "/tint.fsh");
  // With an empty type no dot is added, so the full file name finds the same file.
  EXPECT_EQ(PathForResource("tint.fsh", ""), resources_ + "/tint.fsh");
  std::string text;
  ASSERT_TRUE(ReadResourceText("tint", "fsh", &text));
  EXPECT_EQ(text, "void main() {}\n");

  struct Case {
    const char* name;
    const char* type;
  };
  // Missing, not a file, and names that would step out of the folder.
  for (const Case c : {Case{"missing", "fsh"}, Case{"folder", "fsh"}, Case{"", "fsh"}, Case{"../outside", "fsh"},
                       Case{"..", ""}, Case{"tint", "fsh/../tint.fsh"}, Case{"/etc/passwd", ""}}) {
    SCOPED_TRACE(std::string(c.name) + " . " + c.type);
    EXPECT_EQ(PathForResource(c.name, c.type), "");
    EXPECT_FALSE(ReadResourceText(c.name, c.type, &text));
  }
}

TEST_F(MainBundleTest, DefaultsToTheShareFolderBesideTheExecutablesFolder) {
  SetMainBundleResourceDirectory("");
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string prefix(exe, static_cast<size_t>(n));
  // The first cut removes the executable's name, the second its folder, as the code under test
  // does.
  prefix.resize(prefix.rfind('/'));
  prefix.resize(prefix.rfind('/'));
  EXPECT_EQ(MainBundleResourceDirectory(), prefix + "/share/qumo/resources");
}

}  // namespace main_bundle_test
}  // namespace zomirel::platform
