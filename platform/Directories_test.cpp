/*
 * Exercises the folder functions against a real file tree below the fixture's home_, steering them
 * through environment variables. Since the functions read the environment on each call, a test
 * changes a variable and asks again, with no reset in between. Results are checked on disk as well
 * as by path, because some calls create folders and others must not.
 */
#include "platform/Directories.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TestHome.h"

namespace zomirel::platform {
namespace directories_test {

// Permission bits without the file type: a folder's 040700 gives 0700. A path that cannot be read
// gives 0, which matches none of the modes expected here.
unsigned ModeOf(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    return 0;
  }
  return status.st_mode & 07777;
}

bool IsDir(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

class DirectoriesTest : public test::TestWithHome {};

TEST_F(DirectoriesTest, DocumentsPrefersTheVariableThenUserDirsThenHome) {
  // The trailing slash is there to be stripped.
  setenv("XDG_DOCUMENTS_DIR", (home_.root() + "/docs/").c_str(), 1);
  EXPECT_EQ(home_.root() + "/docs", DocumentsDir());

  unsetenv("XDG_DOCUMENTS_DIR");
  EXPECT_EQ(home_.home() + "/Documents", DocumentsDir());
  EXPECT_FALSE(IsDir(home_.home() + "/Documents")) << "the user's folder is not made for them";

  // Each file is written and read back through DocumentsDir. The first three hold a usable entry,
  // one of them behind a commented-out line; the last three hold none, so the answer falls back to
  // ~/Documents.
  const struct {
    const char* file;
    std::string expected;
  } kCases[] = {
      {"# XDG_DOCUMENTS_DIR=\"$HOME/No\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n",
       home_.home() + "/Papers"},
      {"XDG_DOCUMENTS_DIR=\"/srv/shared docs/\"\n", "/srv/shared docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home_.home()},
      // Relative and unquoted entries are invalid; $HOMEX is not $HOME.
      {"XDG_DOCUMENTS_DIR=\"Papers\"\n", home_.home() + "/Documents"},
      {"XDG_DOCUMENTS_DIR=$HOME/Papers\n", home_.home() + "/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOMEX/Papers\"\n", home_.home() + "/Documents"},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(test::WriteFile(home_.config() + "/user-dirs.dirs", c.file));
    EXPECT_EQ(c.expected, DocumentsDir()) << c.file;
  }

  // Without XDG_CONFIG_HOME the file is looked for under ~/.config.
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(test::WriteFile(home_.home() + "/.config/user-dirs.dirs",
                              "XDG_DOCUMENTS_DIR=\"$HOME/FromDotConfig\"\n"));
  EXPECT_EQ(home_.home() + "/FromDotConfig", DocumentsDir());
}

TEST_F(DirectoriesTest, CachesAndLibraryAreAppFoldersCreatedPrivate) {
  EXPECT_EQ(home_.cache() + "/qumo", CachesDir());
  EXPECT_EQ(home_.data() + "/qumo", LibraryDir());
  // Nothing here made these folders directly; the two path calls above did.
  EXPECT_TRUE(IsDir(home_.cache() + "/qumo"));
  EXPECT_EQ(0700u, ModeOf(home_.cache() + "/qumo"));
  EXPECT_EQ(0700u, ModeOf(home_.data() + "/qumo"));

  // Defaults below HOME, read afresh on each call; a relative variable is ignored.
  unsetenv("XDG_CACHE_HOME");
  setenv("XDG_DATA_HOME", "relative/data", 1);
  // "other" does not exist yet, so the calls below must build the whole chain, and the parents
  // they make on the way are checked for mode 0700 too.
  setenv("HOME", (home_.root() + "/other").c_str(), 1);
  EXPECT_EQ(home_.root() + "/other/.cache/qumo", CachesDir());
  EXPECT_EQ(home_.root() + "/other/.local/share/qumo", LibraryDir());
  EXPECT_EQ(0700u, ModeOf(home_.root() + "/other/.local/share"));
  EXPECT_EQ(0700u, ModeOf(home_.root() + "/other/.local/share/qumo"));
}

TEST_F(DirectoriesTest, EnsurePrivateDirectoryFailsWhenAFileIsInTheWay) {
  const std::string base = home_.root() + "/work";
  EXPECT_TRUE(EnsurePrivateDirectory(base + "/a/b/c"));
  EXPECT_TRUE(IsDir(base + "/a/b/c"));
  EXPECT_EQ(0700u, ModeOf(base + "/a"));
  EXPECT_TRUE(EnsurePrivateDirectory(base + "/a/b/c")) << "an existing folder is fine";

  ASSERT_TRUE(test::WriteFile(base + "/file", "x"));
  EXPECT_FALSE(EnsurePrivateDirectory(base + "/file"));
  // The stat of "file/below" fails, so the function turns to the parent, finds a plain file and
  // gives up before any mkdir.
  EXPECT_FALSE(EnsurePrivateDirectory(base + "/file/below"));
  EXPECT_FALSE(EnsurePrivateDirectory(""));

  // A cache variable pointing under a file gives the path, but no folder.
  setenv("XDG_CACHE_HOME", (base + "/file").c_str(), 1);
  EXPECT_EQ(base + "/file/qumo", CachesDir());
  EXPECT_FALSE(IsDir(base + "/file/qumo"));
}

TEST_F(DirectoriesTest, PrivateTempFoldersAreMadeExclusivelyAndRemovedWithoutFollowingLinks) {
  const char* saved = getenv("XDG_RUNTIME_DIR");
  // Copied because the setenv below may invalidate the pointer from getenv; afterwards `saved`
  // serves only to tell set from unset.
  const std::string kept = saved ? saved : "";
  const std::string run = home_.root() + "/run";
  ASSERT_TRUE(EnsurePrivateDirectory(run));
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);

  const std::string folder = CreatePrivateTempDirectory("com.example.label");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(folder.rfind(run + "/com.example.label.", 0), 0u) << folder;
  EXPECT_EQ(0700u, ModeOf(folder));
  // Same label, different folder: mkdtemp picks a fresh suffix for each call.
  EXPECT_NE(folder, CreatePrivateTempDirectory("com.example.label"));

  // A name already taken, by a file or by a link, is refused; the link's
  // target is never created.
  const std::string outside = home_.root() + "/outside";
  EXPECT_TRUE(CreateExclusiveFile(folder + "/storage"));
  EXPECT_EQ(0600u, ModeOf(folder + "/storage"));
  EXPECT_FALSE(CreateExclusiveFile(folder + "/storage"));
  // The link dangles, since `outside` does not exist yet. An open that followed it would create
  // that file, which the lstat below would reveal.
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/planted").c_str()), 0);
  EXPECT_FALSE(CreateExclusiveFile(folder + "/planted"));
  struct stat status;
  EXPECT_NE(lstat(outside.c_str(), &status), 0);

  // Removal unlinks the link itself and leaves what it names.
  ASSERT_TRUE(test::WriteFile(outside, "keep"));
  // The folder still holds "storage" and the link, so this covers emptying it as well as removing
  // it.
  EXPECT_TRUE(RemovePrivateTempDirectory(folder));
  EXPECT_NE(lstat(folder.c_str(), &status), 0);
  EXPECT_EQ(lstat(outside.c_str(), &status), 0);
  EXPECT_TRUE(RemovePrivateTempDirectory(folder)) << "already gone";

  // A link standing in for the folder is not walked through.
  const std::string target = CreatePrivateTempDirectory("com.example.label");
  ASSERT_TRUE(CreateExclusiveFile(target + "/file"));
  const std::string fake = home_.root() + "/fake";
  ASSERT_EQ(symlink(target.c_str(), fake.c_str()), 0);
  // Opening a link with O_NOFOLLOW fails with an error other than ENOENT, so this is a refusal and
  // not "already gone".
  EXPECT_FALSE(RemovePrivateTempDirectory(fake));
  EXPECT_EQ(lstat((target + "/file").c_str(), &status), 0);
  // By its real path the same folder goes, which shows that only the link was the obstacle.
  EXPECT_TRUE(RemovePrivateTempDirectory(target));

  // The environment belongs to the whole process, so later tests would otherwise inherit this
  // runtime folder.
  if (saved) {
    setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace zomirel::platform
