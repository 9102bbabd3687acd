#include "beauty/beauty/Custom/ZoCRGB2YUVOutput.h"

#include "beauty/beauty/Custom/ZoCYUV2RGBInput.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "platform/gl/GL.h"

namespace zomirel {

namespace {
constexpr char kPackNV12Key[] = "zoc_output_rgb2nv12_f";
constexpr char kPackI420Key[] = "zoc_output_rgb2i420_f";
}  // namespace

std::shared_ptr<ZoCRGB2YUVOutput> ZoCRGB2YUVOutput::init() {
  std::shared_ptr<ZoCRGB2YUVOutput> output(new ZoCRGB2YUVOutput());
  output->initWithShaders(kZoCDefaultVertexShader, kPackNV12Key);
  return output;
}

void ZoCRGB2YUVOutput::setDataType(int64_t dataType) {
  if (dataType == dataType_) return;
  dataType_ = dataType;
  reInitFragment();
}

void ZoCRGB2YUVOutput::reInitFragment() {
  std::weak_ptr<ZoCOutput> weak = weak_from_this();
  run_sync_on_video_processing_queue([weak] {
    std::shared_ptr<ZoCOutput> self_output = weak.lock();
    if (!self_output) return;
    auto* self = static_cast<ZoCRGB2YUVOutput*>(self_output.get());
    ZoCContext::useImageProcessingContext();
    const char* key = self->dataType_ == kZoCDataTypeI420 ? kPackI420Key : kPackNV12Key;
    self->filterProgram_ =
        ZoCContext::sharedImageProcessingContext()->programForVertexShaderString(kZoCDefaultVertexShader, key);
    ++self->programBuilds_;
    if (!self->linkFilterProgram()) return;
    self->filterPositionAttribute_ = static_cast<int32_t>(self->filterProgram_->attributeIndex("position"));
    self->filterTextureCoordinateAttribute_ =
        static_cast<int32_t>(self->filterProgram_->attributeIndex("inputTextureCoordinate"));
    self->filterInputTextureUniform_ = static_cast<int32_t>(self->filterProgram_->uniformIndex("inputImageTexture"));
    self->widthUniform_ = static_cast<int32_t>(self->filterProgram_->uniformIndex("width"));
    self->heightUniform_ = static_cast<int32_t>(self->filterProgram_->uniformIndex("height"));
    ZoCContext::setActiveShaderProgram(self->filterProgram_);
    glEnableVertexAttribArray(static_cast<GLuint>(self->filterPositionAttribute_));
    glEnableVertexAttribArray(static_cast<GLuint>(self->filterTextureCoordinateAttribute_));
  });
}

void ZoCRGB2YUVOutput::setUniformsAfterInputTexture() {
  const ZoSize size = sizeOfFBO();
  glUniform1f(widthUniform_, static_cast<GLfloat>(size.width));
  glUniform1f(heightUniform_, static_cast<GLfloat>(size.height));
}

void ZoCRGB2YUVOutput::informTargetsAboutNewFrameAtTime(platform::MediaTime time) {
  if (isNeedFinish_.exchange(false)) {
    if (finish_) {
      finish_();
    } else {
      glFinish();
    }
  }
  if (frameProcessingCompletionBlock_) frameProcessingCompletionBlock_(this, time);
}

}  // namespace zomirel
