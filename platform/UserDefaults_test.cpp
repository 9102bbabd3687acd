/*
 * Exercises the settings store through its process-wide instance, comparing what the getters
 * answer with what the JSON file holds. Expected paths come from the fixture's home, whose
 * configuration folder the store finds through the environment. Tests that expect logged errors
 * swap in a sink that fills a local vector, then put the previous sink back. The deferred-write
 * tests use Flush to meet the writer thread, so the file is compared only once pending values have
 * been dealt with.
 */
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/LogSink.h"
#include "platform/JsonText.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HeldSettingsLock.h"
#include "tests/support/TestHome.h"
#include "tests/support/WaitUntil.h"

namespace zomirel::platform {
namespace user_defaults_test {

using namespace std::string_literals;

class UserDefaultsTest : public test::TestWithHome {
 protected:
  UserDefaults& defaults() { return UserDefaults::Standard(); }
  // Built from the fixture's home instead of FilePath(), so the expected location does not rest on
  // the code under test.
  std::string file() const { return home_.config() + "/qumo/defaults.json"; }
};

// CollectErrors is a plain function without captures, so it reaches the current test's vector
// through this pointer. The vector is a local: the pointer must be null again before it goes out
// of scope.
std::vector<std::string>* g_error_lines = nullptr;

// Drops lines below kLogError, so a warning does not disturb a test that counts errors exactly.
// The text is copied into the vector and may be read after the sink returns.
void CollectErrors(int32_t level, const char*, int32_t, const char*, const char* text) {
  if (g_error_lines != nullptr && level >= kLogError) g_error_lines->push_back(text);
}

TEST_F(UserDefaultsTest, TypedValuesRoundTrip) {
  EXPECT_EQ(UserDefaults::FilePath(), file());

  ASSERT_TRUE(defaults().SetUInt64("u64", UINT64_MAX));
  ASSERT_TRUE(defaults().SetUInt32("u32", UINT32_MAX));
  EXPECT_EQ(UINT64_MAX, defaults().GetUInt64("u64"));
  EXPECT_EQ(UINT32_MAX, defaults().GetUInt32("u32"));
  // The width belongs to the getter, not to the stored value: a number written as 32 bits reads
  // back through the 64-bit getter.
  EXPECT_EQ(uint64_t{UINT32_MAX}, defaults().GetUInt64("u32"));
  // A value too wide for 32 bits is not cut down to a different number.
  EXPECT_EQ(7u, defaults().GetUInt32("u64", 7));

  // The s suffix keeps embedded NULs: the fourth text is 11 characters long, where a plain literal
  // would be cut to "nul".
  const std::string texts[] = {
      "",
      "quote \" backslash \\ slash /",
      "\x01\b\f\n\r\t\x1f\x7f",
      "nul\0inside\0"s,
      "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xa7",
  };
  for (const std::string& text : texts) {
    const std::string key = "key " + text;  // names are escaped too
    ASSERT_TRUE(defaults().SetString(key, text));
    // The fallback differs from every text in the list, so a lost value cannot pass as a match,
    // not even the empty one.
    EXPECT_EQ(text, defaults().GetString(key, "fallback"));
  }

  const std::map<std::string, std::string> map = {
      {"", "empty name"}, {"a\"b", "\\"}, {"nul\0"s, "\n\0"s}, {"\xc3\xa9", "\xf0\x9f\x8e\xa7"}};
  ASSERT_TRUE(defaults().SetStringMap("map", map));
  EXPECT_EQ(map, defaults().GetStringMap("map"));
}

TEST_F(UserDefaultsTest, MissingKeysAndOtherTypesGiveTheFallback) {
  EXPECT_EQ(0u, defaults().GetUInt64("missing"));
  EXPECT_EQ(9u, defaults().GetUInt64("missing", 9));
  EXPECT_EQ("fb", defaults().GetString("missing", "fb"));
  EXPECT_TRUE(defaults().GetStringMap("missing").empty());
  EXPECT_FALSE(defaults().Has("missing"));
  // Reading never creates the folder.
  struct stat info;
  EXPECT_NE(0, stat((home_.config() + "/qumo").c_str(), &info));

  // Neither direction converts: the text "12" is not read as a number, nor the number 12 as text.
  ASSERT_TRUE(defaults().SetString("text", "12"));
  ASSERT_TRUE(defaults().SetUInt64("number", 12));
  EXPECT_EQ(5u, defaults().GetUInt64("text", 5));
  EXPECT_EQ("fb", defaults().GetString("number", "fb"));
  EXPECT_TRUE(defaults().GetStringMap("number").empty());
}

TEST_F(UserDefaultsTest, BytesRoundTripAnyValueAndOnlyAsBytes) {
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  for (const auto& bytes : {all, std::vector<uint8_t>{}, std::vector<uint8_t>{0, 0xFF, 0x7D}}) {
    ASSERT_TRUE(defaults().SetBytes("data", bytes));
    EXPECT_EQ(bytes, defaults().GetBytes("data"));
    // GetBytes answers an empty vector for a missing key too, so for the empty value it is Has
    // that shows the key exists.
    EXPECT_TRUE(defaults().Has("data"));
  }
  ASSERT_TRUE(defaults().SetString("text", "00ff"));
  // A string map with the single name "bytes" has the same JSON shape as a stored bytes value, so
  // GetBytes tries to decode it. "0g" fails on a digit that is not hexadecimal and "abc" on its
  // odd length, while "0AfF" below decodes to 0A FF although SetBytes writes lower case.
  ASSERT_TRUE(defaults().SetStringMap("map", {{"bytes", "0g"}}));
  ASSERT_TRUE(defaults().SetStringMap("odd", {{"bytes", "abc"}}));
  for (const char* key : {"text", "map", "odd", "missing"}) EXPECT_TRUE(defaults().GetBytes(key).empty()) << key;
  ASSERT_TRUE(defaults().SetStringMap("upper", {{"bytes", "0AfF"}}));
  EXPECT_EQ((std::vector<uint8_t>{0x0A, 0xFF}), defaults().GetBytes("upper"));
}

TEST_F(UserDefaultsTest, HasAndRemove) {
  ASSERT_TRUE(defaults().SetUInt32("a", 1));
  ASSERT_TRUE(defaults().SetUInt32("b", 2));
  EXPECT_TRUE(defaults().Has("a"));
  EXPECT_TRUE(defaults().Remove("a"));
  EXPECT_FALSE(defaults().Has("a"));
  EXPECT_TRUE(defaults().Remove("a"));
  EXPECT_EQ(2u, defaults().GetUInt32("b"));
}

TEST_F(UserDefaultsTest, TextThatIsNotUtf8IsRefusedAndChangesNothing) {
  ASSERT_TRUE(defaults().SetString("k", "kept"));
  const std::string before = test::ReadFile(file());
  // 0xFF never occurs in UTF-8, 0xC3 opens a sequence that is not continued, and 0x80 continues
  // one that was never opened. They cover a value, a key and a map entry in turn.
  EXPECT_FALSE(defaults().SetString("k", "\xff\xfe"));
  EXPECT_FALSE(defaults().SetString("\xc3", "v"));
  EXPECT_FALSE(defaults().SetStringMap("m", {{"ok", "\x80"}}));
  EXPECT_EQ("kept", defaults().GetString("k"));
  EXPECT_EQ(before, test::ReadFile(file()));
}

TEST_F(UserDefaultsTest, ValuesPersistInOnePrivateJsonFile) {
  ASSERT_TRUE(defaults().SetUInt64("__TS_CONFIG_KEY__", 5000000));
  ASSERT_TRUE(defaults().SetString("name", "v"));

  struct stat info;
  ASSERT_EQ(0, stat(file().c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  ASSERT_EQ(0, stat((home_.config() + "/qumo").c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 0777);
  EXPECT_NE(0, stat((file() + ".tmp").c_str(), &info));

  JsonText document;
  // Parsed apart from the store, so a mistake shared by its setter and getter would still show.
  ASSERT_TRUE(JsonText::Parse(test::ReadFile(file()), &document));
  uint64_t pts = 0;
  ASSERT_NE(nullptr, document.Find("__TS_CONFIG_KEY__"));
  EXPECT_TRUE(document.Find("__TS_CONFIG_KEY__")->GetUInt64(&pts));
  EXPECT_EQ(5000000u, pts);

  // A fresh process reads what this one wrote.
  auto child = test::RunInChild([] {
    return UserDefaults::Standard().GetUInt64("__TS_CONFIG_KEY__") == 5000000 &&
                   UserDefaults::Standard().GetString("name") == "v"
               ? 0
               : 1;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(0, child.exit_code);
}

TEST_F(UserDefaultsTest, TheLocationFollowsTheEnvironment) {
  ASSERT_TRUE(defaults().SetUInt32("outer", 1));
  {
    // Redirects the environment for this block only. When it ends the first file is current again,
    // with "outer" and without "inner".
    test::ScopedTestHome other;
    EXPECT_EQ(other.config() + "/qumo/defaults.json", UserDefaults::FilePath());
    EXPECT_FALSE(defaults().Has("outer"));
    ASSERT_TRUE(defaults().SetUInt32("inner", 2));
  }
  EXPECT_EQ(1u, defaults().GetUInt32("outer"));
  EXPECT_FALSE(defaults().Has("inner"));
}

TEST_F(UserDefaultsTest, AnUnusableFileIsMovedAsideAndTheStoreStartsEmpty) {
  // The first text breaks off, the next two are valid JSON but not objects, and the last goes on
  // after a complete object.
  const std::string broken[] = {"{\"a\": 1,", "[1, 2]", "\"just text\"", "{\"a\":1} trailing"};
  for (const std::string& content : broken) {
    ASSERT_TRUE(test::WriteFile(file(), content));
    std::vector<std::string> errors;
    g_error_lines = &errors;
    const LogSink previous = SetLogSink(&CollectErrors);
    // A read alone moves the file aside. The fallback 3 is expected even where the broken text
    // holds "a": 1, as nothing is salvaged from it.
    EXPECT_EQ(3u, defaults().GetUInt64("a", 3)) << content;
    SetLogSink(previous);
    g_error_lines = nullptr;

    // From the second round on an older .bad file is already there, and the newer content has to
    // replace it.
    EXPECT_EQ(content, test::ReadFile(file() + ".bad"));
    ASSERT_EQ(1u, errors.size()) << content;
    EXPECT_NE(std::string::npos, errors[0].find("defaults.json.bad")) << errors[0];

    ASSERT_TRUE(defaults().SetUInt64("b", 4));
    EXPECT_EQ(4u, defaults().GetUInt64("b"));
    EXPECT_FALSE(defaults().Has("a"));
    ASSERT_TRUE(defaults().Remove("b"));
  }
}

TEST_F(UserDefaultsTest, ProcessesWritingAtTheSameTimeKeepEachOthersKeys) {
  constexpr int kWrites = 40;
  const auto writer = [](const char* prefix) {
    return [prefix] {
      for (int i = 0; i < kWrites; ++i) {
        // The numbered keys are distinct between the processes, so saving from a stale copy of the
        // file would drop keys the other one had just added.
        const std::string key = prefix + std::to_string(i);
        if (!UserDefaults::Standard().SetUInt64(key, static_cast<uint64_t>(i))) return 1;
        if (!UserDefaults::Standard().SetUInt64(std::string(prefix) + "last", i)) return 1;
      }
      return 0;
    };
  };
  const auto results = test::RunInChildren({writer("a"), writer("b")}, std::chrono::minutes(2));
  for (const auto& result : results) {
    ASSERT_TRUE(result.exited);
    ASSERT_EQ(0, result.exit_code);
  }

  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kWrites; ++i) {
      // 999 lies outside the written range 0 to 39, so a lost key fails even for i = 0.
      EXPECT_EQ(static_cast<uint64_t>(i), defaults().GetUInt64(prefix + std::to_string(i), 999))
          << prefix << i;
    }
    EXPECT_EQ(kWrites - 1u, defaults().GetUInt64(std::string(prefix) + "last"));
  }
}

TEST_F(UserDefaultsTest, ADeferredSetReturnsWhileTheFileIsLockedAndIsWrittenAfter) {
  ASSERT_TRUE(defaults().SetUInt64("kept", 1));
  // While this is held the writer thread cannot store anything, which keeps the state between a
  // deferred set and its write observable however fast that thread runs.
  test::HeldSettingsLock held;
  ASSERT_TRUE(held.held());
  // Several values of one key before the write: the last one is written.
  ASSERT_TRUE(test::ReturnsWithin(
      [&] {
        // The last pass leaves pts at 15 and utc at 15 * 1000 = 15000; 10 to 14 are replaced in
        // memory.
        for (uint64_t value = 10; value <= 15; ++value) {
          EXPECT_TRUE(defaults().SetUInt64Deferred({{"pts", value}, {"utc", value * 1000}}));
        }
      },
      [&] { held.Release(); }))
      << "a deferred set waited for the file";
  // This process sees the values at once; the file has them only later.
  EXPECT_EQ(15u, defaults().GetUInt64("pts"));
  EXPECT_EQ(15000u, defaults().GetUInt64("utc"));
  EXPECT_EQ(1u, defaults().GetUInt64("kept")) << "a getter does not wait for the lock either";
  EXPECT_EQ("", test::StoredSettingText("pts"));

  held.Release();
  // Must follow the release: Flush waits for a write that itself needs the lock.
  EXPECT_TRUE(defaults().Flush());
  EXPECT_EQ("15", test::StoredSettingText("pts"));
  EXPECT_EQ("15000", test::StoredSettingText("utc"));
  EXPECT_EQ("1", test::StoredSettingText("kept")) << "other keys of the file are kept";
  // Written as every change is: through a private file, renamed.
  struct stat info;
  ASSERT_EQ(0, stat(file().c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  EXPECT_NE(0, stat((file() + ".tmp").c_str(), &info));
}

TEST_F(UserDefaultsTest, AChangeMadeAfterADeferredSetWins) {
  // Whether the writer thread has written the deferred value yet or not.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(defaults().SetUInt64Deferred({{"a", 1}, {"b", 1}}));
    ASSERT_TRUE(defaults().SetUInt64("a", 2));
    ASSERT_TRUE(defaults().Remove("b"));
    // Lets any late write of the deferred 1s happen before the checks, so one that wrongly
    // overrode the newer changes would be seen.
    EXPECT_TRUE(defaults().Flush());
    EXPECT_EQ(2u, defaults().GetUInt64("a"));
    EXPECT_FALSE(defaults().Has("b"));
    EXPECT_EQ("2", test::StoredSettingText("a"));
    EXPECT_EQ("", test::StoredSettingText("b"));
  }
}

TEST_F(UserDefaultsTest, AFailedDeferredWriteIsReportedByFlush) {
  // The configuration folder's place is taken by a file: nothing can be
  // written there.
  ASSERT_TRUE(test::WriteFile(home_.config() + "/qumo", "not a folder"));
  std::vector<std::string> errors;
  g_error_lines = &errors;
  const LogSink previous = SetLogSink(&CollectErrors);
  // Accepted because the key is valid; the disk is not touched here, so the failure can only
  // surface later.
  EXPECT_TRUE(defaults().SetUInt64Deferred({{"a", 1}}));
  // Also waits for the attempt to end, so its error is logged while the collecting sink is still
  // installed.
  EXPECT_FALSE(defaults().Flush());
  SetLogSink(previous);
  g_error_lines = nullptr;
  EXPECT_FALSE(errors.empty());
  // The folder is still unusable, yet no deferred write has failed since the previous Flush.
  EXPECT_TRUE(defaults().Flush()) << "reported once";
}

}  // namespace
}  // namespace zomirel::platform
