// The GPU stage between a capturer and the encoder: each frame runs through a
// chain of filters (crop and turn, beauty, green screen, blur, lookup table,
// the application's custom processing, watermark) and leaves cropped, turned
// and scaled to the encode size in NV12 or I420, with an optional second
// copy for rendering and the texture of the frame before its watermark.
//
// Settings only store values and flag a rebuild; the chain is rebuilt by
// setFilterParam just before the next frame, on the video-processing queue,
// so a frame never meets a half-built chain and many settings in a row cost
// one rebuild. Setters that touch the chain's state queue their change on
// that queue; first-use reports and the statistics call happen on the
// caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "basic/module/ZoCModule.h"
#include "beauty/beauty/Custom/ZoCCustomProcessable.h"
#include "beauty/beauty/Custom/ZoCRGB2YUVOutput.h"
#include "beauty/beauty/Custom/ZoCYUV2RGBInput.h"
#include "beauty/beauty/ZoCImage/ZoCBeautyParams.h"
#include "beauty/beauty/ZoCImage/ZoCCropFilter.h"
#include "beauty/beauty/ZoCImage/ZoCFilterGroup.h"
#include "beauty/beauty/ZoCImage/ZoCGaussianBlurFilter.h"
#include "beauty/beauty/ZoCImage/ZoCGreenScreenFilter.h"
#include "beauty/beauty/ZoCImage/ZoCLookupFilter.h"
#include "beauty/beauty/ZoCImage/ZoCSorraFilter.h"
#include "beauty/beauty/ZoCImage/ZoCWaterMark.h"
#include "beauty/beauty/ZoCPlainFramePath.h"
#include "beauty/beauty/ZoIVideoPreprocessorDelegateEx.h"
#include "platform/image/Image.h"
#include "platform/video/PixelBuffer.h"
#include "videoencoder/ZoINotifyDelegate.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel {

// How the green-screen stage presents its background.
struct ZoCGreenScreenParam {
  bool mirror = false;
  int64_t fillMode = 0;
};

class ZoCVideoPreprocessorEx : public ZoCModule,
                               public ZoINotifyDelegate,
                               public ZoCSorraFilterDelegate,
                               public ZoCBeautyParamSetter,
                               public std::enable_shared_from_this<ZoCVideoPreprocessorEx> {
 public:
  // Receives each first-use event (and the creation's, 1201).
  using Reporter = std::function<void(int32_t event)>;

  static constexpr int kStatusBeautyStats = 3001;
  static constexpr int32_t kEventCreated = 1201;
  static constexpr int32_t kEventFilterImage = 1208;
  static constexpr int32_t kEventGreenScreen = 1209;
  static constexpr int32_t kEventMotionTemplate = 1211;
  static constexpr int32_t kEventWaterMark = 1212;

  // Reports through the data-report service's usage reporter.
  static std::shared_ptr<ZoCVideoPreprocessorEx> init();
  static std::shared_ptr<ZoCVideoPreprocessorEx> init(Reporter reporter);
  ~ZoCVideoPreprocessorEx() override;

  static constexpr int kStatusProcessingDelay = 3002;
  static constexpr int kStatusFrameRate = 3003;

  // A frame given as a sample buffer (NV12, I420 or BGRA pixels), with its
  // mirror, turns, encode size, crop and gravity, to come out in
  // `outputFormat` (1 NV12, 2 I420, 3 BGRA). The record is kept as the
  // current frame and handed to every delivery. 0 when processed (or
  // queued, in asynchronous mode, which holds the sample buffer until
  // then); -1 when refused: in background, for format 0, a frame without a
  // sample buffer, a first frame of another pixel format, a rotation
  // outside 0..3 or an encode size without area.
  int32_t processFrame(const std::shared_ptr<ZoSVFrame>& frame, int64_t outputFormat);

  // A frame of contiguous planes (Y, then NV12's UV rows or I420's U and V)
  // in `inputFormat`, turned by `orientation` quarter turns, to come out
  // in `outputFormat`; crop, encode size, rotation and mirror come from
  // their setters. 0 when processed (or queued, in asynchronous mode, where
  // the caller keeps the bytes valid until then); -1 when refused: in
  // background, for null bytes, a side not above 0, a zero format, or a
  // rotation outside 0..3 or an encode size without area.
  int32_t processFrame(const uint8_t* bytes, int64_t width, int64_t height, int64_t orientation,
                       int64_t inputFormat, int64_t outputFormat);

  // The owner calls these; nothing subscribes on its own. In background
  // every frame is refused.
  void applicationDidEnterBackground();
  void applicationDidBecomeActive();
  void applicationWillResignActive();
  void applicationWillEnterForeground();

  static void runSynchronouslyOnVideoProcessingQueue(const std::function<void()>& block);
  static void runAsynchronouslyOnVideoProcessingQueue(std::function<void()> block);

  void setDelegate(const std::shared_ptr<ZoIVideoPreprocessorDelegateEx>& delegate);
  void setNotify(const std::shared_ptr<ZoINotifyDelegate>& notify);

  // Builds the chain when flagged, then hands every stage this frame's
  // values. On the video-processing queue only, before the frame enters
  // the input.
  void setFilterParam();

  // Stage switches.
  bool isBeautyEnable() const;
  bool isSorraEnable() const { return false; }
  bool isGausEnable() const { return gausLevel_ != 0; }
  bool isFilterEnable() const { return beautyParams_->leftFilter != nullptr; }
  bool isWaterMarkEnable() const { return waterMark_ != nullptr || waterMarkImage_ != nullptr; }

  // Quarter turns and a mirror flag as a rotation mode of the graph; 0 for
  // turns outside 0..3.
  static ZoCRotationMode getRotationMode(int64_t quarterTurns, bool mirror);
  // The size turned by the quarter turns; zero for turns outside 0..3.
  static ZoSize getOutput(ZoSize size, int64_t quarterTurns);
  // The largest centred rectangle of the output's aspect ratio inside the
  // input; the whole input for an output without area.
  static ZoRect fixEncCropRegion(ZoSize input, ZoSize output);
  static float clipValue(float value, float minValue, float maxValue);
  // Each side to the nearest multiple of 16.
  static ZoSize strideSize(ZoSize size);
  static int32_t strideNumber(int32_t value);

  // ZoCBeautyParamSetter.
  void enableSharpnessEnhancement(bool enable) override;
  void setBeautyStyle(int64_t style) override;
  void setBeautyLevel(float level) override { setLevel(ZoCBeautyLevel::kBeauty, level); }
  void setWhitenessLevel(float level) override { setLevel(ZoCBeautyLevel::kWhite, level); }
  void setRuddinessLevel(float level) override { setLevel(ZoCBeautyLevel::kRuddy, level); }
  void setFilterUIImage(const std::shared_ptr<platform::Image>& image) override;
  void setFilterStrength(float strength) override;
  void setGreenScreenFile(const std::optional<std::string>& path) override;
  // Also takes the four body levels (kLongLeg to kThinShoulder).
  void setFaceLevel(ZoCBeautyLevel which, float level) override { setLevel(which, level); }
  void setMotionTemplate(const std::optional<std::string>& path) override;
  void setMotionMute(bool mute) override;

  // 0..10; the blur radius is 2.5 pixels per level.
  void setGausBlurLevel(float level);
  void setGreenParam(std::optional<ZoCGreenScreenParam> param);
  // A widget rendered by the application into a picture of the canvas's
  // size; it replaces any watermark image.
  void setWaterMark(const std::shared_ptr<platform::Image>& view);
  // `frame` in pixels of the canvas, origin at the top left; replaces any
  // widget. The same picture with a new frame moves it without a rebuild.
  void setWaterMarkImage(const std::shared_ptr<platform::Image>& image, ZoRect frame);
  void setWaterMirror(bool mirror);
  // These four serve frames given as bytes; a sample-buffer frame brings
  // its own.
  void setMirror(bool mirror);
  void setRotateAngle(int64_t quarterTurns);
  void setCropRect(ZoRect rect);
  void setOutputSize(ZoSize size);
  // 1 NV12, 2 I420, 3 RGBA, 4 texture; anything else makes no hook stage.
  void setCustomProcessFormat(int64_t format);
  // 1 NV12, 2 I420, 3 BGRA; 0 removes the render branch.
  void setCustomRenderOutputFormat(int64_t format);
  // Read at the next rebuild.
  void setUseWaterMarkAsInput(bool value) { useWaterMarkAsInput_ = value; }
  void setCustomProcessed(bool value) { customProcessed_ = value; }
  void setIsAsync(bool value) { isAsync_ = value; }

  // Output pixel buffers: 2 as full-range I420, 3 as BGRA, any other as
  // full-range NV12.
  static uint32_t pixelFormatForOutput(int64_t format);
  // 1 NV12, 2 I420, 3 BGRA; 0 for any other pixel format.
  static int64_t dataTypeForPixelFormat(uint32_t pixelFormat);
  // Each answers a new sample buffer, or null for no bytes, a size without
  // area or a size the pixel buffers cannot take. The bytes hold the
  // planes packed at `packedSize` (zero: at `size`, without gaps); only the
  // picture of `size` at their top left is copied.
  std::shared_ptr<platform::SampleBuffer> createEncodeSampleBuffer(const uint8_t* bytes, ZoSize size,
                                                                   ZoSize packedSize = {});
  std::shared_ptr<platform::SampleBuffer> createRenderSampleBuffer(const uint8_t* bytes, ZoSize size,
                                                                   int64_t format, ZoSize packedSize = {});
  static std::shared_ptr<platform::SampleBuffer> createSampleBuffer(
      const uint8_t* bytes, ZoSize size, int64_t format, const std::shared_ptr<platform::PixelBufferPool>& pool,
      ZoSize packedSize = {});
  // Null when the pool cannot be made.
  static std::shared_ptr<platform::PixelBufferPool> createBufferPool(int64_t format, ZoSize size);
  // From the pool, or made directly when the pool is missing or gives none.
  static std::shared_ptr<platform::SampleBuffer> createSampleBuffer(
      int64_t format, ZoSize size, const std::shared_ptr<platform::PixelBufferPool>& pool);
  // One block per plane when the rows are as long as the picture's,
  // row by row otherwise.
  static void copyDataToSampleBuffer(const uint8_t* bytes, platform::SampleBuffer* sampleBuffer, ZoSize size,
                                     int64_t format, ZoSize packedSize = {});

  // Names each stage's snapshot file at most once per 10 s; writes nothing.
  void saveShot();
  void saveShotFilter(const std::shared_ptr<ZoCOutput>& stage, const std::string& name);
  // Names given by saveShot so far, in order.
  const std::vector<std::string>& shotNames() const { return shotNames_; }
  static std::string getVersion();

  // Statistics published as status key 3001 once the module has an id.
  void addBeautyParam(const std::string& key, int64_t value);
  // "{key:value key:value }", keys in ascending order; "{}" when empty.
  std::string getBeautyStats() const;
  void setID(const std::string& id) override;

  // ZoINotifyDelegate and ZoCSorraFilterDelegate: forwarded to the owner.
  void onNotifyEvent(int32_t event, const ZoEventParams& params) override;
  void onDetectFacePoints(const std::shared_ptr<void>& points) override;

  // Stages; null while absent. Read on the video-processing queue.
  const std::shared_ptr<ZoCYUV2RGBInput>& yuvInput() const { return yuvInput_; }
  const std::shared_ptr<ZoCCropFilter>& inputCropFilter() const { return inputCropFilter_; }
  const std::shared_ptr<ZoCBeautifyFilter>& beautyFilter() const { return beautyFilter_; }
  const std::shared_ptr<ZoCSorraFilter>& sorraFilter() const { return sorraFilter_; }
  const std::shared_ptr<ZoCGreenScreenFilter>& greenFilter() const { return greenFilter_; }
  const std::shared_ptr<ZoCGaussianBlurFilter>& gausFilter() const { return gausFilter_; }
  const std::shared_ptr<ZoCFilterFilter>& filterFilter() const { return filterFilter_; }
  const std::shared_ptr<ZoCCustomProcessable>& customProcessFilter() const { return customProcessFilter_; }
  const std::shared_ptr<ZoCWaterMark>& waterFilter() const { return waterFilter_; }
  const std::shared_ptr<ZoCCropFilter>& outputCropFilter() const { return outputCropFilter_; }
  const std::shared_ptr<ZoCRGB2YUVOutput>& yuvOutput() const { return yuvOutput_; }
  const std::shared_ptr<ZoCCropFilter>& renderOutputCropFilter() const { return renderOutputCropFilter_; }
  const std::shared_ptr<ZoCRGB2YUVOutput>& renderYuvOutput() const { return renderYuvOutput_; }

  // State, read on the video-processing queue.
  const ZoCBeautyParams& beautyParams() const { return *beautyParams_; }
  const ZoCBeautyReportFlags& reportFlags() const { return *reportFlags_; }
  bool isFilterChanged() const { return isFilterChanged_; }
  bool isSharpnessEnhancementChanged() const { return isSharpnessEnhancementChanged_; }
  bool isWaterMarkNeedUpdate() const { return isWaterMarkNeedUpdate_; }
  int64_t beautStyle() const { return beautStyle_; }
  float gausLevel() const { return gausLevel_; }
  int64_t customProcessFormat() const { return customProcessFormat_; }
  int64_t renderOutputFormat() const { return renderOutputFormat_; }
  bool mirror() const { return mirror_; }
  int64_t rotateAngle() const { return rotateAngle_; }
  int64_t faceOrientation() const { return faceOrientation_; }
  ZoRect cropRect() const { return cropRect_; }
  ZoSize outputSize() const { return outputSize_; }
  ZoSize inputSize() const { return inputSize_; }
  int64_t inputFormat() const { return inputFormat_; }
  int64_t outputFormat() const { return outputFormat_; }
  const std::shared_ptr<platform::Image>& waterMark() const { return waterMark_; }
  const std::shared_ptr<platform::Image>& waterMarkImage() const { return waterMarkImage_; }
  ZoRect waterMarkImageFrame() const { return waterMarkImageFrame_; }
  bool waterMirror() const { return waterMirror_; }
  const std::optional<ZoCGreenScreenParam>& greenParam() const { return greenParam_; }
  const std::shared_ptr<platform::PixelBufferPool>& renderOutBufferPool() const { return renderOutBufferPool_; }
  const std::shared_ptr<platform::PixelBufferPool>& encodeOutBufferPool() const { return encodeOutBufferPool_; }
  int64_t lastOutputFormat() const { return lastOutputFormat_; }
  bool useWaterMarkAsInput() const { return useWaterMarkAsInput_; }
  bool customProcessed() const { return customProcessed_; }
  bool isAsync() const { return isAsync_; }
  bool isInBackground() const { return isInBackground_; }
  const std::shared_ptr<ZoSVFrame>& vFrame() const { return vFrame_; }
  // Chain builds so far.
  int builds() const { return builds_; }
  // Frames that skipped the GL stages so far: frames of NV12 or I420 into
  // NV12 or I420 that no stage but the crops would change, with no render
  // branch and no hook that wants the texture.
  int plainFrames() const { return plainFrames_; }

 protected:
  explicit ZoCVideoPreprocessorEx(Reporter reporter);
  void initFilterParam();

  // State the frame entries own; set here only by them (and by tests that
  // stand in for them).
  void setFrameState(ZoSize inputSize, int64_t inputFormat, int64_t outputFormat, int64_t faceOrientation);
  void setVFrame(std::shared_ptr<ZoSVFrame> frame);
  void setRenderOutBufferPool(std::shared_ptr<platform::PixelBufferPool> pool) {
    renderOutBufferPool_ = std::move(pool);
  }

  // The texture hook, run before the last stage ahead of the watermark
  // serves its targets.
  void onTextureReady(ZoCOutput* stage);
  // The encoder branch's delivery of a frame given as bytes.
  void outputByte();
  // The encoder branch's delivery of a frame given as a sample buffer.
  void outputSampleBuffer();
  void renderOutputSampleBuffer();
  // Processing delay (3002) and frame rate (3003) after each encoder
  // delivery of a sample buffer.
  void reportStatusInfo();

 private:
  int32_t processBytesStep(const uint8_t* bytes, int64_t width, int64_t height, int64_t orientation,
                           int64_t inputFormat, int64_t outputFormat);
  int32_t processSampleBufferStep(const std::shared_ptr<ZoSVFrame>& frame, int64_t outputFormat);
  void setInBackground(bool value);
  void setLevel(ZoCBeautyLevel which, float level);
  // Runs on the queue, at once when already there.
  void onQueue(std::function<void()> change);
  bool reportOnce(bool* flag, int32_t event);
  void publishBeautyStats();

  // The crop stages' settings for the current frame.
  struct CropGeometry {
    ZoCRotationMode inputMode = kZoCNoRotation;
    ZoCRotationMode outputMode = kZoCNoRotation;
    ZoSize cropSize;
    ZoRect whole;
    ZoSize turnedOutput;
    ZoRect encodeRegion;
  };
  CropGeometry cropGeometry() const;
  // No stage but the crops, and nothing that needs the GL picture.
  bool isPlainFrame() const;
  // The encoder branch's picture made on the CPU and delivered; false
  // where the geometry needs the GL stages.
  bool processPlainFrame(platform::SampleBuffer* sampleBuffer);
  void deliverEncodeSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& buffer);
  void createFixedStages();
  void buildChain();
  void applyParameters();
  void handWaterMark(ZoSize containerSize);
  std::shared_ptr<ZoCBeautifyFilter> makeBeautyFilter(int64_t style, bool sharpen) const;
  bool beautyFilterIsStyle(int64_t style) const;

  std::shared_ptr<ZoIVideoPreprocessorDelegateEx> lockedDelegate() const;

  const Reporter reporter_;

  std::shared_ptr<ZoCYUV2RGBInput> yuvInput_;
  std::shared_ptr<ZoCCropFilter> inputCropFilter_;
  std::shared_ptr<ZoCBeautifyFilter> beautyFilter_;
  std::shared_ptr<ZoCSorraFilter> sorraFilter_;
  std::shared_ptr<ZoCGreenScreenFilter> greenFilter_;
  std::shared_ptr<ZoCGaussianBlurFilter> gausFilter_;
  std::shared_ptr<ZoCFilterFilter> filterFilter_;
  std::shared_ptr<ZoCCustomProcessable> customProcessFilter_;
  std::shared_ptr<ZoCWaterMark> waterFilter_;
  std::shared_ptr<ZoCCropFilter> outputCropFilter_;
  std::shared_ptr<ZoCRGB2YUVOutput> yuvOutput_;
  std::shared_ptr<ZoCCropFilter> renderOutputCropFilter_;
  std::shared_ptr<ZoCRGB2YUVOutput> renderYuvOutput_;

  ZoSize inputSize_;
  int64_t inputFormat_ = 0;
  int64_t outputFormat_ = 0;
  int64_t lastOutputFormat_ = 0;
  int64_t renderOutputFormat_ = 0;
  int64_t customProcessFormat_ = 0;
  ZoRect cropRect_;
  ZoSize outputSize_;
  int64_t rotateAngle_ = 0;
  bool mirror_ = false;
  int64_t faceOrientation_ = 0;
  std::atomic<bool> useWaterMarkAsInput_{false};
  std::atomic<bool> customProcessed_{false};
  std::atomic<bool> isAsync_{false};
  bool isSampleBuffer_ = false;
  bool isInBackground_ = false;
  bool isFilterChanged_ = true;
  bool isSharpnessEnhancementChanged_ = true;
  bool isWaterMarkNeedUpdate_ = false;
  int64_t beautStyle_ = 0;
  float gausLevel_ = 0;
  std::shared_ptr<platform::Image> waterMark_;
  std::shared_ptr<platform::Image> waterMarkImage_;
  ZoRect waterMarkImageFrame_;
  bool waterMirror_ = false;
  std::optional<ZoCGreenScreenParam> greenParam_;
  std::shared_ptr<ZoCBeautyParams> beautyParams_;
  std::unique_ptr<ZoCBeautyReportFlags> reportFlags_;
  // First-use flags, read and written on the callers' threads.
  std::mutex reportMutex_;
  bool filterImageReport_ = false;
  bool greenReport_ = false;
  bool templateReport_ = false;
  bool watermarkReport_ = false;

  std::shared_ptr<ZoSVFrame> vFrame_;
  std::shared_ptr<ZoSVFrame> lastVFrame_;
  uint64_t curTimestamp_ = 0;
  std::shared_ptr<platform::PixelBufferPool> encodeOutBufferPool_;
  std::shared_ptr<platform::PixelBufferPool> renderOutBufferPool_;
  ZoSize encodeBufferSize_;
  ZoSize renderBufferSize_;
  // The byte delivery's picture when the planes were packed with padding.
  std::vector<uint8_t> compactBytes_;
  uint64_t shotTimestamp_ = 0;
  std::vector<std::string> shotNames_;

  ZoCPlainFramePath plainPath_;
  int plainFrames_ = 0;

  mutable std::mutex statsMutex_;
  std::map<std::string, std::string> dictBeautyStats_;
  uint64_t totalFrameCnt_ = 0;
  uint64_t lastTimeStamp_ = 0;

  std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate_;
  std::weak_ptr<ZoINotifyDelegate> notify_;
  int builds_ = 0;
};

}  // namespace zomirel
