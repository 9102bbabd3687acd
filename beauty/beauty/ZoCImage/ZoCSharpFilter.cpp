#include "beauty/beauty/ZoCImage/ZoCSharpFilter.h"

#include <algorithm>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "platform/gl/GL.h"

namespace zomirel {

namespace {
constexpr char kSharpenVertex[] = R"(#version 120
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
uniform float imageWidthFactor;
uniform float imageHeightFactor;
uniform float sharpness;
varying vec2 textureCoordinate;
varying vec2 leftTextureCoordinate;
varying vec2 rightTextureCoordinate;
varying vec2 topTextureCoordinate;
varying vec2 bottomTextureCoordinate;
varying float centreMultiplier;
varying float edgeMultiplier;
void main() {
  gl_Position = position;
  vec2 across = vec2(imageWidthFactor, 0.0);
  vec2 down = vec2(0.0, imageHeightFactor);
  textureCoordinate = inputTextureCoordinate.xy;
  leftTextureCoordinate = inputTextureCoordinate.xy - across;
  rightTextureCoordinate = inputTextureCoordinate.xy + across;
  topTextureCoordinate = inputTextureCoordinate.xy + down;
  bottomTextureCoordinate = inputTextureCoordinate.xy - down;
  centreMultiplier = 1.0 + 4.0 * sharpness;
  edgeMultiplier = sharpness;
}
)";

constexpr char kSharpenFragment[] = R"(#version 120
uniform sampler2D inputImageTexture;
varying vec2 textureCoordinate;
varying vec2 leftTextureCoordinate;
varying vec2 rightTextureCoordinate;
varying vec2 topTextureCoordinate;
varying vec2 bottomTextureCoordinate;
varying float centreMultiplier;
varying float edgeMultiplier;
void main() {
  vec4 centre = texture2D(inputImageTexture, textureCoordinate);
  vec3 neighbours = texture2D(inputImageTexture, leftTextureCoordinate).rgb +
                    texture2D(inputImageTexture, rightTextureCoordinate).rgb +
                    texture2D(inputImageTexture, topTextureCoordinate).rgb +
                    texture2D(inputImageTexture, bottomTextureCoordinate).rgb;
  vec3 sharpened = centre.rgb * centreMultiplier - neighbours * edgeMultiplier;
  gl_FragColor = vec4(mix(centre.rgb, sharpened, centre.a), 1.0);
}
)";
}  // namespace

std::shared_ptr<ZoCSharpFilter> ZoCSharpFilter::init() {
  std::shared_ptr<ZoCSharpFilter> filter(new ZoCSharpFilter());
  filter->initWithShaders(kSharpenVertex, kSharpenFragment);
  run_sync_on_video_processing_queue([&] {
    if (!filter->filterProgram_) return;
    ZoCContext::useImageProcessingContext();
    filter->sharpnessUniform_ = static_cast<int32_t>(filter->filterProgram_->uniformIndex("sharpness"));
    filter->imageWidthFactorUniform_ = static_cast<int32_t>(filter->filterProgram_->uniformIndex("imageWidthFactor"));
    filter->imageHeightFactorUniform_ =
        static_cast<int32_t>(filter->filterProgram_->uniformIndex("imageHeightFactor"));
  });
  filter->setSharpness(0);
  return filter;
}

void ZoCSharpFilter::setSharpness(double sharpness) {
  sharpness_ = sharpness;
  setFloat(static_cast<float>(sharpness), sharpnessUniform_, filterProgram_);
}

void ZoCSharpFilter::setupFilterForSize(ZoSize size) {
  run_sync_on_video_processing_queue([&] {
    if (size.width <= 0 || size.height <= 0) return;
    const bool swapped = ZoCRotationSwapsWidthAndHeight(inputRotation_);
    imageWidthFactor_ = static_cast<float>(1.0 / (swapped ? size.height : size.width));
    imageHeightFactor_ = static_cast<float>(1.0 / (swapped ? size.width : size.height));
    if (!filterProgram_) return;
    ZoCContext::setActiveShaderProgram(filterProgram_);
    glUniform1f(imageWidthFactorUniform_, imageWidthFactor_);
    glUniform1f(imageHeightFactorUniform_, imageHeightFactor_);
  });
}

bool ZoCSharpFilter::readsOnlyInputRegion(ZoSize inputSize, int64_t textureIndex, ZoRect* region) {
  if (textureIndex != 0 || inputRotation_ != kZoCNoRotation) return false;
  const ZoSize out = sizeOfFBO();
  if (out.width != inputSize.width || out.height != inputSize.height) return false;
  ZoRect read;
  if (!regionTargetsRead(&read)) return false;
  const double x0 = std::max(0.0, read.x - 1);
  const double y0 = std::max(0.0, read.y - 1);
  const double x1 = std::min(inputSize.width, read.x + read.width + 1);
  const double y1 = std::min(inputSize.height, read.y + read.height + 1);
  *region = ZoRect{x0, y0, x1 - x0, y1 - y0};
  return true;
}

void ZoCSharpFilter::setUniformsAfterInputTexture() {
  glUniform1f(imageWidthFactorUniform_, imageWidthFactor_);
  glUniform1f(imageHeightFactorUniform_, imageHeightFactor_);
}

}  // namespace zomirel
