/*
 * Checks the zip writer and extractor by running each against a second implementation as well as
 * against itself. Archives the class writes are read back by Python's zipfile, two of them also by
 * the unzip command, and most archives it extracts are made by Python, including ones with names
 * or damage the writer would not produce. The fixture turns test data into a script run through
 * the shell, so the host needs python3 and unzip. A recording delegate captures the errors and
 * overwrite questions the tests then compare, and file paths lie under the fixture's home folder.
 */
#include "basic/utils/ZoCZipArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_zip_archive_test {

using test::ReadFile;
using test::WriteFile;

// Wraps text in single quotes so the shell passes it on unchanged, backslashes and spaces
// included. Empty text becomes '' and so still fills an argument position, which the name and
// content pairs of MakeArchives depend on. A NUL byte must not occur, since the command goes to
// popen as a C string.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
      // escaped quote added and the quoting opened again: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a command; its standard output goes to `out`, its exit status back.
int RunCommand(const std::string& command, std::string* out = nullptr) {
  // Standard error is merged in, so a Python traceback ends up in the text that the assertions
  // print on failure.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  // The pipe has been read to its end by now. Closing it earlier could kill a command that is
  // still writing, and its exit status would then say nothing about the test.
  const int status = pclose(pipe);
  // The text is replaced, not appended, so one string can serve several commands in a test. It
  // stays untouched if popen fails.
  if (out != nullptr) *out = text;
  // A command ended by a signal has no exit status and yields -1, which no comparison with 0 can
  // mistake for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Uses lstat so that a symbolic link counts as present even when its target is missing; stat would
// report such a link as absent.
bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Keeps messages and questions in the order they arrive, so tests can compare whole lists and
// notice an extra or repeated call.
struct RecordingDelegate : ZoCZipArchiveDelegate {
  void ErrorMessage(const std::string& message) override { errors.push_back(message); }
  bool OverWriteOperation(const std::string& path) override {
    asked.push_back(path);
    return answer;
  }
  std::vector<std::string> errors;
  std::vector<std::string> asked;
  // Starts as a refusal, the opposite of the base class's answer, so a test can tell that this
  // delegate was consulted.
  bool answer = false;
};

// Gives each test paths below its home folder and the means to run Python there.
class ZoCZipArchiveTest : public test::TestWithHome {
 protected:
  std::string Path(const std::string& relative) const { return home_.root() + "/" + relative; }

  // Python's zipfile is the independent reader and the maker of archives this
  // class would never write itself.
  int Python(const std::string& script, const std::vector<std::string>& args,
             std::string* out = nullptr) {
    // Each call overwrites the same script file, so scripts must run one after another.
    const std::string file = Path("script.py");
    if (!WriteFile(file, script)) return -1;
    // The system interpreter starts fastest; a version manager's shim may not.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // The interpreter is left to the shell to look up when it is the bare name python3; the script
    // and its arguments are quoted one by one and reach Python as sys.argv.
    std::string command = std::string(python) + " " + ShellQuote(file);
    for (const std::string& arg : args) command += " " + ShellQuote(arg);
    return RunCommand(command, out);
  }

  using Entries = std::vector<std::pair<std::string, std::string>>;

  // Archives of (name, content) pairs written by Python in one run, every
  // entry dated 2001-02-03 04:05:06.
  void MakeArchives(const std::vector<std::pair<std::string, Entries>>& archives) {
    // All archives are flattened into one argument list: path, entry count, then a name and a
    // content for each entry. A one.zip holding f.txt with "new" becomes: one.zip 1 f.txt new.
    std::vector<std::string> args;
    for (const auto& [zip, entries] : archives) {
      args.push_back(zip);
      // The count tells the script where the next archive begins. With count 1 it takes two
      // arguments for the entry and treats the one after them as a new path.
      args.push_back(std::to_string(entries.size()));
      for (const auto& [name, content] : entries) {
        args.push_back(name);
        args.push_back(content);
      }
    }
    std::string out;
    // ASSERT_EQ needs a function returning void, and a failure leaves just this helper. The
    // calling test goes on, so callers still assert that the archive opens.
    ASSERT_EQ(Python("import sys, zipfile\n"
                     "a = sys.argv[1:]\n"
                     "while a:\n"
                     "    path, count, a = a[0], int(a[1]), a[2:]\n"
                     "    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "        for i in range(count):\n"
                     "            z.writestr(zipfile.ZipInfo(a[2 * i], (2001, 2, 3, 4, 5, 6)), a[2 * i + 1])\n"
                     "    a = a[2 * count:]\n",
                     args, &out),
              0)
        << out;
  }
  void MakeArchive(const std::string& zip, const Entries& entries) {
    MakeArchives({{zip, entries}});
  }
};

// Closing with nothing open differs by side: the writer reports false, the reader true. The source
// file exists, so the failed add can only come from the missing archive. Extracting without an
// archive reports two messages, in this order.
TEST_F(ZoCZipArchiveTest, CallsWithoutAnOpenArchive) {
  ZoCZipArchive zip;
  ASSERT_TRUE(WriteFile(Path("a.txt"), "a"));
  EXPECT_FALSE(zip.addFileToZip(Path("a.txt"), "a.txt"));
  EXPECT_FALSE(zip.CloseZipFile2());
  EXPECT_TRUE(zip.UnzipCloseFile());
  auto delegate = std::make_shared<RecordingDelegate>();
  zip.setDelegate(delegate);
  EXPECT_FALSE(zip.UnzipFileTo(Path("out"), true));
  EXPECT_EQ(delegate->errors, (std::vector<std::string>{"Failed", "Error occurs"}));
  EXPECT_FALSE(zip.UnzipOpenFile(Path("missing.zip")));
  EXPECT_FALSE(zip.CreateZipFile2(Path("no/such/folder/x.zip")));
}

// Covers text, large binary and empty files. Zip dates hold even seconds, so a file modified at
// second 7 may be stored with 6; the script therefore accepts a difference of 0 or 1.
TEST_F(ZoCZipArchiveTest, EntriesAreReadableByAnIndependentReader) {
  std::string binary;
  // The bytes start with a zero, so handling the data as a C string would lose them. The largest
  // product, 199999 * 7919 = 1583792081, still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) binary += static_cast<char>((i * 7919) >> 3);
  ASSERT_TRUE(WriteFile(Path("logs/one/Mirel_C_20240102.vurk"), "first log\n"));
  ASSERT_TRUE(WriteFile(Path("logs/two/data.bin"), binary));
  ASSERT_TRUE(WriteFile(Path("logs/empty.txt"), ""));

  const std::string zip_path = Path("cache/up.zip");
  // The path already holds a file, so the content and permission checks below also cover replacing
  // one.
  ASSERT_TRUE(WriteFile(zip_path, "stale content the archive replaces"));
  ZoCZipArchive zip;
  ASSERT_TRUE(zip.CreateZipFile2(zip_path));
  // Named by their last path component, as the log upload adds them.
  for (const char* file : {"logs/one/Mirel_C_20240102.vurk", "logs/two/data.bin", "logs/empty.txt"}) {
    const std::string full = Path(file);
    // The part after the last slash becomes the entry name: logs/two/data.bin is stored as
    // data.bin.
    ASSERT_TRUE(zip.addFileToZip(full, full.substr(full.rfind('/') + 1))) << file;
  }
  ASSERT_TRUE(zip.CloseZipFile2());
  // The first close left no archive open, so a second one has nothing to finish.
  EXPECT_FALSE(zip.CloseZipFile2());

  struct stat info;
  ASSERT_EQ(stat(zip_path.c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::string out;
  EXPECT_EQ(RunCommand("unzip -t " + ShellQuote(zip_path), &out), 0) << out;

  // Names, contents, method and the entry dates (local time of the file's
  // modification, to the zip format's two seconds).
  EXPECT_EQ(Python("import sys, os, time, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "assert z.testzip() is None\n"
                   "names = [i.filename for i in z.infolist()]\n"
                   "assert names == ['Mirel_C_20240102.vurk', 'data.bin', 'empty.txt'], names\n"
                   "for info, src in zip(z.infolist(), sys.argv[2:]):\n"
                   "    assert info.compress_type == zipfile.ZIP_DEFLATED\n"
                   "    assert info.flag_bits & 1 == 0\n"
                   "    assert z.read(info) == open(src, 'rb').read(), info.filename\n"
                   "    want = time.localtime(os.stat(src).st_mtime)\n"
                   "    got = time.mktime(info.date_time + (0, 0, -1))\n"
                   "    assert 0 <= time.mktime(want) - got <= 1, (info.date_time, want)\n",
                   {zip_path, Path("logs/one/Mirel_C_20240102.vurk"), Path("logs/two/data.bin"),
                    Path("logs/empty.txt")},
                   &out),
            0)
      << out;
}

// Closing without any entry must still write the end record; zipfile refuses to open a file that
// lacks it.
TEST_F(ZoCZipArchiveTest, EmptyArchiveIsValid) {
  ZoCZipArchive zip;
  ASSERT_TRUE(zip.CreateZipFile2(Path("empty.zip")));
  ASSERT_TRUE(zip.CloseZipFile2());
  std::string out;
  EXPECT_EQ(Python("import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "assert z.namelist() == [] and z.testzip() is None\n",
                   {Path("empty.zip")}, &out),
            0)
      << out;
}

// The script first checks the entry's encryption flag, since a reader given a password would also
// accept an entry stored in the clear.
TEST_F(ZoCZipArchiveTest, PasswordEntryOpensOnlyWithItsPassword) {
  const std::string content = "secret log line\n" + std::string(5000, 'q');
  ASSERT_TRUE(WriteFile(Path("in/secret.txt"), content));
  {
    ZoCZipArchive zip;
    ASSERT_TRUE(zip.CreateZipFile2(Path("locked.zip"), "pa55word"));
    ASSERT_TRUE(zip.addFileToZip(Path("in/secret.txt"), "secret.txt"));
    ASSERT_TRUE(zip.CloseZipFile2());
  }
  std::string out;
  // A wrong password passes the header's check byte one time in 256; then
  // the inflater or the CRC refuses the entry instead, whatever it raises.
  EXPECT_EQ(Python("import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "info = z.getinfo('secret.txt')\n"
                   "assert info.flag_bits & 1, 'not enciphered'\n"
                   "assert z.read(info, pwd=b'pa55word') == open(sys.argv[2], 'rb').read()\n"
                   "for pwd in (None, b'wrong'):\n"
                   "    try:\n"
                   "        z.read(info, pwd=pwd)\n"
                   "    except Exception:\n"
                   "        continue\n"
                   "    raise SystemExit('opened with %r' % pwd)\n",
                   {Path("locked.zip"), Path("in/secret.txt")}, &out),
            0)
      << out;
  // The -p option writes just the entry's bytes to standard output, so the captured text can be
  // compared with the content exactly; any warning on standard error would break the match.
  EXPECT_EQ(RunCommand("unzip -P pa55word -p " + ShellQuote(Path("locked.zip")), &out), 0);
  EXPECT_EQ(out, content);

  // Our own reader, with the right password and then a wrong one.
  ZoCZipArchive reader;
  ASSERT_TRUE(reader.UnzipOpenFile(Path("locked.zip"), "pa55word"));
  ASSERT_TRUE(reader.UnzipFileTo(Path("right"), true));
  ASSERT_TRUE(reader.UnzipCloseFile());
  EXPECT_EQ(ReadFile(Path("right/secret.txt")), content);

  // Set after the successful extraction, so the single error counted below belongs to the wrong
  // password.
  auto delegate = std::make_shared<RecordingDelegate>();
  reader.setDelegate(delegate);
  ASSERT_TRUE(reader.UnzipOpenFile(Path("locked.zip"), "not-it"));
  EXPECT_FALSE(reader.UnzipFileTo(Path("wrong"), true));
  // The header's check byte catches a wrong password but for one time in 256;
  // then the CRC does.
  ASSERT_EQ(delegate->errors.size(), 1u);
  // Which message appears depends on where the password fails. The second is the one the damaged
  // entry test also expects for data that does not read back whole.
  EXPECT_TRUE(delegate->errors[0] == "Error occurs" ||
              delegate->errors[0] == "Failed to reading zip file")
      << delegate->errors[0];
  EXPECT_FALSE(Exists(Path("wrong/secret.txt")));
}

// The password is refused on both sides. The reader refuses it even though plain.zip has no
// enciphered entry to apply it to.
TEST_F(ZoCZipArchiveTest, NonAsciiPasswordIsRefused) {
  ZoCZipArchive zip;
  EXPECT_FALSE(zip.CreateZipFile2(Path("p.zip"), "p\xc3\xa4ss"));
  EXPECT_FALSE(Exists(Path("p.zip")));
  // The explicit length keeps the NUL inside the string; built from the literal alone it would end
  // after "a" and be an acceptable password.
  EXPECT_FALSE(zip.CreateZipFile2(Path("p.zip"), std::string("a\0b", 3)));
  MakeArchive(Path("plain.zip"), {{"a.txt", "a"}});
  EXPECT_FALSE(zip.UnzipOpenFile(Path("plain.zip"), "p\xc3\xa4ss"));
}

// A folder is tried beside a missing file because it does exist, so a check for existence alone
// would not stop it. Each round uses a new object and starts with one good entry, to show that the
// whole archive goes and not just the failed entry.
TEST_F(ZoCZipArchiveTest, FailedAddClosesAndRemovesTheArchive) {
  ASSERT_TRUE(WriteFile(Path("in/a.txt"), "a"));
  ASSERT_TRUE(::mkdir(Path("in/folder").c_str(), 0700) == 0);
  for (const std::string& bad : {Path("in/missing.txt"), Path("in/folder")}) {
    ZoCZipArchive zip;
    ASSERT_TRUE(zip.CreateZipFile2(Path("half.zip")));
    ASSERT_TRUE(zip.addFileToZip(Path("in/a.txt"), "a.txt"));
    EXPECT_FALSE(zip.addFileToZip(bad, "bad")) << bad;
    EXPECT_FALSE(Exists(Path("half.zip"))) << bad;
    // The source is good this time, so false here shows that the failure closed the archive.
    EXPECT_FALSE(zip.addFileToZip(Path("in/a.txt"), "again.txt"));
    EXPECT_FALSE(zip.CloseZipFile2());
  }
}

// A trailing separator of either kind marks a folder entry. The name dir\sub\deep.txt has to
// arrive as dir/sub/deep.txt, not as one file with backslashes in its name.
TEST_F(ZoCZipArchiveTest, BackslashNamesAndFolderEntriesExtractIntoSubfolders) {
  MakeArchive(Path("win.zip"), {{"top.txt", "top"},
                                {"dir\\sub\\deep.txt", "deep"},
                                {"mixed/part\\leaf.txt", "leaf"},
                                {"empty\\", ""},
                                {"also/", ""},
                                {"./", ""}});  // the destination itself
  ZoCZipArchive zip;
  ASSERT_TRUE(zip.UnzipOpenFile(Path("win.zip")));
  // Neither out nor out/new exists yet, so the destination's own parents have to be created too.
  ASSERT_TRUE(zip.UnzipFileTo(Path("out/new"), true));
  EXPECT_TRUE(zip.UnzipCloseFile());
  EXPECT_EQ(ReadFile(Path("out/new/top.txt")), "top");
  EXPECT_EQ(ReadFile(Path("out/new/dir/sub/deep.txt")), "deep");
  EXPECT_EQ(ReadFile(Path("out/new/mixed/part/leaf.txt")), "leaf");
  struct stat info;
  for (const char* folder : {"out/new/empty", "out/new/also"}) {
    ASSERT_EQ(stat(Path(folder).c_str(), &info), 0) << folder;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
  }

  // The entry's date becomes the file's modification time (local time).
  ASSERT_EQ(stat(Path("out/new/top.txt").c_str(), &info), 0);
  // MakeArchives dates entries 2001-02-03 04:05:06. The seconds are even and so survive the zip
  // format's two-second steps, which allows an exact comparison.
  struct tm local = {};
  ASSERT_TRUE(platform::LocalTime(info.st_mtime, &local));
  EXPECT_EQ(local.tm_year + 1900, 2001);
  // Months count from 0 in struct tm, so 1 is February.
  EXPECT_EQ(local.tm_mon, 1);
  EXPECT_EQ(local.tm_mday, 3);
  EXPECT_EQ(local.tm_hour, 4);
  EXPECT_EQ(local.tm_min, 5);
  EXPECT_EQ(local.tm_sec, 6);
}

// One open archive is extracted several times, which works only if each extraction starts again at
// the first entry. The file is set back to "old" before a pass whenever the previous one replaced
// it, so finding "new" proves that this pass wrote it.
TEST_F(ZoCZipArchiveTest, OverwriteOffAsksTheDelegate) {
  MakeArchive(Path("one.zip"), {{"f.txt", "new"}});
  ASSERT_TRUE(WriteFile(Path("dest/f.txt"), "old"));

  ZoCZipArchive zip;
  ASSERT_TRUE(zip.UnzipOpenFile(Path("one.zip")));
  // No delegate: the missing answer is yes.
  ASSERT_TRUE(zip.UnzipFileTo(Path("dest"), false));
  EXPECT_EQ(ReadFile(Path("dest/f.txt")), "new");

  // A delegate that implements nothing behaves the same.
  ASSERT_TRUE(WriteFile(Path("dest/f.txt"), "old"));
  zip.setDelegate(std::make_shared<ZoCZipArchiveDelegate>());
  ASSERT_TRUE(zip.UnzipFileTo(Path("dest"), false));
  EXPECT_EQ(ReadFile(Path("dest/f.txt")), "new");

  ASSERT_TRUE(WriteFile(Path("dest/f.txt"), "old"));
  auto delegate = std::make_shared<RecordingDelegate>();
  zip.setDelegate(delegate);
  // A refused overwrite skips the entry but is no failure: the extraction still returns true and
  // the old content stays.
  ASSERT_TRUE(zip.UnzipFileTo(Path("dest"), false));
  EXPECT_EQ(ReadFile(Path("dest/f.txt")), "old");
  // The delegate is given the full destination path, not the name stored in the archive.
  EXPECT_EQ(delegate->asked, (std::vector<std::string>{Path("dest/f.txt")}));

  delegate->answer = true;
  ASSERT_TRUE(zip.UnzipFileTo(Path("dest"), false));
  EXPECT_EQ(ReadFile(Path("dest/f.txt")), "new");

  // With overwrite on nobody is asked.
  delegate->asked.clear();
  ASSERT_TRUE(WriteFile(Path("dest/f.txt"), "old"));
  ASSERT_TRUE(zip.UnzipFileTo(Path("dest"), true));
  EXPECT_EQ(ReadFile(Path("dest/f.txt")), "new");
  EXPECT_TRUE(delegate->asked.empty());
}

// The destination and the folder outside it are siblings under the home folder, so a name that
// climbs one level too far lands at a path the test can look at.
TEST_F(ZoCZipArchiveTest, EntriesThatWouldLeaveTheDestinationAreRefused) {
  const std::string outside = Path("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(outside + "/victim.txt", "untouched"));
  ASSERT_EQ(::mkdir(Path("dest").c_str(), 0700), 0);
  // Both links exist before extraction: one is a folder in the middle of an entry's path, the
  // other the very file to be written.
  ASSERT_EQ(::symlink(outside.c_str(), Path("dest/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/victim.txt").c_str(), Path("dest/victim.txt").c_str()), 0);

  // The name a/../../escaped.txt enters a, returns to the destination and then leaves it. The
  // backslash forms have the same effect once separators are converted, so the check has to see
  // the converted name.
  const std::vector<std::string> names = {
      "../escaped.txt",
      "a/../../escaped.txt",
      "..\\escaped.txt",
      "a\\..\\..\\escaped.txt",
      outside + "/escaped.txt",  // absolute
      "link/escaped.txt",        // through a link already in the destination
      "link/deeper/escaped.txt",
      "victim.txt",              // onto a link to a file outside
  };
  std::vector<std::pair<std::string, Entries>> archives;
  for (size_t i = 0; i < names.size(); ++i) {
    // A harmless entry comes first in each archive, to show that the refusal stops the extraction
    // at the bad name and does not undo what came before.
    archives.push_back({Path("evil" + std::to_string(i) + ".zip"), {{"fine.txt", "ok"}, {names[i], "payload"}}});
  }
  // Built in a single Python run, as starting the interpreter for each name would be slower.
  MakeArchives(archives);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::string& zip_path = archives[i].first;
    ZoCZipArchive zip;
    auto delegate = std::make_shared<RecordingDelegate>();
    zip.setDelegate(delegate);
    ASSERT_TRUE(zip.UnzipOpenFile(zip_path)) << name;
    EXPECT_FALSE(zip.UnzipFileTo(Path("dest"), true)) << name;
    ASSERT_EQ(delegate->errors.size(), 1u) << name;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(delegate->errors[0].rfind("Refused entry outside the destination", 0), 0u) << name;
    EXPECT_EQ(ReadFile(Path("dest/fine.txt")), "ok");  // entries before it still land

    EXPECT_FALSE(Exists(Path("escaped.txt"))) << name;
    EXPECT_FALSE(Exists(outside + "/escaped.txt")) << name;
    // Refusing the file is not enough: creating the entry's parent folders must not follow the
    // link either.
    EXPECT_FALSE(Exists(outside + "/deeper")) << name;
    EXPECT_EQ(ReadFile(outside + "/victim.txt"), "untouched") << name;
  }
}

// The damage has to be found while the data is read, after the output file may have been started,
// so this covers its removal.
TEST_F(ZoCZipArchiveTest, DamagedEntryFailsAndLeavesNoPartialFile) {
  const std::string zip_path = Path("damaged.zip");
  std::string out;
  ASSERT_EQ(Python("import sys, zipfile\n"
                   "text = ''.join(str(i * 31 % 977) for i in range(50000))\n"
                   "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                   "    z.writestr('big.txt', text)\n",
                   {zip_path}, &out),
            0)
      << out;
  // Flip bytes in the middle of the compressed data.
  std::string bytes = ReadFile(zip_path);
  // The entry's data starts at byte 37, after a 30-byte header and the 7-byte name, and the
  // directory at the end takes 75 bytes. Above 2000 bytes, positions 600 to 639 are therefore well
  // inside the compressed data.
  ASSERT_GT(bytes.size(), 2000u);
  // Inverting bytes in place keeps the file's length and its directory intact, so the archive
  // still opens and the fault shows up during extraction.
  for (size_t i = 600; i < 640; ++i) bytes[i] = static_cast<char>(~bytes[i]);
  ASSERT_TRUE(WriteFile(zip_path, bytes));

  ZoCZipArchive zip;
  auto delegate = std::make_shared<RecordingDelegate>();
  zip.setDelegate(delegate);
  ASSERT_TRUE(zip.UnzipOpenFile(zip_path));
  EXPECT_FALSE(zip.UnzipFileTo(Path("dest"), true));
  EXPECT_EQ(delegate->errors, (std::vector<std::string>{"Failed to reading zip file"}));
  EXPECT_FALSE(Exists(Path("dest/big.txt")));
}

// Opening a second archive of a kind replaces the first, so only b.txt is extracted. The reader is
// still open while archives are written, as the two handles are separate.
TEST_F(ZoCZipArchiveTest, ReopeningKeepsOneArchiveOfEachKind) {
  MakeArchives({{Path("a.zip"), {{"a.txt", "a"}}}, {Path("b.zip"), {{"b.txt", "b"}}}});
  ASSERT_TRUE(WriteFile(Path("in.txt"), "in"));
  ZoCZipArchive zip;
  ASSERT_TRUE(zip.UnzipOpenFile(Path("a.zip")));
  ASSERT_TRUE(zip.UnzipOpenFile(Path("b.zip")));
  ASSERT_TRUE(zip.UnzipFileTo(Path("dest"), true));
  EXPECT_EQ(ReadFile(Path("dest/b.txt")), "b");
  EXPECT_FALSE(Exists(Path("dest/a.txt")));

  ASSERT_TRUE(zip.CreateZipFile2(Path("first.zip")));
  ASSERT_TRUE(zip.addFileToZip(Path("in.txt"), "first.txt"));
  ASSERT_TRUE(zip.CreateZipFile2(Path("second.zip")));  // finishes first.zip
  ASSERT_TRUE(zip.addFileToZip(Path("in.txt"), "second.txt"));
  // The destructor finishes second.zip and closes the reader.
}

// Converting back with the same local time rules makes the expectation hold in whatever time zone
// the test runs. Years count from 1900 and months from 0, so 80 and 0 mean January 1980.
TEST(ZoCZipArchiveDate, Date1980IsLocalMidnightOfNewYear1980) {
  struct tm local = {};
  ASSERT_TRUE(platform::LocalTime(ZoCZipArchive::Date1980(), &local));
  EXPECT_EQ(local.tm_year, 80);
  EXPECT_EQ(local.tm_mon, 0);
  EXPECT_EQ(local.tm_mday, 1);
  EXPECT_EQ(local.tm_hour, 0);
  EXPECT_EQ(local.tm_min, 0);
}

}  // namespace
}  // namespace zomirel
