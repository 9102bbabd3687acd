// The head of every filter chain: takes a frame in NV12, I420 or BGRA,
// uploads its planes as textures, converts them to RGB (full-range BT.601)
// in one draw into its own framebuffer and hands that to its targets.
// Frames come as sample buffers holding pixel buffers (rows uploaded in
// place at their own pitch) or as bare bytes of contiguous planes. One frame
// is converted at a time; a frame that arrives meanwhile is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCOutput.h"
#include "beauty/beauty/ZoCImage/ZoCProgram.h"
#include "platform/DispatchQueue.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel {

// Data types of the input (and of the pre-processor's frames).
inline constexpr int64_t kZoCDataTypeNV12 = 1;
inline constexpr int64_t kZoCDataTypeI420 = 2;
inline constexpr int64_t kZoCDataTypeBGRA = 3;

// What a plane texture holds, so a frame of the same shape only replaces
// its contents.
struct ZoCPlaneShape {
  uint32_t format = 0;
  int width = 0;
  int height = 0;
};

class ZoCYUV2RGBInput : public ZoCOutput {
 public:
  static std::shared_ptr<ZoCYUV2RGBInput> init();
  ~ZoCYUV2RGBInput() override;

  // Set before the frames of that layout arrive.
  void setDataType(int64_t dataType) { dataType_ = dataType; }
  int64_t dataType() const { return dataType_; }
  // Targets get rotation 0, the buffer's size and its presentation time. A
  // buffer whose layout does not match the data type draws nothing.
  void processSampleBuffer(platform::SampleBuffer* sampleBuffer);
  // `length` bytes of contiguous planes: Y (w x h), then the NV12 UV rows
  // (h/2 rows of w bytes) or the I420 U and V planes (w/2 x h/2 each). False
  // when the frame is dropped, its size is zero, the data type is not NV12
  // or I420, or the bytes are too few for the size.
  bool processBytes(const uint8_t* bytes, size_t length, ZoSize inputSize);
  // The last converted frame at once, without waiting for a new one; a
  // frame converted only where the targets read it is converted whole first.
  std::shared_ptr<ZoCRGBAImage> newCGImageFromCurrentlyProcessedOutput() override;
  // Replaced first when missing or of another size than the frame.
  std::shared_ptr<ZoCFramebuffer> outputFramebuffer();

  const std::vector<uint8_t>& strideBuf() const { return strideBuf_; }
  int32_t strideWidth() const { return strideWidth_; }
  int32_t bufLen() const { return bufLen_; }
  float stridedTexCoord() const { return stridedTexCoord_; }
  platform::MediaTime time() const { return time_; }
  double actualTimeOfLastUpdate() const { return actualTimeOfLastUpdate_; }
  // Conversion draws so far.
  int conversionDraws() const { return conversionDraws_; }

 private:
  ZoCYUV2RGBInput();
  void initInput();
  // False when the buffer's layout does not match the data type.
  bool innerProcessSampleBuffer(platform::SampleBuffer* sampleBuffer);
  bool uploadBytes(const uint8_t* bytes);
  void strideFrame(const uint8_t* bytes, int width, int height);
  // Into the output framebuffer: only the part that the targets read when
  // they all say (ZoCInput::readsOnlyInputRegion), unless `whole`.
  void convertYUVToRGBOutput(const float* textureCoordinates, int64_t dataType, bool whole);
  void updateTargetsForVideoCameraUsingCacheTextureAtWidth(int width, int height, platform::MediaTime time);
  platform::MediaTime nextByteFrameTime();

  // The conversion program of one layout: the view shader built for it.
  struct ConversionProgram {
    std::shared_ptr<ZoCProgram> program;
    int32_t positionAttribute = 0;
    int32_t textureCoordinateAttribute = 1;
    int32_t yTextureUniform = -1;
    int32_t uTextureUniform = -1;
    int32_t vTextureUniform = -1;
    int32_t matrixUniform = -1;
  };
  // Built at the first frame of the layout; null when it does not link.
  const ConversionProgram* conversionProgramFor(int64_t dataType);

  // By data type: NV12, I420.
  ConversionProgram conversionPrograms_[2];
  bool conversionProgramTried_[2] = {false, false};
  uint32_t yTexture_ = 0;
  uint32_t uTexture_ = 0;
  uint32_t vTexture_ = 0;
  ZoSize uploadedImageSize_;
  const float* preferredConversion_ = nullptr;
  platform::DispatchSemaphore frameRenderingSemaphore_{1};
  int32_t lineWidths_[3] = {0, 0, 0};
  int32_t strideWidth_ = 0;
  int32_t bufLen_ = 0;
  float stridedTexCoord_ = 1.0f;
  std::vector<uint8_t> strideBuf_;
  double actualTimeOfLastUpdate_ = 0;
  std::atomic<int64_t> dataType_{0};
  platform::MediaTime time_;
  int conversionDraws_ = 0;
  // The data type of the last conversion when it drew only a part (0 when
  // it drew all of it), and its coordinates.
  int64_t partialConversionType_ = 0;
  float lastConversionCoordinates_[8] = {};
  ZoCPlaneShape planeShapes_[3];
};

}  // namespace zomirel
