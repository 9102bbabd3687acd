#include "basic/datareport/zo_dr_datatime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace zo_dr_datatime_test {

// The machine's zone must not show through, so the test runs in a zone far
// from UTC+8 and puts the old one back.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(DataReportDatatimeTest, InstantInUtcPlusEight) {
  ScopedZone zone("America/Los_Angeles");
  struct Case {
    uint64_t utc_ms;
    const char* text;
  };
  const Case cases[] = {
      {1600000000123, "2020-09-13T20:26:40.123+0800"},
      // 16:00 UTC is already the next day at +0800.
      {1699977600000, "2023-11-15T00:00:00.000+0800"},
      // Leap day, and the next day starting at +0800.
      {1709222399999, "2024-02-29T23:59:59.999+0800"},
      {1709222400000, "2024-03-01T00:00:00.000+0800"},
      {0, "1970-01-01T08:00:00.000+0800"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zof_dr_format_datatime(c.utc_ms), c.text) << c.utc_ms;
  }
}

}  // namespace
