/*
 * Generates GLSL for a Gaussian blur and swaps it into the two stages inherited from the two-pass
 * filter. A pixel radius becomes a sample radius, then normalised weights, then a vertex and
 * fragment text, which switchToVertexShader builds into programs for both stages. The vertex and
 * fragment texts must come from the same radius and sigma, because they share the size and the
 * index order of blurCoordinates. A fraction of the image size is only stored until
 * setupFilterForSize turns it into pixels. Changes of radius and program run on the
 * video-processing queue, and these synchronous calls nest, so a call made from the queue must run
 * at once and not wait for itself.
 */
#include "beauty/beauty/ZoCImage/ZoCGaussianBlurFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "basic/utils/zog_logger.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "platform/gl/GL.h"

namespace zomirel {

namespace {
// Pairs of taps passed as varyings; the rest are read at computed places.
constexpr uint32_t kVaryingPairs = 7;

// Six decimals, always with a fractional part, so whole numbers still become float literals: 1
// gives "1.000000". A weight below 0.0000005 is written as zero.
std::string Decimal(double value) {
  char text[48];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

// "coordinate + step * d", or "- step * |d|" for a negative distance.
std::string Shifted(const std::string& base, double distance) {
  // The centre tap needs no offset term. Otherwise the sign goes into the operator and the
  // magnitude into the literal: -1.5 gives "- singleStepOffset * 1.500000".
  if (distance == 0) return base;
  return base + (distance < 0 ? " - " : " + ") + "singleStepOffset * " + Decimal(std::fabs(distance));
}

// The offset is a distance from the centre in texel steps; the same pair is read on both sides,
// each time with the full weight.
struct TapPair {
  float weight;
  float offset;
};

// Pair j merges taps 2j + 1 and 2j + 2 (a tap past the radius weighs 0).
std::vector<TapPair> PairsOf(const std::vector<float>& w, uint32_t radius) {
  std::vector<TapPair> pairs;
  // Rounds up, so an odd radius keeps its last tap: radius 4 gives pairs (1,2) and (3,4), radius 3
  // gives (1,2) and 3 alone.
  const uint32_t count = (radius + 1) / 2;
  for (uint32_t j = 0; j < count; ++j) {
    const uint32_t a = 2 * j + 1;
    const uint32_t b = 2 * j + 2;
    const float wa = w[a];
    // The test must precede the read, since w ends at index radius.
    const float wb = b <= radius ? w[b] : 0.0f;
    const float weight = wa + wb;
    // Linear filtering between texels a and b mixes them by distance, so one read at the weighted
    // mean, times the summed weight, equals both taps. With sigma 2, taps 1 and 2 have relative
    // weights 0.8825 and 0.6065, which puts the read at about 1.407.
    pairs.push_back(TapPair{weight, static_cast<float>((wa * a + wb * b) / weight)});
  }
  return pairs;
}

// The blur direction comes entirely from the two offset uniforms, which lets one text serve the
// vertical and the horizontal pass.
constexpr char kBlurVertexHead[] = R"(#version 120
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
uniform float texelWidthOffset;
uniform float texelHeightOffset;
)";
}  // namespace

std::shared_ptr<ZoCGaussianBlurFilter> ZoCGaussianBlurFilter::init() {
  return initWithFirstStageVertexShaderFromString(
      vertexShaderForOptimizedBlurOfRadius(4, 2.0), fragmentShaderForOptimizedBlurOfRadius(4, 2.0),
      vertexShaderForOptimizedBlurOfRadius(4, 2.0), fragmentShaderForOptimizedBlurOfRadius(4, 2.0));
}

std::shared_ptr<ZoCGaussianBlurFilter> ZoCGaussianBlurFilter::initWithFirstStageVertexShaderFromString(
    const std::string& firstVertex, const std::string& firstFragment, const std::string& secondVertex,
    const std::string& secondFragment) {
  // The constructor is private, which rules out make_shared. initBlur runs on the finished object
  // because it reaches the virtual setupFilterForSize.
  std::shared_ptr<ZoCGaussianBlurFilter> filter(new ZoCGaussianBlurFilter());
  filter->initBlur(firstVertex, firstFragment, secondVertex, secondFragment);
  return filter;
}

void ZoCGaussianBlurFilter::initBlur(const std::string& firstVertex, const std::string& firstFragment,
                                     const std::string& secondVertex, const std::string& secondFragment) {
  // The base receives the shaders before the spacing is set, because setTexelSpacingMultiplier
  // ends in setupFilterForSize, which calls the base again.
  initTextureSampling(firstVertex, firstFragment, secondVertex, secondFragment);
  // Only the first stage's pair is remembered, even when the second stage was given different
  // texts.
  vertexShader_ = firstVertex;
  fragmentShader_ = firstFragment;
  setTexelSpacingMultiplier(1.0);
  // Recorded whatever shaders were passed in, so setting 2 pixels next counts as unchanged and
  // keeps the given pair.
  blurRadiusInPixels_ = 2.0;
  shouldResizeBlurRadiusWithImageSize_ = false;
}

// Samples the Gaussian at whole distances from 0 to radius and divides by the sum over both sides.
// For radius 1 and sigma 1 the samples 0.3989 and 0.2420 sum to 0.8829, giving 0.4519 and 0.2741.
// Sigma must not be zero, since it is a divisor.
std::vector<float> ZoCGaussianBlurFilter::weightsForRadius(uint32_t radius, double sigma) {
  std::vector<float> g(radius + 1);
  for (uint32_t k = 0; k <= radius; ++k) {
    g[k] = static_cast<float>((1.0 / std::sqrt(2.0 * M_PI * sigma * sigma)) *
                              std::exp(-(static_cast<double>(k) * k) / (2.0 * sigma * sigma)));
  }
  float sum = g[0];
  // Every tap but the centre occurs on both sides, hence the factor 2. Without the division by
  // this sum, the cut-off tails would darken the image.
  for (uint32_t k = 1; k <= radius; ++k) sum += 2.0f * g[k];
  for (float& weight : g) weight /= sum;
  return g;
}

// Passes one coordinate per tap, from -radius to +radius, so radius 4 takes 9 varyings. Sigma does
// not matter here because the taps sit at whole texel steps.
std::string ZoCGaussianBlurFilter::vertexShaderForStandardBlurOfRadius(uint32_t radius, double /*sigma*/) {
  if (radius < 1) return ZoCDefaultVertexShader();
  const uint32_t taps = 2 * radius + 1;
  std::string text = kBlurVertexHead;
  text += "varying vec2 blurCoordinates[" + std::to_string(taps) + "];\n";
  text += "void main() {\n  gl_Position = position;\n";
  text += "  vec2 singleStepOffset = vec2(texelWidthOffset, texelHeightOffset);\n";
  for (uint32_t i = 0; i < taps; ++i) {
    // Converted to double before subtracting, as unsigned arithmetic would wrap for the taps left
    // of the centre.
    const double distance = static_cast<double>(i) - radius;
    text += "  blurCoordinates[" + std::to_string(i) + "] = " + Shifted("inputTextureCoordinate.xy", distance) + ";\n";
  }
  text += "}\n";
  return text;
}

std::string ZoCGaussianBlurFilter::fragmentShaderForStandardBlurOfRadius(uint32_t radius, double sigma) {
  if (radius < 1) return kZoCPassthroughFragmentShader;
  const std::vector<float> w = weightsForRadius(radius, sigma);
  const uint32_t taps = 2 * radius + 1;
  std::string text = "#version 120\nuniform sampler2D inputImageTexture;\n";
  text += "varying vec2 blurCoordinates[" + std::to_string(taps) + "];\n";
  text += "void main() {\n  vec4 sum = vec4(0.0);\n";
  for (uint32_t i = 0; i < taps; ++i) {
    // Distance from the centre without unsigned wrap: for radius 4, tap 1 and tap 7 both use
    // weight 3.
    const uint32_t k = i > radius ? i - radius : radius - i;
    text += "  sum += texture2D(inputImageTexture, blurCoordinates[" + std::to_string(i) + "]) * " + Decimal(w[k]) +
            ";\n";
  }
  text += "  gl_FragColor = sum;\n}\n";
  return text;
}

// Index 0 is the centre; pair j takes index 2j + 1 on the positive side and 2j + 2 on the
// negative. Radius 4 needs 5 varyings instead of 9, and the array stops growing at 15, reached at
// radius 13.
std::string ZoCGaussianBlurFilter::vertexShaderForOptimizedBlurOfRadius(uint32_t radius, double sigma) {
  if (radius < 1) return ZoCDefaultVertexShader();
  const std::vector<TapPair> pairs = PairsOf(weightsForRadius(radius, sigma), radius);
  const auto inVaryings = std::min<size_t>(pairs.size(), kVaryingPairs);
  std::string text = kBlurVertexHead;
  text += "varying vec2 blurCoordinates[" + std::to_string(1 + 2 * inVaryings) + "];\n";
  text += "void main() {\n  gl_Position = position;\n";
  text += "  vec2 singleStepOffset = vec2(texelWidthOffset, texelHeightOffset);\n";
  text += "  blurCoordinates[0] = inputTextureCoordinate.xy;\n";
  for (size_t j = 0; j < inVaryings; ++j) {
    text += "  blurCoordinates[" + std::to_string(2 * j + 1) + "] = " +
            Shifted("inputTextureCoordinate.xy", pairs[j].offset) + ";\n";
    text += "  blurCoordinates[" + std::to_string(2 * j + 2) + "] = " +
            Shifted("inputTextureCoordinate.xy", -pairs[j].offset) + ";\n";
  }
  text += "}\n";
  return text;
}

// For radius 4 and sigma 2 the centre weighs about 0.2042 and the pairs 0.3040 and 0.0939;
// counting each pair twice, the total is 1. The array size must repeat the vertex text's
// calculation, or the two will not link.
std::string ZoCGaussianBlurFilter::fragmentShaderForOptimizedBlurOfRadius(uint32_t radius, double sigma) {
  if (radius < 1) return kZoCPassthroughFragmentShader;
  const std::vector<float> w = weightsForRadius(radius, sigma);
  const std::vector<TapPair> pairs = PairsOf(w, radius);
  const auto inVaryings = std::min<size_t>(pairs.size(), kVaryingPairs);
  std::string text = "#version 120\nuniform sampler2D inputImageTexture;\n";
  // The vertex text declares the same two uniforms. In a linked program equal names are one
  // uniform, so a single value reaches both stages.
  text += "uniform float texelWidthOffset;\nuniform float texelHeightOffset;\n";
  text += "varying vec2 blurCoordinates[" + std::to_string(1 + 2 * inVaryings) + "];\n";
  text += "void main() {\n  vec4 sum = vec4(0.0);\n";
  text += "  sum += texture2D(inputImageTexture, blurCoordinates[0]) * " + Decimal(w[0]) + ";\n";
  for (size_t j = 0; j < inVaryings; ++j) {
    text += "  sum += texture2D(inputImageTexture, blurCoordinates[" + std::to_string(2 * j + 1) + "]) * " +
            Decimal(pairs[j].weight) + ";\n";
    text += "  sum += texture2D(inputImageTexture, blurCoordinates[" + std::to_string(2 * j + 2) + "]) * " +
            Decimal(pairs[j].weight) + ";\n";
  }
  if (pairs.size() > kVaryingPairs) {
    text += "  vec2 singleStepOffset = vec2(texelWidthOffset, texelHeightOffset);\n";
    // Continues where the varyings ended, measuring from the centre coordinate. Radius 16 has 8
    // pairs, so only pair 7 is read here, once on each side.
    for (size_t j = kVaryingPairs; j < pairs.size(); ++j) {
      text += "  sum += texture2D(inputImageTexture, " + Shifted("blurCoordinates[0]", pairs[j].offset) + ") * " +
              Decimal(pairs[j].weight) + ";\n";
      text += "  sum += texture2D(inputImageTexture, " + Shifted("blurCoordinates[0]", -pairs[j].offset) + ") * " +
              Decimal(pairs[j].weight) + ";\n";
    }
  }
  text += "  gl_FragColor = sum;\n}\n";
  return text;
}

int ZoCGaussianBlurFilter::sampleRadiusForPixelRadius(double radius) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(radius < kMaximumPixelRadius)) return -1;
  if (radius < 1) return 0;
  // Solves exp(-x² / 2r²) / sqrt(2πr²) = 1/256 for x². The logarithm must be negative for the root
  // to exist: at 102 the square root term is about 255.7, at 103 about 258.2, hence the limit for
  // whole radii.
  const double reach = -2.0 * radius * radius * std::log(std::sqrt(2.0 * M_PI * radius * radius) / 256.0);
  const auto n = static_cast<int>(std::floor(std::sqrt(reach)));
  // Makes an odd result even by adding one. Radius 2 has a reach of about 31.5, whose root 5.6 is
  // cut to 5 and becomes 6.
  return n + n % 2;
}

void ZoCGaussianBlurFilter::setBlurRadiusInPixels(double radius) {
  run_sync_on_video_processing_queue([&] { applyBlurRadius(radius); });
}

void ZoCGaussianBlurFilter::applyBlurRadius(double radius) {
  if (std::isnan(radius)) {
    ZOC_LOGE("blur radius is not a number: refused");
    return;
  }
  // The limit applies to the rounded value: 102.4 passes as 102, while 102.5 becomes 103 and is
  // refused.
  const double rounded = std::round(radius);
  if (rounded == blurRadiusInPixels_) {
    // An explicit radius overrides a waiting fraction even when no shader has to change.
    shouldResizeBlurRadiusWithImageSize_ = false;
    return;
  }
  const int samples = sampleRadiusForPixelRadius(rounded);
  // Refused before anything is stored, so the old radius and shaders stay in use.
  if (samples < 0) {
    ZOC_LOGE("blur radius %.1f pixels is beyond %.0f: refused", radius, kMaximumPixelRadius);
    return;
  }
  // Must be stored before the switch. switchToVertexShader ends in setupFilterForSize, which can
  // come back here while a fraction is waiting; the same rounded radius then takes the early
  // return above and ends the recursion.
  blurRadiusInPixels_ = rounded;
  const auto n = static_cast<uint32_t>(samples);
  switchToVertexShader(vertexShaderForOptimizedBlurOfRadius(n, rounded),
                       fragmentShaderForOptimizedBlurOfRadius(n, rounded));
  shouldResizeBlurRadiusWithImageSize_ = false;
}

void ZoCGaussianBlurFilter::setBlurRadiusAsFractionOfImageWidth(double fraction) {
  if (fraction < 0) return;
  // Compared with the old fraction, so this has to come before the assignment. Nothing is built
  // yet: 0.02 of a 640 pixel wide image later gives 12.8, rounded to 13.
  shouldResizeBlurRadiusWithImageSize_ = fraction > 0 && fraction != blurRadiusAsFractionOfImageWidth_;
  blurRadiusAsFractionOfImageWidth_ = fraction;
  blurRadiusAsFractionOfImageHeight_ = 0;
}

void ZoCGaussianBlurFilter::setBlurRadiusAsFractionOfImageHeight(double fraction) {
  if (fraction < 0) return;
  shouldResizeBlurRadiusWithImageSize_ = fraction > 0 && fraction != blurRadiusAsFractionOfImageHeight_;
  blurRadiusAsFractionOfImageHeight_ = fraction;
  // Width and height exclude each other; setupFilterForSize relies on this when it tests the width
  // fraction alone.
  blurRadiusAsFractionOfImageWidth_ = 0;
}

void ZoCGaussianBlurFilter::setTexelSpacingMultiplier(double multiplier) {
  texelSpacingMultiplier_ = multiplier;
  setVerticalTexelSpacing(multiplier);
  setHorizontalTexelSpacing(multiplier);
  // Runs the setup again for the current size, which also applies a fraction that is still
  // waiting.
  setupFilterForSize(sizeOfFBO());
}

void ZoCGaussianBlurFilter::setupFilterForSize(ZoSize size) {
  ZoCTwoPassTextureSamplingFilter::setupFilterForSize(size);
  if (!shouldResizeBlurRadiusWithImageSize_) return;
  if (blurRadiusAsFractionOfImageWidth_ > 0) {
    setBlurRadiusInPixels(size.width * blurRadiusAsFractionOfImageWidth_);
  } else {
    setBlurRadiusInPixels(size.height * blurRadiusAsFractionOfImageHeight_);
  }
}

// Replaces both stages with programs built from one pair and looks up their attribute and uniform
// places again, since those belong to a particular linked program. The steps share one queue task,
// so no other task on that queue can draw with a half-replaced filter.
void ZoCGaussianBlurFilter::switchToVertexShader(const std::string& vertex, const std::string& fragment) {
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    vertexShader_ = vertex;
    fragmentShader_ = fragment;
    // Kept values name places in the old program.
    uniformStateRestorationBlocks_.clear();
    secondProgramUniformStateRestorationBlocks_.clear();
    filterProgram_ = ZoCContext::sharedImageProcessingContext()->programForVertexShaderString(vertex, fragment);
    // Places exist only after a successful link, so a failed one skips the lookups.
    if (linkFilterProgram()) {
      filterPositionAttribute_ = static_cast<int32_t>(filterProgram_->attributeIndex("position"));
      filterTextureCoordinateAttribute_ =
          static_cast<int32_t>(filterProgram_->attributeIndex("inputTextureCoordinate"));
      filterInputTextureUniform_ = static_cast<int32_t>(filterProgram_->uniformIndex("inputImageTexture"));
      verticalPassTexelWidthOffsetUniform_ = static_cast<int32_t>(filterProgram_->uniformIndex("texelWidthOffset"));
      verticalPassTexelHeightOffsetUniform_ = static_cast<int32_t>(filterProgram_->uniformIndex("texelHeightOffset"));
      ZoCContext::setActiveShaderProgram(filterProgram_);
      glEnableVertexAttribArray(static_cast<GLuint>(filterPositionAttribute_));
      glEnableVertexAttribArray(static_cast<GLuint>(filterTextureCoordinateAttribute_));
    }
    secondFilterProgram_ =
        ZoCContext::sharedImageProcessingContext()->programForVertexShaderString(vertex, fragment);
    if (linkProgramOrDrop(&secondFilterProgram_, [this] { initializeSecondaryAttributes(); })) {
      secondFilterPositionAttribute_ = static_cast<int32_t>(secondFilterProgram_->attributeIndex("position"));
      secondFilterTextureCoordinateAttribute_ =
          static_cast<int32_t>(secondFilterProgram_->attributeIndex("inputTextureCoordinate"));
      secondFilterInputTextureUniform_ = static_cast<int32_t>(secondFilterProgram_->uniformIndex("inputImageTexture"));
      // The generated fragment texts declare no inputImageTexture2; the lookup matters only for a
      // pair that does.
      secondFilterInputTextureUniform2_ =
          static_cast<int32_t>(secondFilterProgram_->uniformIndex("inputImageTexture2"));
      horizontalPassTexelWidthOffsetUniform_ =
          static_cast<int32_t>(secondFilterProgram_->uniformIndex("texelWidthOffset"));
      horizontalPassTexelHeightOffsetUniform_ =
          static_cast<int32_t>(secondFilterProgram_->uniformIndex("texelHeightOffset"));
      ZoCContext::setActiveShaderProgram(secondFilterProgram_);
      glEnableVertexAttribArray(static_cast<GLuint>(secondFilterPositionAttribute_));
      glEnableVertexAttribArray(static_cast<GLuint>(secondFilterTextureCoordinateAttribute_));
    }
    // Has to follow both lookups. Uniforms of a newly linked program start at 0, and with zero
    // texel offsets every tap would read the same texel, leaving the image unblurred.
    setupFilterForSize(sizeOfFBO());
    // Blocks until GL has carried out the commands issued so far, so the caller resumes with the
    // switch complete.
    glFinish();
  });
}

}  // namespace zomirel
