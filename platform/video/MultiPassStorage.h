// Multi-pass storage: the analysis a compression session writes in its first
// pass and reads in the next. Here it is an x264 two-pass statistics file
// (x264 adds its macroblock-tree file beside it). The file is created new and
// empty; a session is given it through kVTCompressionPropertyKey_MultiPassStorage
// with the storage's path as the value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/video/MediaTypes.h"

namespace zomirel::platform {

class MultiPassStorage {
 public:
  // kMediaInvalidArgument for an empty path or one where anything exists
  // already (a link included); the range is accepted for the platform's
  // shape (the statistics cover whatever the first pass encodes).
  static int32_t Create(const std::string& path, const MediaTimeRange& time_range,
                        std::shared_ptr<MultiPassStorage>* out);

  MultiPassStorage(const MultiPassStorage&) = delete;
  MultiPassStorage& operator=(const MultiPassStorage&) = delete;

  const std::string& path() const { return path_; }
  // The platform's close: the file stays until its folder is removed.
  int32_t Close();
  bool closed() const { return closed_; }

 private:
  explicit MultiPassStorage(std::string path) : path_(std::move(path)) {}
  const std::string path_;
  bool closed_ = false;
};

}  // namespace zomirel::platform
