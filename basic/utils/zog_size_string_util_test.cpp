#include "basic/utils/zog_size_string_util.h"

#include <gtest/gtest.h>

#include <string>

namespace zomirel {
namespace zog_size_string_util_test {

TEST(AlignSizeTo16, KeepsTheShapeWhileAligning) {
  struct Case {
    int64_t w, h, want_w, want_h;
  };
  const Case cases[] = {
      {1280, 720, 1280, 720},    // both aligned
      {1920, 1080, 1936, 1088},  // wider width is closer to 16:9
      {960, 540, 960, 544},      // here the width stays
      {854, 480, 864, 480},      // only the width rounds
      {100, 50, 112, 64},        // both round up
      {640, 360, 640, 368},      // pinned: by ratio alone it would be 656x368
      {360, 640, 368, 640},      // pinned: by ratio alone it would be 368x656
      {368, 656, 368, 656},
      {1080, 1920, 1088, 1936},  // the height grows to follow a rounded width
      {0, 0, 0, 0},
      {17, 0, 32, 0},            // no ratio to keep: the other side stays
  };
  for (const Case& c : cases) {
    int64_t w = -1, h = -1;
    AlignSizeTo16(c.w, c.h, &w, &h);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
  }
}

TEST(StringFormat, FormatsLikePrintf) {
  EXPECT_EQ(StringFormat("%s=%d %03u %.2f", "n", -5, 7u, 1.5), "n=-5 007 1.50");
  EXPECT_EQ(StringFormat("%s", ""), "");
  EXPECT_EQ(StringFormat(nullptr), "");
}

TEST(StringFormat, CutsTheExpansionAt4094Characters) {
  const std::string long_text(5000, 'x');
  std::string out = StringFormat("%s", long_text.c_str());
  EXPECT_EQ(out, long_text.substr(0, 4094));

  const std::string fits(4094, 'y');
  EXPECT_EQ(StringFormat("%s", fits.c_str()), fits);
  const std::string one_over(4095, 'z');
  EXPECT_EQ(StringFormat("%s", one_over.c_str()).size(), 4094u);
}

}  // namespace
}  // namespace zomirel
