/*
 * Builds a two-input blend program, looks up its mix uniform on the video queue and keeps the
 * stored level and the uniform in step. The watermark variant reuses that set-up with its own
 * shader and a full mix. Before each of its draws it works out texture coordinates from the
 * overlay size, the output size and the second input's rotation, and binds them for the overlay.
 * Those coordinates may run outside 0..1, and its shader relies on that to leave the border
 * untouched.
 */
#include "beauty/beauty/ZoCImage/ZoCAlphaBlendFilter.h"

#include <algorithm>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "platform/gl/GL.h"

namespace zomirel {

const char ZoCAlphaBlendFilter::kFragmentShader[] = R"(#version 120
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
uniform float mixturePercent;
void main() {
  vec4 frame = texture2D(inputImageTexture, textureCoordinate);
  vec4 overlay = texture2D(inputImageTexture2, textureCoordinate2);
  gl_FragColor = vec4(mix(frame.rgb, overlay.rgb, overlay.a * mixturePercent), frame.a);
}
)";

// Outside the overlay's rectangle the coordinates leave 0..1: nothing is
// laid there, rather than the overlay's edge stretched.
const char ZoCWaterBlendFilter::kFragmentShader[] = R"(#version 120
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
uniform float mixturePercent;
void main() {
  vec4 frame = texture2D(inputImageTexture, textureCoordinate);
  vec4 overlay = texture2D(inputImageTexture2, textureCoordinate2);
  if (any(lessThan(textureCoordinate2, vec2(0.0))) || any(greaterThan(textureCoordinate2, vec2(1.0)))) {
    overlay = vec4(0.0);
  }
  float alpha = overlay.a == 0.0 ? 1.0 : overlay.a;
  gl_FragColor = vec4(mix(frame.rgb, overlay.rgb / alpha, overlay.a * mixturePercent), frame.a);
}
)";

std::shared_ptr<ZoCAlphaBlendFilter> ZoCAlphaBlendFilter::init() {
  std::shared_ptr<ZoCAlphaBlendFilter> filter(new ZoCAlphaBlendFilter());
  filter->initBlend(kFragmentShader, 0.5);
  return filter;
}

// The program must exist before the uniform is looked up, and the lookup must come before setMix,
// which uses the index. If no program was made, mixUniform_ stays -1.
void ZoCAlphaBlendFilter::initBlend(const char* fragment, double mix) {
  initTwoInput(kVertexShader, fragment);
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    if (filterProgram_) mixUniform_ = static_cast<int32_t>(filterProgram_->uniformIndex("mixturePercent"));
  });
  setMix(mix);
}

// The level is passed on as given, without clamping.
void ZoCAlphaBlendFilter::setMix(double mix) {
  mix_ = mix;
  setFloat(static_cast<float>(mix), mixUniform_, filterProgram_);
}

std::shared_ptr<ZoCWaterBlendFilter> ZoCWaterBlendFilter::init() {
  std::shared_ptr<ZoCWaterBlendFilter> filter(new ZoCWaterBlendFilter());
  filter->initBlend(kFragmentShader, 1.0);
  return filter;
}

void ZoCWaterBlendFilter::calculateCropTextureCoordinates(ZoSize overlay, ZoSize canvas, ZoCRotationMode rotation) {
  // Must come before the table lookup, which takes the mode as given.
  if (rotation < 0 || rotation > 7) return;
  const float* standard = textureCoordinatesForRotation(rotation);
  // The overlay as shown: turned under a quarter-turn mode.
  const ZoSize shown = ZoCRotationSwapsWidthAndHeight(rotation) ? ZoSize{overlay.height, overlay.width} : overlay;
  // The fitted rectangle, normalised to the canvas.
  double rx = 0;
  double ry = 0;
  double rw = 1;
  double rh = 1;
  // With an empty side the rectangle stays the whole canvas, which also keeps rw and rh above zero
  // for the divisions below.
  if (shown.width > 0 && shown.height > 0 && canvas.width > 0 && canvas.height > 0) {
    // The smaller ratio fits the whole overlay inside. A 100x50 overlay on a 200x200 canvas has
    // ratios 2 and 4, so scale is 2, rw 1, rh 0.5 and ry 0.25.
    const double scale = std::min(canvas.width / shown.width, canvas.height / shown.height);
    rw = shown.width * scale / canvas.width;
    rh = shown.height * scale / canvas.height;
    rx = (1 - rw) / 2;
    ry = (1 - rh) / 2;
  }
  // Each output corner maps to the overlay point under it, through the
  // mode's (affine) corner table.
  const double corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (int i = 0; i < 4; ++i) {
    // Position within the fitted rectangle. In that example the corner at y 0 gives ly = -0.5 and
    // the one at y 1 gives 1.5, both outside the overlay.
    const double lx = (corners[i][0] - rx) / rw;
    const double ly = (corners[i][1] - ry) / rh;
    for (int k = 0; k < 2; ++k) {
      cropTextureCoordinates_[i * 2 + k] = static_cast<float>(standard[k] + lx * (standard[2 + k] - standard[k]) +
                                                              ly * (standard[4 + k] - standard[k]));
    }
  }
}

void ZoCWaterBlendFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  // Worked out before the base draw, so that a changed overlay size, output size or rotation takes
  // effect in this same frame.
  if (secondInputFramebuffer_) {
    calculateCropTextureCoordinates(secondInputFramebuffer_->size(), sizeOfFBO(), inputRotation2_);
  }
  ZoCAlphaBlendFilter::renderToTextureWithVertices(vertices, textureCoordinates);
}

void ZoCWaterBlendFilter::bindFurtherInputs() {
  ZoCTwoInputFilter::bindFurtherInputs();
  // Set after the base class has bound its inputs, so this pointer is the one that stays. With no
  // buffer object bound, GL reads the array at draw time, so it must stay unchanged until then.
  glVertexAttribPointer(static_cast<GLuint>(filterSecondTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        cropTextureCoordinates_.data());
}

}  // namespace zomirel
