// A frame silo: where a multi-pass encoder's samples wait until the last pass
// is over. It keeps every sample added; naming the time ranges of the next
// pass drops the samples inside them, which that pass encodes again. Reading
// gives the samples in decode order. The silo's file is created new and
// empty, as the platform's silo claims its file; the samples stay in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/video/MediaTypes.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel::platform {

class FrameSilo {
 public:
  // kMediaInvalidArgument for an empty path or one where anything exists
  // already (a link included).
  static int32_t Create(const std::string& path, const MediaTimeRange& time_range, std::shared_ptr<FrameSilo>* out);

  FrameSilo(const FrameSilo&) = delete;
  FrameSilo& operator=(const FrameSilo&) = delete;

  // kMediaInvalidArgument for a null sample or one without bytes.
  int32_t AddSampleBuffer(const std::shared_ptr<SampleBuffer>& sample);
  // kMediaInvalidArgument without a valid range.
  int32_t SetTimeRangesForNextPass(const std::vector<MediaTimeRange>& ranges);
  // Calls `handler` with each sample in decode order until one answers
  // non-zero, which is then returned.
  int32_t ForEachSampleBuffer(const std::function<int32_t(const std::shared_ptr<SampleBuffer>&)>& handler);
  size_t count() const;
  const std::string& path() const { return path_; }

 private:
  explicit FrameSilo(std::string path) : path_(std::move(path)) {}
  const std::string path_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SampleBuffer>> samples_;
};

}  // namespace zomirel::platform
