/*
 * Checks path parsing, printing and name handling on plain strings, then the file-system calls on
 * real files. The string tests are mostly tables of input and expected output, while the file
 * tests share a fixture that gives them a folder under a test home. Expected values for times and
 * permissions come from calling stat directly, so they do not depend on the class under test.
 */
#include "basic/utils/ZoCPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_path_test {

// Each row is parsed in its own style and printed with both separators. The root prefix follows
// the parsed style rather than the separator, which is why "//a///b/" prints as "/a\b" in the last
// column. "1:\x" is relative because a drive must start with a letter.
TEST(ZoCPathTest, ParsesAndPrintsByTheStyleRules) {
  const struct {
    const char* text;
    int32_t style;
    bool absolute;
    std::vector<std::string> components;
    const char* posix;    // ToString(1)
    const char* windows;  // ToString(0)
  } kCases[] = {
      {"//a///b/", 1, true, {"a", "b"}, "/a/b", "/a\\b"},
      {"", 1, false, {}, "", ""},
      {"/", 1, true, {}, "/", "/"},
      {"a/b.txt", 1, false, {"a", "b.txt"}, "a/b.txt", "a\\b.txt"},
      {"a\\b", 1, false, {"a\\b"}, "a\\b", "a\\b"},
      {"./x/../y", 1, false, {".", "x", "..", "y"}, "./x/../y", ".\\x\\..\\y"},
      // Windows style: drive letters and shares are roots, "/" is a root only
      // of POSIX paths.
      {"C:\\dir/file", 0, true, {"C:", "dir", "file"}, "C:/dir/file", "C:\\dir\\file"},
      {"\\\\server\\share", 0, true, {"server", "share"}, "\\\\server/share",
       "\\\\server\\share"},
      {"\\\\", 0, true, {}, "\\\\", "\\\\"},
      {"/a", 0, false, {"a"}, "a", "a"},
      {"C", 0, false, {"C"}, "C", "C"},
      {"1:\\x", 0, false, {"1:", "x"}, "1:/x", "1:\\x"},
  };
  // The input text is streamed into each check so that a failure names its row.
  for (const auto& c : kCases) {
    ZoCPath path;
    path.Parse(c.text, c.style);
    EXPECT_EQ(c.absolute, path.IsAbsolute()) << c.text;
    EXPECT_EQ(c.components, path.Components()) << c.text;
    EXPECT_EQ(c.components.size(), path.ComponentCount()) << c.text;
    EXPECT_EQ(c.components.empty(), path.IsEmpty()) << c.text;
    EXPECT_EQ(c.posix, path.ToString(1)) << c.text;
    EXPECT_EQ(c.windows, path.ToString(0)) << c.text;
  }
  // The text constructors parse POSIX style.
  EXPECT_EQ("/a/b", ZoCPath("//a///b/").ToString());
  EXPECT_EQ("/a/b", ZoCPath(std::string("/a/b")).ToString());
  // A null pointer is parsed as empty text.
  EXPECT_TRUE(ZoCPath(static_cast<const char*>(nullptr)).IsEmpty());
}

// The last two rows differ only in the root: "/" is its own parent, while the empty relative path
// goes up to "..".
TEST(ZoCPathTest, NamesParentsAndJoins) {
  const struct {
    const char* path;
    const char* file_name;
    const char* extension;
    const char* parent;
  } kCases[] = {
      {"/var/log/Mirel_C_20240102.vurk", "Mirel_C_20240102.vurk", "vurk", "/var/log"},
      {"archive.tar.gz", "archive.tar.gz", "gz", ""},
      {"dir/.profile", ".profile", "profile", "dir"},
      {"/a/noext", "noext", "", "/a"},
      {"trailing.", "trailing.", "", ""},
      {"/only", "only", "", "/"},
      {"/", "", "", "/"},
      {"", "", "", ".."},
  };
  for (const auto& c : kCases) {
    const ZoCPath path(c.path);
    EXPECT_EQ(c.file_name, path.FileName()) << c.path;
    EXPECT_EQ(c.extension, path.Extension()) << c.path;
    EXPECT_EQ(c.parent, path.ParentPath().ToString()) << c.path;
  }
  // IsEmpty looks at components alone, so it holds for both parents although one prints as "" and
  // the other as "/".
  EXPECT_TRUE(ZoCPath("one").ParentPath().IsEmpty());
  EXPECT_TRUE(ZoCPath("/one").ParentPath().IsEmpty());
  EXPECT_EQ(std::vector<std::string>{".."}, ZoCPath("").ParentPath().Components());

  // Join ignores the other path's root; Append changes the path itself.
  const ZoCPath base("/logs");
  EXPECT_EQ("/logs/a/b", base.Join(ZoCPath("/a/b")).ToString());
  EXPECT_EQ("/logs", base.ToString());
  ZoCPath grown("rel");
  grown.Append(ZoCPath("x/y"));
  EXPECT_EQ("rel/x/y", grown.ToString());

  // Equality looks at the components only.
  EXPECT_TRUE(ZoCPath("/a/b") == ZoCPath("a//b/"));
  EXPECT_TRUE(ZoCPath("/a/b") != ZoCPath("/a/c"));

  // Only the target of the move is read afterwards; the source's content is unspecified by then.
  ZoCPath moved_from("/m/n");
  ZoCPath moved(std::move(moved_from));
  EXPECT_EQ("/m/n", moved.ToString());
  ZoCPath assigned;
  assigned = moved;
  EXPECT_EQ("/m/n", assigned.ToString());
  // Asked separately because operator== would not notice a lost root.
  EXPECT_TRUE(assigned.IsAbsolute());
}

TEST(ZoCPathTest, TextHelpers) {
  // Runs of mixed delimiters, and those at either end, produce no empty pieces.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), zof_split_any("//a/\\b\\\\c/", "/\\"));
  EXPECT_EQ(std::vector<std::string>{"abc"}, zof_split_any("abc", "/"));
  EXPECT_TRUE(zof_split_any("", "/").empty());
  EXPECT_TRUE(zof_split_any("///", "/").empty());

  EXPECT_EQ(1u, zof_find_first_of("a/b\\c", "\\/", 0));
  // The search starts at index 2, past the "/" at 1, and finds the backslash at 3.
  EXPECT_EQ(3u, zof_find_first_of("a/b\\c", "\\", 2));
  EXPECT_EQ(std::string::npos, zof_find_first_of("a/b", "/", 2));
  // A start beyond the end is allowed and simply finds nothing.
  EXPECT_EQ(std::string::npos, zof_find_first_of("a/b", "/", 10));
}

// Files go in a subfolder of the home that the base class provides. The tests write there without
// creating folders first, so they rely on WriteFile making missing parents.
class ZoCPathFilesTest : public test::TestWithHome {
 protected:
  std::string Dir() const { return home_.root() + "/files"; }
};

TEST_F(ZoCPathFilesTest, QueriesAndChangesFiles) {
  const ZoCPath file(Dir() + "/data.bin");
  ASSERT_TRUE(test::WriteFile(file.ToString(), "0123456789"));
  EXPECT_TRUE(file.Exists());
  EXPECT_TRUE(file.IsRegularFile());
  EXPECT_FALSE(file.IsDirectory());
  EXPECT_EQ(10, file.FileSize());
  struct stat status;
  // Nothing touches the file between this stat and the three checks below, so the times have to
  // match exactly.
  ASSERT_EQ(0, stat(file.ToString().c_str(), &status));
  EXPECT_EQ(status.st_mtime, file.ModifyTime());
  EXPECT_EQ(status.st_atime, file.AccessTime());
  EXPECT_EQ(status.st_ctime, file.ChangeTime());
  EXPECT_GT(file.ModifyTime(), 0);

  EXPECT_TRUE(file.Truncate(4));
  EXPECT_EQ("0123", test::ReadFile(file.ToString()));
  EXPECT_TRUE(file.Truncate(6));
  // The explicit length 6 keeps the two zero bytes that growing the file added; without it the
  // string would stop after "0123".
  EXPECT_EQ(std::string("0123\0\0", 6), test::ReadFile(file.ToString()));
  EXPECT_FALSE(file.Truncate(-1));
  EXPECT_TRUE(ZoCPath(Dir()).IsDirectory());

  EXPECT_TRUE(file.Remove());
  EXPECT_FALSE(file.Exists());
  EXPECT_FALSE(file.Remove());

  // On a missing file the numeric queries give 0, the yes/no queries false and RealPath an empty
  // path.
  const ZoCPath missing(Dir() + "/missing");
  EXPECT_EQ(0, missing.FileSize());
  EXPECT_EQ(0, missing.ModifyTime());
  EXPECT_EQ(0, missing.AccessTime());
  EXPECT_EQ(0, missing.ChangeTime());
  EXPECT_FALSE(missing.IsRegularFile());
  EXPECT_FALSE(missing.IsDirectory());
  EXPECT_FALSE(missing.Truncate(0));
  EXPECT_TRUE(missing.RealPath().IsEmpty());

  // An empty folder can be removed, a full one cannot.
  const ZoCPath full(Dir() + "/full");
  ASSERT_TRUE(test::WriteFile(full.ToString() + "/x", "x"));
  EXPECT_FALSE(full.Remove());
  EXPECT_TRUE(ZoCPath(full.ToString() + "/x").Remove());
  EXPECT_TRUE(full.Remove());
}

// The doubled and trailing slashes are removed when the path is parsed, so three folders are
// expected: a, a/b and a/b/c.
TEST_F(ZoCPathFilesTest, CreateDirectoriesMakesPrivateFoldersAndFailsOnAFileInTheWay) {
  const ZoCPath nested(Dir() + "//a///b/c/");
  EXPECT_TRUE(nested.CreateDirectories());
  EXPECT_TRUE(nested.IsDirectory());
  for (const char* made : {"/a", "/a/b", "/a/b/c"}) {
    struct stat status;
    ASSERT_EQ(0, stat((Dir() + made).c_str(), &status)) << made;
    // The mask 07777 keeps the permission and special bits and drops the file type that st_mode
    // also holds.
    EXPECT_EQ(0700u, status.st_mode & 07777) << made;
  }
  EXPECT_TRUE(nested.CreateDirectories()) << "existing folder";

  ASSERT_TRUE(test::WriteFile(Dir() + "/plain", "x"));
  EXPECT_FALSE(ZoCPath(Dir() + "/plain").CreateDirectories());
  // The failure comes from "plain", two levels up: it exists but is a file, so the recursion stops
  // before "below" is tried.
  EXPECT_FALSE(ZoCPath(Dir() + "/plain/below/deeper").CreateDirectories());
  EXPECT_FALSE(ZoCPath(Dir() + "/plain/below").Exists());

  EXPECT_FALSE(zof_mkdir_p("", 0700));
  EXPECT_TRUE(zof_mkdir_p("/", 0700));
  EXPECT_TRUE(zof_mkdir_p(Dir() + "/mode755//x", 0755));
  struct stat status;
  ASSERT_EQ(0, stat((Dir() + "/mode755").c_str(), &status));
  // Group and other write bits are masked out on both sides, so a umask that clears them does not
  // matter. The remaining bits must still be those of 0755, on the parent folder too.
  EXPECT_EQ(0755u & ~0022u, status.st_mode & 0777 & ~0022u);
}

// The expected path goes through RealPath as well, because the home folder itself may lie behind a
// symbolic link.
TEST_F(ZoCPathFilesTest, ResolvesRealAndCurrentPaths) {
  ASSERT_TRUE(ZoCPath(Dir() + "/real/sub").CreateDirectories());
  ASSERT_EQ(0, symlink((Dir() + "/real").c_str(), (Dir() + "/link").c_str()));
  const ZoCPath resolved = ZoCPath(Dir() + "/link/./sub/../sub").RealPath();
  EXPECT_EQ(ZoCPath(Dir() + "/real/sub").RealPath().ToString(), resolved.ToString());
  EXPECT_EQ("sub", resolved.FileName());
  EXPECT_EQ("real", resolved.ParentPath().FileName());
  EXPECT_TRUE(resolved.IsAbsolute());

  // The working directory belongs to the whole process, so it is remembered here and restored at
  // the end for the tests that follow.
  const ZoCPath before = ZoCPath::CurrentPath();
  ASSERT_FALSE(before.IsEmpty());
  ASSERT_EQ(0, chdir((Dir() + "/real").c_str()));
  EXPECT_EQ(ZoCPath(Dir() + "/real").RealPath().ToString(), ZoCPath::CurrentPath().ToString());
  EXPECT_TRUE(ZoCPath("sub").IsDirectory()) << "relative paths start at the working folder";
  ASSERT_EQ(0, chdir(before.ToString().c_str()));
}

TEST_F(ZoCPathFilesTest, ListsEveryEntryButDotAndDotDot) {
  ASSERT_TRUE(test::WriteFile(Dir() + "/one.vurk", "1"));
  ASSERT_TRUE(test::WriteFile(Dir() + "/.hidden", "h"));
  ASSERT_TRUE(ZoCPath(Dir() + "/sub/deeper").CreateDirectories());

  std::vector<std::string> listed;
  for (const ZoCPath& entry : ZoCPath(Dir()).ListDirectory()) {
    listed.push_back(entry.ToString());
  }
  // Directory order is up to the file system; sorting makes the comparison stable. "deeper" is not
  // expected because listing does not descend.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ((std::vector<std::string>{Dir() + "/.hidden", Dir() + "/one.vurk", Dir() + "/sub"}),
            listed);

  // An empty folder, a missing one and a regular file all give an empty list, so the result alone
  // cannot tell them apart.
  EXPECT_TRUE(ZoCPath(Dir() + "/sub/deeper").ListDirectory().empty());
  EXPECT_TRUE(ZoCPath(Dir() + "/missing").ListDirectory().empty());
  EXPECT_TRUE(ZoCPath(Dir() + "/one.vurk").ListDirectory().empty());
}

}  // namespace
}  // namespace zomirel
