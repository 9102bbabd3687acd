/*
 * Draws an input texture through a shader program into an output framebuffer and passes the result
 * on. For each frame a source calls setInputFramebuffer, setInputSize and newFrameReadyAtTime, in
 * the order informTargetsAboutNewFrameAtTime uses for this filter's own targets. The input is
 * locked on arrival and unlocked once drawn. GL work runs on the video processing queue; uniform
 * setters post to it, and each value is kept by location and replayed before every draw. An image
 * capture is handed across threads with a semaphore.
 */
#include "beauty/beauty/ZoCImage/ZoCFilter.h"

#include <algorithm>
#include <cmath>

#include "basic/utils/zog_logger.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCFramebufferCache.h"
#include "platform/MainBundle.h"
#include "platform/gl/GL.h"
#include "renderer/ZoMirelRenderer/ZoRenderViewGLContext.h"

namespace zomirel {

// The static is built on the first call and lives on, so the returned reference stays valid.
const std::string& ZoCDefaultVertexShader() {
  static const std::string text = ZoRenderViewGLContext::ShaderSources::ViewShader().vertex;
  return text;
}

const char kZoCPassthroughFragmentShader[] = R"(#version 120
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
void main() {
  gl_FragColor = texture2D(inputImageTexture, textureCoordinate);
}
)";

// The corners come in triangle-strip order: bottom-left, bottom-right, top-left, top-right. The
// rows of the rotation table follow the same order, and the two must stay in step.
const float kZoCImageVertices[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};

namespace {
// Bottom-left, bottom-right, top-left, top-right, per rotation mode.
constexpr float kRotationTextureCoordinates[8][8] = {
    {0, 0, 1, 0, 0, 1, 1, 1},  // none
    {1, 0, 1, 1, 0, 0, 0, 1},  // rotate left
    {0, 1, 0, 0, 1, 1, 1, 0},  // rotate right
    {0, 1, 1, 1, 0, 0, 1, 0},  // flip vertical
    {1, 0, 0, 0, 1, 1, 0, 1},  // flip horizontal
    {0, 0, 0, 1, 1, 0, 1, 1},  // rotate right, flip vertical
    {1, 1, 1, 0, 0, 1, 0, 0},  // rotate right, flip horizontal
    {1, 1, 0, 1, 1, 0, 0, 0},  // rotate 180
};

// The largest size of `aspect`'s proportions inside `bounds`.
ZoSize FitAspectInside(ZoSize aspect, ZoSize bounds) {
  // An empty aspect has no proportions and would divide by zero, so the result is an empty size.
  if (aspect.width <= 0 || aspect.height <= 0) return ZoSize{};
  // The tighter side decides: 1920x1080 inside 640x640 scales by min(0.333, 0.593) and gives
  // 640x360.
  const double scale = std::min(bounds.width / aspect.width, bounds.height / aspect.height);
  return ZoSize{aspect.width * scale, aspect.height * scale};
}
}  // namespace

// The semaphore ends up with one signal available, so a capture that was not announced with
// useNextFrameForImageCapture does not have to wait for a frame.
ZoCFilter::ZoCFilter() : imageCaptureSemaphore_(std::make_shared<platform::DispatchSemaphore>(0)) {
  imageCaptureSemaphore_->Signal();
}

std::shared_ptr<ZoCFilter> ZoCFilter::initWithVertexShaderFromString(const std::string& vertex,
                                                                     const std::string& fragment) {
  std::shared_ptr<ZoCFilter> filter(new ZoCFilter());
  filter->initWithShaders(vertex, fragment);
  return filter;
}

std::shared_ptr<ZoCFilter> ZoCFilter::initWithFragmentShaderFromString(const std::string& fragment) {
  return initWithVertexShaderFromString(ZoCDefaultVertexShader(), fragment);
}

std::shared_ptr<ZoCFilter> ZoCFilter::initWithFragmentShaderFromFile(const std::string& name) {
  std::string fragment;
  if (platform::ReadResourceText(name, kZoCFragmentShaderResourceType, &fragment)) {
    return initWithFragmentShaderFromString(fragment);
  }
  ZOC_LOGE("Fragment shader resource %s.%s cannot be read", name.c_str(), kZoCFragmentShaderResourceType);
  // The caller still gets a filter, but one without a program, for which
  // renderToTextureWithVertices skips the quad.
  return std::shared_ptr<ZoCFilter>(new ZoCFilter());
}

std::shared_ptr<ZoCFilter> ZoCFilter::init() { return initWithFragmentShaderFromString(kZoCPassthroughFragmentShader); }

void ZoCFilter::initWithShaders(const std::string& vertex, const std::string& fragment) {
  // Running synchronously means the program and its locations are ready when this returns.
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    filterProgram_ = ZoCContext::sharedImageProcessingContext()->programForVertexShaderString(vertex, fragment);
    // After a failed link filterProgram_ is empty, so nothing below may use it.
    if (!linkFilterProgram()) return;
    filterPositionAttribute_ = static_cast<int32_t>(filterProgram_->attributeIndex("position"));
    filterTextureCoordinateAttribute_ = static_cast<int32_t>(filterProgram_->attributeIndex("inputTextureCoordinate"));
    filterInputTextureUniform_ = static_cast<int32_t>(filterProgram_->uniformIndex("inputImageTexture"));
    ZoCContext::setActiveShaderProgram(filterProgram_);
    // The arrays are enabled once here; each draw only sets the pointers.
    glEnableVertexAttribArray(static_cast<GLuint>(filterPositionAttribute_));
    glEnableVertexAttribArray(static_cast<GLuint>(filterTextureCoordinateAttribute_));
  });
}

bool ZoCFilter::linkFilterProgram() {
  return linkProgramOrDrop(&filterProgram_, [this] { initializeAttributes(); });
}

// Returns true with a program ready to use. On failure the logs are written first, because the
// reset then drops the caller's pointer and the program may go with it.
bool ZoCFilter::linkProgramOrDrop(std::shared_ptr<ZoCProgram>* program, const std::function<void()>& addAttributes) {
  if (!*program) return false;
  // A program that is already linked is taken as it is, without adding attributes or linking
  // again.
  if ((*program)->initialized()) return true;
  // Attributes are added before the link because GL fixes their locations at that point.
  addAttributes();
  if ((*program)->link()) return true;
  ZOC_LOGE("Program link log: %s", (*program)->programLog().c_str());
  ZOC_LOGE("Fragment shader compile log: %s", (*program)->fragmentShaderLog().c_str());
  ZOC_LOGE("Vertex shader compile log: %s", (*program)->vertexShaderLog().c_str());
  program->reset();
  return false;
}

// These names must match both the vertex shader and the lookups in initWithShaders.
void ZoCFilter::initializeAttributes() {
  filterProgram_->addAttribute("position");
  filterProgram_->addAttribute("inputTextureCoordinate");
}

const float* ZoCFilter::textureCoordinatesForRotation(ZoCRotationMode mode) {
  // An unknown mode would index outside the table, so it is treated as no rotation.
  if (mode < 0 || mode > 7) mode = kZoCNoRotation;
  return kRotationTextureCoordinates[mode];
}

// Maps a point in the 0 to 1 range just as the texture coordinate table maps the corners. In mode
// 1 the bottom-right corner (1, 0) becomes (1, 1), the second pair of that row. A change to one
// has to be made in the other too.
ZoCPoint ZoCFilter::rotatedPoint(ZoCPoint p, ZoCRotationMode mode) {
  switch (mode) {
    case 0:
      return p;
    case 1:
      return ZoCPoint{1 - p.y, p.x};
    case 2:
      return ZoCPoint{p.y, 1 - p.x};
    case 3:
      return ZoCPoint{p.x, 1 - p.y};
    case 4:
      return ZoCPoint{1 - p.x, p.y};
    case 5:
      return ZoCPoint{p.y, p.x};
    case 6:
      return ZoCPoint{1 - p.y, 1 - p.x};
    case 7:
      return ZoCPoint{1 - p.x, 1 - p.y};
    default:
      return ZoCPoint{p.y, p.x};
  }
}

void ZoCFilter::newFrameReadyAtTime(platform::MediaTime time, int64_t) {
  renderToTextureWithVertices(kZoCImageVertices, textureCoordinatesForRotation(inputRotation_));
  informTargetsAboutNewFrameAtTime(time);
}

void ZoCFilter::setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer, int64_t) {
  firstInputFramebuffer_ = framebuffer;
  // This lock is paired with the unlock in renderToTextureWithVertices, so each framebuffer set
  // here needs one render call to release it.
  if (firstInputFramebuffer_) firstInputFramebuffer_->lock();
}

void ZoCFilter::setInputSize(ZoSize size, int64_t textureIndex) {
  // The size is noted as received, before rotation or any forced size, because
  // readsOnlyInputRegion compares it with the next frame's raw size.
  noteInputSize(size, textureIndex);
  if (preventRendering_) return;
  if (overrideInputSize_) {
    // With a forced maximum the size is refitted for each input. Without one, the exact size from
    // forceProcessingAtSize stays untouched.
    if (!forcedMaximumSize_.IsZero()) inputTextureSize_ = FitAspectInside(size, forcedMaximumSize_);
  } else {
    inputTextureSize_ = rotatedSize(size, textureIndex);
  }
  setupFilterForSize(sizeOfFBO());
}

void ZoCFilter::setInputRotation(ZoCRotationMode mode, int64_t) { inputRotation_ = mode; }

void ZoCFilter::endProcessing() {
  // The flag lets the end pass through only once, even when several sources report it.
  if (isEndProcessing_) return;
  isEndProcessing_ = true;
  for (const auto& target : targets_) target->endProcessing();
}

ZoSize ZoCFilter::rotatedSize(ZoSize size, int64_t) const {
  // A quarter turn swaps the sides, so 1920x1080 becomes 1080x1920.
  if (ZoCRotationSwapsWidthAndHeight(inputRotation_)) return ZoSize{size.height, size.width};
  return size;
}

ZoSize ZoCFilter::sizeOfFBO() {
  const ZoSize maximum = maximumOutputSize();
  // Only the widths are compared. With a maximum of 640x360, an input 1920 wide gives 640x360,
  // while one 320 wide keeps its own size.
  if (maximum.IsZero() || maximum.width > inputTextureSize_.width) return inputTextureSize_;
  return maximum;
}

void ZoCFilter::forceProcessingAtSize(ZoSize size) {
  // An empty size ends the override, and the next setInputSize works out the size from its input
  // again.
  if (size.IsZero()) {
    overrideInputSize_ = false;
    return;
  }
  overrideInputSize_ = true;
  inputTextureSize_ = size;
  // Clearing the maximum makes setInputSize keep this exact size instead of fitting the input's
  // proportions into it.
  forcedMaximumSize_ = ZoSize{};
}

void ZoCFilter::forceProcessingAtSizeRespectingAspectRatio(ZoSize size) {
  if (size.IsZero()) {
    overrideInputSize_ = false;
    inputTextureSize_ = ZoSize{};
    forcedMaximumSize_ = ZoSize{};
    return;
  }
  overrideInputSize_ = true;
  // inputTextureSize_ is not set here, because the fit needs the input's proportions, which come
  // with the next setInputSize.
  forcedMaximumSize_ = size;
}

void ZoCFilter::setBackgroundColor(float red, float green, float blue, float alpha) {
  backgroundColorRed_ = red;
  backgroundColorGreen_ = green;
  backgroundColorBlue_ = blue;
  backgroundColorAlpha_ = alpha;
}

void ZoCFilter::prepareOutputFramebuffer() { keepOrReplaceFramebuffer(&outputFramebuffer_); }

// Keeps the buffer while its size still matches and fetches another one otherwise. A fetched
// buffer has its reference counting turned off, as the filter holds on to it from frame to frame.
void ZoCFilter::keepOrReplaceFramebuffer(std::shared_ptr<ZoCFramebuffer>* framebuffer) {
  const ZoSize size = sizeOfFBO();
  if (*framebuffer && (*framebuffer)->size().width == size.width && (*framebuffer)->size().height == size.height) {
    return;
  }
  *framebuffer = ZoCContext::sharedFramebufferCache()->fetchFramebufferForSize(size, outputTextureOptions_, false);
  (*framebuffer)->disableReferenceCounting();
}

// Must be followed by endOutputDraw. The program is made active before the uniforms are replayed,
// because glUniform calls act on the current program.
void ZoCFilter::beginOutputDraw() {
  ZoCContext::setActiveShaderProgram(filterProgram_);
  prepareOutputFramebuffer();
  outputFramebuffer_->activateFramebuffer();
  // A requested capture takes a lock of its own, since the image is read after this draw has
  // finished.
  if (usingNextFrameForImageCapture_) outputFramebuffer_->lock();
  setUniformsForProgramAtIndex(0);
  ZoRect region;
  scissored_ = drawsOnlyWhatTargetsRead() && regionTargetsRead(&region);
  // The scissor is set before the clear, because glClear obeys it. Pixels outside the region keep
  // what they held.
  if (scissored_) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(static_cast<GLint>(region.x), static_cast<GLint>(region.y), static_cast<GLsizei>(region.width),
              static_cast<GLsizei>(region.height));
  }
  glClearColor(backgroundColorRed_, backgroundColorGreen_, backgroundColorBlue_, backgroundColorAlpha_);
  glClear(GL_COLOR_BUFFER_BIT);
}

void ZoCFilter::endOutputDraw() {
  // The scissor test is global GL state, and left on it would clip whatever is drawn next.
  if (!scissored_) return;
  glDisable(GL_SCISSOR_TEST);
  scissored_ = false;
}

bool ZoCFilter::regionTargetsRead(ZoRect* region) { return regionTargetsReadAtSize(sizeOfFBO(), false, region); }

// Works out which part of the input this filter will sample, given what its targets read and how
// far the shader reaches around a pixel. False means that no smaller region is known, and region
// is then left unwritten.
bool ZoCFilter::readsOnlyInputRegion(ZoSize inputSize, int64_t textureIndex, ZoRect* region) {
  ZoSize reach;
  if (preventRendering_ || !inputReach(textureIndex, inputSize, &reach)) return false;
  // The scaling below maps x to x and y to y, which does not hold for a rotated input.
  if (inputRotationOf(textureIndex) != kZoCNoRotation) return false;
  // The answer comes before this frame's sizes are handed on: it holds only
  // for a frame the size of the one before, which set up what is drawn.
  const auto last = lastInputSizes_.find(textureIndex);
  if (last == lastInputSizes_.end() || last->second.width != inputSize.width ||
      last->second.height != inputSize.height) {
    return false;
  }
  const ZoSize out = sizeOfFBO();
  // The negated test also rejects NaN, which would pass a plain check for values below 1.
  if (!(inputSize.width >= 1 && inputSize.height >= 1 && out.width >= 1 && out.height >= 1)) return false;
  ZoRect read;
  if (!regionTargetsRead(&read)) return false;
  // Worked example: input 1920x1080, output 640x360, a read of 200x100 at (100, 50) and a reach of
  // 2. Both scales are 3, so x runs from floor(300 - 2) - 1 = 297 to ceil(900 + 2) + 1 = 903 and y
  // from 147 to 453, a region of 606x306.
  const double sx = inputSize.width / out.width;
  const double sy = inputSize.height / out.height;
  // One texel more on each side for the linear filter's second neighbour.
  const double x0 = std::max(0.0, std::floor(read.x * sx - reach.width) - 1);
  const double y0 = std::max(0.0, std::floor(read.y * sy - reach.height) - 1);
  const double x1 = std::min(inputSize.width, std::ceil((read.x + read.width) * sx + reach.width) + 1);
  const double y1 = std::min(inputSize.height, std::ceil((read.y + read.height) * sy + reach.height) + 1);
  // Clamping to the input can leave nothing when the read lies outside it.
  if (!(x1 > x0 && y1 > y0)) return false;
  *region = ZoRect{x0, y0, x1 - x0, y1 - y0};
  return true;
}

void ZoCFilter::noteInputSize(ZoSize size, int64_t textureIndex) { lastInputSizes_[textureIndex] = size; }

void ZoCFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  // Even without a draw the lock taken in setInputFramebuffer has to be released.
  if (preventRendering_) {
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    return;
  }
  beginOutputDraw();
  glActiveTexture(GL_TEXTURE2);
  if (firstInputFramebuffer_) {
    // A non-zero modifyTexture stands in for the framebuffer's own texture for this draw and is
    // reset to 0 further down.
    glBindTexture(GL_TEXTURE_2D, firstInputFramebuffer_->modifyTexture() != 0 ? firstInputFramebuffer_->modifyTexture()
                                                                              : firstInputFramebuffer_->texture());
  }
  if (filterProgram_) {
    const bool nearest = useNearestForUnscaledInput(GL_TEXTURE2, firstInputFramebuffer_, inputRotation_, 0);
    // The sampler value must name the unit activated above, GL_TEXTURE2.
    glUniform1i(filterInputTextureUniform_, 2);
    setUniformsAfterInputTexture();
    // With no array buffer bound, GL reads the vertex pointers as client memory. A buffer left
    // bound would turn them into offsets.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glVertexAttribPointer(static_cast<GLuint>(filterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);
    glVertexAttribPointer(static_cast<GLuint>(filterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                          textureCoordinates);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // The texture may also be read by other filters, so its filtering goes back to what its
    // options say.
    if (nearest) restoreInputFiltering(GL_TEXTURE2, firstInputFramebuffer_);
  }
  endOutputDraw();
  if (firstInputFramebuffer_) {
    firstInputFramebuffer_->unlock();
    if (firstInputFramebuffer_->modifyTexture() != 0) firstInputFramebuffer_->setModifyTexture(0);
  }
  // Wakes newCGImageFromCurrentlyProcessedOutput, now that the requested frame has been drawn.
  if (usingNextFrameForImageCapture_) imageCaptureSemaphore_->Signal();
}

// When input and output sizes match, samples at texel centres give the same result with nearest as
// with linear filtering. A true result obliges the caller to call restoreInputFiltering after
// drawing.
bool ZoCFilter::useNearestForUnscaledInput(uint32_t unit, const std::shared_ptr<ZoCFramebuffer>& input,
                                           ZoCRotationMode rotation, int64_t textureIndex) {
  if (!input || !samplesTexelCentresOf(textureIndex)) return false;
  // Someone else's texture keeps its own settings.
  if (input->modifyTexture() != 0 || input->isOverrideTexture()) return false;
  // The comparison uses the input's size after rotation: a 1080x1920 input turned by a quarter
  // matches a 1920x1080 output.
  const ZoSize in = ZoCRotationSwapsWidthAndHeight(rotation) ? ZoSize{input->size().height, input->size().width}
                                                             : input->size();
  const ZoSize out = sizeOfFBO();
  if (!(in.width >= 1 && in.height >= 1) || in.width != out.width || in.height != out.height) return false;
  // glTexParameteri acts on the texture bound to the active unit, so the input must already be
  // bound there.
  glActiveTexture(unit);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  return true;
}

void ZoCFilter::restoreInputFiltering(uint32_t unit, const std::shared_ptr<ZoCFramebuffer>& input) {
  glActiveTexture(unit);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(input->textureOptions().minFilter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(input->textureOptions().magFilter));
}

void ZoCFilter::informTargetsAboutNewFrameAtTime(platform::MediaTime time) {
  if (frameProcessingCompletionBlock_) frameProcessingCompletionBlock_(this, time);
  // All targets get the framebuffer and size before any of them draws. Each target's lock is then
  // in place before the first one finishes and unlocks.
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (targets_[i].get() == targetToIgnoreForUpdates_) continue;
    setInputFramebufferForTarget(targets_[i].get(), targetTextureIndices_[i]);
    targets_[i]->setInputSize(outputFrameSize(), targetTextureIndices_[i]);
  }
  // A target may change the list while it draws; the frame goes to the
  // targets listed when it arrived.
  const std::vector<std::shared_ptr<ZoCInput>> targets = targets_;
  const std::vector<int64_t> indices = targetTextureIndices_;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].get() == targetToIgnoreForUpdates_) continue;
    targets[i]->newFrameReadyAtTime(time, indices[i]);
  }
}

// Call this before the frame to be captured. It takes the semaphore without waiting, so the
// capture blocks until that frame's draw signals.
void ZoCFilter::useNextFrameForImageCapture() {
  usingNextFrameForImageCapture_ = true;
  imageCaptureSemaphore_->Wait(0);
}

std::shared_ptr<ZoCRGBAImage> ZoCFilter::newCGImageFromCurrentlyProcessedOutput() {
  // If no frame arrives within the timeout the result is null, and the capture request stays set.
  if (!imageCaptureSemaphore_->Wait(imageCaptureTimeoutMs_)) return nullptr;
  std::shared_ptr<ZoCFramebuffer> framebuffer;
  run_sync_on_video_processing_queue([&] {
    framebuffer = framebufferForOutput();
    usingNextFrameForImageCapture_ = false;
  });
  // Gives back the signal taken by the wait above, so that a later capture does not block.
  imageCaptureSemaphore_->Signal();
  if (!framebuffer) return nullptr;
  return framebuffer->newCGImageFromFramebufferContents();
}

void ZoCFilter::setAndExecuteUniformStateCallbackAtIndex(int32_t uniform, const std::shared_ptr<ZoCProgram>&,
                                                         std::function<void()> block) {
  // Stored by location, so a later value for the same uniform replaces the earlier one.
  uniformStateRestorationBlocks_[uniform] = block;
  block();
}

// Uniform values belong to the GL program, and filters using the same program overwrite each
// other's. Replaying this filter's values before its draw restores them.
void ZoCFilter::setUniformsForProgramAtIndex(uint32_t) {
  for (const auto& entry : uniformStateRestorationBlocks_) entry.second();
}

void ZoCFilter::setUniformAsync(int32_t uniform, const std::shared_ptr<ZoCProgram>& program,
                                std::function<void()> apply) {
  // The weak reference keeps a queued change from prolonging the filter's life; if the filter has
  // gone by then, the change is dropped. The filter must be owned by a shared_ptr, or the lock
  // always fails.
  std::weak_ptr<ZoCOutput> weak = weak_from_this();
  run_async_on_video_processing_queue([weak, uniform, program, apply = std::move(apply)] {
    std::shared_ptr<ZoCOutput> self = weak.lock();
    if (!self) return;
    ZoCContext::setActiveShaderProgram(program);
    static_cast<ZoCFilter*>(self.get())->setAndExecuteUniformStateCallbackAtIndex(uniform, program, apply);
  });
}

void ZoCFilter::setInteger(int32_t value, int32_t uniform, const std::shared_ptr<ZoCProgram>& program) {
  setUniformAsync(uniform, program, [value, uniform] { glUniform1i(uniform, value); });
}

void ZoCFilter::setFloat(float value, int32_t uniform, const std::shared_ptr<ZoCProgram>& program) {
  setUniformAsync(uniform, program, [value, uniform] { glUniform1f(uniform, value); });
}

void ZoCFilter::setPoint(ZoCPoint point, int32_t uniform, const std::shared_ptr<ZoCProgram>& program) {
  // The lambda captures the array by value, so the pointer given to GL stays valid whenever the
  // block is replayed.
  const GLfloat values[2] = {static_cast<GLfloat>(point.x), static_cast<GLfloat>(point.y)};
  setUniformAsync(uniform, program, [=] { glUniform2fv(uniform, 1, values); });
}

void ZoCFilter::setSize(ZoSize size, int32_t uniform, const std::shared_ptr<ZoCProgram>& program) {
  const GLfloat values[2] = {static_cast<GLfloat>(size.width), static_cast<GLfloat>(size.height)};
  setUniformAsync(uniform, program, [=] { glUniform2fv(uniform, 1, values); });
}

void ZoCFilter::setVec3(ZoSVector3 value, int32_t uniform, const std::shared_ptr<ZoCProgram>& program) {
  // GL reads three consecutive floats starting at the first member, which relies on the struct
  // having no gaps.
  setUniformAsync(uniform, program, [=] { glUniform3fv(uniform, 1, &value.one); });
}

void ZoCFilter::setVec4(ZoSVector4 value, int32_t uniform, const std::shared_ptr<ZoCProgram>& program) {
  setUniformAsync(uniform, program, [=] { glUniform4fv(uniform, 1, &value.one); });
}

void ZoCFilter::setMatrix3f(const ZoSMatrix3x3& value, int32_t uniform, const std::shared_ptr<ZoCProgram>& program) {
  // GL_FALSE means no transposition, so the memory is read column by column.
  setUniformAsync(uniform, program, [=] { glUniformMatrix3fv(uniform, 1, GL_FALSE, &value.one.one); });
}

void ZoCFilter::setMatrix4f(const ZoSMatrix4x4& value, int32_t uniform, const std::shared_ptr<ZoCProgram>& program) {
  setUniformAsync(uniform, program, [=] { glUniformMatrix4fv(uniform, 1, GL_FALSE, &value.one.one); });
}

void ZoCFilter::setFloatArray(const float* values, size_t length, int32_t uniform,
                              const std::shared_ptr<ZoCProgram>& program) {
  // The values are copied because the block runs later and again before each draw, when the
  // caller's array may be gone.
  std::vector<float> copy(values, values + length);
  setUniformAsync(uniform, program, [copy = std::move(copy), uniform] {
    glUniform1fv(uniform, static_cast<GLsizei>(copy.size()), copy.data());
  });
}

// Looked up on the queue: the context is current on its thread alone.
uint32_t ZoCFilter::uniformLocationOf(const std::string& name) {
  // Stays -1 when there is no program, and GL ignores a uniform set at that location.
  uint32_t location = static_cast<uint32_t>(-1);
  run_sync_on_video_processing_queue([&] {
    if (!filterProgram_) return;
    ZoCContext::useImageProcessingContext();
    location = filterProgram_->uniformIndex(name);
  });
  return location;
}

// The setters by name wait for the queue during the lookup and then post the value like the
// others. Code that sets a uniform often is better served by a stored location.
void ZoCFilter::setInteger(int32_t value, const std::string& name) {
  setInteger(value, static_cast<int32_t>(uniformLocationOf(name)), filterProgram_);
}

void ZoCFilter::setFloat(float value, const std::string& name) {
  setFloat(value, static_cast<int32_t>(uniformLocationOf(name)), filterProgram_);
}

void ZoCFilter::setSize(ZoSize size, const std::string& name) {
  setSize(size, static_cast<int32_t>(uniformLocationOf(name)), filterProgram_);
}

void ZoCFilter::setPoint(ZoCPoint point, const std::string& name) {
  setPoint(point, static_cast<int32_t>(uniformLocationOf(name)), filterProgram_);
}

void ZoCFilter::setFloatVec3(ZoSVector3 value, const std::string& name) {
  setVec3(value, static_cast<int32_t>(uniformLocationOf(name)), filterProgram_);
}

void ZoCFilter::setFloatVec4(ZoSVector4 value, const std::string& name) {
  setVec4(value, static_cast<int32_t>(uniformLocationOf(name)), filterProgram_);
}

void ZoCFilter::setFloatArray(const float* values, size_t length, const std::string& name) {
  setFloatArray(values, length, static_cast<int32_t>(uniformLocationOf(name)), filterProgram_);
}

}  // namespace zomirel
