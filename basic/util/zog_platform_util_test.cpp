/*
 * Checks the digests, stored settings, cache paths and throttle blocks against fixed expected
 * values. Tests that touch settings or folders run on a fixture with a test home, while the digest
 * and throttle tests need none. The backoff tests create a fake clock before their block and move
 * it by hand, so elapsed time is exact and nothing sleeps.
 */
#include "basic/util/zog_platform_util.h"

#include <gtest/gtest.h>

#include "platform/UserDefaults.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestHome.h"

namespace zog_platform_util_test {

using zomirel::platform::UserDefaults;

class PlatformUtilTest : public zomirel::test::TestWithHome {};

TEST(PlatformUtilMd5Test, HexAndRawDigests) {
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", zog_md5_hex(""));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", zog_md5_hex("abc"));
  EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", zog_md5_hex("message digest"));

  const std::string raw = zog_md5_raw("abc");
  ASSERT_EQ(16u, raw.size());
  // The first and last raw bytes match the first and last digit pairs of the "abc" text above, 90
  // and 72.
  EXPECT_EQ('\x90', raw[0]);
  EXPECT_EQ('\x72', raw[15]);
  // Bytes past a NUL are part of the text.
  EXPECT_NE(zog_md5_hex(std::string("a\0b", 3)), zog_md5_hex("a"));
}

TEST_F(PlatformUtilTest, LogConfigIsKeptUnderItsKey) {
  EXPECT_EQ("", zog_load_log_config());
  const std::string policy = R"({"uploadLog":1,"sdkappid":[1400000001]})";
  EXPECT_TRUE(zog_save_log_config(policy));
  EXPECT_EQ(policy, zog_load_log_config());
  EXPECT_EQ(policy, UserDefaults::Standard().GetString("__QUMO_LOG_CONFIG_DISK__"));
}

TEST_F(PlatformUtilTest, InfoAccIntervalReadsZeroWhenMissingAndIgnoresZero) {
  // Starts non-zero so that reading 0 proves the load writes its output even when nothing is
  // stored.
  uint32_t interval = 77;
  zog_load_info_acc_interval(&interval);
  EXPECT_EQ(0u, interval);

  zog_save_info_acc_interval(0);
  // Looks for the key itself, because a load would give 0 whether or not a 0 had been stored.
  EXPECT_FALSE(UserDefaults::Standard().Has("__INFO_ACC_INTERVAL_KEY__"));

  // Above the signed 32-bit maximum of 2147483647, so a signed round trip would show.
  zog_save_info_acc_interval(4000000000u);
  zog_load_info_acc_interval(&interval);
  EXPECT_EQ(4000000000u, interval);

  zog_save_info_acc_interval(0);
  zog_load_info_acc_interval(&interval);
  EXPECT_EQ(4000000000u, interval) << "0 leaves the stored value";
  // Passes if a null output pointer is tolerated.
  zog_load_info_acc_interval(nullptr);
}

TEST_F(PlatformUtilTest, CachePathsLieInTheAppFolders) {
  EXPECT_EQ(home_.data() + "/qumo/datareport.mmap", zog_get_datareport_cache_path());
  EXPECT_EQ(home_.cache() + "/qumo/log_1400000001.zip", zog_get_zip_file_path("log_1400000001"));
}

// Calls the block every `step_ms` up to `end_ms` on the fake clock and
// returns the call counts it ran the task with.
std::vector<int64_t> Drive(const ZoThrottleBlock& block, int64_t step_ms, int64_t end_ms,
                           zomirel::test::FakeClock& clock) {
  std::vector<int64_t> runs;
  for (int64_t t = 0; t <= end_ms; t += step_ms) {
    block([&](int64_t count) { runs.push_back(count); });
    // Also advances after the last call, so a second run on the same clock starts later; a new
    // block's first call runs regardless.
    clock.AdvanceMs(step_ms);
  }
  return runs;
}

// In the 0.5 s run, the calls at 1.0 s and 6.5 s fall exactly on an interval's end and are
// skipped. Runs come at 0, 1.5, 7, 17.5, 48 and 78.5 s, and the call at t seconds has count t /
// 0.5 + 1.
TEST(ThrottleBlockTest, BackoffRunsAfterEachIntervalThenRepeatsTheLast) {
  zomirel::test::FakeClock clock;
  // Calls every 0.4 s: runs at 0 s, 1.2 s, 6.4 s, 11.6 s, 16.8 s.
  EXPECT_EQ((std::vector<int64_t>{1, 4, 17, 30, 43}),
            Drive(MakeBackoffThrottleBlock({1, 5}), 400, 20000, clock));
  // Each interval once, in order: 0, >1 s, >5 s, >10 s, then every >30 s.
  EXPECT_EQ((std::vector<int64_t>{1, 4, 15, 36, 97, 158}),
            Drive(MakeBackoffThrottleBlock({1, 5, 10, 30}), 500, 80000, clock));
  EXPECT_FALSE(MakeBackoffThrottleBlock({}));
}

TEST(ThrottleBlockTest, BackoffNeedsMoreThanTheIntervalAndCopiesShareState) {
  zomirel::test::FakeClock clock;
  ZoThrottleBlock block = MakeBackoffThrottleBlock({1.5});
  ZoThrottleBlock copy = block;
  std::vector<int64_t> runs;
  const auto record = [&](int64_t count) { runs.push_back(count); };

  block(record);
  clock.AdvanceMs(1500);
  copy(record);  // exactly the interval: not yet
  clock.AdvanceMs(1);
  block(record);
  block(nullptr);  // counted, never called
  clock.AdvanceMs(1501);
  copy(record);
  // Call 2 came at exactly 1500 ms and call 4 had no task; the copy continues the original's
  // count.
  EXPECT_EQ((std::vector<int64_t>{1, 3, 5}), runs);
}

TEST(ThrottleBlockTest, BackoffIgnoresWallClockJumps) {
  zomirel::test::FakeClock clock;
  ZoThrottleBlock block = MakeBackoffThrottleBlock({1});
  int runs = 0;
  block([&](int64_t) { ++runs; });
  // Sets wall time back an hour; a block measuring by it would see negative elapsed time and skip
  // the second call.
  clock.SetUtcMs(zomirel::test::FakeClock::kStartUtcMs - 3600 * 1000);
  clock.AdvanceMs(1001);
  block([&](int64_t) { ++runs; });
  EXPECT_EQ(2, runs);
}

TEST(ThrottleBlockTest, EveryNthRunsTheFirstCallAndEachNthAfterIt) {
  const struct {
    int64_t n;
    std::vector<int64_t> runs;  // of 7 calls
  } kCases[] = {
      {1, {1, 2, 3, 4, 5, 6, 7}},
      {0, {1, 2, 3, 4, 5, 6, 7}},
      {-3, {1, 2, 3, 4, 5, 6, 7}},
      {3, {1, 4, 7}},
      {10, {1}},
  };
  for (const auto& c : kCases) {
    // A new block for each case, since the call count lives in the block.
    ZoThrottleBlock block = MakeEveryNthBlock(c.n);
    std::vector<int64_t> runs;
    for (int i = 0; i < 7; ++i) {
      block([&](int64_t count) { runs.push_back(count); });
    }
    EXPECT_EQ(c.runs, runs) << "n = " << c.n;
  }
}

}  // namespace
