// For Qt programs: the engine's still pictures (source thumbnails and icons,
// snapshots of images) as QImage. Link qumo_api_qt.
#pragma once

#include <memory>

class QImage;

namespace zomirel::platform {
struct Image;
}  // namespace zomirel::platform

namespace zomirel::api {

// A copy in ARGB32 with the picture's alpha; a null QImage for null or empty.
QImage QumoQtImage(const std::shared_ptr<platform::Image>& image);

}  // namespace zomirel::api
