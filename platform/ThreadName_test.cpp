/*
 * Checks the cutting of names first on plain bytes, then through the kernel, reading each name
 * back in two independent ways. Names are set on short-lived threads, so the test runner's thread
 * keeps its own. The joins order the threads' writes before the checks that read them.
 */
#include "platform/ThreadName.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/ThreadIdentity.h"

namespace zomirel::platform {
namespace thread_name_test {

// What the kernel reports, read apart from pthread_getname_np.
std::string KernelNameOfCurrentThread() {
  // The path needs the thread's own id, because /proc/self/comm would give the main thread's name.
  // If the file cannot be opened, the result is empty.
  std::ifstream comm("/proc/self/task/" + std::to_string(CurrentThreadId()) + "/comm");
  std::string line;
  std::getline(comm, line);
  return line;
}

TEST(ThreadNameTest, CutKeepsWholeUtf8Characters) {
  const std::string e_acute = "\xC3\xA9";            // 2 bytes
  const std::string euro = "\xE2\x82\xAC";            // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";       // 4 bytes
  // Fourteen letters and a 2-byte character make 16 bytes: the first dropped byte continues that
  // character, so the cut moves back to 14. With thirteen letters the character ends at byte 15
  // and stays. Four emoji also make 16 bytes and are cut to 12. The embedded NUL needs the
  // explicit length 5, or the string would already end at "ab".
  struct Case {
    std::string name;
    size_t max;
    std::string expected;
  } cases[] = {
      {"", 15, ""},
      {"short", 15, "short"},
      {"abcdefghijklmno", 15, "abcdefghijklmno"},
      {"abcdefghijklmnopqrst", 15, "abcdefghijklmno"},
      {"abcdefghijklmn" + e_acute, 15, "abcdefghijklmn"},
      {"abcdefghijklm" + e_acute + "x", 15, "abcdefghijklm" + e_acute},
      {"abcdefghijklm" + euro, 15, "abcdefghijklm"},
      {"abcdefghijkl" + euro + "x", 15, "abcdefghijkl" + euro},
      {"abcdefghijkl" + emoji, 15, "abcdefghijkl"},
      {emoji + emoji + emoji + emoji, 15, emoji + emoji + emoji},
      {std::string("ab\0cd", 5), 15, "ab"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, std::string(CutThreadName(c.name, c.max))) << "name: " << c.name << " max: " << c.max;
  }
}

TEST(ThreadNameTest, LongNamesAreCutInTheKernelInsteadOfRefused) {
  // The last name has six 3-byte characters, 18 bytes, of which exactly five fit.
  struct Case {
    std::string name;
    std::string kernel;
  } cases[] = {
      {"Worker", "Worker"},
      {"abcdefghijklmnopqrst", "abcdefghijklmno"},
      // The 15th and 16th bytes are one character: it is left out whole.
      {"video_jitter_\xC3\xA4\xC3\xB6rt", "video_jitter_\xC3\xA4"},
      {"\xE6\x97\xA5\xE5\xBF\x97\xE7\xBA\xBF\xE7\xA8\x8B\xE5\x90\x8D\xE5\xAD\x97", "\xE6\x97\xA5\xE5\xBF\x97\xE7\xBA\xBF\xE7\xA8\x8B\xE5\x90\x8D"},
  };
  for (const Case& c : cases) {
    bool set = false;
    std::string from_proc;
    std::string from_pthread;
    std::thread t([&] {
      set = SetCurrentThreadName(c.name.c_str());
      // Read on the thread itself, since its /proc entry goes away when it ends.
      from_proc = KernelNameOfCurrentThread();
      from_pthread = CurrentThreadName();
    });
    t.join();
    EXPECT_TRUE(set) << c.name;
    EXPECT_EQ(c.kernel, from_proc);
    EXPECT_EQ(c.kernel, from_pthread);
  }
}

TEST(ThreadNameTest, NullNameChangesNothing) {
  std::string before;
  std::string after;
  bool set = true;
  std::thread t([&] {
    // A failed ASSERT leaves only this lambda; `after` then stays empty and the checks below fail
    // too.
    ASSERT_TRUE(SetCurrentThreadName("keepme"));
    before = CurrentThreadName();
    set = SetCurrentThreadName(nullptr);
    after = KernelNameOfCurrentThread();
  });
  t.join();
  EXPECT_FALSE(set);
  EXPECT_EQ("keepme", before);
  EXPECT_EQ("keepme", after);
}

}  // namespace
}  // namespace zomirel::platform
