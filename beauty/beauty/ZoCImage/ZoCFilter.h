// A stage of the filter graph that is both a target and a producer: it
// draws its input texture through one shader program into its own
// framebuffer and passes that on. Uniform values set on a filter are kept
// and re-applied before every draw, so a value set once holds across
// program switches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCOutput.h"
#include "beauty/beauty/ZoCImage/ZoCProgram.h"
#include "platform/DispatchQueue.h"

namespace zomirel {

struct ZoCPoint {
  double x = 0;
  double y = 0;
};

struct ZoSVector3 {
  float one, two, three;
};
struct ZoSVector4 {
  float one, two, three, four;
};
struct ZoSMatrix3x3 {
  ZoSVector3 one, two, three;
};
struct ZoSMatrix4x4 {
  ZoSVector4 one, two, three, four;
};

// The pass-through shaders every filter starts from; the vertex stage is the
// render view's own.
const std::string& ZoCDefaultVertexShader();
extern const char kZoCPassthroughFragmentShader[];

class ZoCFilter : public ZoCOutput, public ZoCInput {
 public:
  // Each a source text or a registry key. A program that does not link is
  // logged and dropped: the filter still passes frames on.
  static std::shared_ptr<ZoCFilter> initWithVertexShaderFromString(const std::string& vertex,
                                                                   const std::string& fragment);
  static std::shared_ptr<ZoCFilter> initWithFragmentShaderFromString(const std::string& fragment);
  // The fragment text from the application's resource `name` of type
  // "fsh". One that cannot be read is logged, and the filter has no program
  // (it passes frames on, as one whose program does not link).
  static std::shared_ptr<ZoCFilter> initWithFragmentShaderFromFile(const std::string& name);
  static std::shared_ptr<ZoCFilter> init();
  ~ZoCFilter() override = default;

  // The eight texture coordinates of a rotation mode.
  static const float* textureCoordinatesForRotation(ZoCRotationMode mode);
  static ZoCPoint rotatedPoint(ZoCPoint point, ZoCRotationMode mode);

  // ZoCInput
  void newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) override;
  void setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer, int64_t textureIndex) override;
  int64_t nextAvailableTextureIndex() override { return 0; }
  void setInputSize(ZoSize size, int64_t textureIndex) override;
  void setInputRotation(ZoCRotationMode mode, int64_t textureIndex) override;
  ZoSize maximumOutputSize() override { return ZoSize{}; }
  void endProcessing() override;
  bool shouldIgnoreUpdatesToThisTarget() const override { return ZoCOutput::shouldIgnoreUpdatesToThisTarget(); }
  bool enabled() const override { return ZoCOutput::enabled(); }
  bool wantsMonochromeInput() override { return false; }
  // A filter that says how far from the fragment's own place it samples an
  // input (inputReach) reads the part of that input under what its targets
  // read, widened by that reach and the linear filter's neighbours.
  bool readsOnlyInputRegion(ZoSize inputSize, int64_t textureIndex, ZoRect* region) override;
  void setCurrentlyReceivingMonochromeInput(bool monochrome) override {
    currentlyReceivingMonochromeInput_ = monochrome;
  }

  virtual void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates);
  virtual void informTargetsAboutNewFrameAtTime(platform::MediaTime time);
  virtual ZoSize outputFrameSize() const { return inputTextureSize_; }
  // Filters that work at a reduced size answer it here.
  virtual ZoSize sizeOfFBO();
  virtual ZoSize rotatedSize(ZoSize size, int64_t textureIndex) const;
  virtual void setupFilterForSize(ZoSize) {}
  void forceProcessingAtSize(ZoSize size) override;
  void forceProcessingAtSizeRespectingAspectRatio(ZoSize size) override;
  void setBackgroundColor(float red, float green, float blue, float alpha);
  bool preventRendering() const { return preventRendering_; }
  void setPreventRendering(bool value) { preventRendering_ = value; }
  bool currentlyReceivingMonochromeInput() const { return currentlyReceivingMonochromeInput_; }
  void* renderTarget() const { return nullptr; }
  bool isEndProcessing() const { return isEndProcessing_; }
  ZoCRotationMode inputRotation() const { return inputRotation_; }
  const std::shared_ptr<ZoCProgram>& filterProgram() const { return filterProgram_; }

  // Image capture: the next drawn frame is kept for one read; a read waits
  // at most the capture timeout (3 s) for it and answers null after that.
  void useNextFrameForImageCapture() override;
  std::shared_ptr<ZoCRGBAImage> newCGImageFromCurrentlyProcessedOutput() override;
  void setImageCaptureTimeoutMs(int64_t timeout) { imageCaptureTimeoutMs_ = timeout; }

  // Uniform setters: asynchronously on the video-processing queue, store the
  // value for the location (replacing an earlier one) and apply it now.
  void setInteger(int32_t value, int32_t uniform, const std::shared_ptr<ZoCProgram>& program);
  void setFloat(float value, int32_t uniform, const std::shared_ptr<ZoCProgram>& program);
  void setPoint(ZoCPoint point, int32_t uniform, const std::shared_ptr<ZoCProgram>& program);
  void setSize(ZoSize size, int32_t uniform, const std::shared_ptr<ZoCProgram>& program);
  void setVec3(ZoSVector3 value, int32_t uniform, const std::shared_ptr<ZoCProgram>& program);
  void setVec4(ZoSVector4 value, int32_t uniform, const std::shared_ptr<ZoCProgram>& program);
  void setMatrix3f(const ZoSMatrix3x3& value, int32_t uniform, const std::shared_ptr<ZoCProgram>& program);
  void setMatrix4f(const ZoSMatrix4x4& value, int32_t uniform, const std::shared_ptr<ZoCProgram>& program);
  void setFloatArray(const float* values, size_t length, int32_t uniform, const std::shared_ptr<ZoCProgram>& program);
  // By name, in the filter's own program.
  void setInteger(int32_t value, const std::string& name);
  void setFloat(float value, const std::string& name);
  void setSize(ZoSize size, const std::string& name);
  void setPoint(ZoCPoint point, const std::string& name);
  void setFloatVec3(ZoSVector3 value, const std::string& name);
  void setFloatVec4(ZoSVector4 value, const std::string& name);
  void setFloatArray(const float* values, size_t length, const std::string& name);
  // The storing step itself; on the video-processing queue.
  virtual void setAndExecuteUniformStateCallbackAtIndex(int32_t uniform, const std::shared_ptr<ZoCProgram>& program,
                                                        std::function<void()> block);
  virtual void setUniformsForProgramAtIndex(uint32_t);
  size_t uniformStateBlockCount() const { return uniformStateRestorationBlocks_.size(); }

 protected:
  ZoCFilter();
  // The construction steps; subclasses call it from their factories.
  void initWithShaders(const std::string& vertex, const std::string& fragment);
  // Binds "position" and "inputTextureCoordinate" to 0 and 1.
  virtual void initializeAttributes();
  // Links a program not linked yet; logs and drops it on failure.
  bool linkFilterProgram();
  // Links `program` (attributes first) unless linked already; on failure
  // logs the three logs and drops it.
  static bool linkProgramOrDrop(std::shared_ptr<ZoCProgram>* program, const std::function<void()>& addAttributes);
  // Keeps or replaces the output framebuffer for the size of the FBO.
  void prepareOutputFramebuffer();
  // The same rule for any framebuffer a filter keeps.
  // Program active, output framebuffer ready and cleared, its uniforms set.
  void beginOutputDraw();
  void keepOrReplaceFramebuffer(std::shared_ptr<ZoCFramebuffer>* framebuffer);
  void setUniformAsync(int32_t uniform, const std::shared_ptr<ZoCProgram>& program, std::function<void()> apply);
  uint32_t uniformLocationOf(const std::string& name);
  // Uniforms a subclass sets on every draw, once the input texture is bound.
  virtual void setUniformsAfterInputTexture() {}
  // Whether every sample the program takes of input `textureIndex` falls on
  // a texel centre when the draw does not scale that input (the whole
  // quad, the rotation's own coordinates, the input the output's size).
  // Such draws read the input with nearest filtering: the same values as
  // linear, at a fraction of the cost on a software rasteriser. False
  // unless a filter says so.
  virtual bool samplesTexelCentresOf(int64_t /*textureIndex*/) const { return false; }
  // Nearest filtering on `input`'s texture, bound to `unit`, for one draw
  // when the filter samples that input's texel centres and the draw does
  // not scale it; true when it was set, and restoreInputFiltering must
  // follow the draw.
  bool useNearestForUnscaledInput(uint32_t unit, const std::shared_ptr<ZoCFramebuffer>& input,
                                  ZoCRotationMode rotation, int64_t textureIndex);
  static void restoreInputFiltering(uint32_t unit, const std::shared_ptr<ZoCFramebuffer>& input);
  // Whether this filter may leave undrawn what none of its targets reads
  // (ZoCInput::readsOnlyInputRegion). False unless a filter says so: its
  // draw must go through beginOutputDraw and endOutputDraw.
  virtual bool drawsOnlyWhatTargetsRead() const { return false; }
  // The part of the output every target reads, when they all say and no
  // completion block or image capture reads the output itself.
  bool regionTargetsRead(ZoRect* region);
  // How far, in texels of input `textureIndex` (a framebuffer of
  // `inputSize`), the program's samples of that input lie from the
  // fragment's own place on it, across and down, when the draw lays the
  // input unturned over the whole output. False (the default): anywhere.
  virtual bool inputReach(int64_t /*textureIndex*/, ZoSize /*inputSize*/, ZoSize* /*reach*/) const { return false; }
  virtual ZoCRotationMode inputRotationOf(int64_t /*textureIndex*/) const { return inputRotation_; }
  // Kept by every setInputSize, before anything else it does.
  void noteInputSize(ZoSize size, int64_t textureIndex);
  // Ends what beginOutputDraw began for one draw.
  void endOutputDraw();

  std::shared_ptr<ZoCFramebuffer> firstInputFramebuffer_;
  std::shared_ptr<ZoCProgram> filterProgram_;
  int32_t filterPositionAttribute_ = 0;
  int32_t filterTextureCoordinateAttribute_ = 1;
  int32_t filterInputTextureUniform_ = -1;
  float backgroundColorRed_ = 0;
  float backgroundColorGreen_ = 0;
  float backgroundColorBlue_ = 0;
  float backgroundColorAlpha_ = 0;
  bool isEndProcessing_ = false;
  ZoCRotationMode inputRotation_ = kZoCNoRotation;
  bool currentlyReceivingMonochromeInput_ = false;
  std::map<int32_t, std::function<void()>> uniformStateRestorationBlocks_;
  std::shared_ptr<platform::DispatchSemaphore> imageCaptureSemaphore_;
  int64_t imageCaptureTimeoutMs_ = 3000;
  bool preventRendering_ = false;
  // The draw in progress is limited to what the targets read.
  bool scissored_ = false;
  // The size each input was last given, by texture index.
  std::map<int64_t, ZoSize> lastInputSizes_;
};

// Image vertices of every ordinary draw: a four-vertex triangle strip.
extern const float kZoCImageVertices[8];

}  // namespace zomirel
