/*
 * Checks the system queries against a fake machine and a fake clock, so that loads, caching and
 * failures come out as exact numbers. The fake machine installs itself as the platform's source
 * when built and puts the former one back when destroyed, resetting the cached state at both ends.
 * A test sets the fake's public fields, moves the clock and asks again; the read counters then
 * tell a cached answer from a computed one. The network and name tests use no machine, and those
 * that change process-wide settings restore or clear them themselves.
 */
#include "basic/utils/ZoCSystemUtil.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/AppInfo.h"
#include "platform/Reachability.h"
#include "platform/SystemInfo.h"
#include "tests/support/FakeClock.h"

namespace zomirel {
namespace zo_c_system_util_test {

// A machine whose counters the test sets; counts how often it is read.
class FakeMachine final : public platform::SystemInfoSource {
 public:
  // State left by an earlier test is dropped once the new source is in place, so that the first
  // query starts a fresh measurement from this machine.
  FakeMachine() : before_(platform::SetSystemInfoSourceForTesting(this)) {
    ZoCSystemUtil::ResetForTesting();
  }
  ~FakeMachine() override {
    platform::SetSystemInfoSourceForTesting(before_);
    ZoCSystemUtil::ResetForTesting();
  }

  bool SystemCpuTicks(platform::CpuTicks* out) override {
    ++system_reads;
    if (fail_system) return false;
    *out = ticks;
    return true;
  }
  bool ProcessCpuMillis(uint64_t* out) override {
    ++process_reads;
    if (fail_process) return false;
    *out = process_cpu_ms;
    return true;
  }
  uint32_t ProcessorCount() override { return processors; }
  // 0 bytes stands for a machine that cannot be read.
  bool ResidentBytes(uint64_t* out) override {
    if (resident == 0) return false;
    *out = resident;
    return true;
  }
  std::string HardwareModel() override { return model; }
  bool OsVersion(uint32_t* major, uint32_t* minor) override {
    *major = os_major;
    *minor = os_minor;
    return true;
  }
  std::string MachineName() override { return machine; }

  platform::CpuTicks ticks;
  bool fail_system = false;
  int system_reads = 0;
  uint64_t process_cpu_ms = 0;
  bool fail_process = false;
  int process_reads = 0;
  uint32_t processors = 1;
  uint64_t resident = 0;
  std::string model;
  uint32_t os_major = 10;
  uint32_t os_minor = 14;
  std::string machine = "x86_64";

 private:
  // Source in force before this one; not owned, only put back.
  platform::SystemInfoSource* before_;
};

class ZoCSystemUtilTest : public ::testing::Test {
 protected:
  // Declared before the machine, so it already stands when the machine's constructor resets the
  // state, and is destroyed after it.
  test::FakeClock clock_;
  FakeMachine machine_;
};

TEST_F(ZoCSystemUtilTest, SystemLoadIsCachedForTwoSeconds) {
  // The first call only starts the clock of the cache.
  EXPECT_EQ(ZoCSystemUtil::getSysCpuUsage(), 0.0f);
  EXPECT_EQ(machine_.system_reads, 0);

  // The first computation measures since boot: 300 busy of 1000.
  machine_.ticks = {200, 50, 700, 50};
  // 700 is the idle count; the other three add up to 300 busy.
  clock_.AdvanceMs(2000);
  EXPECT_FLOAT_EQ(ZoCSystemUtil::getSysCpuUsage(), 0.3f);
  EXPECT_EQ(machine_.system_reads, 1);

  machine_.ticks = {300, 150, 800, 50};  // +200 busy, +100 idle
  // 500 and 1499 ms make 1999, still inside the cache time; the 1 ms below reaches 2000 and causes
  // the second read.
  clock_.AdvanceMs(500);
  EXPECT_FLOAT_EQ(ZoCSystemUtil::getSysCpuUsage(), 0.3f);
  clock_.AdvanceMs(1499);
  EXPECT_FLOAT_EQ(ZoCSystemUtil::getSysCpuUsage(), 0.3f);
  EXPECT_EQ(machine_.system_reads, 1);

  clock_.AdvanceMs(1);
  // Only the difference counts: 200 busy of 300 ticks, not the totals since boot.
  EXPECT_NEAR(ZoCSystemUtil::getSysCpuUsage(), 200.0f / 300.0f, 1e-6);
  EXPECT_EQ(machine_.system_reads, 2);
}

TEST_F(ZoCSystemUtilTest, SystemLoadFailureAndIdleMachine) {
  ZoCSystemUtil::getSysCpuUsage();
  machine_.ticks = {100, 100, 800, 0};
  clock_.AdvanceMs(2000);
  machine_.fail_system = true;
  EXPECT_EQ(ZoCSystemUtil::getSysCpuUsage(), -1.0f);
  // A failure neither caches nor moves the previous counters.
  machine_.fail_system = false;
  // Computed without moving the clock again, as the failure left the stamp where it was: 200 busy
  // of 1000.
  EXPECT_FLOAT_EQ(ZoCSystemUtil::getSysCpuUsage(), 0.2f);
  // No tick passed at all: 0.0, not a division by zero.
  clock_.AdvanceMs(2000);
  EXPECT_EQ(ZoCSystemUtil::getSysCpuUsage(), 0.0f);
  // 64-bit counters keep working past the 32-bit range.
  machine_.ticks = {100 + (1ull << 33), 100, 800 + (1ull << 33), 0};
  clock_.AdvanceMs(2000);
  // Two counters, one busy and one idle, each grew by 2^33 ticks, so half the time was busy;
  // counters cut to 32 bits would show no growth.
  EXPECT_FLOAT_EQ(ZoCSystemUtil::getSysCpuUsage(), 0.5f);
}

TEST_F(ZoCSystemUtilTest, ProcessLoadIsAShareOfAllProcessors) {
  machine_.processors = 2;
  machine_.process_cpu_ms = 5000;
  // Takes 5000 ms as the baseline, so CPU time spent earlier never enters a result.
  EXPECT_EQ(ZoCSystemUtil::getAppCpuUsage(), 0.0f);

  // An idle process.
  clock_.AdvanceMs(2000);
  EXPECT_EQ(ZoCSystemUtil::getAppCpuUsage(), 0.0f);

  // One second of CPU in two seconds on two processors.
  machine_.process_cpu_ms += 1000;
  clock_.AdvanceMs(1000);
  EXPECT_EQ(ZoCSystemUtil::getAppCpuUsage(), 0.0f);  // still cached
  clock_.AdvanceMs(1000);
  // 1000 ms of CPU over 2000 ms on 2 processors: 1000 / 4000.
  EXPECT_FLOAT_EQ(ZoCSystemUtil::getAppCpuUsage(), 0.25f);

  // A failing read answers 0.0 and keeps the cache for later calls.
  clock_.AdvanceMs(2000);
  machine_.fail_process = true;
  EXPECT_EQ(ZoCSystemUtil::getAppCpuUsage(), 0.0f);
  machine_.fail_process = false;
  machine_.process_cpu_ms += 8000;  // more than the processors could give
  // 8000 ms over the 4000 ms available would be 2.0; the result is held at 1.0.
  EXPECT_FLOAT_EQ(ZoCSystemUtil::getAppCpuUsage(), 1.0f);
}

TEST_F(ZoCSystemUtilTest, MemoryModelAndVersion) {
  // The fake starts with no resident size, which is the failing read.
  EXPECT_EQ(ZoCSystemUtil::getAppMemoryUsage(), 0.0f);
  machine_.resident = 3 * 1024 * 1024 + 512 * 1024;
  EXPECT_FLOAT_EQ(ZoCSystemUtil::getAppMemoryUsage(), 3.5f);

  EXPECT_EQ(ZoCSystemUtil::getDeviceName(), "Unknown Mac");
  EXPECT_EQ(ZoCSystemUtil::deviceModelVersion(), "Unknown Mac");
  machine_.model = "ThinkPad X1 Carbon Gen 9";
  EXPECT_EQ(ZoCSystemUtil::getDeviceName(), "ThinkPad X1 Carbon Gen 9");

  EXPECT_EQ(ZoCSystemUtil::getSystemVersion(), "10.14");
}

TEST_F(ZoCSystemUtilTest, VersionComparisons) {
  // System version 10.14.
  EXPECT_TRUE(ZoCSystemUtil::isVersionLessThan("10.15"));
  EXPECT_FALSE(ZoCSystemUtil::isVersionNoLessThan("10.15"));
  EXPECT_FALSE(ZoCSystemUtil::isVersionGreaterThan("10.15"));
  EXPECT_TRUE(ZoCSystemUtil::isVersionNoGreaterThan("10.15"));
  EXPECT_TRUE(ZoCSystemUtil::isVersionGreaterThan("10.9"));
  // Equal versions satisfy both negated checks.
  EXPECT_TRUE(ZoCSystemUtil::isVersionNoLessThan("10.14"));
  EXPECT_TRUE(ZoCSystemUtil::isVersionNoGreaterThan("10.14"));

  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"10.10", "10.9", 1}, {"10.9", "10.10", -1}, {"10.010", "10.10", 0},
      {"10", "10.0", -1},   {"12.1", "12.1", 0},   {"99999999999999999999.1", "1.1", 1},
      {"a2", "a10", -1},    {"", "0", -1},
  };
  // The 20-digit number is beyond 64 bits, and "a2" against "a10" shows that letters and digit
  // runs mix.
  for (const Case& c : cases) {
    EXPECT_EQ(ZoCSystemUtil::CompareNumeric(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

TEST_F(ZoCSystemUtilTest, StreamIdFromUrl) {
  struct Case {
    const char* url;
    const char* id;  // nullptr for none
  };
  const Case cases[] = {
      {"rtmp://push.example.com/live/abc_123.flv?txSecret=1&t=2", "abc_123"},
      {"rtmp://push.example.com/live/stream", "stream"},
      {"abc", "abc"},
      {"rtmp://push.example.com/live/.", nullptr},
      {"rtmp://push.example.com/live/", nullptr},
      {"?only=query", nullptr},
      {"rtmp://h/live/.hidden", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  // The rows without an id cover each step that can leave nothing: the query cut, the last slash
  // and the leading dot.
  for (const Case& c : cases) {
    const std::optional<std::string> id = ZoCSystemUtil::getStreamIDFromStreamUrl(c.url);
    if (c.id == nullptr) {
      EXPECT_FALSE(id.has_value()) << (c.url ? c.url : "(null)") << " gave " << id.value_or("");
    } else {
      // A missing id shows as "(none)" in a failed comparison instead of throwing.
      EXPECT_EQ(id.value_or("(none)"), c.id) << c.url;
    }
  }
}

TEST_F(ZoCSystemUtilTest, LowPerformanceDeviceByMachineName) {
  struct Case {
    const char* machine;
    bool low;
  };
  const Case cases[] = {
      {"x86_64", false},    {"aarch64", false},    {"iPhone8,1", true},
      {"iPhone9,1", false}, {"iPhone10,3", false}, {"iPad5,3", true},
      {"iPad6,11", false},  {"iPod7,1", true},     {"Watch3,2", true},
  };
  for (const Case& c : cases) {
    // The answer is kept for the life of the process, so each case must start afresh.
    ZoCSystemUtil::ResetForTesting();
    machine_.machine = c.machine;
    EXPECT_EQ(ZoCSystemUtil::isLowPerformanceDevice(), c.low) << c.machine;
    // Known once, kept.
    machine_.machine = c.low ? "x86_64" : "iPod1,1";
    // The name now stands for the opposite answer, so a second reading of it would fail here.
    EXPECT_EQ(ZoCSystemUtil::isLowPerformanceDevice(), c.low) << c.machine;
  }
  // An unreadable name answers false and is not remembered.
  ZoCSystemUtil::ResetForTesting();
  machine_.machine = "";
  EXPECT_FALSE(ZoCSystemUtil::isLowPerformanceDevice());
  machine_.machine = "iPod1,1";
  EXPECT_TRUE(ZoCSystemUtil::isLowPerformanceDevice());
}

TEST(ZoCSystemUtilNetworkTest, FlagsToNetworkType) {
  struct Case {
    platform::ReachabilityFlags flags;
    int type;
  };
  // reachable, connection required, on traffic, on demand, intervention.
  const Case cases[] = {
      {{false, false, false, false, false}, 0}, {{true, false, false, false, false}, 1},
      {{true, true, false, false, false}, 0},   {{false, true, true, false, false}, 1},
      {{false, true, false, true, true}, 0},    {{true, false, true, false, true}, 1},
      {{true, true, false, true, true}, 0},
  };
  // A connection on traffic gives 1 although the route is not reachable; with intervention needed,
  // only the row reachable without a connection gives 1.
  for (const Case& c : cases) {
    EXPECT_EQ(ZoCSystemUtil::NetworkTypeFromFlags(c.flags), c.type)
        << c.flags.reachable << c.flags.connection_required << c.flags.connection_on_traffic
        << c.flags.connection_on_demand << c.flags.intervention_required;
  }
}

TEST(ZoCSystemUtilNetworkTest, NetworkTypeFromTheReachabilitySource) {
  // Answers with just the reachable flag set, or fails when told to. It lives on the stack, so the
  // former source must be back before the test ends.
  struct Fake final : platform::ReachabilitySource {
    bool DefaultRouteFlags(platform::ReachabilityFlags* out) override {
      if (!answer) return false;
      out->reachable = reachable;
      return true;
    }
    bool answer = true;
    bool reachable = true;
  } fake;
  platform::ReachabilitySource* before = platform::SetReachabilitySourceForTesting(&fake);
  EXPECT_EQ(ZoCSystemUtil::getNetworkType(), 1);
  fake.reachable = false;
  EXPECT_EQ(ZoCSystemUtil::getNetworkType(), 0);
  fake.answer = false;
  // Set back to true, so the 0 can only come from the failed answer.
  fake.reachable = true;
  EXPECT_EQ(ZoCSystemUtil::getNetworkType(), 0);
  platform::SetReachabilitySourceForTesting(before);
}

TEST(ZoCSystemUtilNamesTest, PackageNameAndUuid) {
  platform::SetApplicationName("Qumo Meeting");
  platform::SetBundleId("com.example.qumo");
  EXPECT_EQ(ZoCSystemUtil::getPackageName(), "Qumo Meeting");
  // Without a declared display name the bundle id stands in.
  platform::SetApplicationName("");
  EXPECT_EQ(ZoCSystemUtil::getPackageName(), "com.example.qumo");
  // The settings are process-wide, so both names end up empty again for later tests.
  platform::SetBundleId("");

  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  const std::string a = ZoCSystemUtil::createUUID();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, ZoCSystemUtil::createUUID());
}

}  // namespace
}  // namespace zomirel
