/*
 * Draws each frame twice with GL programs: the input goes through the first program into
 * outputFramebuffer_, and that texture goes through the second into secondOutputFramebuffer_,
 * which is what targets receive. Both programs are built on the video-processing queue, the base
 * class making the first before initTwoPass makes the second. Uniform setters are stored per
 * program and replayed once that stage's program is active, just before its draw. The
 * texel-sampling subclass turns pixel spacings into fractions of the frame size and uploads them
 * after that replay.
 */
#include "beauty/beauty/ZoCImage/ZoCTwoPassFilter.h"

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "platform/gl/GL.h"

namespace zomirel {

std::shared_ptr<ZoCTwoPassFilter> ZoCTwoPassFilter::initWithFirstStageVertexShaderFromString(
    const std::string& firstVertex, const std::string& firstFragment, const std::string& secondVertex,
    const std::string& secondFragment) {
  // The constructor is protected, so std::make_shared could not reach it; a static member using
  // new can.
  std::shared_ptr<ZoCTwoPassFilter> filter(new ZoCTwoPassFilter());
  filter->initTwoPass(firstVertex, firstFragment, secondVertex, secondFragment);
  return filter;
}

std::shared_ptr<ZoCTwoPassFilter> ZoCTwoPassFilter::initWithFirstStageFragmentShaderFromString(
    const std::string& firstFragment, const std::string& secondFragment) {
  return initWithFirstStageVertexShaderFromString(ZoCDefaultVertexShader(), firstFragment, ZoCDefaultVertexShader(),
                                                  secondFragment);
}

void ZoCTwoPassFilter::initTwoPass(const std::string& firstVertex, const std::string& firstFragment,
                                   const std::string& secondVertex, const std::string& secondFragment) {
  // The base builds the first program in filterProgram_; the block below deals with the second
  // program alone.
  initWithShaders(firstVertex, firstFragment);
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    secondFilterProgram_ =
        ZoCContext::sharedImageProcessingContext()->programForVertexShaderString(secondVertex, secondFragment);
    // On failure the lambda returns before any lookup, so the members keep their initial values:
    // attributes 0 and 1, uniforms -1. The link step receives the attribute set-up as a callback,
    // and since that method is virtual and construction is over, a subclass override is the one
    // that runs.
    if (!linkProgramOrDrop(&secondFilterProgram_, [this] { initializeSecondaryAttributes(); })) return;
    secondFilterPositionAttribute_ = static_cast<int32_t>(secondFilterProgram_->attributeIndex("position"));
    secondFilterTextureCoordinateAttribute_ =
        static_cast<int32_t>(secondFilterProgram_->attributeIndex("inputTextureCoordinate"));
    secondFilterInputTextureUniform_ = static_cast<int32_t>(secondFilterProgram_->uniformIndex("inputImageTexture"));
    secondFilterInputTextureUniform2_ =
        static_cast<int32_t>(secondFilterProgram_->uniformIndex("inputImageTexture2"));
    ZoCContext::setActiveShaderProgram(secondFilterProgram_);
    // The render method only sets the attribute pointers, so the arrays of the second program have
    // to be enabled here once.
    glEnableVertexAttribArray(static_cast<GLuint>(secondFilterPositionAttribute_));
    glEnableVertexAttribArray(static_cast<GLuint>(secondFilterTextureCoordinateAttribute_));
  });
}

void ZoCTwoPassFilter::initializeSecondaryAttributes() {
  // The order matches the member defaults: position is 0 and the texture coordinate is 1.
  secondFilterProgram_->addAttribute("position");
  secondFilterProgram_->addAttribute("inputTextureCoordinate");
}

void ZoCTwoPassFilter::setAndExecuteUniformStateCallbackAtIndex(int32_t uniform,
                                                                const std::shared_ptr<ZoCProgram>& program,
                                                                std::function<void()> block) {
  // Programs are compared by pointer, and whatever is not the first program lands in the second
  // map. Two maps are needed because uniform locations belong to one program: location 4 may exist
  // in both and mean different things.
  if (program == filterProgram_) {
    // Keyed by location, so setting the same uniform twice keeps just the later block for replay.
    uniformStateRestorationBlocks_[uniform] = block;
  } else {
    secondProgramUniformStateRestorationBlocks_[uniform] = block;
  }
  // The block runs now and again before later draws, so whatever it captures must stay valid as
  // long as the filter keeps it.
  block();
}

// glUniform calls act on the current program, so the caller must activate the matching stage
// first. Index 0 selects the first stage and any other value the second.
void ZoCTwoPassFilter::setUniformsForProgramAtIndex(uint32_t index) {
  const auto& blocks = index == 0 ? uniformStateRestorationBlocks_ : secondProgramUniformStateRestorationBlocks_;
  for (const auto& entry : blocks) entry.second();
}

void ZoCTwoPassFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  // With rendering prevented, the input's lock is still given back and both outputs stay as they
  // were.
  if (preventRendering_) {
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    return;
  }
  ZoCContext::setActiveShaderProgram(filterProgram_);
  prepareOutputFramebuffer();
  outputFramebuffer_->activateFramebuffer();
  setUniformsForProgramAtIndex(0);
  glClearColor(backgroundColorRed_, backgroundColorGreen_, backgroundColorBlue_, backgroundColorAlpha_);
  glClear(GL_COLOR_BUFFER_BIT);
  // With no buffer bound, glVertexAttribPointer takes its last argument as an address in client
  // memory; with one bound, the same pointer would be read as an offset into that buffer.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  if (filterProgram_) {
    glActiveTexture(GL_TEXTURE2);
    if (firstInputFramebuffer_) glBindTexture(GL_TEXTURE_2D, firstInputFramebuffer_->texture());
    // The sampler takes the number of the texture unit, so 2 has to agree with GL_TEXTURE2 above;
    // the second stage pairs 3 with GL_TEXTURE3 in the same way.
    glUniform1i(filterInputTextureUniform_, 2);
    glVertexAttribPointer(static_cast<GLuint>(filterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);
    glVertexAttribPointer(static_cast<GLuint>(filterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                          textureCoordinates);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  // The first draw was the last use of the input, so its lock and this filter's reference go
  // before the second stage picks its framebuffer.
  if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
  firstInputFramebuffer_.reset();

  keepOrReplaceFramebuffer(&secondOutputFramebuffer_);
  secondOutputFramebuffer_->activateFramebuffer();
  ZoCContext::setActiveShaderProgram(secondFilterProgram_);
  // A pending capture takes its own lock on the final output before the draw; the semaphore is
  // signalled at the end of the method, once the second draw has been issued.
  if (usingNextFrameForImageCapture_) secondOutputFramebuffer_->lock();
  setUniformsForProgramAtIndex(1);
  // The configurable background colour applies to the first stage only; this one clears to opaque
  // black.
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (secondFilterProgram_) {
    glActiveTexture(GL_TEXTURE3);
    // The first stage's framebuffer is read here, so its lock must last until this draw has been
    // issued.
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    glUniform1i(secondFilterInputTextureUniform_, 3);
    glVertexAttribPointer(static_cast<GLuint>(secondFilterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);
    // The first stage has already turned the picture. Using the caller's coordinates again would
    // turn it twice, a quarter turn ending up as a half turn.
    glVertexAttribPointer(static_cast<GLuint>(secondFilterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                          textureCoordinatesForRotation(kZoCNoRotation));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  outputFramebuffer_->unlock();
  if (usingNextFrameForImageCapture_) imageCaptureSemaphore_->Signal();
}

std::shared_ptr<ZoCTwoPassTextureSamplingFilter> ZoCTwoPassTextureSamplingFilter::initWithFirstStageVertexShaderFromString(
    const std::string& firstVertex, const std::string& firstFragment, const std::string& secondVertex,
    const std::string& secondFragment) {
  std::shared_ptr<ZoCTwoPassTextureSamplingFilter> filter(new ZoCTwoPassTextureSamplingFilter());
  filter->initTextureSampling(firstVertex, firstFragment, secondVertex, secondFragment);
  return filter;
}

void ZoCTwoPassTextureSamplingFilter::initTextureSampling(const std::string& firstVertex,
                                                          const std::string& firstFragment,
                                                          const std::string& secondVertex,
                                                          const std::string& secondFragment) {
  initTwoPass(firstVertex, firstFragment, secondVertex, secondFragment);
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    // A program that failed to build is skipped and its locations stay -1, a value glUniform1f
    // ignores.
    if (filterProgram_) {
      verticalPassTexelWidthOffsetUniform_ = static_cast<int32_t>(filterProgram_->uniformIndex("texelWidthOffset"));
      verticalPassTexelHeightOffsetUniform_ = static_cast<int32_t>(filterProgram_->uniformIndex("texelHeightOffset"));
    }
    if (secondFilterProgram_) {
      horizontalPassTexelWidthOffsetUniform_ =
          static_cast<int32_t>(secondFilterProgram_->uniformIndex("texelWidthOffset"));
      horizontalPassTexelHeightOffsetUniform_ =
          static_cast<int32_t>(secondFilterProgram_->uniformIndex("texelHeightOffset"));
    }
  });
  // The spacings are set after the lookups and go through the setters, so the offsets are worked
  // out for whatever size the filter has now.
  setVerticalTexelSpacing(1.0);
  setHorizontalTexelSpacing(1.0);
}

void ZoCTwoPassTextureSamplingFilter::setVerticalTexelSpacing(double spacing) {
  verticalTexelSpacing_ = spacing;
  setupFilterForSize(sizeOfFBO());
}

void ZoCTwoPassTextureSamplingFilter::setHorizontalTexelSpacing(double spacing) {
  horizontalTexelSpacing_ = spacing;
  setupFilterForSize(sizeOfFBO());
}

void ZoCTwoPassTextureSamplingFilter::setupFilterForSize(ZoSize size) {
  run_sync_on_video_processing_queue([&] {
    // A zero size (before the first frame) gives no offsets rather than
    // infinities.
    const double w = size.width > 0 ? size.width : 0;
    const double h = size.height > 0 ? size.height : 0;
    // An offset is the spacing divided by the size in pixels: spacing 1 at height 720 gives 1/720,
    // about 0.00139, and spacing 2 gives twice that.
    const auto vertical = static_cast<float>(h > 0 ? verticalTexelSpacing_ / h : 0);
    // The first pass samples the input before it is turned, so with a quarter turn the output's
    // vertical axis runs along the input's x. For size 720x1280 and spacing 1 the offset is
    // (1/1280, 0) when swapped and (0, 1/1280) otherwise.
    if (ZoCRotationSwapsWidthAndHeight(inputRotation_)) {
      verticalPassTexelWidthOffset_ = vertical;
      verticalPassTexelHeightOffset_ = 0;
    } else {
      verticalPassTexelWidthOffset_ = 0;
      verticalPassTexelHeightOffset_ = vertical;
    }
    // The second pass reads a picture that is already upright, so its step lies along x whatever
    // the rotation.
    horizontalPassTexelWidthOffset_ = static_cast<float>(w > 0 ? horizontalTexelSpacing_ / w : 0);
    horizontalPassTexelHeightOffset_ = 0;
  });
}

void ZoCTwoPassTextureSamplingFilter::setUniformsForProgramAtIndex(uint32_t index) {
  // The stored blocks run first, so the computed offsets win if a block sets the same uniform.
  ZoCTwoPassFilter::setUniformsForProgramAtIndex(index);
  if (index == 0) {
    glUniform1f(verticalPassTexelWidthOffsetUniform_, verticalPassTexelWidthOffset_);
    glUniform1f(verticalPassTexelHeightOffsetUniform_, verticalPassTexelHeightOffset_);
  } else {
    glUniform1f(horizontalPassTexelWidthOffsetUniform_, horizontalPassTexelWidthOffset_);
    glUniform1f(horizontalPassTexelHeightOffsetUniform_, horizontalPassTexelHeightOffset_);
  }
}

}  // namespace zomirel
