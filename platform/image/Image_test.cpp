/*
 * Tests decoding, the refusals and their reasons with small files built in memory or in the test's
 * home directory. Bmp3x2 and Bmp write BMP headers field by field through Put32, so every byte of
 * a picture is known and a header can declare a size far beyond its data. WriteFile puts bytes on
 * disk for the tests that go through ContentsOfFile; the size-limit test hands them straight to
 * FromEncodedBytes.
 */
#include "platform/image/Image.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// Appends the value low byte first, as BMP stores its numbers: 54 becomes 54, 0, 0, 0.
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 24-bit BMP of 3x2 pixels; BMP stores the bottom row first, each row
// padded to four bytes.
std::vector<uint8_t> Bmp3x2(const uint8_t (&bgr)[2][3][3]) {
  std::vector<uint8_t> bmp = {'B', 'M'};
  // Three pixels of three bytes make 9, padded up to 12.
  const uint32_t row = 12;
  // The pixels begin after a 14-byte file header and a 40-byte info header, at 54; with two rows
  // of 12 the file has 78 bytes.
  Put32(&bmp, 54 + row * 2);
  Put32(&bmp, 0);
  Put32(&bmp, 54);
  Put32(&bmp, 40);
  Put32(&bmp, 3);
  Put32(&bmp, 2);
  // Two 16-bit fields: one colour plane and 24 bits per pixel.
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
  // All 18 values differ, so a swapped channel, column or row shows up as a mismatch.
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
      // The offset assumes packed rows of four-byte pixels: the last one, x 2 and y 1, starts at
      // (3 + 2) * 4 = 20.
      const size_t o = (static_cast<size_t>(y) * 3 + x) * 4;
      EXPECT_EQ(bgr[y][x][0], image->bgra[o]);
      EXPECT_EQ(bgr[y][x][1], image->bgra[o + 1]);
      EXPECT_EQ(bgr[y][x][2], image->bgra[o + 2]);
      // The BMP has no alpha, so each pixel must come out opaque.
      EXPECT_EQ(255, image->bgra[o + 3]);
    }
  }
}

TEST_F(ImageTest, UnreadableOrUndecodableFilesGiveNoImage) {
  const std::string text = home_.root() + "/notes.png";
  WriteFile(text, {'h', 'e', 'l', 'l', 'o'});
  const std::string truncated = home_.root() + "/cut.png";
  // The full PNG signature gets this past format detection; the data then ends inside the first
  // chunk's length, so it is the decoder that has to fail.
  WriteFile(truncated, {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0});
  EXPECT_EQ(nullptr, Image::ContentsOfFile(text));
  EXPECT_EQ(nullptr, Image::ContentsOfFile(truncated));
  EXPECT_EQ(nullptr, Image::ContentsOfFile(home_.root() + "/missing.jpg"));
  EXPECT_EQ(nullptr, Image::FromBgra(2, 2, std::vector<uint8_t>(15)));
  EXPECT_NE(nullptr, Image::FromBgra(2, 2, std::vector<uint8_t>(16)));
}

// A BMP of the given size: 8-bit run-length coded (a grey palette and only
// the end-of-picture code, so a few bytes declare any size) or 24-bit rows
// of black.
std::vector<uint8_t> Bmp(int32_t width, int32_t height, bool runLength) {
  // An 8-bit picture carries a palette of 256 four-byte entries; a 24-bit one has none, and the
  // palette loop below then runs zero times.
  const uint32_t paletteBytes = runLength ? 256 * 4 : 0;
  const uint32_t offset = 54 + paletteBytes;
  std::vector<uint8_t> pixels;
  if (runLength) {
    pixels = {0, 1};
  } else {
    // Rounds each row up to a multiple of four: width 1 takes 4 bytes, and width 8193 takes 24580
    // for its 24579 bytes of colour.
    pixels.assign(static_cast<size_t>((width * 3 + 3) / 4 * 4) * static_cast<size_t>(height), 0);
  }
  std::vector<uint8_t> bmp = {'B', 'M'};
  Put32(&bmp, offset + static_cast<uint32_t>(pixels.size()));
  Put32(&bmp, 0);
  Put32(&bmp, offset);
  Put32(&bmp, 40);
  Put32(&bmp, static_cast<uint32_t>(width));
  Put32(&bmp, static_cast<uint32_t>(height));
  bmp.insert(bmp.end(), {1, 0, static_cast<uint8_t>(runLength ? 8 : 24), 0});
  // Compression 1 is 8-bit run-length coding, 0 is plain rows.
  Put32(&bmp, runLength ? 1 : 0);
  Put32(&bmp, static_cast<uint32_t>(pixels.size()));
  Put32(&bmp, 0);
  Put32(&bmp, 0);
  Put32(&bmp, runLength ? 256 : 0);
  Put32(&bmp, 0);
  for (uint32_t i = 0; i < paletteBytes / 4; ++i) {
    const auto grey = static_cast<uint8_t>(i);
    bmp.insert(bmp.end(), {grey, grey, grey, 0});
  }
  bmp.insert(bmp.end(), pixels.begin(), pixels.end());
  return bmp;
}

// A small file declaring a huge picture is refused before its pixels are
// allocated; pictures at the limits still decode.
TEST_F(ImageTest, PicturesOverTheSizeLimitsAreRefusedUndecoded) {
  struct Case {
    int32_t width, height;
    bool runLength;
    Image::DecodeError error;
  };
  // Each limit is tried on its own: 8192x4097 has allowed sides but one row of pixels too many,
  // while 8193x1 and 1x8193 have few pixels but a side one too long. The last two cases must
  // decode, one of them with a side exactly at the limit.
  const std::vector<Case> cases = {
      {16000, 16000, true, Image::DecodeError::kTooLarge},
      {Image::kMaxSide, static_cast<int32_t>(Image::kMaxPixels / Image::kMaxSide) + 1, true,
       Image::DecodeError::kTooLarge},
      {Image::kMaxSide + 1, 1, false, Image::DecodeError::kTooLarge},
      {1, Image::kMaxSide + 1, false, Image::DecodeError::kTooLarge},
      {Image::kMaxSide, 2, false, Image::DecodeError::kNone},
      {64, 64, true, Image::DecodeError::kNone},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = Bmp(c.width, c.height, c.runLength);
    // Starts at a value no case expects, so a call that leaves the error unset fails the test.
    Image::DecodeError error = Image::DecodeError::kCorrupt;
    std::shared_ptr<Image> image = Image::FromEncodedBytes(bytes, &error);
    EXPECT_EQ(c.error, error) << c.width << "x" << c.height;
    if (c.error == Image::DecodeError::kNone) {
      ASSERT_NE(nullptr, image) << c.width << "x" << c.height;
      EXPECT_EQ(c.width, image->width);
      EXPECT_EQ(c.height, image->height);
    } else {
      EXPECT_EQ(nullptr, image) << c.width << "x" << c.height;
    }
  }
  // 54 header bytes, 1024 of palette and 2 of pixel codes: a file this small declares 256 million
  // pixels.
  EXPECT_EQ(1080u, Bmp(16000, 16000, true).size());
}

TEST_F(ImageTest, EachRefusalSaysWhy) {
  const std::string huge = home_.root() + "/huge.bmp";
  {
    // Sparse: the size is declared, not written.
    std::ofstream out(huge, std::ios::binary);
    out.write("BM", 2);
  }
  // One byte over the limit. The size is checked before the contents are read, so this must give
  // kTooLarge without loading the file.
  std::filesystem::resize_file(huge, static_cast<uintmax_t>(Image::kMaxFileBytes) + 1);
  const std::string text = home_.root() + "/notes.png";
  WriteFile(text, {'h', 'e', 'l', 'l', 'o'});
  const std::string cut = home_.root() + "/cut.png";
  WriteFile(cut, {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0});
  struct Case {
    std::string path;
    Image::DecodeError error;
  };
  for (const Case& c : {Case{huge, Image::DecodeError::kTooLarge}, Case{text, Image::DecodeError::kUnknownFormat},
                        Case{cut, Image::DecodeError::kCorrupt},
                        Case{home_.root() + "/missing.jpg", Image::DecodeError::kUnreadable}}) {
    // None of the cases expects kNone, so an error left unset is noticed.
    Image::DecodeError error = Image::DecodeError::kNone;
    EXPECT_EQ(nullptr, Image::ContentsOfFile(c.path, &error)) << c.path;
    EXPECT_EQ(c.error, error) << c.path;
  }
}

}  // namespace image_test
}  // namespace zomirel::platform
