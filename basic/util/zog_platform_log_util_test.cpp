/*
 * Checks the zip helper by reading its archives back with Python's zip reader, an independent
 * judge of the format, and checks the slice and copy calls by reading the log files they return.
 * The zip tests work in a test home folder and cover the returned path as well as the result. The
 * logging test runs in a child process and reports back through its exit code.
 */
#include "basic/util/zog_platform_log_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "basic/log/ZoCLog.h"
#include "basic/utils/ZoCPath.h"
#include "basic/utils/zog_log_appender.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogFileReader.h"
#include "tests/support/TestHome.h"

namespace zog_platform_log_util_test {

using zomirel::ZoCPath;

// Entry names and contents as Python's own zip reader sees them, one
// "name=content" line each; "BAD" when the archive does not check out.
std::string ListArchive(const std::string& path) {
  // The script spans several lines inside single quotes, and the archive path follows as its
  // argument, so the path must not contain a single quote. Error output is merged in, so a Python
  // failure shows up in the compared text.
  const std::string command =
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "if z.testzip() is not None: print(\"BAD\")\n"
      "for n in z.namelist(): print(n + \"=\" + z.read(n).decode())' '" +
      path + "' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    // A missing or unreadable archive makes Python exit with an error. The added text keeps that
    // from passing as an empty listing.
    if (pclose(pipe) != 0) out += "EXIT FAILED";
  }
  return out;
}

class CompressFileToZipTest : public zomirel::test::TestWithHome {
 protected:
  std::string ZipPath(const std::string& name) const {
    return home_.cache() + "/qumo/" + name + ".zip";
  }
};

TEST_F(CompressFileToZipTest, EmptyListGivesAnEmptyValidArchive) {
  std::string path;
  EXPECT_TRUE(compressFileToZip({}, "empty", &path));
  EXPECT_EQ(path, ZipPath("empty"));
  // Empty text means that Python opened the archive and found no entries; a failure would have
  // added text.
  EXPECT_EQ(ListArchive(path), "");
}

TEST_F(CompressFileToZipTest, EntriesAreNamedByTheLastPathComponent) {
  const std::string a = home_.root() + "/one/Mirel_C_20240101.vurk";
  const std::string b = home_.root() + "/two/deeper/Mirel_C_20240102.vurk";
  ASSERT_TRUE(zomirel::test::WriteFile(a, "first file"));
  ASSERT_TRUE(zomirel::test::WriteFile(b, "second file"));
  std::string path;
  EXPECT_TRUE(compressFileToZip({a, b}, "logs", &path));
  EXPECT_EQ(ListArchive(path),
            "Mirel_C_20240101.vurk=first file\nMirel_C_20240102.vurk=second file\n");
}

TEST_F(CompressFileToZipTest, AFileThatCannotBeAddedFailsTheCall) {
  const std::string present = home_.root() + "/present.vurk";
  const std::string missing = home_.root() + "/missing.vurk";
  ASSERT_TRUE(zomirel::test::WriteFile(present, "here"));
  zomirel::test::LogCapture capture;
  std::string path;
  EXPECT_FALSE(compressFileToZip({present, missing}, "broken", &path));
  // The path is reported even though the call fails, because it is set before the archive is
  // opened.
  EXPECT_EQ(path, ZipPath("broken"));
  EXPECT_TRUE(capture.Has(kZoLogError, "addFileToZip:" + missing + " failed"));
  // No half-written archive is left for the uploader to pick up.
  EXPECT_FALSE(ZoCPath(path).Exists());
}

TEST_F(CompressFileToZipTest, NameMustStayInsideTheCachesFolder) {
  for (const char* name : {"../outside", "a/b", "..", ""}) {
    SCOPED_TRACE(name);
    // Preset so the test can tell a cleared output from one that was never written.
    std::string path = "untouched";
    EXPECT_FALSE(compressFileToZip({}, name, &path));
    EXPECT_EQ(path, "");
  }
  // Where "../outside" would have landed: joined after the "qumo" folder, it climbs one level,
  // into the caches folder itself.
  EXPECT_FALSE(ZoCPath(home_.cache() + "/outside.zip").Exists());
}

TEST_F(CompressFileToZipTest, SliceAndCopyGoThroughTheFacade) {
  // Expectations that fail in the child are not recorded in this process, so the child turns them
  // into exit code 1, which is checked below.
  const zomirel::test::ChildResult child = zomirel::test::RunInChild([] {
    zomirel::ZoCLog::init();
    ZOC_LOGI("line to slice");
    // A value other than 0, so the check for 0 proves that the call wrote its result.
    int32_t result = -7;
    const std::string sliced = zog_slice_log_file("_up", &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(zomirel::test::LogFileReader::FromFile(sliced).Text().find("line to slice"),
              std::string::npos);
    // An empty name gives no file; the result is reset afterwards so that the copy is judged on
    // its own.
    EXPECT_EQ(zog_copy_log_file("", &result), "");
    ZOC_LOGI("line to copy");
    result = 0;
    const std::string copied = zog_copy_log_file("_cp", &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(zomirel::test::LogFileReader::FromFile(copied).Text().find("line to copy"),
              std::string::npos);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0);
}

}  // namespace
