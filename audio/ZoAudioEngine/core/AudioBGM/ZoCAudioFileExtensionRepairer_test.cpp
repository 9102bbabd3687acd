/*
 * Checks that a music file without an extension is given a hard link with one, and that other
 * paths come back as they went in. The fixture makes a scratch folder for each test, the tests
 * write small files there, and a repairer built on a raw path hands out the path to open. The link
 * belongs to the repairer, so inner scopes are used to look at the disk before and after one is
 * destroyed.
 */
#include "audio/ZoAudioEngine/core/AudioBGM/ZoCAudioFileExtensionRepairer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/TestHome.h"

namespace zomirel::audio {
namespace zo_c_audio_file_extension_repairer_test {

namespace fs = std::filesystem;

// A folder beside the private link folder, so that hard links to its files
// stay on one file system.
class RepairerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string links = ZoCAudioFileExtensionRepairer::LinkFolder();
    ASSERT_FALSE(links.empty());
    // mkdtemp needs the six X at the end and overwrites them in place, so the pattern is a mutable
    // string that then holds the real folder name.
    std::string pattern = fs::path(links).parent_path().string() + "/qumo-repairer-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Make(const std::string& relative) {
    const std::string path = dir_ + "/" + relative;
    EXPECT_TRUE(test::WriteFile(path, "music"));
    return path;
  }

  std::string dir_;
};

TEST_F(RepairerTest, FileWithoutExtensionOpensThroughPrivateLinkThatGoesWithTheRepairer) {
  const std::string raw = Make("track");
  std::string link;
  {
    // The inner scope ends the repairer's life before the last two checks, which look for the link
    // gone and the raw file kept.
    ZoCAudioFileExtensionRepairer repairer(raw);
    link = repairer.RepairedFilePath();
    ASSERT_NE(link, raw);
    EXPECT_EQ(fs::path(link).parent_path().string(), ZoCAudioFileExtensionRepairer::LinkFolder());
    // rfind with position 0 matches at the very start or not at all, so this is a prefix test.
    EXPECT_EQ(fs::path(link).filename().string().rfind("track", 0), 0u);
    EXPECT_TRUE(link.ends_with("_wn_link.mp3"));
    EXPECT_EQ(test::ReadFile(link), "music");
    // Made once per raw path.
    EXPECT_EQ(repairer.RepairedFilePath(), link);

    struct stat st {};
    ASSERT_EQ(stat(fs::path(link).parent_path().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode, leaving the permissions: 0700 lets the owner
    // in and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(link));
  EXPECT_TRUE(fs::exists(raw));
}

TEST_F(RepairerTest, PathsThatNeedNoRepairPassUnchanged) {
  const std::string with_extension = Make("track.m4a");
  const std::string target = Make("song.mp3");
  // The alias has no extension in its own name, so this case passes unchanged because of the file
  // it points to.
  const std::string symlink = dir_ + "/alias";
  ASSERT_EQ(::symlink(target.c_str(), symlink.c_str()), 0);
  fs::create_directories(dir_ + "/sub");
  const struct {
    std::string path;
    const char* why;
  } cases[] = {
      {with_extension, "has an extension"},
      {"relative/track", "relative"},
      {"http://127.0.0.1/track", "http url"},
      {"https://127.0.0.1/track", "https url"},
      {dir_ + "/missing", "does not exist"},
      {symlink, "link to a file with an extension"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    ZoCAudioFileExtensionRepairer repairer(c.path);
    EXPECT_EQ(repairer.RepairedFilePath(), c.path) << c.why;
    // Nothing may be left on disk for such a path, so the returned string alone is not enough to
    // check.
    EXPECT_FALSE(repairer.hard_link_file_path()) << c.why;
  }
}

TEST_F(RepairerTest, SameNamedFilesInTwoFoldersGetLinksOfTheirOwn) {
  fs::create_directories(dir_ + "/a");
  fs::create_directories(dir_ + "/b");
  // The two files differ in content, so reading through a link shows which file it leads to, even
  // though both are called "track".
  ASSERT_TRUE(test::WriteFile(dir_ + "/a/track", "first"));
  ASSERT_TRUE(test::WriteFile(dir_ + "/b/track", "second"));
  ZoCAudioFileExtensionRepairer first(dir_ + "/a/track");
  const std::string first_link = first.RepairedFilePath();
  std::string second_link;
  {
    ZoCAudioFileExtensionRepairer second(dir_ + "/b/track");
    second_link = second.RepairedFilePath();
    EXPECT_NE(first_link, second_link);
    EXPECT_EQ(test::ReadFile(first_link), "first");
    EXPECT_EQ(test::ReadFile(second_link), "second");
  }
  // The second one going leaves the first one's link alone.
  EXPECT_FALSE(fs::exists(second_link));
  EXPECT_EQ(test::ReadFile(first_link), "first");
}

TEST_F(RepairerTest, ChangingThePathDeletesTheOldLink) {
  const std::string one = Make("one");
  const std::string two = Make("two");
  ZoCAudioFileExtensionRepairer repairer(one);
  const std::string link_one = repairer.RepairedFilePath();
  ASSERT_TRUE(fs::exists(link_one));
  // Setting the same path again must keep the link, as a player may still have it open by that
  // name.
  repairer.SetRawFilePath(one);
  EXPECT_TRUE(fs::exists(link_one));
  repairer.SetRawFilePath(two);
  // The old link goes as soon as the path changes, before a repaired path is asked for again.
  EXPECT_FALSE(fs::exists(link_one));
  const std::string link_two = repairer.RepairedFilePath();
  EXPECT_NE(link_two, two);
  EXPECT_EQ(test::ReadFile(link_two), "music");
}

TEST_F(RepairerTest, LinkFolderIsMadeAgainWhenRemoved) {
  const std::string folder = ZoCAudioFileExtensionRepairer::LinkFolder();
  fs::remove_all(folder);
  const std::string again = ZoCAudioFileExtensionRepairer::LinkFolder();
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(fs::is_directory(again));
  // The raw file lies in the test's own folder beside the link folder, so removing the link folder
  // did not touch it.
  ZoCAudioFileExtensionRepairer repairer(Make("track"));
  EXPECT_EQ(fs::path(repairer.RepairedFilePath()).parent_path().string(), again);
}

}  // namespace zo_c_audio_file_extension_repairer_test
}  // namespace zomirel::audio
