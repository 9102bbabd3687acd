/*
 * Runs each parser on fixed texts in the kernel's and os-release's formats, including texts it
 * must refuse, then calls the public functions on the real machine, where only loose bounds can
 * hold. Most parsers report refusal through their return value and fill an out-parameter, so
 * values are compared only where success is expected. The last test installs a source of its own
 * and puts the earlier one back, since the installed source is shared by the whole process.
 */
#include "platform/SystemInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace zomirel::platform {
namespace system_info_test {

TEST(SystemInfoParseTest, ProcStatAggregateLine) {
  // Counters beyond 32 bits must survive, wait time counts as idle, and
  // interrupt and stolen time count as system.
  const std::string text =
      "cpu  5000000000 20 300 4000 50 6 7 8 9 10\n"
      "cpu0 1 2 3 4 5 6 7 8 9 10\n"
      "intr 12345\n";
  CpuTicks ticks;
  ASSERT_TRUE(ParseProcStatCpu(text, &ticks));
  EXPECT_EQ(ticks.user, 5000000000u);
  EXPECT_EQ(ticks.nice, 20u);
  // The sum is 321. The trailing 9 and 10 are guest time, which the kernel already includes in
  // user and nice, so adding them would count it twice.
  EXPECT_EQ(ticks.system, 300u + 6 + 7 + 8);
  EXPECT_EQ(ticks.idle, 4000u + 50);

  // Old kernels give only the first four counters.
  ASSERT_TRUE(ParseProcStatCpu("cpu 1 2 3 4\n", &ticks));
  // The line's order is user, nice, system, idle, so system is the third number. `ticks` still
  // held the first sample, which a parse must replace rather than add to.
  EXPECT_EQ(ticks.user, 1u);
  EXPECT_EQ(ticks.system, 3u);
  EXPECT_EQ(ticks.idle, 4u);
}

TEST(SystemInfoParseTest, ProcStatRefusesWhatIsNotACpuLine) {
  CpuTicks ticks;
  EXPECT_FALSE(ParseProcStatCpu("", &ticks));
  EXPECT_FALSE(ParseProcStatCpu("cpu0 1 2 3 4\n", &ticks));  // no aggregate line
  // With three counters the idle time is missing, and no load could be worked out from the rest.
  EXPECT_FALSE(ParseProcStatCpu("cpu 1 2 3\n", &ticks));
  EXPECT_FALSE(ParseProcStatCpu("cpu 1 x 3 4\n", &ticks));
}

TEST(SystemInfoParseTest, ProcessStatCpuTicksAfterAnAwkwardName) {
  // The name may hold blanks and a closing parenthesis of its own.
  const std::string text =
      "4242 (my (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 "
      "123 45 0 0 20 0 3 0 987 1000000 200 18446744073709551615\n";
  uint64_t ticks = 0;
  // Fields count from the last closing parenthesis: S is field 3, so 123 and 45 are fields 14 and
  // 15 and give 168. Splitting at blanks from the start would shift by two fields and add 0 and 0.
  ASSERT_TRUE(ParseProcessStatCpuTicks(text, &ticks));
  EXPECT_EQ(ticks, 168u);

  // This line ends at field 6, well before the two times.
  EXPECT_FALSE(ParseProcessStatCpuTicks("4242 (x) S 1 2 3", &ticks));
  EXPECT_FALSE(ParseProcessStatCpuTicks("no parenthesis here", &ticks));
}

TEST(SystemInfoParseTest, ResidentBytesFromStatus) {
  const std::string text = "Name:\tqumo\nVmPeak:\t  999 kB\nVmRSS:\t    2048 kB\nRssAnon:\t 1 kB\n";
  uint64_t bytes = 0;
  ASSERT_TRUE(ParseStatusResidentBytes(text, &bytes));
  // The kernel's kB is 1024 bytes, so the result is 2097152.
  EXPECT_EQ(bytes, 2048u * 1024);
  // Kernel threads have no memory of their own, so their status has no VmRSS line.
  EXPECT_FALSE(ParseStatusResidentBytes("Name:\tkthread\n", &bytes));
  EXPECT_FALSE(ParseStatusResidentBytes("VmRSS:\t12 pages\n", &bytes));
}

TEST(SystemInfoParseTest, OsVersions) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t major;
    uint32_t minor;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", true, 12, 0},
      {"VERSION_ID=\"22.04\"\n", true, 22, 4},
      {"VERSION_ID=3.18.4\n", true, 3, 18},
      {"VERSION_ID='39'\n", true, 39, 0},
      {"NAME=Arch\nBUILD_ID=rolling\n", false, 0, 0},
      {"VERSION_ID=\"rolling\"\n", false, 0, 0},
  };
  for (const Case& c : cases) {
    // No case expects 99, so a parser that accepts "12" but forgets to write the minor 0 is
    // caught.
    uint32_t major = 99;
    uint32_t minor = 99;
    EXPECT_EQ(ParseOsReleaseVersion(c.text, &major, &minor), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(major, c.major) << c.text;
      EXPECT_EQ(minor, c.minor) << c.text;
    }
  }
  uint32_t major = 0;
  uint32_t minor = 0;
  ASSERT_TRUE(ParseKernelRelease("6.1.0-18-amd64", &major, &minor));
  EXPECT_EQ(major, 6u);
  EXPECT_EQ(minor, 1u);
  EXPECT_FALSE(ParseKernelRelease("unknown", &major, &minor));
}

TEST(SystemInfoParseTest, ModelNameTrimmed) {
  EXPECT_EQ(TrimModelName("  ThinkPad X1 Carbon\n"), "ThinkPad X1 Carbon");
  EXPECT_EQ(TrimModelName("\n"), "");
}

// The real machine answers through the same parsers.
TEST(SystemInfoTest, ReadsThisMachine) {
  CpuTicks first;
  ASSERT_TRUE(SystemCpuTicks(&first));
  EXPECT_GT(first.user + first.system + first.idle + first.nice, 0u);
  uint64_t cpu_ms = 0;
  // Only success is checked: a young process may have used less than one clock tick, so zero is a
  // valid answer.
  EXPECT_TRUE(ProcessCpuMillis(&cpu_ms));
  uint64_t resident = 0;
  ASSERT_TRUE(ResidentBytes(&resident));
  // The bound also catches a wrong unit: 8 MiB reported in kB would be 8192 and fail.
  EXPECT_GT(resident, 1024u * 1024);
  EXPECT_GE(ProcessorCount(), 1u);
  uint32_t major = 0;
  uint32_t minor = 0;
  EXPECT_TRUE(OsVersion(&major, &minor));
  EXPECT_FALSE(MachineName().empty());
}

TEST(SystemInfoTest, TestSourceReplacesTheMachine) {
  struct Fixed final : SystemInfoSource {
    bool SystemCpuTicks(CpuTicks*) override { return false; }
    bool ProcessCpuMillis(uint64_t*) override { return false; }
    uint32_t ProcessorCount() override { return 7; }
    bool ResidentBytes(uint64_t*) override { return false; }
    std::string HardwareModel() override { return "Fixed"; }
    bool OsVersion(uint32_t*, uint32_t*) override { return false; }
    std::string MachineName() override { return "m"; }
  } fixed;
  SystemInfoSource* before = SetSystemInfoSourceForTesting(&fixed);
  EXPECT_EQ(ProcessorCount(), 7u);
  EXPECT_EQ(HardwareModel(), "Fixed");
  // `fixed` lives on this stack, so it must be uninstalled before the test returns. The checks
  // above are EXPECT, not ASSERT, so a failure there still reaches this call.
  EXPECT_EQ(SetSystemInfoSourceForTesting(before), &fixed);
  EXPECT_NE(HardwareModel(), "Fixed");
}

}  // namespace
}  // namespace zomirel::platform
