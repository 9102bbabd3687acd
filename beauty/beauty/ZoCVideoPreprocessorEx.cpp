/*
 * Takes camera frames as sample buffers or raw bytes, runs them through a chain of GL stages on
 * the video processing queue and hands the result to a weakly held delegate. A frame entry stores
 * the frame's state first; a sample buffer that nothing would alter is then converted on the CPU,
 * and other frames go through setFilterParam, which relinks the chain when a setting asked for it
 * and pushes the parameters into the stages. Feeding yuvInput_ starts the chain, and the
 * completion blocks of the last stages read the planes back and deliver them. Most setters post
 * their change to the same queue, which keeps it in order with the frames.
 */
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>
#include <utility>

#include "basic/datareport/ZoDRApi.h"
#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_time_util.h"
#include "beauty/beauty/Custom/ZoCCustomProcessFactory.h"
#include "beauty/beauty/Custom/ZoCRgb2YuvConverter.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCFenwaFilter.h"
#include "beauty/beauty/ZoCImage/ZoCSmoothBeautifyFilter.h"
#include "beauty/beauty/ZoCImage/ZoCSoftBeautifyFilter.h"
#include "platform/gl/GL.h"

namespace zomirel {

namespace {

// Statistics key of a level, or null for the levels that keep none.
const char* PreprocessorStatsKey(ZoCBeautyLevel level) {
  switch (level) {
    case ZoCBeautyLevel::kBeauty: return "beautyLevel";
    case ZoCBeautyLevel::kWhite: return "whiteLevel";
    case ZoCBeautyLevel::kRuddy: return "ruddyLevel";
    case ZoCBeautyLevel::kEyeScale: return "eyeBigScale";
    case ZoCBeautyLevel::kFaceSlim: return "faceSlimLevel";
    case ZoCBeautyLevel::kFaceV: return "faceVLevel";
    case ZoCBeautyLevel::kChin: return "chinLevel";
    case ZoCBeautyLevel::kFaceShort: return "faceShortLevel";
    case ZoCBeautyLevel::kNarrowFace: return "narrowFaceLevel";
    case ZoCBeautyLevel::kNoseSlim: return "noseSlimLevel";
    // Null makes setLevel skip the statistics entry; the level itself is still applied.
    default: return nullptr;
  }
}

// These are the three levels isBeautyEnable reads. setLevel uses the answer to pick which enable
// check to compare before and after a change, so the two lists have to agree.
bool PreprocessorIsBeautyLevel(ZoCBeautyLevel level) {
  return level == ZoCBeautyLevel::kBeauty || level == ZoCBeautyLevel::kWhite || level == ZoCBeautyLevel::kRuddy;
}

// Links `next` after `current` and makes it current.
void PreprocessorLink(std::shared_ptr<ZoCOutput>* current, const std::shared_ptr<ZoCInput>& nextInput,
                      std::shared_ptr<ZoCOutput> nextOutput) {
  (*current)->addTarget(nextInput);
  *current = std::move(nextOutput);
}

// Unlinks before letting go: resetting the pointer alone would leave the stage feeding its targets
// for as long as somebody else still held it. An empty pointer is accepted.
template <typename Stage>
void PreprocessorDrop(std::shared_ptr<Stage>* stage) {
  if (*stage) (*stage)->removeAllTargets();
  stage->reset();
}

// The comparison is exact, so a fraction of a pixel counts as another size and makes the callers
// rebuild a pool.
bool PreprocessorSameSize(ZoSize a, ZoSize b) { return a.width == b.width && a.height == b.height; }

}  // namespace

std::shared_ptr<ZoCVideoPreprocessorEx> ZoCVideoPreprocessorEx::init() {
  return init([](int32_t event) { ZoDRApi::zoReportDAU(event); });
}

// The object has to be owned by a shared_ptr. onQueue and the completion blocks reach it through
// weak_from_this, which is empty for an unowned object, and each queued change would then be
// dropped silently.
std::shared_ptr<ZoCVideoPreprocessorEx> ZoCVideoPreprocessorEx::init(Reporter reporter) {
  return std::shared_ptr<ZoCVideoPreprocessorEx>(new ZoCVideoPreprocessorEx(std::move(reporter)));
}

ZoCVideoPreprocessorEx::ZoCVideoPreprocessorEx(Reporter reporter) : reporter_(std::move(reporter)) {
  // The reporter may be empty; calling an empty std::function throws, hence the test here and in
  // reportOnce.
  if (reporter_) reporter_(kEventCreated);
  initFilterParam();
  totalFrameCnt_ = 0;
  // Opens the first frame-rate window, so the first rate is measured from construction and not
  // from the first frame.
  lastTimeStamp_ = zof_gettickcount();
  beautyParams_ = std::make_shared<ZoCBeautyParams>();
}

// By now weak_from_this no longer locks, so blocks still queued find no object and do nothing. The
// release block captures locals by reference, which holds because the call waits for the block to
// finish.
ZoCVideoPreprocessorEx::~ZoCVideoPreprocessorEx() {
  // The stages own GL objects: let them go where GL runs.
  // Moved out, so the last references go there and not with the members.
  auto stages = std::make_shared<std::vector<std::shared_ptr<void>>>(std::vector<std::shared_ptr<void>>{
      std::move(yuvInput_), std::move(inputCropFilter_), std::move(beautyFilter_), std::move(sorraFilter_),
      std::move(greenFilter_), std::move(gausFilter_), std::move(filterFilter_), std::move(customProcessFilter_),
      std::move(waterFilter_), std::move(outputCropFilter_), std::move(yuvOutput_), std::move(renderOutputCropFilter_),
      std::move(renderYuvOutput_)});
  auto delegate = lockedDelegate();
  const bool tellDelegate = delegate && delegate->respondsToTextureDestroyed();
  const bool anyStage =
      std::any_of(stages->begin(), stages->end(), [](const auto& stage) { return stage != nullptr; });
  // With nothing to release and nobody to tell, the wait for the queue is avoided.
  if (!anyStage && !tellDelegate && !encodeOutBufferPool_ && !renderOutBufferPool_) return;
  run_sync_on_video_processing_queue([&] {
    renderOutBufferPool_.reset();
    encodeOutBufferPool_.reset();
    // Frames that never went through the filters (pools only) made no GL
    // objects, and the exit makes no context for them.
    ZoCContext::useImageProcessingContextIfMade();
    // The delegate hears of it while the stages still exist; they are cleared right after, between
    // the two context calls, so that their GL objects are deleted with the processing context in
    // use.
    if (tellDelegate) delegate->onTextureDestoryed();
    stages->clear();
    ZoCContext::resetImageProcessingContext();
  });
}

// Sets both change flags so that the first setFilterParam builds the chain. It needs reporter_ to
// be in place already, because the report flags are built from it.
void ZoCVideoPreprocessorEx::initFilterParam() {
  isSharpnessEnhancementChanged_ = true;
  isFilterChanged_ = true;
  isInBackground_ = false;
  isAsync_ = false;
  beautyParams_ = std::make_shared<ZoCBeautyParams>();
  reportFlags_ = std::make_unique<ZoCBeautyReportFlags>(reporter_);
  waterMark_.reset();
  rotateAngle_ = 0;
  mirror_ = false;
  renderOutputFormat_ = 0;
}

void ZoCVideoPreprocessorEx::setDelegate(const std::shared_ptr<ZoIVideoPreprocessorDelegateEx>& delegate) {
  delegate_ = delegate;
}

void ZoCVideoPreprocessorEx::setNotify(const std::shared_ptr<ZoINotifyDelegate>& notify) { notify_ = notify; }

// Turns the weak reference into a strong one for the length of a use. The delegate may go away
// between two frames, so callers test the result for null and keep it in a local while they call
// it.
std::shared_ptr<ZoIVideoPreprocessorDelegateEx> ZoCVideoPreprocessorEx::lockedDelegate() const {
  return delegate_.lock();
}

// Decides whether the beauty stage is in the chain. One level other than 0 is enough, a negative
// one included; setLevel compares the answer before and after a change to see whether a relink is
// due.
bool ZoCVideoPreprocessorEx::isBeautyEnable() const {
  // A level that is not a number differs from 0 and so counts as set.
  return beautyParams_->beautyLevel != 0 || beautyParams_->whiteLevel != 0 || beautyParams_->ruddyLevel != 0;
}

// --- Geometry helpers -------------------------------------------------------

ZoCRotationMode ZoCVideoPreprocessorEx::getRotationMode(int64_t quarterTurns, bool mirror) {
  static constexpr ZoCRotationMode kPlain[4] = {kZoCNoRotation, kZoCRotateRight, kZoCRotate180, kZoCRotateLeft};
  // Indexed by the quarter turns, like the plain table. A half turn together with a horizontal
  // mirror is the same as a vertical flip, which is why entry 2 is kZoCFlipVertical.
  static constexpr ZoCRotationMode kMirrored[4] = {kZoCFlipHorizonal, kZoCRotateRightFlipHorizontal,
                                                   kZoCFlipVertical, kZoCRotateRightFlipVertical};
  // A turn outside the tables gives no rotation and also loses the mirror. The frame steps check
  // rotateAngle_ beforehand, but the orientation passed with a frame can still end up here.
  if (quarterTurns < 0 || quarterTurns > 3) return kZoCNoRotation;
  return mirror ? kMirrored[quarterTurns] : kPlain[quarterTurns];
}

// Odd quarter turns swap the sides: 1280x720 turned by 1 gives 720x1280. A turn outside 0 to 3
// gives a default size.
ZoSize ZoCVideoPreprocessorEx::getOutput(ZoSize size, int64_t quarterTurns) {
  if (quarterTurns == 0 || quarterTurns == 2) return size;
  if (quarterTurns == 1 || quarterTurns == 3) return ZoSize{size.height, size.width};
  return ZoSize{};
}

// Finds the largest centred part of the input that has the output's aspect. Input 1280x720 with
// output 720x720: 720 * 1280 is not below 720 * 720, so columns are cut, w = 720, x = (1280 - 720)
// / 2 = 280, and the region is 720x720 at (280, 0).
ZoRect ZoCVideoPreprocessorEx::fixEncCropRegion(ZoSize input, ZoSize output) {
  // The casts drop fractions, so an output side below 1 becomes 0 and takes the exit for an output
  // without area, which also keeps the divisions below from dividing by zero.
  const uint64_t iw = static_cast<uint64_t>(input.width);
  const uint64_t ih = static_cast<uint64_t>(input.height);
  const uint64_t ow = static_cast<uint64_t>(output.width);
  const uint64_t oh = static_cast<uint64_t>(output.height);
  // An output without area has no aspect to keep.
  if (ow == 0 || oh == 0) return ZoRect{0, 0, static_cast<double>(iw), static_cast<double>(ih)};
  // Compares the aspects by cross products, free of rounding. The output is relatively wider here,
  // so rows are cut: input 720x1280 with output 1280x720 gives h = 720 * 720 / 1280 = 405 and y =
  // 875 / 2 = 437, the half pixel being dropped.
  if (oh * iw < ow * ih) {
    const uint64_t h = oh * iw / ow;
    const int32_t y = static_cast<int32_t>((ih - h) / 2);
    return ZoRect{0, static_cast<double>(y), static_cast<double>(iw), static_cast<double>(h)};
  }
  const uint64_t w = ow * ih / oh;
  if (w < iw) {
    const int32_t x = static_cast<int32_t>((iw - w) / 2);
    return ZoRect{static_cast<double>(x), 0, static_cast<double>(w), static_cast<double>(ih)};
  }
  // Only w == iw is left here: the first test leaves ow * ih no larger than oh * iw, so the
  // quotient cannot exceed iw, and the smaller case has returned. The whole input is used.
  return ZoRect{0, 0, static_cast<double>(w), static_cast<double>(ih)};
}

// A value that is not a number passes through unchanged, since comparisons with it are false.
// setGausBlurLevel therefore tests for it before calling.
float ZoCVideoPreprocessorEx::clipValue(float value, float minValue, float maxValue) {
  return std::min(std::max(value, minValue), maxValue);
}

// Rounds to the nearest multiple of 16, with a remainder of 8 going up: 1080 has remainder 8 and
// becomes 1088, 375 has remainder 7 and becomes 368. Values from 0 to 7 become 0.
int32_t ZoCVideoPreprocessorEx::strideNumber(int32_t value) {
  const int32_t remainder = value % 16;
  return value - remainder + (remainder > 7 ? 16 : 0);
}

ZoSize ZoCVideoPreprocessorEx::strideSize(ZoSize size) {
  return ZoSize{static_cast<double>(strideNumber(static_cast<int32_t>(size.width))),
                static_cast<double>(strideNumber(static_cast<int32_t>(size.height)))};
}

// --- The chain --------------------------------------------------------------

void ZoCVideoPreprocessorEx::setFilterParam() {
  // Has to come first: buildChain and applyParameters use the fixed stages, and mostly without a
  // null test.
  createFixedStages();
  if (isFilterChanged_) {
    isFilterChanged_ = false;
    buildChain();
  }
  // Runs for each frame that takes the GL path, relinked or not. Settings that only change a
  // stage's parameters, such as the filter strength or the crop, therefore need not set
  // isFilterChanged_.
  applyParameters();
}

// Creates the four stages that are kept from build to build, on the first frame that needs GL.
// Frames delivered by processPlainFrame do not get here, so a session made of those alone creates
// no stage.
void ZoCVideoPreprocessorEx::createFixedStages() {
  if (!yuvInput_) yuvInput_ = ZoCYUV2RGBInput::init();
  if (!inputCropFilter_) inputCropFilter_ = ZoCCropFilter::init();
  if (!outputCropFilter_) outputCropFilter_ = ZoCCropFilter::init();
  if (!yuvOutput_) {
    yuvOutput_ = ZoCRGB2YUVOutput::init();
    // The planes may then be packed at a size other than the picture's. That is why the deliveries
    // ask for pictureSize and sizeOfFBO separately and copy from one layout to the other.
    yuvOutput_->setPacksAtRoundedSize(true);
    // This object owns the stage, and the stage owns the block. A strong capture would close the
    // circle and the destructor would not run.
    std::weak_ptr<ZoCVideoPreprocessorEx> weak = weak_from_this();
    yuvOutput_->setFrameProcessingCompletionBlock([weak](ZoCOutput*, platform::MediaTime) {
      auto self = weak.lock();
      if (!self) return;
      auto delegate = self->lockedDelegate();
      if (!delegate) return;
      // isSampleBuffer_ was set by the frame step that fed the chain, so one output stage serves
      // both kinds of entry. Nothing is read back for a delegate that does not take that kind of
      // delivery.
      if (self->isSampleBuffer_) {
        if (delegate->respondsToDidProcessSampleBuffer()) self->outputSampleBuffer();
      } else if (delegate->respondsToDidProcessBytes()) {
        self->outputByte();
      }
    });
  }
}

// Sharpening is chosen when the stage is created, so changing it means making another stage.
// buildChain checks the style's range before calling, which keeps the null of the default case
// from replacing a stage in use.
std::shared_ptr<ZoCBeautifyFilter> ZoCVideoPreprocessorEx::makeBeautyFilter(int64_t style, bool sharpen) const {
  switch (style) {
    case 0: return ZoCSmoothBeautifyFilter::initWithSharpnessEnhancement(sharpen);
    case 1: return ZoCSoftBeautifyFilter::initWithSharpnessEnhancement(sharpen);
    case 2: return ZoCFenwaFilter::initWithSharpnessEnhancement(sharpen);
    default: return nullptr;
  }
}

// The cases must match those of makeBeautyFilter. If they drifted apart, buildChain would take the
// existing stage for another style and make a new one on each build.
bool ZoCVideoPreprocessorEx::beautyFilterIsStyle(int64_t style) const {
  ZoCBeautifyFilter* stage = beautyFilter_.get();
  if (stage == nullptr) return false;
  switch (style) {
    case 0: return dynamic_cast<ZoCSmoothBeautifyFilter*>(stage) != nullptr;
    case 1: return dynamic_cast<ZoCSoftBeautifyFilter*>(stage) != nullptr;
    case 2: return dynamic_cast<ZoCFenwaFilter*>(stage) != nullptr;
    default: return false;
  }
}

// Needs waterFilter_ to exist. The container is the canvas the mark is placed on: the input size
// when the mark is drawn first, the size before the output turn when it is drawn last.
void ZoCVideoPreprocessorEx::handWaterMark(ZoSize containerSize) {
  if (waterMarkImage_) {
    waterFilter_->setWaterMarkImage(waterMarkImage_, waterMarkImageFrame_, containerSize);
  } else if (waterMark_) {
    // A rendered widget covers the whole canvas.
    waterFilter_->setWaterMarkImage(waterMark_, ZoRect{0, 0, containerSize.width, containerSize.height},
                                    containerSize);
  }
  // The mirror reaches the stage together with the picture, and the pending flag is cleared only
  // after both have been handed over.
  waterFilter_->setWaterMirror(waterMirror_);
  isWaterMarkNeedUpdate_ = false;
}

// Cuts the old links, then walks `current` from yuvInput_ through the stages that are switched on,
// creating or dropping stages on the way. At the end the chain forks from `current` into the
// render branch and the encode branch. The order of the blocks is the order of drawing, so moving
// one changes the picture.
void ZoCVideoPreprocessorEx::buildChain() {
  ++builds_;
  // Links from the previous build would otherwise stay beside the new ones, and a stage could be
  // fed twice or go on feeding a stage that is now switched off.
  for (ZoCOutput* stage : std::initializer_list<ZoCOutput*>{
           yuvInput_.get(), filterFilter_.get(), inputCropFilter_.get(), outputCropFilter_.get(),
           beautyFilter_.get(), sorraFilter_.get(), greenFilter_.get(), gausFilter_.get(),
           renderOutputCropFilter_.get(), renderYuvOutput_.get(), waterFilter_.get(), yuvOutput_.get()}) {
    if (stage != nullptr) stage->removeAllTargets();
  }
  // The texture hook sits on inputCropFilter_ or a stage after it, up to the custom stage, so
  // yuvInput_ and waterFilter_ need no clearing. yuvOutput_ is left out on purpose: its block is
  // set once, in createFixedStages, and clearing it would end the encode deliveries.
  for (ZoCOutput* stage : std::initializer_list<ZoCOutput*>{
           filterFilter_.get(), inputCropFilter_.get(), outputCropFilter_.get(), beautyFilter_.get(),
           sorraFilter_.get(), greenFilter_.get(), gausFilter_.get(), renderYuvOutput_.get()}) {
    if (stage != nullptr) stage->setFrameProcessingCompletionBlock(nullptr);
  }
  // The previous build's custom stage may still hold the texture hook.
  if (customProcessFilter_) {
    customProcessFilter_->output()->removeAllTargets();
    customProcessFilter_->output()->setFrameProcessingCompletionBlock(nullptr);
  }

  std::shared_ptr<ZoCOutput> current = yuvInput_;

  // Drawn first, the mark belongs to the source picture and is cropped, turned and filtered along
  // with it. Its canvas is inputSize_, known already, so the picture can be handed over here and
  // need not wait for applyParameters.
  if (useWaterMarkAsInput_) {
    if (isWaterMarkEnable()) {
      if (!waterFilter_) waterFilter_ = ZoCWaterMark::init();
      if (isWaterMarkNeedUpdate_) handWaterMark(inputSize_);
      PreprocessorLink(&current, waterFilter_, waterFilter_);
    } else {
      isWaterMarkNeedUpdate_ = false;
      PreprocessorDrop(&waterFilter_);
    }
  }

  if (isBeautyEnable()) {
    if (beautStyle_ >= 0 && beautStyle_ <= 2 &&
        (!beautyFilterIsStyle(beautStyle_) || isSharpnessEnhancementChanged_)) {
      beautyFilter_ = makeBeautyFilter(beautStyle_, beautyParams_->enableSharpnessEnhancement);
      // Cleared only where a stage has been made. A sharpness change that arrives while beauty is
      // off stays pending until the stage is next created.
      isSharpnessEnhancementChanged_ = false;
    }
    // Another style keeps whatever stage there is; with none there is
    // nothing to link.
    if (beautyFilter_) PreprocessorLink(&current, beautyFilter_, beautyFilter_);
  } else {
    PreprocessorDrop(&beautyFilter_);
  }

  // This stage is linked in each build, so `current` is past yuvInput_ when the texture hook is
  // placed below.
  PreprocessorLink(&current, inputCropFilter_, inputCropFilter_);

  if (beautyParams_->greenScreenFile) {
    const std::string& file = *beautyParams_->greenScreenFile;
    // The stage is bound to its file, so another path needs a new stage, while a rebuild for some
    // other reason keeps the one that is loaded.
    if (!greenFilter_ || greenFilter_->greenPath() != file) greenFilter_ = ZoCGreenScreenFilter::initWithPath(file);
    PreprocessorLink(&current, greenFilter_, greenFilter_);
  } else {
    PreprocessorDrop(&greenFilter_);
  }

  // When blur is off the stage stays allocated but unlinked, the links having been cut at the top,
  // and switching blur on again reuses it.
  if (isGausEnable()) {
    if (!gausFilter_) gausFilter_ = ZoCGaussianBlurFilter::init();
    PreprocessorLink(&current, gausFilter_, gausFilter_);
  }

  if (isFilterEnable()) {
    if (!filterFilter_) filterFilter_ = ZoCFilterFilter::init();
    PreprocessorLink(&current, filterFilter_, filterFilter_);
  } else {
    PreprocessorDrop(&filterFilter_);
  }

  // Made anew on each build; the factory gives null when the format calls for no custom stage.
  customProcessFilter_ = ZoCCustomProcessFactory::createFilterWithFormat(customProcessFormat_, delegate_,
                                                                          ZoCContext::sharedContextQueue());
  if (customProcessFilter_) {
    // setVFrame ran before this build and could only reach the previous custom stage, so the new
    // one is given the current frame here.
    customProcessFilter_->setVFrame(vFrame_);
    PreprocessorLink(&current, customProcessFilter_->input(), customProcessFilter_->output());
  }

  std::weak_ptr<ZoCVideoPreprocessorEx> weak = weak_from_this();
  // The hook goes on the last stage before a mark drawn at the end, so the delegate gets the
  // texture without that mark. With useWaterMarkAsInput_ the mark is already part of the picture.
  current->setFrameProcessingCompletionBlock([weak](ZoCOutput* stage, platform::MediaTime) {
    if (auto self = weak.lock()) self->onTextureReady(stage);
  });

  if (!useWaterMarkAsInput_) {
    if (isWaterMarkEnable()) {
      if (!waterFilter_) waterFilter_ = ZoCWaterMark::init();
      PreprocessorLink(&current, waterFilter_, waterFilter_);
    } else {
      PreprocessorDrop(&waterFilter_);
    }
  }

  // The render branch hangs on the same stage as the encode branch, with a crop and a YUV stage of
  // its own, so its format, turn and region can differ from those of the encoder's picture.
  if (renderOutputFormat_ != 0) {
    if (!renderOutputCropFilter_) renderOutputCropFilter_ = ZoCCropFilter::init();
    current->addTarget(renderOutputCropFilter_);
    if (!renderYuvOutput_) {
      renderYuvOutput_ = ZoCRGB2YUVOutput::init();
      renderYuvOutput_->setPacksAtRoundedSize(true);
    }
    renderYuvOutput_->setDataType(renderOutputFormat_);
    renderYuvOutput_->setFrameProcessingCompletionBlock([weak](ZoCOutput*, platform::MediaTime) {
      auto self = weak.lock();
      if (!self) return;
      auto delegate = self->lockedDelegate();
      if (delegate && delegate->respondsToRenderSampleBufferFrame()) self->renderOutputSampleBuffer();
    });
    renderOutputCropFilter_->removeAllTargets();
    renderOutputCropFilter_->addTarget(renderYuvOutput_);
  } else {
    PreprocessorDrop(&renderOutputCropFilter_);
    if (renderYuvOutput_) renderYuvOutput_->setFrameProcessingCompletionBlock(nullptr);
    PreprocessorDrop(&renderYuvOutput_);
  }

  // With customProcessed_ set the encode branch stays unlinked and yuvOutput_ gets no picture. The
  // render branch then takes over the encoder's crop region, see applyParameters.
  if (!customProcessed_) {
    current->addTarget(outputCropFilter_);
    outputCropFilter_->addTarget(yuvOutput_);
  }
}

// Pushes the current settings into the stages that exist. It relies on createFixedStages having
// run and on the frame step having resolved the crop and the output size.
void ZoCVideoPreprocessorEx::applyParameters() {
  if (yuvInput_) yuvInput_->setDataType(inputFormat_);
  if (beautyFilter_) {
    beautyFilter_->setBeautyLevel(beautyParams_->beautyLevel);
    beautyFilter_->setWhitenessLevel(beautyParams_->whiteLevel);
    beautyFilter_->setRuddinessLevel(beautyParams_->ruddyLevel);
  }
  if (filterFilter_) {
    filterFilter_->setFilterImage(beautyParams_->leftFilter);
    filterFilter_->setFilterMixLevel(beautyParams_->leftFilterStrength);
  }

  // The CPU path takes its geometry from the same method, which is what keeps the two paths
  // showing the same part of the source.
  const CropGeometry geometry = cropGeometry();
  const ZoCRotationMode inputMode = geometry.inputMode;
  const ZoCRotationMode outputMode = geometry.outputMode;
  const ZoSize cropSize = geometry.cropSize;
  inputCropFilter_->setCropRegion(cropRect_);
  inputCropFilter_->setOutputSize(cropSize);
  inputCropFilter_->setOutputAngle(inputMode);

  if (greenFilter_) {
    greenFilter_->setMirror(greenParam_ ? greenParam_->mirror : false);
    greenFilter_->setFillMode(greenParam_ ? greenParam_->fillMode : 0);
  }
  // setGausBlurLevel keeps the level within 0 to 10, so the radius runs from 0 to 25 pixels; level
  // 4 gives 10.
  if (gausFilter_) gausFilter_->setBlurRadiusInPixels(static_cast<double>(gausLevel_) * 2.5);

  const ZoRect whole = geometry.whole;
  const ZoSize turnedOutput = geometry.turnedOutput;
  const ZoRect encodeRegion = geometry.encodeRegion;

  outputCropFilter_->setCropRegion(encodeRegion);
  outputCropFilter_->setOutputSize(turnedOutput);
  outputCropFilter_->setOutputAngle(outputMode);

  if (renderOutputCropFilter_) {
    const bool renderMirror = vFrame_ ? vFrame_->renderMirror : false;
    const int32_t renderRotation = vFrame_ ? static_cast<int32_t>(vFrame_->renderRotation) : 0;
    // A mirror reverses the sense of a turn, so the angle is taken the other way round: a rotation
    // of 1 becomes 3, and 0 becomes 4, which the remainder brings back to 0.
    const int32_t renderAngle = (renderMirror ? 4 - renderRotation : renderRotation) % 4;
    renderOutputCropFilter_->setCropRegion(customProcessed_ ? encodeRegion : whole);
    renderOutputCropFilter_->setOutputSize(turnedOutput);
    renderOutputCropFilter_->setOutputAngle(getRotationMode(renderAngle, renderMirror));
  }

  // A mark drawn last is placed before outputCropFilter_ turns the picture, so its canvas is the
  // output size as it stands ahead of that turn. That size is known only here, which is why
  // buildChain leaves the flag set.
  if (!useWaterMarkAsInput_ && isWaterMarkNeedUpdate_ && waterFilter_) handWaterMark(turnedOutput);

  // A missing record counts as a default size. With bytes as input both records may be missing,
  // and then a change of format alone leads to outputFinish. The call comes before the new data
  // type is set.
  const ZoSize encodeSize = vFrame_ ? vFrame_->encodeSize : ZoSize{};
  const ZoSize lastEncodeSize = lastVFrame_ ? lastVFrame_->encodeSize : ZoSize{};
  if (encodeSize.width != lastEncodeSize.width || encodeSize.height != lastEncodeSize.height ||
      lastOutputFormat_ != outputFormat_) {
    yuvOutput_->outputFinish();
  }
  yuvOutput_->setDataType(outputFormat_);
}

// Works out what both crop stages draw: the first crops and turns the source by the frame's
// orientation, mirroring it if asked, and the second applies the turn still needed. Crop 1280x720,
// orientation 1, angle 0, output 1280x720: the first stage leaves 720x1280, the second turns back
// by 3, its size before that turn is 720x1280, and the region is the whole picture.
ZoCVideoPreprocessorEx::CropGeometry ZoCVideoPreprocessorEx::cropGeometry() const {
  CropGeometry geometry;
  geometry.inputMode = getRotationMode(faceOrientation_, mirror_);
  const int32_t face = static_cast<int32_t>(faceOrientation_);
  const int32_t turns = static_cast<int32_t>(rotateAngle_);
  // The first stage has done the mirror, and behind a mirror turns run the other way, hence the
  // swapped difference. Adding 4 keeps the remainder from going negative while both values lie in
  // 0 to 3: orientation 1 with angle 0 gives 3 unmirrored and 1 mirrored.
  const int32_t outputAngle = (mirror_ ? face - turns + 4 : turns - face + 4) % 4;
  geometry.outputMode = getRotationMode(outputAngle, false);
  geometry.cropSize = ZoSize{cropRect_.width, cropRect_.height};
  const ZoSize leaving = ZoCRotationSwapsWidthAndHeight(geometry.inputMode)
                             ? ZoSize{geometry.cropSize.height, geometry.cropSize.width}
                             : geometry.cropSize;
  geometry.whole = ZoRect{0, 0, leaving.width, leaving.height};
  // The second stage is given its size as it is before its own turn, so an odd turn swaps the
  // sides: an output of 720x1280 becomes 1280x720.
  geometry.turnedOutput = ZoCRotationSwapsWidthAndHeight(geometry.outputMode)
                              ? ZoSize{outputSize_.height, outputSize_.width}
                              : outputSize_;
  // The region lies in the picture leaving the first stage and has the aspect of the output before
  // the turn, so the scaling does not stretch the picture.
  geometry.encodeRegion = fixEncCropRegion(leaving, geometry.turnedOutput);
  return geometry;
}

// Tells whether the CPU path may replace the chain. It has to cover each case in which buildChain
// links a stage that changes the picture; an effect missing here would be absent from the frames
// that take the short way.
bool ZoCVideoPreprocessorEx::isPlainFrame() const {
  if (isBeautyEnable() || isGausEnable() || isFilterEnable() || isWaterMarkEnable()) return false;
  if (beautyParams_->greenScreenFile || renderOutputFormat_ != 0 || customProcessed_) return false;
  // The formats that make a custom stage.
  if (customProcessFormat_ >= kZoCDataTypeNV12 && customProcessFormat_ <= kZoCCustomFormatTexture) return false;
  const bool yuvIn = inputFormat_ == kZoCDataTypeNV12 || inputFormat_ == kZoCDataTypeI420;
  const bool yuvOut = outputFormat_ == kZoCDataTypeNV12 || outputFormat_ == kZoCDataTypeI420;
  if (!yuvIn || !yuvOut) return false;
  // deliverEncodeSampleBuffer calls the delegate without asking whether it takes sample buffers,
  // so the question is settled here.
  auto delegate = lockedDelegate();
  if (!delegate || !delegate->respondsToDidProcessSampleBuffer()) return false;
  // The hook draws the stages' texture.
  return !delegate->wantsWatermarkHook();
}

// Each false is returned before anything has been delivered, so the caller can fall back to the GL
// chain without the delegate seeing the frame twice.
bool ZoCVideoPreprocessorEx::processPlainFrame(platform::SampleBuffer* sampleBuffer) {
  const CropGeometry crops = cropGeometry();
  ZoCPlainGeometry geometry;
  if (!ZoCPlainFramePath::Geometry(inputSize_, cropRect_, crops.inputMode, crops.encodeRegion, crops.outputMode,
                                   &geometry)) {
    return false;
  }
  // The pool and the buffer cut sizes to integers; rounding first keeps a side of 359.6 at 360
  // where the cast would give 359.
  const ZoSize size{std::round(outputSize_.width), std::round(outputSize_.height)};
  // Pool and size record are shared with createEncodeSampleBuffer, so switching between the CPU
  // and GL paths at one size keeps the pool.
  if (!encodeOutBufferPool_ || !PreprocessorSameSize(encodeBufferSize_, size)) {
    encodeOutBufferPool_ = createBufferPool(outputFormat_, size);
    encodeBufferSize_ = size;
  }
  std::shared_ptr<platform::SampleBuffer> buffer = createSampleBuffer(outputFormat_, size, encodeOutBufferPool_);
  if (!buffer) return false;
  if (!plainPath_.Convert(sampleBuffer->GetImageBuffer().get(), geometry, buffer->GetImageBuffer().get())) {
    return false;
  }
  ++plainFrames_;
  deliverEncodeSampleBuffer(buffer);
  return true;
}

void ZoCVideoPreprocessorEx::setFrameState(ZoSize inputSize, int64_t inputFormat, int64_t outputFormat,
                                           int64_t faceOrientation) {
  inputSize_ = inputSize;
  inputFormat_ = inputFormat;
  lastOutputFormat_ = outputFormat_;
  outputFormat_ = outputFormat;
  faceOrientation_ = faceOrientation;
  // A zero crop stands for the whole input and a zero output size for the crop after the turn. The
  // crop has to be settled first because the second default is derived from it: crop 1280x720 with
  // angle 1 gives 720x1280.
  if (cropRect_.IsZero()) cropRect_ = ZoRect{0, 0, inputSize.width, inputSize.height};
  if (outputSize_.IsZero()) outputSize_ = getOutput(ZoSize{cropRect_.width, cropRect_.height}, rotateAngle_);
}

// Keeps the previous record because applyParameters compares the two encode sizes. Calling it
// twice for one frame would make the frame its own predecessor and hide a change of size.
void ZoCVideoPreprocessorEx::setVFrame(std::shared_ptr<ZoSVFrame> frame) {
  lastVFrame_ = std::move(vFrame_);
  vFrame_ = std::move(frame);
  if (customProcessFilter_) customProcessFilter_->setVFrame(vFrame_);
}

// --- Frame entries ----------------------------------------------------------

uint32_t ZoCVideoPreprocessorEx::pixelFormatForOutput(int64_t format) {
  if (format == kZoCDataTypeI420) return platform::kPixelFormat_420YpCbCr8PlanarFullRange;
  if (format == kZoCDataTypeBGRA) return platform::kPixelFormat_32BGRA;
  // NV12 ends up here, and so does a format that matches neither test above.
  return platform::kPixelFormat_420YpCbCr8BiPlanarFullRange;
}

// Full-range and video-range layouts map to the same type, so the distinction is lost from here
// on. 0 means unknown, and processSampleBufferStep then falls back on the last known format.
int64_t ZoCVideoPreprocessorEx::dataTypeForPixelFormat(uint32_t pixelFormat) {
  switch (pixelFormat) {
    case platform::kPixelFormat_420YpCbCr8BiPlanarFullRange:
    case platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange: return kZoCDataTypeNV12;
    case platform::kPixelFormat_420YpCbCr8PlanarFullRange:
    case platform::kPixelFormat_420YpCbCr8Planar: return kZoCDataTypeI420;
    case platform::kPixelFormat_32BGRA: return kZoCDataTypeBGRA;
    default: return 0;
  }
}

// In synchronous mode the result is that of the step. In asynchronous mode 0 says only that the
// frame was queued, and a later refusal is not reported to the caller.
int32_t ZoCVideoPreprocessorEx::processFrame(const std::shared_ptr<ZoSVFrame>& frame, int64_t outputFormat) {
  if (!frame) return -1;
  if (!isAsync_) {
    int32_t result = 0;
    run_sync_on_video_processing_queue([&] { result = processSampleBufferStep(frame, outputFormat); });
    return result;
  }
  // Held until the step has run; the caller may let go at once.
  std::shared_ptr<platform::SampleBuffer> held =
      frame->sampleBuffer != nullptr ? frame->sampleBuffer->weak_from_this().lock() : nullptr;
  std::weak_ptr<ZoCVideoPreprocessorEx> weak = weak_from_this();
  // `held` is not used in the body: being captured is its whole purpose, as the frame record has
  // just a raw pointer to the sample buffer.
  run_async_on_video_processing_queue([weak, frame, held, outputFormat] {
    if (auto self = weak.lock()) self->processSampleBufferStep(frame, outputFormat);
  });
  return 0;
}

// Returns -1 for a frame that is refused and 0 once it has been converted or fed to the chain. The
// frame's settings are stored even when the frame is then refused, and they replace what
// setMirror, setRotateAngle, setCropRect and setOutputSize had put there.
int32_t ZoCVideoPreprocessorEx::processSampleBufferStep(const std::shared_ptr<ZoSVFrame>& frame,
                                                        int64_t outputFormat) {
  // On the queue rather than the caller's thread, so a delivery in progress
  // never loses its pool.
  if (outputFormat != outputFormat_) encodeOutBufferPool_.reset();
  // Must be saved before the overwrite below: applyParameters compares the two to see whether the
  // encoder's format changed.
  lastOutputFormat_ = outputFormat_;
  outputFormat_ = outputFormat;
  setVFrame(frame);
  mirror_ = frame->mirror;
  rotateAngle_ = frame->angle;
  outputSize_ = frame->encodeSize;
  cropRect_ = frame->cropRect;
  faceOrientation_ = frame->gravityAngel;
  // In the background the step ends here, before a stage is created or drawn.
  if (isInBackground_) return -1;
  // Custom data brings its own time; other frames are stamped on arrival. The value goes out with
  // the delivery and is the start of the delay that reportStatusInfo computes.
  curTimestamp_ = frame->isCustomData ? frame->timeStamp : generatePts_ms();
  isSampleBuffer_ = true;
  if (outputFormat == 0 || frame->sampleBuffer == nullptr) return -1;
  const std::shared_ptr<platform::PixelBuffer>& image = frame->sampleBuffer->GetImageBuffer();
  if (!image) return -1;
  int64_t inputFormat = dataTypeForPixelFormat(image->format());
  // An unknown format after a known one is taken as the known one.
  if (inputFormat == 0) inputFormat = inputFormat_;
  if (inputFormat == 0) return -1;
  inputFormat_ = inputFormat;
  inputSize_ = ZoSize{static_cast<double>(image->width()), static_cast<double>(image->height())};
  if (cropRect_.IsZero()) cropRect_ = ZoRect{0, 0, inputSize_.width, inputSize_.height};
  if (outputSize_.IsZero()) outputSize_ = getOutput(ZoSize{cropRect_.width, cropRect_.height}, rotateAngle_);
  // The geometry divides by the encode size and takes turns as table rows.
  if (rotateAngle_ < 0 || rotateAngle_ > 3 || !(outputSize_.width > 0 && outputSize_.height > 0)) return -1;
  if (isPlainFrame() && processPlainFrame(frame->sampleBuffer)) return 0;
  // The context comes first because setFilterParam may create stages, and those own GL objects.
  ZoCContext::useImageProcessingContext();
  setFilterParam();
  yuvInput_->processSampleBuffer(frame->sampleBuffer);
  ZoCContext::resetImageProcessingContext();
  return 0;
}

// Only the pointer goes into the queued block. In asynchronous mode the bytes must therefore stay
// valid after this call returns, until the step has run.
int32_t ZoCVideoPreprocessorEx::processFrame(const uint8_t* bytes, int64_t width, int64_t height,
                                             int64_t orientation, int64_t inputFormat, int64_t outputFormat) {
  if (!isAsync_) {
    int32_t result = 0;
    run_sync_on_video_processing_queue(
        [&] { result = processBytesStep(bytes, width, height, orientation, inputFormat, outputFormat); });
    return result;
  }
  std::weak_ptr<ZoCVideoPreprocessorEx> weak = weak_from_this();
  run_async_on_video_processing_queue([=] {
    if (auto self = weak.lock()) self->processBytesStep(bytes, width, height, orientation, inputFormat, outputFormat);
  });
  return 0;
}

// Unlike the sample buffer step it has no frame record to read, so the mirror, angle, crop and
// output size are those already stored here. It does not try the CPU path, which ends in a sample
// buffer and not in bytes.
int32_t ZoCVideoPreprocessorEx::processBytesStep(const uint8_t* bytes, int64_t width, int64_t height,
                                                 int64_t orientation, int64_t inputFormat, int64_t outputFormat) {
  if (isInBackground_) return -1;
  curTimestamp_ = generatePts_ms();
  isSampleBuffer_ = false;
  faceOrientation_ = orientation;
  inputSize_ = ZoSize{static_cast<double>(width), static_cast<double>(height)};
  if (cropRect_.IsZero()) cropRect_ = ZoRect{0, 0, inputSize_.width, inputSize_.height};
  if (outputSize_.IsZero()) outputSize_ = getOutput(ZoSize{cropRect_.width, cropRect_.height}, rotateAngle_);
  inputFormat_ = inputFormat;
  outputFormat_ = outputFormat;
  if (width <= 0 || height <= 0 || inputFormat == 0 || outputFormat == 0 || bytes == nullptr) return -1;
  // The geometry divides by the encode size and takes turns as table rows.
  if (rotateAngle_ < 0 || rotateAngle_ > 3 || !(outputSize_.width > 0 && outputSize_.height > 0)) return -1;
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  // I420 has two planes with both sides halved and rounded down; the other branch has one
  // interleaved plane of full width and half height. At 640x480 both come to 153600 bytes, but at
  // 5x4 they differ: 2 * 2 * 2 = 8 against 5 * 2 = 10.
  const size_t chroma = inputFormat == kZoCDataTypeI420 ? 2 * (w / 2) * (h / 2) : w * (h / 2);
  setFilterParam();
  yuvInput_->processBytes(bytes, w * h + chroma, inputSize_);
  return 0;
}

// Waits for the frames queued earlier, and glFinish then waits for their GL work. When the call
// returns with true that drawing is done, and later frames are refused by the flag.
void ZoCVideoPreprocessorEx::setInBackground(bool value) {
  run_sync_on_video_processing_queue([this, value] {
    isInBackground_ = value;
    ZoCContext::useImageProcessingContext();
    glFinish();
    ZoCContext::resetImageProcessingContext();
  });
}

void ZoCVideoPreprocessorEx::applicationDidEnterBackground() { setInBackground(true); }

void ZoCVideoPreprocessorEx::applicationDidBecomeActive() { setInBackground(false); }

// Both only wait for the work queued before them.
void ZoCVideoPreprocessorEx::applicationWillResignActive() { run_sync_on_video_processing_queue([] {}); }

void ZoCVideoPreprocessorEx::applicationWillEnterForeground() { run_sync_on_video_processing_queue([] {}); }

void ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue(const std::function<void()>& block) {
  run_sync_on_video_processing_queue(block);
}

void ZoCVideoPreprocessorEx::runAsynchronouslyOnVideoProcessingQueue(std::function<void()> block) {
  run_async_on_video_processing_queue(std::move(block));
}

// --- Deliveries -------------------------------------------------------------

void ZoCVideoPreprocessorEx::onTextureReady(ZoCOutput* stage) {
  ZoCContext::useImageProcessingContext();
  ZoCContext::setActiveShaderProgram(nullptr);
  // Submits the drawing without waiting for it, so that a delegate using the texture in a sharing
  // context can get to see the result.
  glFlush();
  auto delegate = lockedDelegate();
  // Frames given as bytes come without a record, so one is made to carry the texture.
  if (!vFrame_) vFrame_ = std::make_shared<ZoSVFrame>();
  if (auto framebuffer = stage->framebufferForOutput()) {
    vFrame_->texture = static_cast<int32_t>(framebuffer->texture());
    vFrame_->textureSize = framebuffer->size();
  }
  if (delegate && delegate->respondsToWillAddWatermark()) {
    // A reference of its own keeps the record alive during the call, even if vFrame_ is replaced
    // meanwhile.
    std::shared_ptr<ZoSVFrame> frame = vFrame_;
    run_sync_on_video_processing_queue([&] { delegate->willAddWatermark(frame.get()); });
  }
}

void ZoCVideoPreprocessorEx::outputByte() {
  ZoCContext::useImageProcessingContext();
  // The drawing has to be complete before the planes are read back.
  glFinish();
  auto framebuffer = yuvOutput_->framebufferForOutput();
  const ZoSize packed = yuvOutput_->sizeOfFBO();
  const ZoSize size = yuvOutput_->pictureSize();
  const uint8_t* bytes = framebuffer ? framebuffer->byteBuffer(yuvOutput_->rowsHoldingPlanes()) : nullptr;
  if (bytes != nullptr && !PreprocessorSameSize(size, packed)) {
    // The receiver takes the planes as gapless: leave out the padding.
    const auto w = static_cast<size_t>(size.width);
    const auto h = static_cast<size_t>(size.height);
    const bool bgra = outputFormat_ == kZoCDataTypeBGRA;
    const bool i420 = outputFormat_ == kZoCDataTypeI420;
    // Sized for the picture without padding. 640x480 needs 640 * 480 * 4 = 1228800 bytes as BGRA
    // and 307200 + 153600 = 460800 as NV12 or I420.
    compactBytes_.resize(bgra ? w * h * 4 : w * h + (i420 ? 2 * (w / 2) * (h / 2) : w * (h / 2)));
    // The planes follow each other directly. For I420 at 640x480 they start at 0, 307200 and
    // 307200 + 320 * 240 = 384000.
    uint8_t* planes[3] = {compactBytes_.data(), compactBytes_.data() + w * h,
                          compactBytes_.data() + w * h + (w / 2) * (h / 2)};
    // An NV12 chroma row holds U and V side by side and is as wide as a luma row; an I420 chroma
    // row holds one of them and is half as wide.
    const size_t strides[3] = {bgra ? w * 4 : w, i420 ? w / 2 : w, w / 2};
    ZoCRgb2YuvConverter::copyPackedPlanes(bytes, size, packed, outputFormat_, planes, strides);
    bytes = compactBytes_.data();
  }
  auto delegate = lockedDelegate();
  // Without bytes nothing is delivered. The pointer leads into compactBytes_ or the framebuffer,
  // which later frames use again, so a delegate that wants the picture for longer has to copy it
  // during the call.
  if (bytes != nullptr && delegate) {
    delegate->didProcessFrame(bytes, static_cast<int64_t>(size.width), static_cast<int64_t>(size.height),
                              outputFormat_, curTimestamp_);
  }
  ZoCContext::resetImageProcessingContext();
}

void ZoCVideoPreprocessorEx::outputSampleBuffer() {
  ZoCContext::useImageProcessingContext();
  glFinish();
  auto framebuffer = yuvOutput_->framebufferForOutput();
  const uint8_t* bytes = framebuffer ? framebuffer->byteBuffer(yuvOutput_->rowsHoldingPlanes()) : nullptr;
  // If the planes could not be read, the buffer is null and the delegate is called all the same,
  // with a null sampleBuffer in the record.
  deliverEncodeSampleBuffer(createEncodeSampleBuffer(bytes, yuvOutput_->pictureSize(), yuvOutput_->sizeOfFBO()));
  ZoCContext::resetImageProcessingContext();
}

// The common end of the CPU and the GL path. `buffer` belongs to the caller and outlives the call,
// while the record gets a raw pointer; a receiver that wants to keep the picture must take its own
// reference before returning.
void ZoCVideoPreprocessorEx::deliverEncodeSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& buffer) {
  if (!vFrame_) vFrame_ = std::make_shared<ZoSVFrame>();
  std::shared_ptr<ZoSVFrame> frame = vFrame_;
  frame->timeStamp = curTimestamp_;
  // For a sample buffer frame this is the record passed to processFrame, so the pointer to the
  // input gives way to the one to the output.
  frame->sampleBuffer = buffer.get();
  // Reported ahead of the call, so the time the delegate spends is not part of the delay.
  reportStatusInfo();
  if (auto delegate = lockedDelegate()) delegate->didProcessFrame(frame.get());
  // Ours goes now: the record must not point at it afterwards.
  if (frame->sampleBuffer == buffer.get()) frame->sampleBuffer = nullptr;
}

// The render branch's counterpart of outputSampleBuffer. It leaves out reportStatusInfo, as
// counting here too would raise the frame rate above that of the encoder's pictures.
void ZoCVideoPreprocessorEx::renderOutputSampleBuffer() {
  ZoCContext::useImageProcessingContext();
  glFinish();
  auto framebuffer = renderYuvOutput_->framebufferForOutput();
  const uint8_t* bytes = framebuffer ? framebuffer->byteBuffer(renderYuvOutput_->rowsHoldingPlanes()) : nullptr;
  std::shared_ptr<platform::SampleBuffer> buffer = createRenderSampleBuffer(
      bytes, renderYuvOutput_->pictureSize(), renderOutputFormat_, renderYuvOutput_->sizeOfFBO());
  if (!vFrame_) vFrame_ = std::make_shared<ZoSVFrame>();
  std::shared_ptr<ZoSVFrame> frame = vFrame_;
  frame->timeStamp = curTimestamp_;
  frame->sampleBuffer = buffer.get();
  // The receiver keeps the buffer by taking its own reference during the
  // call (shared_from_this); the module keeps none.
  if (auto delegate = lockedDelegate()) delegate->onRenderSampleBuferFrame(frame.get());
  // Both branches write to the same record, so the pointer is taken back before the buffer goes.
  // It is cleared only if it is still ours; a value the receiver put there stays.
  if (frame->sampleBuffer == buffer.get()) frame->sampleBuffer = nullptr;
}

void ZoCVideoPreprocessorEx::reportStatusInfo() {
  // A timestamp of 0 means there is no start to measure from, and no delay is reported.
  if (curTimestamp_ != 0) {
    setStatusValue(std::any(static_cast<int64_t>(generatePts_ms() - curTimestamp_)), kStatusProcessingDelay);
  }
  ++totalFrameCnt_;
  const uint64_t now = zof_gettickcount();
  // A window closes on the first frame more than 2000 ms after it opened, and the real length is
  // the divisor: 61 frames in 2033 ms give about 30. Counter and start are reset together so that
  // the next window begins empty.
  if (now > lastTimeStamp_ + 2000) {
    const double rate = static_cast<double>(totalFrameCnt_) * 1000.0 / static_cast<double>(now - lastTimeStamp_);
    setStatusValue(std::any(rate), kStatusFrameRate);
    totalFrameCnt_ = 0;
    lastTimeStamp_ = now;
  }
}

// --- Pools and sample buffers -----------------------------------------------

std::shared_ptr<platform::SampleBuffer> ZoCVideoPreprocessorEx::createEncodeSampleBuffer(const uint8_t* bytes,
                                                                                         ZoSize size,
                                                                                         ZoSize packedSize) {
  // Only the size is compared. A change of format drops the pool in processSampleBufferStep, and
  // createSampleBuffer checks the pool's format once more before using it.
  if (!encodeOutBufferPool_ || !PreprocessorSameSize(encodeBufferSize_, size)) {
    encodeOutBufferPool_ = createBufferPool(outputFormat_, size);
    encodeBufferSize_ = size;
  }
  return createSampleBuffer(bytes, size, outputFormat_, encodeOutBufferPool_, packedSize);
}

std::shared_ptr<platform::SampleBuffer> ZoCVideoPreprocessorEx::createRenderSampleBuffer(const uint8_t* bytes,
                                                                                         ZoSize size, int64_t format,
                                                                                         ZoSize packedSize) {
  // The format is not compared here, because setCustomRenderOutputFormat drops the pool when it
  // changes.
  if (!renderOutBufferPool_ || !PreprocessorSameSize(renderBufferSize_, size)) {
    renderOutBufferPool_ = createBufferPool(format, size);
    renderBufferSize_ = size;
  }
  return createSampleBuffer(bytes, size, format, renderOutBufferPool_, packedSize);
}

std::shared_ptr<platform::SampleBuffer> ZoCVideoPreprocessorEx::createSampleBuffer(
    const uint8_t* bytes, ZoSize size, int64_t format, const std::shared_ptr<platform::PixelBufferPool>& pool,
    ZoSize packedSize) {
  // Written as a negated test so that a size that is not a number is refused as well.
  if (bytes == nullptr || !(size.width >= 1 && size.height >= 1)) return nullptr;
  std::shared_ptr<platform::SampleBuffer> buffer = createSampleBuffer(format, size, pool);
  if (buffer) copyDataToSampleBuffer(bytes, buffer.get(), size, format, packedSize);
  return buffer;
}

std::shared_ptr<platform::PixelBufferPool> ZoCVideoPreprocessorEx::createBufferPool(int64_t format, ZoSize size) {
  // The upper limit is tested while the values are still doubles, since casting a double beyond
  // the int range is undefined. A null pool is not fatal, because createSampleBuffer can allocate
  // without one.
  if (!(size.width >= 1 && size.height >= 1 && size.width <= INT32_MAX && size.height <= INT32_MAX)) return nullptr;
  return platform::PixelBufferPool::Create(static_cast<int>(size.width), static_cast<int>(size.height),
                                           pixelFormatForOutput(format));
}

std::shared_ptr<platform::SampleBuffer> ZoCVideoPreprocessorEx::createSampleBuffer(
    int64_t format, ZoSize size, const std::shared_ptr<platform::PixelBufferPool>& pool) {
  std::shared_ptr<platform::PixelBuffer> pixels;
  // A pool of another size or format would give a buffer the copy overruns.
  if (pool && pool->width() == static_cast<int>(size.width) && pool->height() == static_cast<int>(size.height) &&
      pool->format() == pixelFormatForOutput(format)) {
    pixels = pool->CreatePixelBuffer();
  }
  // Used when there is no pool, when the pool does not fit, or when it gave no buffer. The result
  // is the same kind of picture, allocated singly.
  if (!pixels && size.width >= 1 && size.height >= 1 && size.width <= INT32_MAX && size.height <= INT32_MAX) {
    pixels = platform::PixelBuffer::Create(static_cast<int32_t>(size.width), static_cast<int32_t>(size.height),
                                           pixelFormatForOutput(format));
  }
  if (!pixels) return nullptr;
  platform::SampleTimingInfo timing;
  // The duration is fixed at a thirtieth of a second, and the presentation time is the tick count
  // in milliseconds at creation. The frame's own time travels separately, in the record's
  // timeStamp.
  timing.duration = platform::MediaTime::Make(1, 30);
  timing.presentation_time = platform::MediaTime::Make(static_cast<int64_t>(zof_gettickcount()), 1000);
  return platform::SampleBuffer::CreateForImageBuffer(std::move(pixels), timing);
}

void ZoCVideoPreprocessorEx::copyDataToSampleBuffer(const uint8_t* bytes, platform::SampleBuffer* sampleBuffer,
                                                    ZoSize size, int64_t format, ZoSize packedSize) {
  if (bytes == nullptr || sampleBuffer == nullptr) return;
  // A zero packedSize says that the planes lie without padding, at the picture's own size.
  ZoCRgb2YuvConverter::copyPackedPicture(bytes, size, packedSize.IsZero() ? size : packedSize, format,
                                         sampleBuffer->GetImageBuffer().get());
}

// --- Snapshots and version --------------------------------------------------

void ZoCVideoPreprocessorEx::saveShot() {
  const uint64_t now = zof_gettickcount();
  // Lets a round through only when at least 10001 ms have passed since the last one, so saveShot
  // can be called for each frame.
  if (now - shotTimestamp_ < 10001) return;
  shotTimestamp_ = now;
  saveShotFilter(yuvInput_, "/inputImage.png");
  saveShotFilter(inputCropFilter_, "/inputCropFilter.png");
  saveShotFilter(beautyFilter_, "/beautyFilter.png");
  saveShotFilter(greenFilter_, "/greenFilter.png");
  saveShotFilter(sorraFilter_, "/sorraFilter.png");
  saveShotFilter(waterFilter_, "/waterFilter.png");
  saveShotFilter(outputCropFilter_, "/outputCropFilter.png");
}

// A debugging hook that stays silent: no snapshot leaves the process.
void ZoCVideoPreprocessorEx::saveShotFilter(const std::shared_ptr<ZoCOutput>& /*stage*/, const std::string& name) {
  shotNames_.push_back(name);
}

std::string ZoCVideoPreprocessorEx::getVersion() { return zomirel_sdk_version(); }

// --- Settings ---------------------------------------------------------------

void ZoCVideoPreprocessorEx::onQueue(std::function<void()> change) {
  // The setters' changes capture a bare `this`. That holds only because the block locks the weak
  // reference first and skips the change when the object has gone.
  std::weak_ptr<ZoCVideoPreprocessorEx> weak = weak_from_this();
  run_async_on_video_processing_queue([weak, change = std::move(change)] {
    // Held while the change runs, not only while it is looked up.
    if (auto self = weak.lock()) change();
  });
}

// Testing and setting the flag under one lock keeps two threads from both sending the event. The
// reporter runs with the lock held, so it must not call a setter that reports, which would lock
// the same mutex again.
bool ZoCVideoPreprocessorEx::reportOnce(bool* flag, int32_t event) {
  std::lock_guard<std::mutex> lock(reportMutex_);
  if (*flag) return false;
  *flag = true;
  if (reporter_) reporter_(event);
  return true;
}

// First use is reported at once on the caller's thread, while the level changes on the queue, in
// order with the frames.
void ZoCVideoPreprocessorEx::setLevel(ZoCBeautyLevel which, float level) {
  {
    std::lock_guard<std::mutex> lock(reportMutex_);
    reportFlags_->reportFirstUse(which, level);
  }
  onQueue([this, which, level] {
    // Only a change between off and on needs a relink. Going from 0.3 to 0.6 leaves the chain as
    // it is, and applyParameters hands the new value to the stage with the next GL frame.
    const bool before = PreprocessorIsBeautyLevel(which) ? isBeautyEnable() : isSorraEnable();
    beautyParams_->level(which) = level;
    const bool after = PreprocessorIsBeautyLevel(which) ? isBeautyEnable() : isSorraEnable();
    if (before != after) isFilterChanged_ = true;
  });
  // 3.9 is recorded as 3 and 0.75 as 0. The limit stays under the largest 64-bit integer, about
  // 9.22e18, so the cast is defined.
  if (const char* key = PreprocessorStatsKey(which)) {
    // Truncated toward zero; a value beyond the integers records 0.
    const int64_t value = std::isfinite(level) && std::fabs(level) < 9.2e18f ? static_cast<int64_t>(level) : 0;
    addBeautyParam(key, value);
  }
}

void ZoCVideoPreprocessorEx::enableSharpnessEnhancement(bool enable) {
  onQueue([this, enable] {
    if (enable == beautyParams_->enableSharpnessEnhancement) return;
    isFilterChanged_ = true;
    // Relinking alone would keep the present stage, since its style still matches; this flag makes
    // buildChain create a new one.
    isSharpnessEnhancementChanged_ = true;
    beautyParams_->enableSharpnessEnhancement = enable;
  });
}

// A style outside 0 to 2 is stored and recorded too, but buildChain then goes on with whatever
// beauty stage exists.
void ZoCVideoPreprocessorEx::setBeautyStyle(int64_t style) {
  onQueue([this, style] {
    if (style == beautStyle_) return;
    isFilterChanged_ = true;
    beautStyle_ = style;
  });
  addBeautyParam("beautyStyle", style);
}

void ZoCVideoPreprocessorEx::setFilterUIImage(const std::shared_ptr<platform::Image>& image) {
  if (image) reportOnce(&filterImageReport_, kEventFilterImage);
  onQueue([this, image] {
    // Exchanging one image for another needs no relink, because applyParameters sets the image on
    // the stage for each GL frame. Only the first image and its removal change the chain.
    const bool before = isFilterEnable();
    if (image != beautyParams_->leftFilter) beautyParams_->leftFilter = image;
    if (before != isFilterEnable()) isFilterChanged_ = true;
  });
}

void ZoCVideoPreprocessorEx::setFilterStrength(float strength) {
  onQueue([this, strength] { beautyParams_->leftFilterStrength = ZoCClampFilterStrength(strength); });
}

void ZoCVideoPreprocessorEx::setGausBlurLevel(float level) {
  onQueue([this, level] {
    const bool before = isGausEnable();
    // Not a number counts as off.
    gausLevel_ = std::isnan(level) ? 0 : clipValue(level, 0, 10);
    if (before != isGausEnable()) isFilterChanged_ = true;
  });
}

void ZoCVideoPreprocessorEx::setMotionTemplate(const std::optional<std::string>& path) {
  if (path) reportOnce(&templateReport_, kEventMotionTemplate);
  onQueue([this, path] {
    isFilterChanged_ = true;
    beautyParams_->templatePath = path;
  });
}

void ZoCVideoPreprocessorEx::setMotionMute(bool mute) {
  onQueue([this, mute] { beautyParams_->motionMuted = mute; });
}

// The file is part of the green stage, so a new path goes through buildChain, and an empty option
// removes the stage there.
void ZoCVideoPreprocessorEx::setGreenScreenFile(const std::optional<std::string>& path) {
  if (path) reportOnce(&greenReport_, kEventGreenScreen);
  onQueue([this, path] {
    isFilterChanged_ = true;
    beautyParams_->greenScreenFile = path;
  });
}

void ZoCVideoPreprocessorEx::setGreenParam(std::optional<ZoCGreenScreenParam> param) {
  onQueue([this, param] { greenParam_ = param; });
}

void ZoCVideoPreprocessorEx::setWaterMark(const std::shared_ptr<platform::Image>& view) {
  if (view) reportOnce(&watermarkReport_, kEventWaterMark);
  onQueue([this, view] {
    // Giving the same image object again still marks an update, so the picture is handed to the
    // stage once more without a relink.
    if (view) isWaterMarkNeedUpdate_ = true;
    if (view == waterMark_) return;
    isFilterChanged_ = true;
    waterMark_ = view;
    // The view and the image exclude each other. handWaterMark prefers the image, so one left
    // behind would hide the view.
    waterMarkImage_.reset();
  });
}

void ZoCVideoPreprocessorEx::setWaterMarkImage(const std::shared_ptr<platform::Image>& image, ZoRect frame) {
  if (image) reportOnce(&watermarkReport_, kEventWaterMark);
  onQueue([this, image, frame] {
    if (image) {
      // The same image with another frame takes this route as well: the mark moves and the links
      // stay as they are.
      isWaterMarkNeedUpdate_ = true;
      waterMarkImageFrame_ = frame;
    }
    if (image == waterMarkImage_) return;
    isFilterChanged_ = true;
    waterMarkImage_ = image;
    waterMarkImageFrame_ = frame;
    waterMark_.reset();
  });
}

void ZoCVideoPreprocessorEx::setWaterMirror(bool mirror) {
  onQueue([this, mirror] { waterMirror_ = mirror; });
}

// This and the three setters below matter for frames given as bytes. A sample buffer frame brings
// its own values, which replace these.
void ZoCVideoPreprocessorEx::setMirror(bool mirror) {
  onQueue([this, mirror] { mirror_ = mirror; });
}

void ZoCVideoPreprocessorEx::setRotateAngle(int64_t quarterTurns) {
  onQueue([this, quarterTurns] { rotateAngle_ = quarterTurns; });
}

void ZoCVideoPreprocessorEx::setCropRect(ZoRect rect) {
  onQueue([this, rect] { cropRect_ = rect; });
}

void ZoCVideoPreprocessorEx::setOutputSize(ZoSize size) {
  onQueue([this, size] { outputSize_ = size; });
}

void ZoCVideoPreprocessorEx::setCustomProcessFormat(int64_t format) {
  onQueue([this, format] {
    if (format == customProcessFormat_) return;
    customProcessFormat_ = format;
    isFilterChanged_ = true;
  });
}

void ZoCVideoPreprocessorEx::setCustomRenderOutputFormat(int64_t format) {
  onQueue([this, format] {
    if (format == renderOutputFormat_) return;
    // The pool's buffers have the old pixel format, and createRenderSampleBuffer would notice only
    // a change of size.
    renderOutBufferPool_.reset();
    renderOutputFormat_ = format;
    isFilterChanged_ = true;
  });
}

// --- Statistics and id ------------------------------------------------------

void ZoCVideoPreprocessorEx::addBeautyParam(const std::string& key, int64_t value) {
  onQueue([this, key, value] {
    {
      // The inner scope gives the lock back before publishing, because getBeautyStats takes the
      // same mutex, which cannot be locked twice by one thread.
      std::lock_guard<std::mutex> lock(statsMutex_);
      dictBeautyStats_[key] = std::to_string(value);
    }
    // Before there is an ID the values are only collected; setID publishes what has gathered.
    if (!getID().empty()) publishBeautyStats();
  });
}

// Writes the pairs as key:value with a blank after each, the last one included: a single entry
// gives {beautyLevel:3 }. The lock allows calls from threads other than the queue's.
std::string ZoCVideoPreprocessorEx::getBeautyStats() const {
  std::lock_guard<std::mutex> lock(statsMutex_);
  std::string body;
  for (const auto& [key, value] : dictBeautyStats_) body += key + ":" + value + " ";
  return "{" + body + "}";
}

void ZoCVideoPreprocessorEx::publishBeautyStats() {
  setStatusValue(std::any(getBeautyStats()), kStatusBeautyStats);
}

// The ID is set at once, but the publishing is queued, so it comes after the statistics changes
// posted before it.
void ZoCVideoPreprocessorEx::setID(const std::string& id) {
  ZoCModule::setID(id);
  onQueue([this] { publishBeautyStats(); });
}

// --- Forwarding -------------------------------------------------------------

void ZoCVideoPreprocessorEx::onNotifyEvent(int32_t event, const ZoEventParams& params) {
  // Passed on directly on the calling thread; when the observer has gone the event is dropped.
  if (auto notify = notify_.lock()) notify->onNotifyEvent(event, params);
}

void ZoCVideoPreprocessorEx::onDetectFacePoints(const std::shared_ptr<void>& points) {
  auto delegate = lockedDelegate();
  if (delegate && delegate->respondsToDetectFacePoints()) delegate->onDetectFacePoints(points);
}

}  // namespace zomirel
