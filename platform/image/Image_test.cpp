#include "platform/image/Image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TestHome.h"

namespace zomirel::platform {
namespace image_test {

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 24-bit BMP of 3x2 pixels; BMP stores the bottom row first, each row
// padded to four bytes.
std::vector<uint8_t> Bmp3x2(const uint8_t (&bgr)[2][3][3]) {
  std::vector<uint8_t> bmp = {'B', 'M'};
  const uint32_t row = 12;
  Put32(&bmp, 54 + row * 2);
  Put32(&bmp, 0);
  Put32(&bmp, 54);
  Put32(&bmp, 40);
  Put32(&bmp, 3);
  Put32(&bmp, 2);
  bmp.insert(bmp.end(), {1, 0, 24, 0});
  Put32(&bmp, 0);
  Put32(&bmp, row * 2);
  for (int i = 0; i < 4; ++i) Put32(&bmp, 0);
  for (int y = 1; y >= 0; --y) {
    for (int x = 0; x < 3; ++x) bmp.insert(bmp.end(), {bgr[y][x][0], bgr[y][x][1], bgr[y][x][2]});
    bmp.insert(bmp.end(), {0, 0, 0});
  }
  return bmp;
}

class ImageTest : public test::TestWithHome {};

TEST_F(ImageTest, DecodesAFileToBgraFirstRowFirst) {
  const uint8_t bgr[2][3][3] = {{{10, 20, 30}, {40, 50, 60}, {70, 80, 90}},
                                {{100, 110, 120}, {130, 140, 150}, {160, 170, 180}}};
  const std::string path = home_.root() + "/picture.bmp";
  WriteFile(path, Bmp3x2(bgr));
  std::shared_ptr<Image> image = Image::ContentsOfFile(path);
  ASSERT_NE(nullptr, image);
  EXPECT_EQ(3, image->width);
  EXPECT_EQ(2, image->height);
  EXPECT_EQ(1.0, image->scale);
  ASSERT_EQ(24u, image->bgra.size());
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const size_t o = (static_cast<size_t>(y) * 3 + x) * 4;
      EXPECT_EQ(bgr[y][x][0], image->bgra[o]);
      EXPECT_EQ(bgr[y][x][1], image->bgra[o + 1]);
      EXPECT_EQ(bgr[y][x][2], image->bgra[o + 2]);
      EXPECT_EQ(255, image->bgra[o + 3]);
    }
  }
}

TEST_F(ImageTest, UnreadableOrUndecodableFilesGiveNoImage) {
  const std::string text = home_.root() + "/notes.png";
  WriteFile(text, {'h', 'e', 'l', 'l', 'o'});
  const std::string truncated = home_.root() + "/cut.png";
  WriteFile(truncated, {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0});
  EXPECT_EQ(nullptr, Image::ContentsOfFile(text));
  EXPECT_EQ(nullptr, Image::ContentsOfFile(truncated));
  EXPECT_EQ(nullptr, Image::ContentsOfFile(home_.root() + "/missing.jpg"));
  EXPECT_EQ(nullptr, Image::FromBgra(2, 2, std::vector<uint8_t>(15)));
  EXPECT_NE(nullptr, Image::FromBgra(2, 2, std::vector<uint8_t>(16)));
}

}  // namespace image_test
}  // namespace zomirel::platform
