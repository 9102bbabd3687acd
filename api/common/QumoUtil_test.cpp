#include "api/common/QumoUtil.h"

#include <gtest/gtest.h>

namespace zomirel::api {
namespace qumo_util_test {

TEST(QumoUtilSizeTest, ResolutionCodesGiveAlignedSizesUprightWhenPortrait) {
  struct Case {
    int64_t code;
    bool portrait;
    double width;
    double height;
  };
  const Case cases[] = {
      {1, false, 128, 128},   {3, false, 160, 160},     {50, false, 176, 128},   {60, false, 496, 368},
      {108, false, 640, 368}, {108, true, 368, 640},    {112, false, 1280, 720}, {114, false, 1936, 1088},
      {62, true, 480, 640},
      // Codes outside the table take 640x360, aligned.
      {0, false, 640, 368},   {2, false, 640, 368},     {51, false, 640, 368},   {999, false, 640, 368},
      {-1, true, 368, 640},
  };
  for (const Case& c : cases) {
    const ZoSize size = QumoUtil::videoSizeByResolution(c.code, c.portrait);
    EXPECT_EQ(size.width, c.width) << c.code << (c.portrait ? " portrait" : "");
    EXPECT_EQ(size.height, c.height) << c.code << (c.portrait ? " portrait" : "");
    const ZoSize fixed = QumoUtil::videoSizeByResolution(c.code, c.portrait, true);
    EXPECT_EQ(fixed.width, size.width);
    EXPECT_EQ(fixed.height, size.height);
  }
}

TEST(QumoUtilSizeTest, FreeSizesAreTruncatedThenAligned) {
  EXPECT_EQ(QumoUtil::videoSizeBySize({360, 640}).width, 368);
  EXPECT_EQ(QumoUtil::videoSizeBySize({360, 640}).height, 640);
  const ZoSize almost = QumoUtil::videoSizeBySize({1279.9, 720});
  EXPECT_EQ(almost.width, 1280);
  EXPECT_EQ(almost.height, 720);
  const ZoSize aligned = QumoUtil::getAlignd16SizeWithSize({1920.5, 1088.9});
  EXPECT_EQ(aligned.width, 1920);
  EXPECT_EQ(aligned.height, 1088);
}

}  // namespace qumo_util_test
}  // namespace zomirel::api
