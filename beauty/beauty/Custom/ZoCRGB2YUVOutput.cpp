/*
 * Draws the incoming RGB texture into a framebuffer as NV12 or I420 bytes, or unchanged for BGRA,
 * then passes the frame to a completion block. The data type steers three things: the fragment
 * program, the size the framebuffer is rounded up to, and how many rows are drawn. It therefore
 * has to be settled before the input size arrives, because the size is worked out from the type at
 * that moment. A region handed in for a frame is held in shared fields, used by that frame's draw
 * and then dropped.
 */
#include "beauty/beauty/Custom/ZoCRGB2YUVOutput.h"

#include <algorithm>
#include <cmath>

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
  // The NV12 program matches the initial dataType_ of 0, so an output whose type is left alone
  // packs NV12.
  output->initWithShaders(ZoCDefaultVertexShader(), kPackNV12Key);
  return output;
}

void ZoCRGB2YUVOutput::setDataType(int64_t dataType) {
  // Without this test a caller that sets the type before each frame would rebuild the program each
  // time. The framebuffer size is not touched here: setInputSize reads the type when it rounds.
  if (dataType == dataType_) return;
  dataType_ = dataType;
  reInitFragment();
}

void ZoCRGB2YUVOutput::reInitFragment() {
  // The block holds a weak pointer, so it does not keep the output alive by itself, and the lock
  // inside keeps it alive while the program is swapped. weak_from_this needs an owning shared_ptr,
  // which init() provides.
  std::weak_ptr<ZoCOutput> weak = weak_from_this();
  run_sync_on_video_processing_queue([weak] {
    std::shared_ptr<ZoCOutput> self_output = weak.lock();
    if (!self_output) return;
    auto* self = static_cast<ZoCRGB2YUVOutput*>(self_output.get());
    ZoCContext::useImageProcessingContext();
    // NV12 is the fallback for every value other than I420 and BGRA, so a type of 5 also packs
    // NV12.
    const char* key = self->dataType_ == kZoCDataTypeI420   ? kPackI420Key
                      : self->dataType_ == kZoCDataTypeBGRA ? kZoCPassthroughFragmentShader
                                                            : kPackNV12Key;
    self->filterProgram_ =
        ZoCContext::sharedImageProcessingContext()->programForVertexShaderString(ZoCDefaultVertexShader(), key);
    ++self->programBuilds_;
    if (!self->linkFilterProgram()) return;
    // Attribute and uniform locations belong to one linked program, so they are looked up again
    // after each switch.
    self->filterPositionAttribute_ = static_cast<int32_t>(self->filterProgram_->attributeIndex("position"));
    self->filterTextureCoordinateAttribute_ =
        static_cast<int32_t>(self->filterProgram_->attributeIndex("inputTextureCoordinate"));
    self->filterInputTextureUniform_ = static_cast<int32_t>(self->filterProgram_->uniformIndex("inputImageTexture"));
    self->widthUniform_ = static_cast<int32_t>(self->filterProgram_->uniformIndex("width"));
    self->heightUniform_ = static_cast<int32_t>(self->filterProgram_->uniformIndex("height"));
    self->pictureUniform_ = static_cast<int32_t>(self->filterProgram_->uniformIndex("picture"));
    self->regionOriginUniform_ = static_cast<int32_t>(self->filterProgram_->uniformIndex("regionOrigin"));
    self->regionAxesUniform_ = static_cast<int32_t>(self->filterProgram_->uniformIndex("regionAxes"));
    ZoCContext::setActiveShaderProgram(self->filterProgram_);
    glEnableVertexAttribArray(static_cast<GLuint>(self->filterPositionAttribute_));
    glEnableVertexAttribArray(static_cast<GLuint>(self->filterTextureCoordinateAttribute_));
  });
}

ZoSize ZoCRGB2YUVOutput::packedSize(ZoSize picture, int64_t dataType) {
  if (dataType == kZoCDataTypeBGRA) return picture;
  // For a 20 x 10 picture in I420, ceil(20 / 8) * 8 gives 24 and ceil(10 / 16) * 16 gives 16.
  // Sides that are already multiples stay as they are.
  const double across = dataType == kZoCDataTypeI420 ? 8 : 4;
  const double down = dataType == kZoCDataTypeI420 ? 16 : 4;
  return ZoSize{std::ceil(picture.width / across) * across, std::ceil(picture.height / down) * down};
}

int ZoCRGB2YUVOutput::rowsHoldingPlanes() {
  const double height = sizeOfFBO().height;
  // Written as a negation so that a NaN height yields 0 rows as well as a height below 1.
  if (!(height >= 1)) return 0;
  if (dataType_ == kZoCDataTypeBGRA) return static_cast<int>(height);
  return static_cast<int>(std::ceil(height * 3.0 / 8.0));
}

void ZoCRGB2YUVOutput::setInputSize(ZoSize size, int64_t textureIndex) {
  // The forced size is cleared first, so that the size read back below is the new picture's and
  // not the rounded size left by the previous input.
  forceProcessingAtSize(ZoSize{});
  ZoCFilter::setInputSize(size, textureIndex);
  pictureSize_ = ZoCFilter::sizeOfFBO();
  if (!packsAtRoundedSize_) return;
  const ZoSize packed = packedSize(pictureSize_, dataType_);
  if (packed.width != pictureSize_.width || packed.height != pictureSize_.height) forceProcessingAtSize(packed);
}

bool ZoCRGB2YUVOutput::takesInputTextureRegion(int64_t) const {
  return filterProgram_ != nullptr && inputRotation_ == kZoCNoRotation;
}

void ZoCRGB2YUVOutput::setInputTextureRegion(const float* coordinates, int64_t) {
  if (coordinates == nullptr) return;
  std::copy(coordinates, coordinates + 8, region_);
  hasRegion_ = true;
}

void ZoCRGB2YUVOutput::newFrameReadyAtTime(platform::MediaTime time, int64_t) {
  if (dataType_ == kZoCDataTypeBGRA) {
    // The flag is cleared before the draw because the region goes in as the quad's own coordinates
    // here; leaving it set would also select it for the uniforms, applying it twice.
    const bool region = hasRegion_;
    hasRegion_ = false;
    renderToTextureWithVertices(kZoCImageVertices, region ? region_ : textureCoordinatesForRotation(inputRotation_));
    informTargetsAboutNewFrameAtTime(time);
    return;
  }
  // The planes end at the packing's last region, (0.375 + s) of the height
  // with s = (8 - H mod 8) / H; one more row covers rounding. The quad is cut
  // there along the output's vertical axis, for any input rotation, so each
  // drawn fragment samples exactly where the whole quad would have.
  const double height = sizeOfFBO().height;
  double fraction = 1.0;
  // In rows this is 3/8 of H, plus 8 - H mod 8, plus 1. At H = 720 it is 270 + 8 + 1 = 279 rows, a
  // fraction of 0.3875. At H = 8 it would be 12 rows, so the minimum cuts it to the whole quad.
  if (height > 0) fraction = std::min(1.0, 0.375 + (8.0 - std::fmod(height, 8.0)) / height + 1.0 / height);
  const float* full = textureCoordinatesForRotation(inputRotation_);
  const auto f = static_cast<float>(fraction);
  const float vertices[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, -1.0f + 2.0f * f, 1.0f, -1.0f + 2.0f * f};
  const float coordinates[8] = {full[0], full[1], full[2], full[3],
                                full[0] + f * (full[4] - full[0]), full[1] + f * (full[5] - full[1]),
                                full[2] + f * (full[6] - full[2]), full[3] + f * (full[7] - full[3])};
  renderToTextureWithVertices(vertices, coordinates);
  // Cleared after the draw here, since setUniformsAfterInputTexture reads the flag and region_.
  hasRegion_ = false;
  informTargetsAboutNewFrameAtTime(time);
}

void ZoCRGB2YUVOutput::setUniformsAfterInputTexture() {
  const ZoSize size = sizeOfFBO();
  glUniform1f(widthUniform_, static_cast<GLfloat>(size.width));
  glUniform1f(heightUniform_, static_cast<GLfloat>(size.height));
  // Positions past the picture sample its edge; they fall in the padding.
  const ZoSize picture = pictureSize_.IsZero() ? size : pictureSize_;
  glUniform2f(pictureUniform_, static_cast<GLfloat>(picture.width), static_cast<GLfloat>(picture.height));
  // The whole input texture unless a region was handed in; the four
  // corners of a crop's region make a parallelogram, so three give it.
  static constexpr float kWhole[8] = {0, 0, 1, 0, 0, 1, 1, 1};
  const float* c = hasRegion_ ? region_ : kWhole;
  glUniform2f(regionOriginUniform_, c[0], c[1]);
  // Column-major: the first column is the step from corner 0 to corner 1, the second from corner 0
  // to corner 2. The whole texture gives origin (0, 0) and the identity matrix.
  const GLfloat axes[4] = {c[2] - c[0], c[3] - c[1], c[4] - c[0], c[5] - c[1]};
  glUniformMatrix2fv(regionAxesUniform_, 1, GL_FALSE, axes);
}

void ZoCRGB2YUVOutput::informTargetsAboutNewFrameAtTime(platform::MediaTime time) {
  // The exchange takes the request and clears it in one step, so it serves one frame, and a
  // request made by another thread afterwards stays for the next.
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
