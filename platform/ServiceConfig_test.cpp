/*
 * Checks loading, typed look-ups and caching of the service configuration against real files under
 * a test home. The fixture installs a log sink for the length of a test, and the sink stores lines
 * in the fixture through a global pointer, so tests can check warnings as well as values. A
 * typical test calls Write, then Load or Current, then the getters and Logged. The last test
 * parses text directly and needs neither home nor sink.
 */
#include "platform/ServiceConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/LogSink.h"
#include "tests/support/TestHome.h"

namespace zomirel::platform {
namespace service_config_test {

// The sink is a plain function with no context argument, so it reaches the running fixture through
// this pointer. It is null between tests, and Collect then drops the line.
std::vector<std::pair<int32_t, std::string>>* g_lines = nullptr;

void Collect(int32_t level, const char*, int32_t, const char*, const char* text) {
  if (g_lines != nullptr) g_lines->emplace_back(level, text);
}

class ServiceConfigTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    // The pointer is set before the sink goes in, and TearDown removes the sink before clearing
    // it, so an installed sink finds a valid vector.
    g_lines = &lines_;
    previous_sink_ = SetLogSink(&Collect);
  }
  void TearDown() override {
    SetLogSink(previous_sink_);
    g_lines = nullptr;
  }
  std::string file() const { return home_.config() + "/qumo/service.json"; }
  // The mode is set with chmod, so the umask has no effect on it. The default of 0600 keeps the
  // mode warning out of tests about something else.
  void Write(const std::string& content, mode_t mode = 0600) {
    ASSERT_TRUE(test::WriteFile(file(), content));
    ASSERT_EQ(0, chmod(file().c_str(), mode));
  }
  bool Logged(int32_t level, const std::string& part) const {
    for (const auto& [l, text] : lines_) {
      if (l == level && text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::pair<int32_t, std::string>> lines_;
  LogSink previous_sink_ = nullptr;
};

TEST_F(ServiceConfigTest, ReadsTypedValuesByDottedPath) {
  Write(R"({
    "datareport": {"host": "collector.example", "port": 20166, "backup": ["a", "b"]},
    "appid": 3000000000,
    "negative": -5,
    "mixed": ["a", 1],
    "ratio": 0.5
  })");
  auto config = ServiceConfig::Load();
  ASSERT_TRUE(config->loaded());
  EXPECT_EQ(ServiceConfig::FilePath(), file());

  EXPECT_EQ("collector.example", config->GetString("datareport.host", "none"));
  EXPECT_EQ(20166, config->GetInt("datareport.port", 0));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), config->GetStringList("datareport.backup"));
  // Larger than 2147483647, so a value squeezed through a signed 32-bit integer would show up
  // here.
  EXPECT_EQ(3000000000, config->GetInt("appid"));
  EXPECT_EQ(-5, config->GetInt("negative"));
  EXPECT_TRUE(config->Has("datareport"));

  // Absent paths, paths through non-objects and wrong types all give the
  // caller's default.
  for (const char* path : {"datareport.user", "nothing", "nothing.deeper", "appid.x",
                           "datareport.host.x", "", "datareport."}) {
    // "" looks for a member with an empty name, and "datareport." looks for one inside the object;
    // neither exists. "appid.x" and "datareport.host.x" try to go below a number and a string.
    EXPECT_FALSE(config->Has(path)) << path;
    EXPECT_EQ("dflt", config->GetString(path, "dflt")) << path;
    EXPECT_EQ(-1, config->GetInt(path, -1)) << path;
    EXPECT_TRUE(config->GetStringList(path).empty()) << path;
  }
  EXPECT_EQ("dflt", config->GetString("datareport.port", "dflt"));
  EXPECT_EQ(-1, config->GetInt("datareport.host", -1));
  // A fraction gives the fallback; it is not cut down to 0.
  EXPECT_EQ(-1, config->GetInt("ratio", -1));
  EXPECT_TRUE(config->GetStringList("mixed").empty());
  EXPECT_TRUE(config->GetStringList("datareport.host").empty());
  EXPECT_TRUE(Logged(kLogWarning, "datareport.port is not a string"));
}

TEST_F(ServiceConfigTest, AMissingFileGivesDefaultsEverywhere) {
  // Nothing has been written in this home, so the open fails with ENOENT, which is logged as a
  // warning rather than an error.
  auto config = ServiceConfig::Load();
  EXPECT_FALSE(config->loaded());
  EXPECT_EQ("dflt", config->GetString("datareport.host", "dflt"));
  EXPECT_EQ(20166, config->GetInt("datareport.port", 20166));
  EXPECT_TRUE(Logged(kLogWarning, "is missing"));
}

TEST_F(ServiceConfigTest, ACorruptOrNonObjectFileIsRefused) {
  // A trailing comma breaks the first text, the second is valid JSON with an array at the top, and
  // the third is empty.
  for (const char* content : {"{\"datareport\": {\"host\": \"x\",}}", "[\"x\"]", ""}) {
    // Without this, a line logged for the previous text would satisfy the last check.
    lines_.clear();
    Write(content);
    auto config = ServiceConfig::Load();
    EXPECT_FALSE(config->loaded()) << content;
    EXPECT_EQ("dflt", config->GetString("datareport.host", "dflt")) << content;
    EXPECT_FALSE(lines_.empty()) << content;
  }
}

TEST_F(ServiceConfigTest, OnlyARegularFileIsReadAndAWideModeIsWarnedAbout) {
  // mkfifo creates no parent directories, so the directory is made first.
  ASSERT_EQ(0, mkdir((home_.config() + "/qumo").c_str(), 0700));
  ASSERT_EQ(0, mkfifo(file().c_str(), 0600));
  // A FIFO would block a plain open; it is refused at once instead.
  EXPECT_FALSE(ServiceConfig::Load()->loaded());
  EXPECT_TRUE(Logged(kLogError, "not a regular file"));
  // The FIFO has to go before Write puts a regular file at the same path.
  ASSERT_EQ(0, unlink(file().c_str()));

  lines_.clear();
  Write(R"({"key": "k"})", 0644);
  auto config = ServiceConfig::Load();
  // A wide mode brings a warning only; the value is still read.
  EXPECT_EQ("k", config->GetString("key"));
  EXPECT_TRUE(Logged(kLogWarning, "mode 644"));

  lines_.clear();
  Write(R"({"key": "k"})", 0600);
  ServiceConfig::Load();
  EXPECT_FALSE(Logged(kLogWarning, "mode"));
}

TEST_F(ServiceConfigTest, CurrentFollowsTheFileLocation) {
  Write(R"({"key": "outer"})");
  EXPECT_EQ("outer", ServiceConfig::Current()->GetString("key"));
  {
    // While this object lives the file location differs, so Current loads again. When it goes, the
    // cached path is the inner one, and the outer file is read anew.
    test::ScopedTestHome other;
    ASSERT_TRUE(test::WriteFile(other.config() + "/qumo/service.json", R"({"key": "inner"})"));
    EXPECT_EQ("inner", ServiceConfig::Current()->GetString("key"));
  }
  EXPECT_EQ("outer", ServiceConfig::Current()->GetString("key"));
  // Within one location the loaded configuration is kept until Load.
  Write(R"({"key": "changed"})");
  // The path still matches the cached one, so the new content is not noticed.
  EXPECT_EQ("outer", ServiceConfig::Current()->GetString("key"));
  EXPECT_EQ("changed", ServiceConfig::Load()->GetString("key"));
  EXPECT_EQ("changed", ServiceConfig::Current()->GetString("key"));
}

TEST(ServiceConfigFromTextTest, GivesAConfigurationWithoutAFile) {
  auto config = ServiceConfig::FromText(R"({"a": {"b": {"c": "deep"}}})");
  EXPECT_TRUE(config->loaded());
  EXPECT_EQ("deep", config->GetString("a.b.c"));
  // Text that fails to parse still gives an object, not a null pointer, so it can be asked
  // directly.
  EXPECT_FALSE(ServiceConfig::FromText("{")->loaded());
}

}  // namespace
}  // namespace zomirel::platform
