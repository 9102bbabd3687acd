#include "qumo/QumoQtImage.h"

#include <QImage>

#include "platform/image/Image.h"

namespace zomirel::api {

QImage QumoQtImage(const std::shared_ptr<platform::Image>& image) {
  if (!image || image->width <= 0 || image->height <= 0 ||
      image->bgra.size() < static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 4) {
    return QImage();
  }
  // BGRA bytes are ARGB32 words on a little-endian machine; copied, since
  // the wrapper would not own them.
  return QImage(image->bgra.data(), image->width, image->height, image->width * 4, QImage::Format_ARGB32).copy();
}

}  // namespace zomirel::api
