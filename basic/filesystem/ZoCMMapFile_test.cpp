/*
 * Checks ZoCMMapFile and its free helper functions against real files in the test home's cache
 * folder. A typical test opens a mapping, stores bytes through data(), closes it and reads the
 * file back to see what reached the disk. The refusal tests look at what an unsuccessful call
 * leaves behind: the open state, the error flag, the log line and the file size. A mapping from
 * OpenMmapFile holds an exclusive lock, so where a path is opened twice the order of closing and
 * opening decides the outcome.
 */
#include "basic/filesystem/ZoCMMapFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "basic/utils/zog_logger.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_cm_map_file_test {

using test::LogCapture;
using test::ReadFile;
using test::WriteFile;

class ZoCMMapFileTest : public test::TestWithHome {
 protected:
  std::string PathOf(const std::string& name) const { return home_.cache() + "/" + name; }

  // Uses the explicit size, so zero bytes inside the mapping are kept. The mapping must be open,
  // as data() is null after close().
  static std::string Bytes(const ZoCMMapFile& file) {
    return std::string(static_cast<const char*>(file.data()), file.size());
  }
};

// The descriptor flags of the open descriptor that refers to `path`, or -1.
int DescriptorFlagsFor(const std::string& path) {
  char target[4096];
  for (int fd = 0; fd < 1024; ++fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating zero, so one byte of the buffer is held back for it.
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (path == target) return fcntl(fd, F_GETFD);
  }
  return -1;
}

// 5000 is not a multiple of the 4096-byte zero chunk, so the fill ends with a short write of 904
// bytes and the mapping must still report exactly 5000.
TEST_F(ZoCMMapFileTest, MissingFileIsCreatedPrivateZeroFilledAndKeepsWhatIsWritten) {
  const std::string path = PathOf("fresh.mmap");
  ZoCMMapFile file;
  ASSERT_TRUE(OpenMmapFile(path.c_str(), 5000, file));
  EXPECT_TRUE(IsMmapFileOpenSucc(file));
  EXPECT_FALSE(file.error());
  EXPECT_EQ(file.size(), 5000u);
  EXPECT_EQ(file.flags(), ZoCMMapFileParams::kReadWrite);
  EXPECT_EQ(Bytes(file), std::string(5000, '\0'));

  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 5000);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Looked up before the close, because the descriptor and the lock on it last as long as the
  // mapping is open.
  const int fd_flags = DescriptorFlagsFor(path);
  ASSERT_GE(fd_flags, 0) << "the mapping keeps its descriptor open";
  EXPECT_TRUE(fd_flags & FD_CLOEXEC);

  memcpy(static_cast<char*>(file.data()) + 4990, "survivor", 8);
  CloseMmapFile(file);
  EXPECT_FALSE(file.is_open());
  EXPECT_FALSE(file.error());
  EXPECT_EQ(file.data(), nullptr);
  EXPECT_EQ(file.size(), 0u);
  EXPECT_EQ(ReadFile(path).substr(4990, 8), "survivor");
}

// The mapped size is the larger of the existing and the asked size: 8192 against 4096 stays 8192,
// while 100 against 4096 becomes 4096, with 3996 zero bytes behind the old content.
TEST_F(ZoCMMapFileTest, ExistingFileKeepsItsContentAndIsExtendedWhenSmaller) {
  struct Case {
    const char* name;
    size_t existing;
    uint32_t asked;
    uint64_t mapped;
  };
  const Case cases[] = {
      {"larger keeps its own size", 8192, 4096, 8192},
      {"equal", 4096, 4096, 4096},
      {"smaller is extended", 100, 4096, 4096},
      {"empty is extended", 0, 4096, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathOf("existing.mmap");
    std::string content(c.existing, 'x');
    if (!content.empty()) content[0] = 'A';
    ASSERT_TRUE(WriteFile(path, content));

    ZoCMMapFile file;
    ASSERT_TRUE(OpenMmapFile(path.c_str(), c.asked, file));
    ASSERT_EQ(file.size(), c.mapped);
    const std::string mapped = Bytes(file);
    EXPECT_EQ(mapped.substr(0, c.existing), content);
    EXPECT_EQ(mapped.substr(c.existing), std::string(c.mapped - c.existing, '\0'));
    // The last mapped byte lies inside the file.
    static_cast<char*>(file.data())[file.size() - 1] = 'Z';
    CloseMmapFile(file);
    const std::string on_disk = ReadFile(path);
    ASSERT_EQ(on_disk.size(), c.mapped);
    EXPECT_EQ(on_disk.back(), 'Z');
    // The next case uses the same path and has to start from a new file.
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

// The three calls return at the argument check, before stat or open, so a size of 0 leaves no
// empty file behind.
TEST_F(ZoCMMapFileTest, OpenMmapFileRefusesBadArgumentsWithoutTouchingTheDisk) {
  ZoCMMapFile file;
  EXPECT_FALSE(OpenMmapFile(nullptr, 1024, file));
  EXPECT_FALSE(OpenMmapFile("", 1024, file));
  const std::string path = PathOf("zero.mmap");
  EXPECT_FALSE(OpenMmapFile(path.c_str(), 0, file));
  EXPECT_FALSE(ZoCPath(path).Exists());
  EXPECT_FALSE(file.is_open());
}

// ZoCMMapFile::open() returns true at once on an open object, so OpenMmapFile has to close it
// first; otherwise the object would go on mapping first.mmap at 1024 bytes.
TEST_F(ZoCMMapFileTest, OpenMmapFileReplacesAnEarlierMapping) {
  ZoCMMapFile file;
  ASSERT_TRUE(OpenMmapFile(PathOf("first.mmap").c_str(), 1024, file));
  ASSERT_TRUE(OpenMmapFile(PathOf("second.mmap").c_str(), 2048, file));
  EXPECT_EQ(file.size(), 2048u);
  EXPECT_EQ(file.params().path, ZoCPath(PathOf("second.mmap")));
  // The first file's lock went with its descriptor.
  ZoCMMapFile again;
  EXPECT_TRUE(OpenMmapFile(PathOf("first.mmap").c_str(), 1024, again));
}

TEST_F(ZoCMMapFileTest, FailedOpenLeavesTheObjectClosedWithItsErrorLogged) {
  const std::string existing = PathOf("small.bin");
  ASSERT_TRUE(WriteFile(existing, std::string(100, 'q')));
  struct Case {
    const char* name;
    ZoCMMapFileParams params;
    const char* message;
  };
  auto make = [](const std::string& path, uint32_t flags, int64_t offset, uint64_t length) {
    ZoCMMapFileParams p;
    p.path = ZoCPath(path);
    p.flags = flags;
    p.offset = offset;
    p.length = length;
    return p;
  };
  const uint64_t whole = ZoCMMapFileParams::kWholeFile;
  // The first two cases fail in the open call, the second because O_CREAT is not passed without a
  // new_file_size. A length of 4096 and an offset of 100 are turned down by the range check
  // against the 100-byte file. Offset 3 with length 10 lies inside the file and gets as far as
  // mmap, which requires a page-aligned offset.
  const Case cases[] = {
      {"missing folder", make(PathOf("no/such/dir/f"), ZoCMMapFileParams::kReadWrite, 0, whole),
       "failed opening file"},
      {"missing file without a size",
       make(PathOf("absent"), ZoCMMapFileParams::kReadOnly, 0, whole), "failed opening file"},
      {"length past the end", make(existing, ZoCMMapFileParams::kReadOnly, 0, 4096),
       "failed mapping file"},
      {"offset at the end", make(existing, ZoCMMapFileParams::kReadOnly, 100, whole),
       "failed mapping file"},
      {"unaligned offset", make(existing, ZoCMMapFileParams::kReadOnly, 3, 10),
       "failed mapping file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ZoCMMapFile file;
    EXPECT_FALSE(file.open(c.params));
    EXPECT_FALSE(file.is_open());
    EXPECT_TRUE(file.error());
    EXPECT_EQ(file.data(), nullptr);
    // open() stores the params before it tries the file, so this holds because the cleanup puts
    // the defaults back.
    EXPECT_EQ(file.flags(), 0u);
    EXPECT_EQ(log.Count(kZoLogError, c.message), 1);
  }
  EXPECT_FALSE(ZoCPath(PathOf("absent")).Exists());

  // A later success clears the flag.
  ZoCMMapFile file;
  EXPECT_FALSE(file.open(cases[2].params));
  ASSERT_TRUE(file.open(make(existing, ZoCMMapFileParams::kReadOnly, 0, whole)));
  EXPECT_FALSE(file.error());
  EXPECT_EQ(Bytes(file), std::string(100, 'q'));
}

// Growing extends the file before the mapping, and shrinking cuts the mapping before the file, so
// the mapped pages stay backed by the file both ways.
TEST_F(ZoCMMapFileTest, ResizeGrowsAndShrinksOnlySharedWritableMappings) {
  const std::string path = PathOf("resize.mmap");
  ZoCMMapFile file;
  ASSERT_TRUE(OpenMmapFile(path.c_str(), 1024, file));
  memcpy(file.data(), "head", 4);

  ASSERT_TRUE(file.resize(3 * 4096));
  EXPECT_TRUE(file.is_open());
  EXPECT_EQ(file.size(), 3u * 4096);
  EXPECT_EQ(ZoCPath(path).FileSize(), 3 * 4096);
  EXPECT_EQ(Bytes(file).substr(0, 4), "head");
  // This store would fault if the mapping had grown to three pages without the file.
  static_cast<char*>(file.data())[3 * 4096 - 1] = 'T';

  ASSERT_TRUE(file.resize(512));
  EXPECT_EQ(file.size(), 512u);
  EXPECT_EQ(ZoCPath(path).FileSize(), 512);
  EXPECT_EQ(Bytes(file).substr(0, 4), "head");
  CloseMmapFile(file);

  // Being writable is not enough, as kPrivate is refused too. Both refusals come before any
  // change, so the object stays open at 512 bytes.
  for (uint32_t flags : {ZoCMMapFileParams::kReadOnly,
                         ZoCMMapFileParams::kReadWrite | ZoCMMapFileParams::kPrivate}) {
    SCOPED_TRACE(flags);
    ZoCMMapFileParams params;
    params.path = ZoCPath(path);
    params.flags = flags;
    ZoCMMapFile other;
    ASSERT_TRUE(other.open(params));
    EXPECT_FALSE(other.resize(8192));
    EXPECT_TRUE(other.is_open());
    EXPECT_EQ(other.size(), 512u);
    EXPECT_EQ(ZoCPath(path).FileSize(), 512);
  }

  // Resizing a closed object returns before the cleanup that sets the error flag.
  ZoCMMapFile closed;
  EXPECT_FALSE(closed.resize(4096));
  EXPECT_FALSE(closed.error());
}

// MAP_PRIVATE gives the process its own copy of a page on the first store to it. Both strings are
// 8 bytes long, so the store stays inside the mapping.
TEST_F(ZoCMMapFileTest, PrivateMappingNeverReachesTheFile) {
  const std::string path = PathOf("private.bin");
  ASSERT_TRUE(WriteFile(path, "original"));
  ZoCMMapFileParams params;
  params.path = ZoCPath(path);
  params.flags = ZoCMMapFileParams::kReadWrite | ZoCMMapFileParams::kPrivate;
  ZoCMMapFile file;
  ASSERT_TRUE(file.open(params));
  memcpy(file.data(), "CHANGED!", 8);
  file.close();
  EXPECT_EQ(ReadFile(path), "original");
}

TEST_F(ZoCMMapFileTest, SecondWriterOfACacheFileIsRefusedAndTheOwnersDataSurvives) {
  const std::string path = PathOf("shared.mmap");
  ZoCMMapFile owner;
  ASSERT_TRUE(OpenMmapFile(path.c_str(), 4096, owner));
  memcpy(owner.data(), "owner's block", 13);

  // Within the process a second object is refused as well.
  {
    LogCapture log;
    // flock belongs to the open file description and not to the process, so a second open of the
    // path conflicts even here.
    ZoCMMapFile second;
    // Asks for 8192 bytes so that setting the size before taking the lock would show as growth of
    // the 4096-byte file.
    EXPECT_FALSE(OpenMmapFile(path.c_str(), 8192, second));
    EXPECT_TRUE(second.error());
    EXPECT_EQ(log.Count(kZoLogError, "failed locking file"), 1);
  }

  // Exit codes: 0 refused and logged; 1 opened; 2 refused without the log line.
  auto try_in_child = [&path]() {
    LogCapture log;
    ZoCMMapFile file;
    if (OpenMmapFile(path.c_str(), 8192, file)) return 1;
    // OpenMmapFile logs this only when errno is EWOULDBLOCK, so the count also proves that the
    // cleanup in open() preserves the errno of flock.
    const std::string note = path + " is in use by another process, its cache stays in memory";
    return log.Count(kZoLogWarning, note) == 1 ? 0 : 2;
  };
  test::ChildResult refused = test::RunInChild(try_in_child);
  ASSERT_TRUE(refused.exited);
  EXPECT_EQ(refused.exit_code, 0);

  // The refused opener neither truncated nor grew the owner's file.
  EXPECT_EQ(ZoCPath(path).FileSize(), 4096);
  EXPECT_EQ(std::string(static_cast<const char*>(owner.data()), 13), "owner's block");

  CloseMmapFile(owner);
  // Closing the owner's descriptor released the lock, so the same lambda now succeeds. It extends
  // the file from 4096 to 8192 bytes and leaves the owner's bytes in place.
  test::ChildResult opened = test::RunInChild(try_in_child);
  ASSERT_TRUE(opened.exited);
  EXPECT_EQ(opened.exit_code, 1);
  EXPECT_EQ(ReadFile(path).substr(0, 13), "owner's block");
}

}  // namespace
}  // namespace zomirel
