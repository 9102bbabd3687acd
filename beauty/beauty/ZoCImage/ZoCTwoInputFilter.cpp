/*
 * Draws two or three input framebuffers through one fragment program, with the inputs on texture
 * units 2, 3 and 4. For a frame, an input is given its framebuffer through setInputFramebuffer,
 * which locks it, and then its time through newFrameReadyAtTime, which notes the arrival and draws
 * once the set is complete. The draw ends in releaseInputs, which gives the locks back. The
 * three-input class shares drawInputs and adds its own input through the virtual bindFurtherInputs
 * and releaseInputs, but decides for itself when to draw and which time to pass on. Attribute and
 * sampler locations are looked up once, while the factory runs.
 */
#include "beauty/beauty/ZoCImage/ZoCTwoInputFilter.h"

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "platform/gl/GL.h"

namespace zomirel {

// Each input has its own coordinate set because each can be turned differently. The attribute
// names must match those in initializeAttributes and LookUpFurtherInput, and a fragment shader
// must declare the same varyings to receive the coordinates.
const char ZoCTwoInputFilter::kVertexShader[] = R"(#version 120
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
attribute vec4 inputTextureCoordinate2;
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
void main() {
  gl_Position = position;
  textureCoordinate = inputTextureCoordinate.xy;
  textureCoordinate2 = inputTextureCoordinate2.xy;
}
)";

// Adds a third coordinate set to the same scheme. It is needed as a separate string because a
// fragment shader reading textureCoordinate3 must find a vertex stage that writes it.
const char ZoCThreeInputFilter::kVertexShader[] = R"(#version 120
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
attribute vec4 inputTextureCoordinate2;
attribute vec4 inputTextureCoordinate3;
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
varying vec2 textureCoordinate3;
void main() {
  gl_Position = position;
  textureCoordinate = inputTextureCoordinate.xy;
  textureCoordinate2 = inputTextureCoordinate2.xy;
  textureCoordinate3 = inputTextureCoordinate3.xy;
}
)";

namespace {
// Looks up a further input's coordinate attribute and sampler and enables
// the attribute array; on the queue, with the context current.
void LookUpFurtherInput(const std::shared_ptr<ZoCProgram>& program, const char* attribute, const char* sampler,
                        int32_t* attributeLocation, int32_t* samplerLocation) {
  // Without a program both locations keep their initial -1, and drawInputs leaves before it would
  // use them.
  if (!program) return;
  *attributeLocation = static_cast<int32_t>(program->attributeIndex(attribute));
  *samplerLocation = static_cast<int32_t>(program->uniformIndex(sampler));
  glEnableVertexAttribArray(static_cast<GLuint>(*attributeLocation));
}

// A non-zero modifyTexture takes the place of the framebuffer's own texture. With no framebuffer
// the unit is still made active, but its binding stays as it was.
void BindInputTexture(GLenum unit, const std::shared_ptr<ZoCFramebuffer>& framebuffer) {
  glActiveTexture(unit);
  if (!framebuffer) return;
  glBindTexture(GL_TEXTURE_2D, framebuffer->modifyTexture() != 0 ? framebuffer->modifyTexture()
                                                                 : framebuffer->texture());
}

// Undoes what one draw used up: the replacement texture is cleared, so the next draw samples the
// framebuffer's own again, and the lock from setInputFramebuffer is returned unless the input is
// held.
void ReleaseInput(const std::shared_ptr<ZoCFramebuffer>& framebuffer, bool held) {
  if (!framebuffer) return;
  if (framebuffer->modifyTexture() != 0) framebuffer->setModifyTexture(0);
  if (!held) framebuffer->unlock();
}
}  // namespace

std::shared_ptr<ZoCTwoInputFilter> ZoCTwoInputFilter::initWithFragmentShaderFromString(const std::string& fragment) {
  return initWithVertexShaderFromString(kVertexShader, fragment);
}

std::shared_ptr<ZoCTwoInputFilter> ZoCTwoInputFilter::initWithVertexShaderFromString(const std::string& vertex,
                                                                                     const std::string& fragment) {
  // The constructor is protected, so make_shared cannot be used here. Setup is a separate step
  // after construction, when virtual calls already reach the overrides of the derived class.
  std::shared_ptr<ZoCTwoInputFilter> filter(new ZoCTwoInputFilter());
  filter->initTwoInput(vertex, fragment);
  return filter;
}

// The base must build the program first, since the lookup reads filterProgram_. The queue call is
// synchronous, so the references captured by the lambda stay valid and the locations are stored
// before the factory returns.
void ZoCTwoInputFilter::initTwoInput(const std::string& vertex, const std::string& fragment) {
  initWithShaders(vertex, fragment);
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    LookUpFurtherInput(filterProgram_, "inputTextureCoordinate2", "inputImageTexture2",
                       &filterSecondTextureCoordinateAttribute_, &filterInputTextureUniform2_);
  });
}

// Needs filterProgram_ to exist already. The base adds its own attributes first, and the second
// coordinate follows them.
void ZoCTwoInputFilter::initializeAttributes() {
  ZoCFilter::initializeAttributes();
  filterProgram_->addAttribute("inputTextureCoordinate2");
}

void ZoCTwoInputFilter::setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer,
                                            int64_t textureIndex) {
  if (textureIndex == 0) {
    // releaseInputs leaves a held first input locked, so the lock is given back here, when another
    // framebuffer takes its place.
    if (firstFrameCheckDisabled_ && firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    firstInputFramebuffer_ = framebuffer;
    hasSetFirstTexture_ = true;
    if (firstInputFramebuffer_) firstInputFramebuffer_->lock();
    return;
  }
  secondInputFramebuffer_ = framebuffer;
  if (secondInputFramebuffer_) secondInputFramebuffer_->lock();
}

// Only input 0 reaches the base's size handling, so the output keeps that size: with 4x4 on input
// 0, a 64x32 second input leaves the output 4 wide. A zero size on input 0 frees its slot, and
// nextAvailableTextureIndex offers 0 again.
void ZoCTwoInputFilter::setInputSize(ZoSize size, int64_t textureIndex) {
  if (textureIndex != 0) {
    noteInputSize(size, textureIndex);
    return;
  }
  ZoCFilter::setInputSize(size, textureIndex);
  if (size.IsZero()) hasSetFirstTexture_ = false;
}

// The mode is only stored here. It takes effect when a draw picks the coordinates for it and when
// rotatedSize is asked.
void ZoCTwoInputFilter::setInputRotation(ZoCRotationMode mode, int64_t textureIndex) {
  if (textureIndex == 0) {
    inputRotation_ = mode;
  } else {
    inputRotation2_ = mode;
  }
}

// Gives the size as it is after the input's turn: 360x640 becomes 640x360 under a mode that swaps
// the sides and stays 360x640 under the others.
ZoSize ZoCTwoInputFilter::rotatedSize(ZoSize size, int64_t textureIndex) const {
  const ZoCRotationMode mode = textureIndex == 0 ? inputRotation_ : inputRotation2_;
  if (ZoCRotationSwapsWidthAndHeight(mode)) return ZoSize{size.height, size.width};
  return size;
}

void ZoCTwoInputFilter::newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) {
  // The flags are cleared only after the draw has returned, so a call that comes in while both are
  // set is dropped and does not start a second draw.
  if (hasReceivedFirstFrame_ && hasReceivedSecondFrame_) return;
  bool stillRule = false;
  if (textureIndex == 0) {
    hasReceivedFirstFrame_ = true;
    firstFrameTime_ = time;
    // The flags are cleared after every draw, so a held second input has to be marked as present
    // again with each first frame.
    if (secondFrameCheckDisabled_) hasReceivedSecondFrame_ = true;
    // A real time here and an indefinite one on the other input mean video over a still, which is
    // drawn without waiting. A time that was never set is not indefinite, so video alone still
    // waits for the other input's first picture.
    stillRule = !time.IsIndefinite() && secondFrameTime_.IsIndefinite();
  } else {
    hasReceivedSecondFrame_ = true;
    secondFrameTime_ = time;
    if (firstFrameCheckDisabled_) hasReceivedFirstFrame_ = true;
    stillRule = !time.IsIndefinite() && firstFrameTime_.IsIndefinite();
  }
  if (!(hasReceivedFirstFrame_ && hasReceivedSecondFrame_) && !stillRule) return;
  // The first input's time wins unless it is indefinite. Times 2 and 7 pass on 2, while a still on
  // input 0 and video at 7 on input 1 pass on 7.
  const platform::MediaTime passOn = firstFrameTime_.IsIndefinite() ? secondFrameTime_ : firstFrameTime_;
  ZoCFilter::newFrameReadyAtTime(passOn, 0);
  hasReceivedFirstFrame_ = false;
  hasReceivedSecondFrame_ = false;
}

void ZoCTwoInputFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  // The inputs were locked when they were set, so they must be released even when nothing is
  // drawn.
  if (preventRendering_) {
    releaseInputs();
    return;
  }
  drawInputs(vertices, textureCoordinates);
  releaseInputs();
  // Signalled after the draw has been issued, so that a waiting capture does not go ahead of it.
  if (usingNextFrameForImageCapture_) imageCaptureSemaphore_->Signal();
}

// Binds the inputs, points the coordinates and draws a strip of four vertices with two floats
// each. Both ways out call endOutputDraw to pair with beginOutputDraw.
void ZoCTwoInputFilter::drawInputs(const float* vertices, const float* textureCoordinates) {
  beginOutputDraw();
  if (!filterProgram_) {
    endOutputDraw();
    return;
  }
  // The sampler uniform takes the plain unit number, 2, and not the GL_TEXTURE2 constant. The two
  // must stay in step, as must 3 and 4 for the further inputs.
  BindInputTexture(GL_TEXTURE2, firstInputFramebuffer_);
  glUniform1i(filterInputTextureUniform_, 2);
  // With no buffer bound, OpenGL reads the pointers below as client memory; with one bound it
  // would take them as offsets into that buffer.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glVertexAttribPointer(static_cast<GLuint>(filterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);
  glVertexAttribPointer(static_cast<GLuint>(filterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinates);
  // Virtual, so the three-input filter binds its third texture here as well, before the draw.
  bindFurtherInputs();
  // One texture on both inputs has one filtering for both.
  const bool shared = firstInputFramebuffer_ == secondInputFramebuffer_;
  // Two empty inputs also compare equal, so neither is offered for the nearest filtering in that
  // case.
  const bool nearestFirst =
      !shared && useNearestForUnscaledInput(GL_TEXTURE2, firstInputFramebuffer_, inputRotation_, 0);
  const bool nearestSecond =
      !shared && useNearestForUnscaledInput(GL_TEXTURE3, secondInputFramebuffer_, inputRotation2_, 1);
  setUniformsAfterInputTexture();
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  // Filtering belongs to the texture and not to this draw, so a change is put back before anything
  // else samples the same framebuffer.
  if (nearestFirst) restoreInputFiltering(GL_TEXTURE2, firstInputFramebuffer_);
  if (nearestSecond) restoreInputFiltering(GL_TEXTURE3, secondInputFramebuffer_);
  endOutputDraw();
}

void ZoCTwoInputFilter::bindFurtherInputs() {
  BindInputTexture(GL_TEXTURE3, secondInputFramebuffer_);
  glUniform1i(filterInputTextureUniform2_, 3);
  glVertexAttribPointer(static_cast<GLuint>(filterSecondTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinatesForRotation(inputRotation2_));
}

// A held input keeps its lock, so the same still can be drawn again under the next video frame.
// The framebuffer pointers are kept in either case.
void ZoCTwoInputFilter::releaseInputs() {
  ReleaseInput(firstInputFramebuffer_, firstFrameCheckDisabled_);
  ReleaseInput(secondInputFramebuffer_, secondFrameCheckDisabled_);
}

std::shared_ptr<ZoCThreeInputFilter> ZoCThreeInputFilter::initWithFragmentShaderFromString(
    const std::string& fragment) {
  // kVertexShader is this class's own string here, hiding the two-input one, so the third
  // coordinate reaches the fragment shader.
  return initWithVertexShaderFromString(kVertexShader, fragment);
}

std::shared_ptr<ZoCThreeInputFilter> ZoCThreeInputFilter::initWithVertexShaderFromString(
    const std::string& vertex, const std::string& fragment) {
  std::shared_ptr<ZoCThreeInputFilter> filter(new ZoCThreeInputFilter());
  filter->initThreeInput(vertex, fragment);
  return filter;
}

void ZoCThreeInputFilter::initThreeInput(const std::string& vertex, const std::string& fragment) {
  initTwoInput(vertex, fragment);
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    LookUpFurtherInput(filterProgram_, "inputTextureCoordinate3", "inputImageTexture3",
                       &filterThirdTextureCoordinateAttribute_, &filterInputTextureUniform3_);
  });
}

void ZoCThreeInputFilter::initializeAttributes() {
  ZoCTwoInputFilter::initializeAttributes();
  filterProgram_->addAttribute("inputTextureCoordinate3");
}

// Input 2 is offered for as long as input 1 is set, whether or not a third framebuffer has been
// given.
int64_t ZoCThreeInputFilter::nextAvailableTextureIndex() {
  if (hasSetSecondTexture_) return 2;
  return hasSetFirstTexture_ ? 1 : 0;
}

// Takes one lock for each call that brings a framebuffer; releaseInputs lets go of all three
// inputs after the draw.
void ZoCThreeInputFilter::setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer,
                                              int64_t textureIndex) {
  if (textureIndex == 0) {
    firstInputFramebuffer_ = framebuffer;
    hasSetFirstTexture_ = true;
  } else if (textureIndex == 1) {
    secondInputFramebuffer_ = framebuffer;
    hasSetSecondTexture_ = true;
  } else {
    thirdInputFramebuffer_ = framebuffer;
  }
  if (framebuffer) framebuffer->lock();
}

void ZoCThreeInputFilter::setInputSize(ZoSize size, int64_t textureIndex) {
  if (textureIndex == 0) {
    ZoCTwoInputFilter::setInputSize(size, textureIndex);
    return;
  }
  noteInputSize(size, textureIndex);
  // Frees slot 1, so the next producer is offered index 1 again as long as input 0 is still set.
  if (textureIndex == 1 && size.IsZero()) hasSetSecondTexture_ = false;
}

void ZoCThreeInputFilter::setInputRotation(ZoCRotationMode mode, int64_t textureIndex) {
  if (textureIndex < 2) {
    ZoCTwoInputFilter::setInputRotation(mode, textureIndex);
  } else {
    inputRotation3_ = mode;
  }
}

ZoSize ZoCThreeInputFilter::rotatedSize(ZoSize size, int64_t textureIndex) const {
  if (textureIndex < 2) return ZoCTwoInputFilter::rotatedSize(size, textureIndex);
  if (ZoCRotationSwapsWidthAndHeight(inputRotation3_)) return ZoSize{size.height, size.width};
  return size;
}

// Follows the two-input pattern with a third flag. Inputs whose check is disabled are marked
// present by whichever other input arrives, and all three flags are cleared after a draw so that
// the next set starts afresh.
void ZoCThreeInputFilter::newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) {
  if (hasReceivedFirstFrame_ && hasReceivedSecondFrame_ && hasReceivedThirdFrame_) return;
  bool stillRule = false;
  if (textureIndex == 0) {
    hasReceivedFirstFrame_ = true;
    firstFrameTime_ = time;
    if (secondFrameCheckDisabled_) hasReceivedSecondFrame_ = true;
    if (thirdFrameCheckDisabled_) hasReceivedThirdFrame_ = true;
    stillRule = !time.IsIndefinite() && secondFrameTime_.IsIndefinite();
  } else if (textureIndex == 1) {
    hasReceivedSecondFrame_ = true;
    secondFrameTime_ = time;
    if (firstFrameCheckDisabled_) hasReceivedFirstFrame_ = true;
    if (thirdFrameCheckDisabled_) hasReceivedThirdFrame_ = true;
    stillRule = !time.IsIndefinite() && firstFrameTime_.IsIndefinite();
  } else {
    hasReceivedThirdFrame_ = true;
    thirdFrameTime_ = time;
    if (firstFrameCheckDisabled_) hasReceivedFirstFrame_ = true;
    if (secondFrameCheckDisabled_) hasReceivedSecondFrame_ = true;
    stillRule = !time.IsIndefinite() && firstFrameTime_.IsIndefinite();
  }
  if (!(hasReceivedFirstFrame_ && hasReceivedSecondFrame_ && hasReceivedThirdFrame_) && !stillRule) return;
  renderToTextureWithVertices(kZoCImageVertices, textureCoordinatesForRotation(inputRotation_));
  // Targets get the time of the call that completed the set, not the first input's time as with
  // two inputs: inputs 1 and 2 at times 5 and 6, then input 0 at 4, give 4.
  informTargetsAboutNewFrameAtTime(time);
  hasReceivedFirstFrame_ = false;
  hasReceivedSecondFrame_ = false;
  hasReceivedThirdFrame_ = false;
}

// The two-input part takes unit 3 and this one unit 4, so the three samplers never share a unit.
void ZoCThreeInputFilter::bindFurtherInputs() {
  ZoCTwoInputFilter::bindFurtherInputs();
  BindInputTexture(GL_TEXTURE4, thirdInputFramebuffer_);
  glUniform1i(filterInputTextureUniform3_, 4);
  glVertexAttribPointer(static_cast<GLuint>(filterThirdTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinatesForRotation(inputRotation3_));
}

// Every input is let go after a draw, held or not.
void ZoCThreeInputFilter::releaseInputs() {
  ReleaseInput(firstInputFramebuffer_, false);
  ReleaseInput(secondInputFramebuffer_, false);
  ReleaseInput(thirdInputFramebuffer_, false);
}

}  // namespace zomirel
