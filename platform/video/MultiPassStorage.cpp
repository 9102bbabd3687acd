/*
 * Claims a new file for an encoder's multi-pass statistics and hands out an object that remembers
 * its path and whether it was closed.
 */
#include "platform/video/MultiPassStorage.h"

#include "platform/Directories.h"
#include "platform/LogSink.h"

namespace zomirel::platform {

int32_t MultiPassStorage::Create(const std::string& path, const MediaTimeRange& /*time_range*/,
                                 std::shared_ptr<MultiPassStorage>* out) {
  if (!out) return kMediaInvalidArgument;
  // Cleared first, so a failed call leaves no earlier storage in the caller's hands.
  out->reset();
  if (path.empty() || !CreateExclusiveFile(path)) {
    PLATFORM_LOGE("multi-pass storage: cannot create %s", path.c_str());
    return kMediaInvalidArgument;
  }
  out->reset(new MultiPassStorage(path));
  return kMediaSuccess;
}

int32_t MultiPassStorage::Close() {
  closed_ = true;
  return kMediaSuccess;
}

}  // namespace zomirel::platform
