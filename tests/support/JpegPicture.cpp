/*
 * Compresses a picture to JPEG in memory with libjpeg, asking the caller's function for the levels
 * of each pixel, row by row from the top.
 */
#include "tests/support/JpegPicture.h"

// jpeglib.h needs FILE declared first.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <cstdlib>

namespace zomirel::test {

std::vector<uint8_t> MakeJpeg(int width, int height, int v_sampling, int quality,
                              const std::function<JpegLevels(int x, int y)>& levels) {
  jpeg_compress_struct compress;
  jpeg_error_mgr errors;
  compress.err = jpeg_std_error(&errors);
  jpeg_create_compress(&compress);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&compress, &out, &size);
  compress.image_width = static_cast<JDIMENSION>(width);
  compress.image_height = static_cast<JDIMENSION>(height);
  compress.input_components = 3;
  // Given as YCbCr, stored as given: no colour conversion on the way.
  compress.in_color_space = JCS_YCbCr;
  // The defaults depend on in_color_space, so that is set before. They also reset the sampling
  // factors, so those are set after; chroma stays at 1 x 1, which makes luma's factors the ratio.
  jpeg_set_defaults(&compress);
  jpeg_set_quality(&compress, quality, TRUE);
  compress.comp_info[0].h_samp_factor = 2;
  compress.comp_info[0].v_samp_factor = v_sampling;
  jpeg_start_compress(&compress, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const JpegLevels l = levels(x, y);
      row[x * 3] = l.y;
      row[x * 3 + 1] = l.cb;
      row[x * 3 + 2] = l.cr;
    }
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&compress, &line, 1);
  }
  jpeg_finish_compress(&compress);
  jpeg_destroy_compress(&compress);
  // The buffer and its size are final only after jpeg_finish_compress. libjpeg allocated it with
  // malloc, hence the copy and free.
  std::vector<uint8_t> jpeg(out, out + size);
  std::free(out);
  return jpeg;
}

}  // namespace zomirel::test
