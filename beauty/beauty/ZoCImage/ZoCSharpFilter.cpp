/*
 * Pushes each pixel away from its four neighbours in a single pass, with a strength set by a
 * uniform and by the input's alpha. The step to a neighbour is worked out when the size is set up,
 * kept in two factors, and sent to GL both at once and again through
 * setUniformsAfterInputTexture(). The same factors tell inputReach() how far around a region the
 * draw samples.
 */
#include "beauty/beauty/ZoCImage/ZoCSharpFilter.h"

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "platform/gl/GL.h"

namespace zomirel {

namespace {
// The five weights sum to 1 (1 + 4s - 4s), so flat areas keep their colour at any sharpness.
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

// With sharpness 0.5 the weights are 3 and -0.5: a centre of 0.6 among neighbours of 0.5 becomes
// 1.8 - 1.0 = 0.8, and an alpha of 0.5 brings it back to 0.7.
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
    // Without a program the locations stay -1, which glUniform calls ignore.
    if (!filter->filterProgram_) return;
    ZoCContext::useImageProcessingContext();
    filter->sharpnessUniform_ = static_cast<int32_t>(filter->filterProgram_->uniformIndex("sharpness"));
    filter->imageWidthFactorUniform_ = static_cast<int32_t>(filter->filterProgram_->uniformIndex("imageWidthFactor"));
    filter->imageHeightFactorUniform_ =
        static_cast<int32_t>(filter->filterProgram_->uniformIndex("imageHeightFactor"));
  });
  // Has to follow the lookup, since setFloat() is given the location found there.
  filter->setSharpness(0);
  return filter;
}

void ZoCSharpFilter::setSharpness(double sharpness) {
  sharpness_ = sharpness;
  setFloat(static_cast<float>(sharpness), sharpnessUniform_, filterProgram_);
}

void ZoCSharpFilter::setupFilterForSize(ZoSize size) {
  run_sync_on_video_processing_queue([&] {
    // An empty size keeps the earlier factors and avoids a division by zero.
    if (size.width <= 0 || size.height <= 0) return;
    // For 1280x720 the factors are 1/1280 and 1/720; a rotation that swaps the sides makes them
    // 1/720 and 1/1280.
    const bool swapped = ZoCRotationSwapsWidthAndHeight(inputRotation_);
    imageWidthFactor_ = static_cast<float>(1.0 / (swapped ? size.height : size.width));
    imageHeightFactor_ = static_cast<float>(1.0 / (swapped ? size.width : size.height));
    if (!filterProgram_) return;
    ZoCContext::setActiveShaderProgram(filterProgram_);
    glUniform1f(imageWidthFactorUniform_, imageWidthFactor_);
    glUniform1f(imageHeightFactorUniform_, imageHeightFactor_);
  });
}

bool ZoCSharpFilter::inputReach(int64_t textureIndex, ZoSize inputSize, ZoSize* reach) const {
  if (textureIndex != 0) return false;
  // The neighbours are one step of the filter's size away.
  *reach = ZoSize{inputSize.width * imageWidthFactor_, inputSize.height * imageHeightFactor_};
  return true;
}

void ZoCSharpFilter::setUniformsAfterInputTexture() {
  glUniform1f(imageWidthFactorUniform_, imageWidthFactor_);
  glUniform1f(imageHeightFactorUniform_, imageHeightFactor_);
}

}  // namespace zomirel
