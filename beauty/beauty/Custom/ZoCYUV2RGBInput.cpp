/*
 * Uploads the planes of a frame as GL textures, draws them through a YUV to RGB shader into an
 * output framebuffer and passes that framebuffer to the targets. processSampleBuffer and
 * processBytes both take the one-frame semaphore, then do the GL work synchronously on the video
 * processing queue. Each sets uploadedImageSize_ first, because the framebuffer and the byte
 * upload are sized by it. BGRA pixel buffers skip the shader and go straight into the
 * framebuffer's texture. A conversion may cover only the region that the targets read; the state
 * kept from it lets newCGImageFromCurrentlyProcessedOutput draw the whole frame later.
 */
#include "beauty/beauty/Custom/ZoCYUV2RGBInput.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "basic/utils/zog_logger.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCFilter.h"
#include "beauty/beauty/ZoCImage/ZoCFramebufferCache.h"
#include "platform/Clock.h"
#include "platform/gl/GL.h"
#include "renderer/ZoMirelRenderer/ZoRenderViewGLContext.h"

namespace zomirel {

namespace {
// Full-range BT.601, column by column.
constexpr float kColorConversion601FullRangeInput[9] = {1.0f, 1.0f, 1.0f, 0.0f, -0.343f, 1.765f, 1.4f, -0.711f, 0.0f};

// The draw samples from these units. The byte path also uploads on them, while the sample buffer
// path uploads on units 0 to 2 and leaves the binding here to convertYUVToRGBOutput.
constexpr int kYTextureUnit = 4;
constexpr int kUTextureUnit = 5;
constexpr int kVTextureUnit = 6;

// Replaces only the contents while a texture keeps its shape.
void UploadPlane(int unit, uint32_t texture, GLenum format, int width, int height, int row_length,
                 const uint8_t* data, ZoCPlaneShape* shape) {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, texture);
  // GL counts the row length in pixels, not bytes, so callers divide a byte pitch by the bytes per
  // texel; 0 means rows as long as the width. The value stays set on return.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
  // A new shape has format 0, which equals no upload format, so the first upload of a plane takes
  // the glTexImage2D path and creates the storage that glTexSubImage2D needs.
  if (shape->format == format && shape->width == width && shape->height == height) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, data);
    return;
  }
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format, GL_UNSIGNED_BYTE, data);
  *shape = ZoCPlaneShape{format, width, height};
}

// The planar types are told apart by plane count alone, BGRA by its pixel format. A data type that
// was not set (0) matches nothing.
bool LayoutMatches(const platform::PixelBuffer& buffer, int64_t data_type) {
  switch (data_type) {
    case kZoCDataTypeNV12:
      return buffer.PlaneCount() == 2;
    case kZoCDataTypeI420:
      return buffer.PlaneCount() == 3;
    case kZoCDataTypeBGRA:
      return !buffer.IsPlanar() && buffer.format() == platform::kPixelFormat_32BGRA;
    default:
      return false;
  }
}

// Chroma sides round down. A 5x3 frame needs 15 + 5 x 1 = 20 bytes as NV12 and 15 + 2 x 2 x 1 = 19
// as I420. Any type but NV12 gets the I420 sum, so the caller rules out BGRA first.
size_t NeededBytes(int64_t data_type, size_t w, size_t h) {
  if (data_type == kZoCDataTypeNV12) return w * h + w * (h / 2);
  return w * h + 2 * (w / 2) * (h / 2);
}
}  // namespace

ZoCYUV2RGBInput::ZoCYUV2RGBInput() = default;

// Both frame paths lock weak_from_this(), which works only for an object owned by a shared_ptr;
// the private constructor makes this the way to create one.
std::shared_ptr<ZoCYUV2RGBInput> ZoCYUV2RGBInput::init() {
  std::shared_ptr<ZoCYUV2RGBInput> input(new ZoCYUV2RGBInput());
  input->initInput();
  return input;
}

ZoCYUV2RGBInput::~ZoCYUV2RGBInput() {
  const GLuint textures[3] = {yTexture_, uTexture_, vTexture_};
  // The three names are generated in one call, so the first one stands for all of them.
  if (textures[0] == 0) return;
  // The capture by reference holds because the block finishes before this call returns.
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    glDeleteTextures(3, textures);
  });
}

void ZoCYUV2RGBInput::initInput() {
  run_sync_on_video_processing_queue([this] {
    ZoCContext::useImageProcessingContext();
    // Points at the constant array, which outlives the object; nothing here owns or frees it.
    preferredConversion_ = kColorConversion601FullRangeInput;
    GLuint textures[3] = {0, 0, 0};
    glGenTextures(3, textures);
    yTexture_ = textures[0];
    uTexture_ = textures[1];
    vTexture_ = textures[2];
    for (GLuint texture : textures) {
      glBindTexture(GL_TEXTURE_2D, texture);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // The luma plane is drawn at its own size, every sample on a texel
    // centre (the padded byte frames' coordinates included): nearest reads
    // the same values as linear for far less work on a software rasteriser.
    // The chroma planes are scaled up and stay linear.
    glBindTexture(GL_TEXTURE_2D, yTexture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
  });
}

// Frames of one size on the sample buffer path keep drawing into the same framebuffer. Set
// uploadedImageSize_ before calling this, or the framebuffer is fetched at the size of the
// previous frame.
std::shared_ptr<ZoCFramebuffer> ZoCYUV2RGBInput::outputFramebuffer() {
  if (!outputFramebuffer_ || outputFramebuffer_->size().width != uploadedImageSize_.width ||
      outputFramebuffer_->size().height != uploadedImageSize_.height) {
    outputFramebuffer_ =
        ZoCContext::sharedFramebufferCache()->fetchFramebufferForSize(uploadedImageSize_, outputTextureOptions_, false);
    outputFramebuffer_->disableReferenceCounting();
  }
  return outputFramebuffer_;
}

void ZoCYUV2RGBInput::processSampleBuffer(platform::SampleBuffer* sampleBuffer) {
  if (sampleBuffer == nullptr || !sampleBuffer->GetImageBuffer()) return;
  // A zero timeout makes this a test rather than a wait: the caller is not held up by a frame
  // still in progress.
  if (!frameRenderingSemaphore_.Wait(0)) return;
  std::weak_ptr<ZoCOutput> weak = weak_from_this();
  // The raw sampleBuffer pointer may be captured because the caller keeps it alive until this
  // synchronous call returns.
  run_sync_on_video_processing_queue([weak, sampleBuffer] {
    std::shared_ptr<ZoCOutput> self = weak.lock();
    if (self) static_cast<ZoCYUV2RGBInput*>(self.get())->innerProcessSampleBuffer(sampleBuffer);
  });
  // Given back here and not inside the block, so the early returns of innerProcessSampleBuffer
  // cannot leave the semaphore taken and block later frames.
  frameRenderingSemaphore_.Signal();
}

bool ZoCYUV2RGBInput::innerProcessSampleBuffer(platform::SampleBuffer* sampleBuffer) {
  const std::shared_ptr<platform::PixelBuffer>& pixels = sampleBuffer->GetImageBuffer();
  const int w = pixels->width();
  const int h = pixels->height();
  // Read once, so that the layout check, the uploads and the shader choice agree even if
  // setDataType is called during the frame.
  const int64_t data_type = dataType_;
  if (!LayoutMatches(*pixels, data_type)) {
    ZOC_LOGW("pixel buffer layout does not match data type %lld", static_cast<long long>(data_type));
    return false;
  }
  if (uploadedImageSize_.width != w || uploadedImageSize_.height != h) {
    uploadedImageSize_ = ZoSize{static_cast<double>(w), static_cast<double>(h)};
  }
  const platform::MediaTime time = sampleBuffer->GetPresentationTimeStamp();
  ZoCContext::useImageProcessingContext();
  if (pixels->Lock(0) != platform::kMediaSuccess) return false;
  // Rows may start at any byte. With GL's default alignment of 4, a 6-byte luma row would be read
  // as if it took 8.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (!pixels->IsPlanar()) {
    lineWidths_[0] = static_cast<int32_t>(pixels->BytesPerRowOfPlane(0));
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer()->texture());
    // BGRA has 4 bytes per pixel: a pitch of 7744 bytes is a row length of 1936 pixels, of which w
    // are uploaded.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, lineWidths_[0] / 4);
    // The pixels replace the framebuffer texture's contents directly, and GL reorders the channels
    // from BGRA during the upload, so no draw is needed.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels->BaseAddressOfPlane(0));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    updateTargetsForVideoCameraUsingCacheTextureAtWidth(w, h, time);
    pixels->Unlock(0);
    return true;
  }
  for (size_t plane = 0; plane < pixels->PlaneCount() && plane < 3; ++plane) {
    lineWidths_[plane] = static_cast<int32_t>(pixels->BytesPerRowOfPlane(plane));
  }
  if (data_type == kZoCDataTypeI420) {
    // One byte per texel, so the byte pitch serves as the row length unchanged.
    UploadPlane(0, yTexture_, GL_LUMINANCE, w, h, lineWidths_[0], pixels->BaseAddressOfPlane(0), &planeShapes_[0]);
    UploadPlane(1, uTexture_, GL_LUMINANCE, w / 2, h / 2, lineWidths_[1], pixels->BaseAddressOfPlane(1),
                &planeShapes_[1]);
    UploadPlane(2, vTexture_, GL_LUMINANCE, w / 2, h / 2, lineWidths_[2], pixels->BaseAddressOfPlane(2),
                &planeShapes_[2]);
  } else {
    UploadPlane(0, yTexture_, GL_LUMINANCE, w, h, lineWidths_[0], pixels->BaseAddressOfPlane(0), &planeShapes_[0]);
    // Each U,V pair becomes one two-channel texel, U in luminance and V in alpha. That halves the
    // row length: a pitch of 1920 bytes is 960 texels.
    UploadPlane(1, uTexture_, GL_LUMINANCE_ALPHA, w / 2, h / 2, lineWidths_[1] / 2, pixels->BaseAddressOfPlane(1),
                &planeShapes_[1]);
  }
  // The row length is state of the whole context; left set, it would give later uploads the pitch
  // of this frame's last plane.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  convertYUVToRGBOutput(ZoCFilter::textureCoordinatesForRotation(kZoCNoRotation), data_type, false);
  updateTargetsForVideoCameraUsingCacheTextureAtWidth(w, h, time);
  pixels->Unlock(0);
  return true;
}

// Needs the GL context current, since the first call for a layout compiles and links. The result
// points into conversionPrograms_ and lives as long as this object.
const ZoCYUV2RGBInput::ConversionProgram* ZoCYUV2RGBInput::conversionProgramFor(int64_t dataType) {
  if (dataType != kZoCDataTypeNV12 && dataType != kZoCDataTypeI420) return nullptr;
  // NV12 (1) takes slot 0 and I420 (2) slot 1.
  const size_t slot = static_cast<size_t>(dataType - kZoCDataTypeNV12);
  ConversionProgram& made = conversionPrograms_[slot];
  if (conversionProgramTried_[slot]) return made.program ? &made : nullptr;
  // Marked before the build, so a program that fails is not compiled again for every frame; later
  // calls answer null at once.
  conversionProgramTried_[slot] = true;
  const std::string fragment = ZoRenderViewGLContext::ShaderSources::FragmentForFormat(
      ZoRenderViewGLContext::ShaderSources::ViewShader().fragment, static_cast<int>(dataType));
  std::shared_ptr<ZoCProgram> program =
      ZoCContext::sharedImageProcessingContext()->programForVertexShaderString(ZoCDefaultVertexShader(), fragment);
  // The attributes are added before link() and their indices looked up after it. A program that
  // comes back already initialized skips both steps.
  if (program && !program->initialized()) {
    program->addAttribute("position");
    program->addAttribute("inputTextureCoordinate");
    if (!program->link()) {
      ZOC_LOGE("Program link log: %s", program->programLog().c_str());
      ZOC_LOGE("Fragment shader compile log: %s", program->fragmentShaderLog().c_str());
      ZOC_LOGE("Vertex shader compile log: %s", program->vertexShaderLog().c_str());
      program.reset();
    }
  }
  if (!program) return nullptr;
  made.program = program;
  made.positionAttribute = static_cast<int32_t>(program->attributeIndex("position"));
  made.textureCoordinateAttribute = static_cast<int32_t>(program->attributeIndex("inputTextureCoordinate"));
  made.yTextureUniform = static_cast<int32_t>(program->uniformIndex("yTexture"));
  made.uTextureUniform = static_cast<int32_t>(program->uniformIndex("uTexture"));
  made.vTextureUniform = static_cast<int32_t>(program->uniformIndex("vTexture"));
  made.matrixUniform = static_cast<int32_t>(program->uniformIndex("colorConversionMatrix"));
  return &made;
}

// Expects the plane textures to be uploaded already. The output framebuffer is made active before
// the scissor, clear and draw, which all act on it.
void ZoCYUV2RGBInput::convertYUVToRGBOutput(const float* textureCoordinates, int64_t data_type, bool whole) {
  const ConversionProgram* conversion = conversionProgramFor(data_type);
  ZoCContext::setActiveShaderProgram(conversion != nullptr ? conversion->program : nullptr);
  outputFramebuffer()->activateFramebuffer();
  // The target to ignore for updates is handed the framebuffer too.
  ZoRect region;
  const bool part = !whole && conversion != nullptr && regionTargetsReadAtSize(uploadedImageSize_, true, &region);
  if (part) {
    // The scissor limits glClear as well as the draw, so pixels outside the region keep what the
    // framebuffer held before.
    glEnable(GL_SCISSOR_TEST);
    glScissor(static_cast<GLint>(region.x), static_cast<GLint>(region.y), static_cast<GLsizei>(region.width),
              static_cast<GLsizei>(region.height));
  }
  // A nonzero value marks the framebuffer as incomplete. A whole conversion sets it back to 0, so
  // an image capture redraws the frame at most once.
  partialConversionType_ = part ? data_type : 0;
  // Copied rather than pointed to, because processBytes passes an array local to its block.
  std::copy(textureCoordinates, textureCoordinates + 8, lastConversionCoordinates_);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // Redraws for an image capture are not counted, only frames.
  if (!whole) ++conversionDraws_;
  // Without a program the frame stays the opaque black of the clear. The scissor cannot be on
  // here, since `part` requires a program.
  if (conversion == nullptr) return;
  glEnableVertexAttribArray(static_cast<GLuint>(conversion->positionAttribute));
  glEnableVertexAttribArray(static_cast<GLuint>(conversion->textureCoordinateAttribute));
  glActiveTexture(GL_TEXTURE0 + kYTextureUnit);
  glBindTexture(GL_TEXTURE_2D, yTexture_);
  glUniform1i(conversion->yTextureUniform, kYTextureUnit);
  glActiveTexture(GL_TEXTURE0 + kUTextureUnit);
  glBindTexture(GL_TEXTURE_2D, uTexture_);
  glUniform1i(conversion->uTextureUniform, kUTextureUnit);
  if (data_type == kZoCDataTypeI420) {
    glActiveTexture(GL_TEXTURE0 + kVTextureUnit);
    glBindTexture(GL_TEXTURE_2D, vTexture_);
    glUniform1i(conversion->vTextureUniform, kVTextureUnit);
  }
  // GL_FALSE makes GL read the nine values as columns, which is how the array is written: (1, 1,
  // 1), then (0, -0.343, 1.765), then (1.4, -0.711, 0).
  glUniformMatrix3fv(conversion->matrixUniform, 1, GL_FALSE, preferredConversion_);
  // With no buffer bound, the pointers below are addresses in client memory; with one bound, GL
  // would take them as offsets into it.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glVertexAttribPointer(static_cast<GLuint>(conversion->positionAttribute), 2, GL_FLOAT, GL_FALSE, 0,
                        kZoCImageVertices);
  glVertexAttribPointer(static_cast<GLuint>(conversion->textureCoordinateAttribute), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinates);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  // Scissoring is context state too and would clip the draws of the filters that follow.
  if (part) glDisable(GL_SCISSOR_TEST);
}

// Runs in two passes, so every enabled target has its framebuffer and size before the first one
// starts to process; a target with several inputs could otherwise run on a stale one. It passes
// outputFramebuffer_ as it stands, so the frame must already be drawn or uploaded.
void ZoCYUV2RGBInput::updateTargetsForVideoCameraUsingCacheTextureAtWidth(int width, int height,
                                                                          platform::MediaTime time) {
  if (frameProcessingCompletionBlock_) frameProcessingCompletionBlock_(this, time);
  const int64_t data_type = dataType_;
  const ZoSize size{static_cast<double>(width), static_cast<double>(height)};
  // Copies, so a callback that adds or removes targets does not disturb the loops, and the targets
  // stay alive until both have finished.
  const std::vector<std::shared_ptr<ZoCInput>> targets = targets_;
  const std::vector<int64_t> indices = targetTextureIndices_;
  for (size_t i = 0; i < targets.size(); ++i) {
    ZoCInput* target = targets[i].get();
    if (!target->enabled()) continue;
    target->setInputRotation(kZoCNoRotation, indices[i]);
    // This target gets the rotation and the framebuffer but no size, and the second pass does not
    // notify it.
    if (target == targetToIgnoreForUpdates_) {
      target->setInputFramebuffer(outputFramebuffer_, indices[i]);
      continue;
    }
    target->setInputSize(size, indices[i]);
    target->setCurrentlyReceivingMonochromeInput(
        target->wantsMonochromeInput() && (data_type == kZoCDataTypeNV12 || data_type == kZoCDataTypeI420));
    target->setInputFramebuffer(outputFramebuffer_, indices[i]);
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!targets[i]->enabled() || targets[i].get() == targetToIgnoreForUpdates_) continue;
    targets[i]->newFrameReadyAtTime(time, indices[i]);
  }
}

bool ZoCYUV2RGBInput::processBytes(const uint8_t* bytes, size_t length, ZoSize inputSize) {
  const int w = static_cast<int>(inputSize.width);
  const int h = static_cast<int>(inputSize.height);
  const int64_t data_type = dataType_;
  if (bytes == nullptr || w <= 0 || h <= 0) return false;
  if (data_type != kZoCDataTypeNV12 && data_type != kZoCDataTypeI420) {
    ZOC_LOGW("byte frames of data type %lld are not converted", static_cast<long long>(data_type));
    return false;
  }
  // The check that keeps the uploads and strideFrame from reading past the end of the caller's
  // bytes.
  if (length < NeededBytes(data_type, static_cast<size_t>(w), static_cast<size_t>(h))) {
    ZOC_LOGE("byte frame of %zu bytes is too short for %dx%d", length, w, h);
    return false;
  }
  if (!frameRenderingSemaphore_.Wait(0)) return false;
  std::weak_ptr<ZoCOutput> weak = weak_from_this();
  run_sync_on_video_processing_queue([weak, bytes, w, h] {
    std::shared_ptr<ZoCOutput> self_output = weak.lock();
    if (!self_output) return;
    auto* self = static_cast<ZoCYUV2RGBInput*>(self_output.get());
    self->uploadedImageSize_ = ZoSize{static_cast<double>(w), static_cast<double>(h)};
    const bool strided = self->uploadBytes(bytes);
    if (strided) {
      // Only the left part of the padded textures holds the picture. For w = 6 padded to 8, s is
      // 0.75 and the quad samples from 0 to 0.75 across.
      const float s = self->stridedTexCoord_;
      const float coordinates[8] = {0.0f, 0.0f, s, 0.0f, 0.0f, 1.0f, s, 1.0f};
      self->convertYUVToRGBOutput(coordinates, self->dataType_, false);
    } else {
      self->convertYUVToRGBOutput(ZoCFilter::textureCoordinatesForRotation(kZoCNoRotation), self->dataType_, false);
    }
    const std::vector<std::shared_ptr<ZoCInput>> targets = self->targets_;
    const std::vector<int64_t> indices = self->targetTextureIndices_;
    for (size_t i = 0; i < targets.size(); ++i) {
      targets[i]->setInputFramebuffer(self->outputFramebuffer_, indices[i]);
      targets[i]->setInputSize(self->uploadedImageSize_, indices[i]);
    }
    // This path draws each frame into a framebuffer of its own.
    self->outputFramebuffer_->unlock();
    // Dropped only after the targets were handed the framebuffer; the next outputFramebuffer()
    // call then has to fetch one.
    self->outputFramebuffer_.reset();
    for (size_t i = 0; i < targets.size(); ++i) targets[i]->newFrameReadyAtTime(self->nextByteFrameTime(), indices[i]);
  });
  frameRenderingSemaphore_.Signal();
  return true;
}

// Byte frames carry no time of their own, so the clock time passed since the last call is added to
// time_, in units of 1/600 s. From 600/600, a call 0.04 s later gives 624/600. While time_ is not
// valid, the count starts at 0.
platform::MediaTime ZoCYUV2RGBInput::nextByteFrameTime() {
  const double now = static_cast<double>(platform::UtcMicros()) / 1e6;
  if (time_.IsValid() && time_.timescale > 0) {
    const double seconds = time_.Seconds() + (now - actualTimeOfLastUpdate_);
    time_ = platform::MediaTime::Make(std::llround(seconds * 600), 600);
  } else {
    time_ = platform::MediaTime::Make(0, 600);
  }
  actualTimeOfLastUpdate_ = now;
  return time_;
}

// Answers whether the rows were padded, in which case the draw must use stridedTexCoord_ as its
// right edge.
bool ZoCYUV2RGBInput::uploadBytes(const uint8_t* bytes) {
  ZoCContext::useImageProcessingContext();
  if (const ConversionProgram* conversion = conversionProgramFor(dataType_)) {
    ZoCContext::setActiveShaderProgram(conversion->program);
  }
  outputFramebuffer();
  const int w = static_cast<int>(uploadedImageSize_.width);
  const int h = static_cast<int>(uploadedImageSize_.height);
  const bool strided = w % 8 != 0;
  const uint8_t* source = bytes;
  int padded = w;
  if (strided) {
    strideFrame(bytes, w, h);
    source = strideBuf_.data();
    padded = strideWidth_;
  }
  // Plane offsets follow the padded width. A 6x4 I420 frame padded to 8 has U at byte 32 and V at
  // 32 + 4 x 2 = 40.
  const size_t luma = static_cast<size_t>(padded) * h;
  const size_t chroma = static_cast<size_t>(padded / 2) * (h / 2);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  UploadPlane(kYTextureUnit, yTexture_, GL_LUMINANCE, padded, h, 0, source, &planeShapes_[0]);
  if (dataType_ == kZoCDataTypeNV12) {
    UploadPlane(kUTextureUnit, uTexture_, GL_LUMINANCE_ALPHA, padded / 2, h / 2, 0, source + luma, &planeShapes_[1]);
  } else {
    UploadPlane(kUTextureUnit, uTexture_, GL_LUMINANCE, padded / 2, h / 2, 0, source + luma, &planeShapes_[1]);
    // Placed by the real plane sizes, which w x h x 5 / 4 is not for odd
    // sizes.
    UploadPlane(kVTextureUnit, vTexture_, GL_LUMINANCE, padded / 2, h / 2, 0, source + luma + chroma,
                &planeShapes_[2]);
  }
  return strided;
}

namespace {
// Copies `rows` rows of `width` bytes (source pitch `pitch`) to a pitch of
// `padded`, repeating each
// row's last `unit` bytes into the padding: the linear filter reads across
// the last column, which must not mix with stale bytes.
void CopyPadded(uint8_t* out, const uint8_t* in, int rows, int pitch, int width, int padded, int unit) {
  for (int row = 0; row < rows; ++row) {
    uint8_t* line = out + static_cast<size_t>(row) * padded;
    std::memcpy(line, in + static_cast<size_t>(row) * pitch, static_cast<size_t>(width));
    // A row shorter than one unit has nothing to repeat, as with NV12 chroma at a width of 1.
    if (width < unit) continue;
    // For NV12 the unit is a pair: at w = 6 padded to 8, bytes 4 and 5 are repeated at 6 and 7, so
    // U and V keep their places.
    for (int x = width; x + unit <= padded; x += unit) std::memcpy(line + x, line + width - unit, static_cast<size_t>(unit));
  }
}
}  // namespace

void ZoCYUV2RGBInput::strideFrame(const uint8_t* bytes, int w, int h) {
  // Rounds up to a multiple of 8: 6 becomes 8 and 9 becomes 16.
  const int padded = (w + 7) / 8 * 8;
  strideWidth_ = padded;
  // Scaling by w / padded puts the centre of output column x, (x + 0.5) / w, at (x + 0.5) /
  // padded, which is the centre of texel x in the padded luma texture.
  stridedTexCoord_ = static_cast<float>(w) / static_cast<float>(padded);
  // Enough for odd heights too, as chroma rows round down: 8x3 gives 36 bytes, and the planes take
  // 24 + 8 = 32.
  const size_t size = static_cast<size_t>(padded) * h * 3 / 2;
  if (strideBuf_.size() != size) strideBuf_.assign(size, 0);
  bufLen_ = static_cast<int32_t>(size);
  uint8_t* out = strideBuf_.data();
  CopyPadded(out, bytes, h, w, w, padded, 1);
  // A single row has h / 2 = 0 chroma rows, so luma is all there is to copy.
  if (h <= 1) return;
  const size_t source_luma = static_cast<size_t>(w) * h;
  const size_t padded_luma = static_cast<size_t>(padded) * h;
  if (dataType_ == kZoCDataTypeNV12) {
    // Whole U,V pairs only: an odd row length ends in half a pair.
    CopyPadded(out + padded_luma, bytes + source_luma, h / 2, w, w / 2 * 2, padded, 2);
    return;
  }
  // Source and padded planes start at different offsets. For 6x4, U moves from byte 24 to 32 and V
  // from 24 + 3 x 2 = 30 to 40.
  const size_t source_chroma = static_cast<size_t>(w / 2) * (h / 2);
  const size_t padded_chroma = static_cast<size_t>(padded / 2) * (h / 2);
  CopyPadded(out + padded_luma, bytes + source_luma, h / 2, w / 2, w / 2, padded / 2, 1);
  CopyPadded(out + padded_luma + padded_chroma, bytes + source_luma + source_chroma, h / 2, w / 2, w / 2,
             padded / 2, 1);
}

std::shared_ptr<ZoCRGBAImage> ZoCYUV2RGBInput::newCGImageFromCurrentlyProcessedOutput() {
  std::shared_ptr<ZoCFramebuffer> framebuffer;
  run_sync_on_video_processing_queue([&] {
    usingNextFrameForImageCapture_ = false;
    // The planes still hold the frame.
    if (outputFramebuffer_ && partialConversionType_ != 0) {
      ZoCContext::useImageProcessingContext();
      // Reuses the type and coordinates of the last conversion, so padded byte frames keep their
      // narrower right edge.
      convertYUVToRGBOutput(lastConversionCoordinates_, partialConversionType_, true);
    }
    framebuffer = framebufferForOutput();
  });
  // The local shared_ptr keeps the framebuffer alive after the queue block ends; null means there
  // was no output to read.
  return framebuffer ? framebuffer->newCGImageFromFramebufferContents() : nullptr;
}

}  // namespace zomirel
