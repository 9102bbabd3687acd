// A short H.264 clip made by the project's own encoder session, as Annex-B
// access units the way the network delivers them: the key frames carry
// their SPS and PPS in front. The picture moves every frame, so every frame
// holds real picture data. For tests, fuzz seeds and benchmarks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/video/CompressionSession.h"

namespace zomirel::test {

struct H264AccessUnit {
  std::vector<uint8_t> bytes;
  bool key = false;
};

// `pixel_format` '420f' makes a full-range stream (decoded as yuvj420p),
// '420v' a video-range one (yuv420p). `reorder` lets the encoder use
// B-frames, so pictures leave a decoder later than their units go in.
// `fill`, when given, paints frame n (its buffer locked) in place of the
// moving pattern. Empty when the encoder refuses.
inline std::vector<H264AccessUnit> MakeH264Clip(int width, int height, int frames, int key_interval,
                                                uint32_t pixel_format = platform::kPixelFormat_420YpCbCr8BiPlanarFullRange,
                                                bool reorder = false,
                                                const std::function<void(platform::PixelBuffer&, int)>& fill = nullptr) {
  using namespace platform;
  std::mutex mutex;
  std::vector<H264AccessUnit> units;
  auto callback = [&](int64_t, int32_t status, uint32_t, std::shared_ptr<SampleBuffer> sample) {
    if (status != 0 || !sample || !sample->GetDataBuffer()) return;
    H264AccessUnit unit;
    auto attachments = sample->GetSampleAttachmentsArray(false);
    unit.key = true;
    if (attachments && !attachments->empty()) {
      auto not_sync = attachments->front().find(kSampleAttachmentKey_NotSync);
      if (not_sync != attachments->front().end() && not_sync->second.AsBool()) unit.key = !*not_sync->second.AsBool();
    }
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    if (unit.key && sample->GetFormatDescription()) {
      const auto& format = sample->GetFormatDescription();
      for (size_t i = 0; i < format->ParameterSetCount(); ++i) {
        unit.bytes.insert(unit.bytes.end(), std::begin(kStart), std::end(kStart));
        unit.bytes.insert(unit.bytes.end(), format->ParameterSetAtIndex(i)->begin(), format->ParameterSetAtIndex(i)->end());
      }
    }
    const uint8_t* data = sample->GetDataBuffer()->Data();
    const size_t size = sample->GetDataBuffer()->DataLength();
    for (size_t at = 0; at + 4 <= size;) {
      const size_t length = (size_t{data[at]} << 24) | (size_t{data[at + 1]} << 16) | (size_t{data[at + 2]} << 8) | data[at + 3];
      at += 4;
      if (length > size - at) break;
      unit.bytes.insert(unit.bytes.end(), std::begin(kStart), std::end(kStart));
      unit.bytes.insert(unit.bytes.end(), data + at, data + at + length);
      at += length;
    }
    std::lock_guard<std::mutex> lock(mutex);
    units.push_back(std::move(unit));
  };
  std::shared_ptr<CompressionSession> session;
  if (CreateX264CompressionSession(width, height, kVideoCodecType_H264, {}, callback, &session) != 0) return {};
  session->SetProperties({{kVTCompressionPropertyKey_RealTime, true},
                          {kVTCompressionPropertyKey_AllowFrameReordering, reorder},
                          {kVTCompressionPropertyKey_ProfileLevel, reorder ? kVTProfileLevel_H264_Main_AutoLevel
                                                                           : kVTProfileLevel_H264_Baseline_AutoLevel},
                          {kVTCompressionPropertyKey_MaxKeyFrameInterval, key_interval},
                          {kVTCompressionPropertyKey_AverageBitRate, width * height * 4},
                          {kVTCompressionPropertyKey_ExpectedFrameRate, 25}});
  session->PrepareToEncodeFrames();
  for (int n = 0; n < frames; ++n) {
    std::shared_ptr<PixelBuffer> image = PixelBuffer::Create(width, height, pixel_format);
    if (!image) return {};
    image->Lock(0);
    for (size_t p = 0; !fill && p < image->PlaneCount(); ++p) {
      const int row_bytes = image->WidthOfPlane(p) * (p == 0 ? 1 : 2);
      for (int y = 0; y < image->HeightOfPlane(p); ++y) {
        uint8_t* row = image->BaseAddressOfPlane(p) + y * image->BytesPerRowOfPlane(p);
        for (int x = 0; x < row_bytes; ++x) {
          row[x] = static_cast<uint8_t>(p == 0 ? ((x + 3 * n) ^ (y - 2 * n)) & 0xFF : 128 + ((x / 8 + y / 8 + n) % 5) * 8);
        }
      }
    }
    if (fill) fill(*image, n);
    image->Unlock(0);
    session->EncodeFrame(image, MediaTime::Make(40 * n, 1000), MediaTime::Make(40, 1000), nullptr, n, nullptr);
  }
  session->CompleteFrames();
  session->Invalidate();
  std::lock_guard<std::mutex> lock(mutex);
  return units;
}

}  // namespace zomirel::test
