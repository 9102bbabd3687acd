/*
 * Keeps encoded samples in memory, sorted by decode time, so that an encoder can replace parts of
 * its output in later passes. A pass adds its samples, SetTimeRangesForNextPass removes those in
 * the ranges to be encoded again, the next pass adds their replacements, and ForEachSampleBuffer
 * walks the result. The mutex guards the list; the file made at creation receives no samples here.
 */
#include "platform/video/FrameSilo.h"

#include <algorithm>

#include "platform/Directories.h"
#include "platform/LogSink.h"

namespace zomirel::platform {

namespace {

// Decode time, else presentation time, in exact comparison.
bool DecodesBefore(const std::shared_ptr<SampleBuffer>& a, const std::shared_ptr<SampleBuffer>& b) {
  const MediaTime x = a->GetDecodeTimeStamp().IsValid() ? a->GetDecodeTimeStamp() : a->GetPresentationTimeStamp();
  const MediaTime y = b->GetDecodeTimeStamp().IsValid() ? b->GetDecodeTimeStamp() : b->GetPresentationTimeStamp();
  // A sample without a valid time sorts before those that have one; two such samples count as
  // equal.
  if (!x.IsValid() || !y.IsValid()) return x.IsValid() < y.IsValid();
  // Cross-multiplied to avoid rounding: 1/30 is before 40/1000 because 1 * 1000 < 40 * 30. The
  // product of a 64-bit value and a timescale can exceed 64 bits, hence __int128.
  return static_cast<__int128>(x.value) * y.timescale < static_cast<__int128>(y.value) * x.timescale;
}

}  // namespace

int32_t FrameSilo::Create(const std::string& path, const MediaTimeRange& /*time_range*/,
                          std::shared_ptr<FrameSilo>* out) {
  if (!out) return kMediaInvalidArgument;
  out->reset();
  if (path.empty() || !CreateExclusiveFile(path)) {
    PLATFORM_LOGE("frame silo: cannot create %s", path.c_str());
    return kMediaInvalidArgument;
  }
  out->reset(new FrameSilo(path));
  return kMediaSuccess;
}

int32_t FrameSilo::AddSampleBuffer(const std::shared_ptr<SampleBuffer>& sample) {
  if (!sample || !sample->GetDataBuffer()) return kMediaInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  // Samples arrive in decode order from one session; a later pass's samples
  // are put among those the earlier pass left.
  auto at = std::upper_bound(samples_.begin(), samples_.end(), sample, DecodesBefore);
  // A sample goes behind those of equal time, so arrival order is kept among them.
  samples_.insert(at, sample);
  return kMediaSuccess;
}

int32_t FrameSilo::SetTimeRangesForNextPass(const std::vector<MediaTimeRange>& ranges) {
  if (ranges.empty()) return kMediaInvalidArgument;
  for (const MediaTimeRange& range : ranges) {
    // All ranges are checked before anything is erased, so a refused call leaves the samples as
    // they were.
    if (!range.IsValid()) return kMediaInvalidArgument;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(samples_, [&](const std::shared_ptr<SampleBuffer>& sample) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const MediaTimeRange& range) { return range.Contains(sample->GetPresentationTimeStamp()); });
  });
  return kMediaSuccess;
}

int32_t FrameSilo::ForEachSampleBuffer(const std::function<int32_t(const std::shared_ptr<SampleBuffer>&)>& handler) {
  if (!handler) return kMediaInvalidArgument;
  std::vector<std::shared_ptr<SampleBuffer>> samples;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handler runs on this copy without the lock, so it may call back into the silo without
    // deadlock; changes made meanwhile don't show in this walk.
    samples = samples_;
  }
  for (const auto& sample : samples) {
    if (const int32_t status = handler(sample); status != 0) return status;
  }
  return kMediaSuccess;
}

size_t FrameSilo::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size();
}

}  // namespace zomirel::platform
