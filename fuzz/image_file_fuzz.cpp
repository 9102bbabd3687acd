// Picture files the filters load (PNG, JPEG, BMP, TIFF): a file a user
// chose or a download may hold anything. A picture either is refused or
// comes out within the size limits with all of its pixels; a small file
// declaring a huge picture must not make the decoders allocate for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzScratchHome.h"
#include "platform/image/Image.h"

namespace {

const std::string* g_root = nullptr;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = &fuzz_support::MakeScratchHome("image-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zomirel::platform::Image;
  if (size > 1 << 20) return 0;
  // Half the inputs go through a file, as a picture on disk does.
  std::shared_ptr<Image> image;
  Image::DecodeError error = Image::DecodeError::kNone;
  if (size > 0 && data[size - 1] % 2 == 0) {
    const std::string path = *g_root + "/picture";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    image = Image::ContentsOfFile(path, &error);
  } else {
    image = Image::FromEncodedBytes(std::vector<uint8_t>(data, data + size), &error);
  }
  Check((image != nullptr) == (error == Image::DecodeError::kNone));
  if (!image) return 0;
  Check(image->width > 0 && image->height > 0 && image->width <= Image::kMaxSide && image->height <= Image::kMaxSide);
  Check(int64_t{image->width} * image->height <= Image::kMaxPixels);
  Check(image->bgra.size() == static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 4);
  return 0;
}
