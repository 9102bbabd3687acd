/*
 * Smooths, sharpens, whitens and reddens a frame with four chained GL filters. The first blur
 * gives a local mean, the border filter squares the frame's distance from it, and the second blur
 * averages that into a variance. The smooth filter then reads frame, mean and variance in a single
 * draw. Strengths set on the group are stored in the smooth filter, which hands them to its shader
 * in newFrameReadyAtTime just before drawing. All four filters must exist before a level is set or
 * the chain is connected.
 */
#include "beauty/beauty/ZoCImage/ZoCFenwaFilter.h"

#include <algorithm>
#include <cmath>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "platform/gl/GL.h"

namespace zomirel {

namespace {
constexpr double kFenwaShorterSide = 360;

// Nine sample points centred on the pixel: i - 4 runs from -4 to 4, so at a spacing of 1.5 texels
// the outermost taps lie 6 texels away. The array length must match the one in the fragment
// shader.
constexpr char kFenwaBlurVertex[] = R"(#version 120
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
uniform float texelWidthOffset;
uniform float texelHeightOffset;
varying vec2 blurCoordinates[9];
void main() {
  gl_Position = position;
  vec2 step = vec2(texelWidthOffset, texelHeightOffset);
  for (int i = 0; i < 9; ++i) blurCoordinates[i] = inputTextureCoordinate.xy + step * float(i - 4);
}
)";

// Equal weights: 9 x 0.1111 = 0.9999, so a flat area keeps its value to within rounding. Alpha is
// written as 1 because the later shaders read only rgb from a blurred texture.
constexpr char kFenwaBlurFragment[] = R"(#version 120
uniform sampler2D inputImageTexture;
varying vec2 blurCoordinates[9];
void main() {
  vec3 sum = vec3(0.0);
  for (int i = 0; i < 9; ++i) sum += texture2D(inputImageTexture, blurCoordinates[i]).rgb;
  gl_FragColor = vec4(sum * 0.1111, 1.0);
}
)";

// Both inputs at the output's own coordinate.
constexpr char kFenwaBorderFragment[] = R"(#version 120
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
void main() {
  vec3 d = (texture2D(inputImageTexture, textureCoordinate).rgb -
            texture2D(inputImageTexture2, textureCoordinate).rgb) * 7.07;
  gl_FragColor = vec4(min(d * d, vec3(1.0)), 1.0);
}
)";

// The skin weight p needs both the pixel and its mean to be red: 0.45 in each gives (0.35 - 0.2) x
// 4 = 0.6. Flatness equals 0.1 / (variance + 0.1), so it is 1 at variance 0 and 0.5 at 0.1. The
// high-pass weights sum to 1 (0.25 + 4 x 0.125 + 4 x 0.0625), so a flat area yields no detail. The
// 0.00001 keeps log(1.0 + d) away from zero, and at whitenStrength 0 it is also the mix weight,
// which leaves sh practically unchanged.
constexpr char kFenwaSmoothFragment[] = R"(#version 120
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
uniform sampler2D inputImageTexture3;
uniform float blurStrength;
uniform float sharpenStrength;
uniform float whitenStrength;
uniform float redStrength;
uniform float texelWidthOffset;
uniform float texelHeightOffset;

vec3 imageAt(vec2 offset) { return texture2D(inputImageTexture, textureCoordinate + offset).rgb; }

void main() {
  vec4 image = texture2D(inputImageTexture, textureCoordinate);
  vec3 i = image.rgb;
  vec3 mean = texture2D(inputImageTexture2, textureCoordinate).rgb;
  vec3 v = texture2D(inputImageTexture3, textureCoordinate).rgb;
  // Skin: red above 0.2 and a mean red above 0.3.
  float p = clamp((min(i.r, mean.r - 0.1) - 0.2) * 4.0, 0.0, 1.0);
  float variance = (v.r + v.g + v.b) / 3.0;
  float flatness = 1.0 - variance / (variance + 0.1);
  vec3 sc = mix(i, mean, flatness * p * blurStrength);
  vec2 dx = vec2(texelWidthOffset, 0.0);
  vec2 dy = vec2(0.0, texelHeightOffset);
  vec3 edges = imageAt(dx) + imageAt(-dx) + imageAt(dy) + imageAt(-dy);
  vec3 diagonals = imageAt(dx + dy) + imageAt(-dx - dy) + imageAt(dy - dx) + imageAt(dx - dy);
  vec3 highPass = i - (0.25 * i + 0.125 * edges + 0.0625 * diagonals);
  vec3 sr = clamp(sc + highPass.g + highPass * max(0.0, variance - 0.05) / (variance + 0.1), 0.0, 1.0);
  vec3 sh = clamp(mix(sc, sr, sharpenStrength), 0.0, 1.0);
  vec3 w = (sh - 0.5) * (1.0 + whitenStrength * 0.125) + 0.5;
  float value = max(max(w.r, w.g), w.b);
  float d = max(4.0 * value * whitenStrength + 0.00001, 0.00001);
  w = log(max(vec3(1.0) + d * w, vec3(0.0001))) / log(1.0 + d);
  w = mix(sh, w, min(d, 0.8));
  mat3 ruddiness = mat3(1.1102, -0.0774, -0.0228, -0.0598, 1.0826, -0.0228, -0.061, -0.1186, 1.1772);
  gl_FragColor = vec4(mix(w, ruddiness * w, redStrength * 0.7), image.a);
}
)";

// Call this on the video processing queue. The result is -1 when the program failed to link and
// was dropped, and GL silently ignores a uniform set at location -1.
int32_t FenwaUniform(const std::shared_ptr<ZoCProgram>& program, const char* name) {
  if (!program) return -1;
  ZoCContext::useImageProcessingContext();
  return static_cast<int32_t>(program->uniformIndex(name));
}
}  // namespace

// For 1001x999 the scale is 360 / 999 = 0.36036, which gives 361x360. The cap at 1 keeps a small
// input such as 300x200 from being enlarged.
ZoSize FwBeautyReducedSize(ZoSize input) {
  const double shorter = std::min(input.width, input.height);
  // A zero side would divide by zero below, so an empty size passes through unchanged.
  if (shorter <= 0) return input;
  const double s = std::min(1.0, kFenwaShorterSide / shorter);
  return ZoSize{std::round(input.width * s), std::round(input.height * s)};
}

// One shader pair serves both passes, because the blur direction comes from the texel offset
// uniforms and not from the shader text.
std::shared_ptr<FwBeautyBlurFilter> FwBeautyBlurFilter::init() {
  std::shared_ptr<FwBeautyBlurFilter> filter(new FwBeautyBlurFilter());
  filter->initTextureSampling(kFenwaBlurVertex, kFenwaBlurFragment, kFenwaBlurVertex, kFenwaBlurFragment);
  filter->setVerticalTexelSpacing(1.5);
  filter->setHorizontalTexelSpacing(1.5);
  return filter;
}

// Multiplying by 7.07 before squaring gives about 50 times the squared difference: 0.1 becomes
// 0.5, and anything beyond about 0.141 saturates at 1.
std::shared_ptr<FwBeautyBorderFilter> FwBeautyBorderFilter::init() {
  std::shared_ptr<FwBeautyBorderFilter> filter(new FwBeautyBorderFilter());
  filter->initTwoInput(kVertexShader, kFenwaBorderFragment);
  return filter;
}

std::shared_ptr<FwBeautySmoothFilter> FwBeautySmoothFilter::init() {
  std::shared_ptr<FwBeautySmoothFilter> filter(new FwBeautySmoothFilter());
  filter->initThreeInput(kVertexShader, kFenwaSmoothFragment);
  // The lookup is synchronous so that the locations are set before updateBlurAndSharpenStrength
  // uses them below.
  run_sync_on_video_processing_queue([&] {
    const std::shared_ptr<ZoCProgram>& program = filter->filterProgram_;
    filter->blurStrengthUniform_ = FenwaUniform(program, "blurStrength");
    filter->sharpenStrengthUniform_ = FenwaUniform(program, "sharpenStrength");
    filter->whitenStrengthUniform_ = FenwaUniform(program, "whitenStrength");
    filter->redStrengthUniform_ = FenwaUniform(program, "redStrength");
    filter->texelWidthOffsetUniform_ = FenwaUniform(program, "texelWidthOffset");
    filter->texelHeightOffsetUniform_ = FenwaUniform(program, "texelHeightOffset");
  });
  filter->updateBlurAndSharpenStrength(true);
  return filter;
}

// The sharpening follows the smoothing: a blur strength of 0.5 sends 0.3 x 0.25 = 0.075.
void FwBeautySmoothFilter::updateBlurAndSharpenStrength(bool /*force*/) {
  // The atomic is read once, so both uniforms derive from the same strength even if a setter runs
  // meanwhile.
  const double blur = blurStrength_;
  const auto sharpen = static_cast<float>(0.3 * blur * blur);
  sentSharpenStrength_ = sharpen;
  setFloat(static_cast<float>(blur), blurStrengthUniform_, filterProgram_);
  setFloat(sharpen, sharpenStrengthUniform_, filterProgram_);
}

void FwBeautySmoothFilter::newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) {
  updateBlurAndSharpenStrength(false);
  // With the default 360x640 the step is a fixed share of the frame: on a 1080x1920 frame the
  // neighbours lie 3 pixels away, on 720x1280 they lie 2 away.
  const ZoSize steps = sharpenSize_.IsZero() ? sizeOfFBO() : sharpenSize_;
  // An empty output size would divide by zero, so the offsets sent earlier stay in force.
  if (steps.width > 0 && steps.height > 0) {
    sentTexelOffsets_ = ZoSize{1.0 / steps.width, 1.0 / steps.height};
    setFloat(static_cast<float>(sentTexelOffsets_.width), texelWidthOffsetUniform_, filterProgram_);
    setFloat(static_cast<float>(sentTexelOffsets_.height), texelHeightOffsetUniform_, filterProgram_);
  }
  setFloat(static_cast<float>(whitenStrength_.load()), whitenStrengthUniform_, filterProgram_);
  setFloat(static_cast<float>(redStrength_.load()), redStrengthUniform_, filterProgram_);
  // The draw comes last, after the uniforms for this frame have been handed over.
  ZoCThreeInputFilter::newFrameReadyAtTime(time, textureIndex);
}

std::shared_ptr<ZoCFenwaFilter> ZoCFenwaFilter::init() {
  std::shared_ptr<ZoCFenwaFilter> group(new ZoCFenwaFilter());
  group->smoothBlurFilter_ = FwBeautyBlurFilter::init();
  group->addFilter(group->smoothBlurFilter_);
  group->borderFilter_ = FwBeautyBorderFilter::init();
  group->addFilter(group->borderFilter_);
  group->borderBlurFilter_ = FwBeautyBlurFilter::init();
  group->addFilter(group->borderBlurFilter_);
  group->smoothFilter_ = FwBeautySmoothFilter::init();
  group->addFilter(group->smoothFilter_);
  group->setSmoothSharpenSize(ZoSize{360, 640});
  // Connecting needs all four filters, so it follows their creation.
  group->updateFilterChain();
  return group;
}

std::shared_ptr<ZoCFenwaFilter> ZoCFenwaFilter::initWithSharpnessEnhancement(bool /*enable*/) {
  std::shared_ptr<ZoCFenwaFilter> group = init();
  group->setBeautyLevel(0);
  group->setWhitenessLevel(0);
  group->setRuddinessLevel(0);
  return group;
}

// This writes the same strength as setBeautyLevel, so the later of the two calls wins.
// smoothBlurAlpha_ remembers only values given here.
void ZoCFenwaFilter::setSmoothBlurAlpha(double alpha) {
  smoothBlurAlpha_ = alpha;
  smoothFilter_->setBlurStrength(alpha);
}

void ZoCFenwaFilter::setSmoothSharpenSize(ZoSize size) {
  smoothSharpenSize_ = size;
  smoothFilter_->setSharpenSize(size);
}

void ZoCFenwaFilter::setSmoothSharpenStrength(double strength) {
  smoothSharpenStrength_ = strength;
  smoothFilter_->setSharpenStrength(strength);
}

// Clearing the links first lets this run again without connecting a target twice.
void ZoCFenwaFilter::updateFilterChain() {
  smoothBlurFilter_->removeAllTargets();
  borderFilter_->removeAllTargets();
  borderBlurFilter_->removeAllTargets();
  // The mean goes in at index 1 of both filters, because index 0 is kept for the frame that the
  // group feeds to its initial filters.
  smoothBlurFilter_->addTarget(borderFilter_, 1);
  smoothBlurFilter_->addTarget(smoothFilter_, 1);
  borderFilter_->addTarget(borderBlurFilter_, 1);
  borderBlurFilter_->addTarget(smoothFilter_, 2);
  setInitialFilters({smoothBlurFilter_, borderFilter_, smoothFilter_});
  setTerminalFilter(smoothFilter_);
}

}  // namespace zomirel
