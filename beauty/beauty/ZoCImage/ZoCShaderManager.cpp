#include "beauty/beauty/ZoCImage/ZoCShaderManager.h"

#include <string>

#include "platform/gl/GL.h"

namespace zomirel {

namespace {
// The packing shaders write four bytes of one plane per output pixel. The
// read-back is BGRA, so bytes a, b, c, d in memory are written as the colour
// (c, b, a, d). Positions are in source pixels: (x + 0.5, y + 0.5) is the
// centre of a pixel, a whole number a boundary that the linear filter
// averages across. Both layouts share the luma rows and differ in chroma.
// Each chroma sample sits on the corner shared by its 2x2 block of pixels,
// so the linear filter hands over the block's mean.
//
// Every output pixel takes exactly four samples, whatever its region: the
// region picks the positions and the coefficients, not which samples are
// taken, since the software rasteriser runs both sides of a branch,
// texture samples included.
constexpr char kPackHead[] = R"(#version 120
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform float width;
uniform float height;
uniform vec2 picture;
// The picture as a region of the input texture: where its (0, 0) lies and
// the steps across its width and height.
uniform vec2 regionOrigin;
uniform mat2 regionAxes;

const vec3 kY = vec3(0.299, 0.587, 0.114);
const vec3 kU = vec3(-0.1678, -0.3313, 0.5);
const vec3 kV = vec3(0.5, -0.4187, -0.0813);

vec3 sourceAt(vec2 p) {
  // Past the picture's outer pixel centres its edge repeats, as a texture
  // of the picture's own size would clamp, whatever lies beyond the region.
  vec2 q = clamp(p, vec2(0.5), picture - vec2(0.5)) / picture;
  return texture2D(inputImageTexture, regionOrigin + regionAxes * q).rgb;
}
// Wraps a position that ran past the row onto the rows below it.
vec2 wrapped(vec2 p, float rowsPerWrap) {
  float n = floor(p.x / width);
  return vec2(p.x - n * width, p.y + rowsPerWrap * n);
}

void main() {
  float tx = textureCoordinate.x;
  float ty = textureCoordinate.y;
  float s = (8.0 - mod(height, 8.0)) / height;
  bool luma = ty < 0.25;
  vec2 lumaAt = wrapped(vec2(tx * width * 4.0 - 1.5, ty * height * 4.0 - 1.5), 1.0);
)";

// NV12: a pixel of chroma rows holds U, V, U, V of two neighbouring pairs.
constexpr char kPackNV12Chroma[] = R"(  vec2 p = luma ? lumaAt : wrapped(vec2(tx * width * 4.0 - 1.0, (ty - 0.25) * height * 8.0 - 3.0), 2.0);
  vec4 dx = luma ? vec4(2.0, 1.0, 0.0, 3.0) : vec4(2.0, 0.0, 0.0, 2.0);
  mat4x3 w = luma ? mat4x3(kY, kY, kY, kY) : mat4x3(kU, kV, kU, kV);
  float add = luma ? 0.0 : 0.5;
)";

// I420: the U rows, then the V rows, each pixel four samples of one plane.
constexpr char kPackI420Chroma[] = R"(  bool uRows = ty < 0.3125;
  vec2 p = luma ? lumaAt
                : wrapped(vec2(tx * width * 8.0 - 3.0, (ty - (uRows ? 0.25 : 0.3125)) * height * 16.0 - 7.0), 2.0);
  vec4 dx = luma ? vec4(2.0, 1.0, 0.0, 3.0) : vec4(4.0, 2.0, 0.0, 6.0);
  vec3 k = luma ? kY : (uRows ? kU : kV);
  mat4x3 w = mat4x3(k, k, k, k);
  float add = luma ? 0.0 : 0.5;
)";

constexpr char kPackTail[] = R"(  vec4 bytes = vec4(dot(sourceAt(p + vec2(dx.x, 0.0)), w[0]), dot(sourceAt(p + vec2(dx.y, 0.0)), w[1]),
                     dot(sourceAt(p + vec2(dx.z, 0.0)), w[2]), dot(sourceAt(p + vec2(dx.w, 0.0)), w[3])) + add;
  gl_FragColor = ty < 0.375 + s ? bytes : vec4(0.0);
}
)";

const std::string& OutputRgb2Nv12Fragment() {
  static const std::string text = std::string(kPackHead) + kPackNV12Chroma + kPackTail;
  return text;
}

const std::string& OutputRgb2I420Fragment() {
  static const std::string text = std::string(kPackHead) + kPackI420Chroma + kPackTail;
  return text;
}

// Smoothing on the green channel: a weighted mean over three rings, its high
// pass sharpened by repeated hard light, then whitening and ruddiness.
constexpr char kSoftBeautyFragment[] = R"(#version 120
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform vec2 singleStepOffset;
uniform vec4 params;
uniform float brightness;
uniform float mixRatio;

float greenAt(vec2 offset) {
  return texture2D(inputImageTexture, textureCoordinate + offset * singleStepOffset).g;
}

float hardLight(float h) {
  return h <= 0.5 ? 2.0 * h * h : 1.0 - 2.0 * (1.0 - h) * (1.0 - h);
}

void main() {
  vec3 colour = texture2D(inputImageTexture, textureCoordinate).rgb;
  float outer = greenAt(vec2(0.0, -10.0)) + greenAt(vec2(0.0, 10.0)) + greenAt(vec2(-10.0, 0.0)) +
                greenAt(vec2(10.0, 0.0)) + greenAt(vec2(5.0, -8.0)) + greenAt(vec2(5.0, 8.0)) +
                greenAt(vec2(-5.0, 8.0)) + greenAt(vec2(-5.0, -8.0)) + greenAt(vec2(8.0, -5.0)) +
                greenAt(vec2(8.0, 5.0)) + greenAt(vec2(-8.0, 5.0)) + greenAt(vec2(-8.0, -5.0));
  float middle = greenAt(vec2(0.0, -6.0)) + greenAt(vec2(0.0, 6.0)) + greenAt(vec2(6.0, 0.0)) +
                 greenAt(vec2(-6.0, 0.0)) + greenAt(vec2(-4.0, -4.0)) + greenAt(vec2(-4.0, 4.0)) +
                 greenAt(vec2(4.0, -4.0)) + greenAt(vec2(4.0, 4.0));
  float inner = greenAt(vec2(-2.0, -2.0)) + greenAt(vec2(-2.0, 2.0)) + greenAt(vec2(2.0, -2.0)) +
                greenAt(vec2(2.0, 2.0));
  float mean = (22.0 * colour.g + outer + 2.0 * middle + 3.0 * inner) / 62.0;
  float h = colour.g - mean + 0.5;
  for (int i = 0; i < 5; ++i) h = hardLight(h);
  float luminance = dot(colour, vec3(0.299, 0.587, 0.114));
  vec3 smoothed = colour + (colour - vec3(h)) * luminance * 0.1;
  smoothed = mix(colour, smoothed, params.x);
  vec3 lifted = vec3(1.0) - (vec3(1.0) - smoothed) * (vec3(1.0) - smoothed);
  vec3 white = mix(smoothed, lifted, luminance);
  white = mix(smoothed, white, params.y);
  mat3 ruddiness = mat3(1.1102, -0.0774, -0.0228, -0.0598, 1.0826, -0.0228, -0.061, -0.1186, 1.1772);
  gl_FragColor = vec4(mix(white, ruddiness * white, params.z * 0.7), 1.0);
}
)";

// Five horizontal blur coordinates at -2 to +2 steps.
constexpr char kSmoothHorizontalVertex[] = R"(#version 120
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
uniform float texelWidthOffset;
uniform float texelHeightOffset;
varying vec2 blurCoordinates[5];
void main() {
  gl_Position = position;
  vec2 step = vec2(texelWidthOffset, 0.0);
  for (int i = 0; i < 5; ++i) blurCoordinates[i] = inputTextureCoordinate.xy + step * float(i - 2);
}
)";

constexpr char kSmoothHorizontalFragment[] = R"(#version 120
uniform sampler2D inputImageTexture;
varying vec2 blurCoordinates[5];
void main() {
  vec4 sum = vec4(0.0);
  for (int i = 0; i < 5; ++i) sum += texture2D(inputImageTexture, blurCoordinates[i]);
  gl_FragColor = sum / 5.0;
}
)";

// Five vertical coordinates on the horizontal mean; a cross of nine on the
// mask (five vertical, then four horizontal without the centre).
constexpr char kSmoothVerticalVertex[] = R"(#version 120
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
attribute vec4 inputTextureCoordinate2;
uniform float texelWidthOffset;
uniform float texelHeightOffset;
varying vec2 blurCoordinates[5];
varying vec2 maskCoordinates[9];
void main() {
  gl_Position = position;
  vec2 down = vec2(0.0, texelHeightOffset);
  vec2 across = vec2(texelWidthOffset, 0.0);
  for (int i = 0; i < 5; ++i) {
    blurCoordinates[i] = inputTextureCoordinate.xy + down * float(i - 2);
    maskCoordinates[i] = inputTextureCoordinate2.xy + down * float(i - 2);
  }
  maskCoordinates[5] = inputTextureCoordinate2.xy - across * 2.0;
  maskCoordinates[6] = inputTextureCoordinate2.xy - across;
  maskCoordinates[7] = inputTextureCoordinate2.xy + across;
  maskCoordinates[8] = inputTextureCoordinate2.xy + across * 2.0;
}
)";

// The box mean, and a weight that falls where the mask's green varies.
constexpr char kSmoothVerticalFragment[] = R"(#version 120
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
uniform float smoothDegree;
varying vec2 blurCoordinates[5];
varying vec2 maskCoordinates[9];
void main() {
  vec4 mean = vec4(0.0);
  for (int i = 0; i < 5; ++i) mean += texture2D(inputImageTexture, blurCoordinates[i]);
  mean /= 5.0;
  float variance = 0.0;
  float mask = 0.0;
  for (int i = 0; i < 9; ++i) {
    vec4 tap = texture2D(inputImageTexture2, maskCoordinates[i]);
    variance += (tap.g - mean.g) * (tap.g - mean.g);
    mask += tap.a;
  }
  variance /= 9.0;
  float weight = 1.0 - variance / (variance + 0.0036 * smoothDegree + 0.00001);
  gl_FragColor = vec4(mean.rgb, mask / 9.0 * weight);
}
)";

// Towards the local mean by its weight, then contrast, a logarithmic lift and
// ruddiness; alpha tells the sharpening how little was smoothed.
constexpr char kSmoothMixFragment[] = R"(#version 120
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
uniform float whiteDegree;
uniform float ruddyDegree;
void main() {
  vec4 s = texture2D(inputImageTexture, textureCoordinate);
  vec4 original = texture2D(inputImageTexture2, textureCoordinate2);
  s.rgb = mix(original.rgb, s.rgb, s.a);
  vec4 w = vec4((s.rgb - 0.5) * (1.0 + whiteDegree * 0.125) + 0.5, s.a);
  float value = max(max(w.r, w.g), w.b);
  float d = max(4.0 * value * whiteDegree + 0.00001, 0.00001);
  w.rgb = log(max(vec3(1.0) + d * w.rgb, vec3(0.0001))) / log(1.0 + d);
  w = mix(s, w, min(whiteDegree, 0.8));
  mat3 ruddiness = mat3(1.1102, -0.0774, -0.0228, -0.0598, 1.0826, -0.0228, -0.061, -0.1186, 1.1772);
  gl_FragColor = vec4(mix(w.rgb, ruddiness * w.rgb, ruddyDegree * 0.7), 1.0 - s.a);
}
)";

// Brightness after a contrast and a logarithmic lift, raised where the
// colour passes the skin test.
constexpr char kMaskFragment[] = R"(#version 120
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;

// The value of the colour in the HSV sense.
float valueOf(vec3 c) { return max(max(c.r, c.g), c.b); }

float skin(vec3 c) {
  float y = (0.182604 * c.r + 0.614526 * c.g + 0.061976 * c.b + 0.0625) * 255.0;
  float cb = (-0.100640 * c.r - 0.338688 * c.g + 0.439327 * c.b + 0.5) * 255.0 - 109.0;
  float cr = (0.440654 * c.r - 0.400285 * c.g - 0.040370 * c.b + 0.5) * 255.0 - 152.0;
  float x1 = ((819.0 * cr - 614.0 * cb) / 32.0 + 51.0) * 41.0 / 1024.0;
  float y1 = ((819.0 * cr + 614.0 * cb) / 32.0 + 77.0) * 73.0 / 1024.0;
  float d = x1 * x1 + y1 * y1;
  return d < (y < 100.0 ? 700.0 : 850.0) ? 1.0 : 0.0;
}

void main() {
  vec4 colour = texture2D(inputImageTexture, textureCoordinate);
  vec3 m = (colour.rgb - 0.5) * 1.25 + 0.5;
  // Near black the degree turns negative and a saturated channel the
  // curve's argument: both logarithms are kept on small positive values, so
  // the mask stays defined (the curve tends to the identity as the degree
  // goes to zero).
  float degree = max(10.0 * valueOf(m) + 0.00001, 0.00001);
  m = log(max(vec3(1.0) + degree * m, vec3(0.0001))) / log(degree + 1.0);
  float value = max(max(m.r, m.g), m.b);
  gl_FragColor = vec4(colour.rgb, max(value, (value + skin(colour.rgb)) * 0.5));
}
)";

// Alpha from the distance, in the (Cr, Cb) plane, between the pixel and the
// key colour.
constexpr char kGreenFragment[] = R"(#version 120
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform vec3 colorToReplace;

vec2 chromaOf(vec3 c) {
  float y = 0.2989 * c.r + 0.5866 * c.g + 0.1145 * c.b;
  return vec2(0.7132 * (c.r - y), 0.5647 * (c.b - y));
}

void main() {
  vec4 colour = texture2D(inputImageTexture, textureCoordinate);
  float alpha = smoothstep(0.4, 0.5, distance(chromaOf(colour.rgb), chromaOf(colorToReplace)));
  gl_FragColor = vec4(colour.rgb, alpha);
}
)";

// Single-pass smoothing: a similarity-weighted mean of the green channel on
// two rings, its high pass sharpened by repeated hard light, then blended
// back by brightness and opacity.
constexpr char kPelkBeautyFragment[] = R"(#version 120
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform int width;
uniform int height;
uniform float smoothOpacity;

float hardLight(float h) {
  return h <= 0.5 ? 2.0 * h * h : 1.0 - 2.0 * (1.0 - h) * (1.0 - h);
}

void main() {
  vec3 colour = texture2D(inputImageTexture, textureCoordinate).rgb;
  if (smoothOpacity < 0.01) {
    gl_FragColor = vec4(colour, 1.0);
    return;
  }
  vec2 outer[12];
  outer[0] = vec2(0.0, -10.0);
  outer[1] = vec2(5.0, -8.0);
  outer[2] = vec2(8.0, -5.0);
  outer[3] = vec2(10.0, 0.0);
  outer[4] = vec2(8.0, 5.0);
  outer[5] = vec2(5.0, 8.0);
  outer[6] = vec2(0.0, 10.0);
  outer[7] = vec2(-5.0, 8.0);
  outer[8] = vec2(-8.0, 5.0);
  outer[9] = vec2(-10.0, 0.0);
  outer[10] = vec2(-8.0, -5.0);
  outer[11] = vec2(-5.0, -8.0);
  vec2 inner[8];
  inner[0] = vec2(0.0, -6.0);
  inner[1] = vec2(-4.0, -4.0);
  inner[2] = vec2(-6.0, 0.0);
  inner[3] = vec2(-4.0, 4.0);
  inner[4] = vec2(0.0, 6.0);
  inner[5] = vec2(4.0, 4.0);
  inner[6] = vec2(6.0, 0.0);
  inner[7] = vec2(4.0, -4.0);
  vec2 outerUnit = vec2(2.0 / float(width), 2.0 / float(height));
  vec2 innerUnit = vec2(1.6 / float(width), 1.6 / float(height));
  float centre = colour.g;
  float sum = centre * 0.2;
  float weights = 0.2;
  for (int i = 0; i < 12; ++i) {
    float tap = texture2D(inputImageTexture, textureCoordinate + outer[i] * outerUnit).g;
    float w = 0.08 * (1.0 - min(abs(centre - tap) * 3.6, 1.0));
    sum += tap * w;
    weights += w;
  }
  for (int i = 0; i < 8; ++i) {
    float tap = texture2D(inputImageTexture, textureCoordinate + inner[i] * innerUnit).g;
    float w = 0.1 * (1.0 - min(abs(centre - tap) * 3.6, 1.0));
    sum += tap * w;
    weights += w;
  }
  float mean = sum / weights;
  float h = centre - mean + 0.5;
  for (int i = 0; i < 5; ++i) h = hardLight(h);
  float a = 1.0 + pow(mean, 0.3) * 0.09;
  vec3 smoothed = clamp(colour * a - vec3(h) * (a - 1.0), 0.0, 1.0);
  smoothed = mix(colour, smoothed, pow(centre, 0.33));
  smoothed = mix(colour, smoothed, pow(centre, 0.39));
  smoothed = mix(colour, smoothed, smoothOpacity);
  gl_FragColor = vec4(pow(smoothed, vec3(0.96)), 1.0);
}
)";

struct RegistryEntry {
  const char* key;
  const char* (*text)();
};

// Lookup order.
constexpr RegistryEntry kRegistry[] = {
    {"zoc_soft_beauty_f", [] { return kSoftBeautyFragment; }},
    {"zoc_smooth_horizontal_v", [] { return kSmoothHorizontalVertex; }},
    {"zoc_smooth_horizontal_f", [] { return kSmoothHorizontalFragment; }},
    {"zoc_smooth_vertical_v", [] { return kSmoothVerticalVertex; }},
    {"zoc_smooth_vertical_f", [] { return kSmoothVerticalFragment; }},
    {"zoc_smooth_mix_f", [] { return kSmoothMixFragment; }},
    {"zoc_output_rgb2nv12_f", [] { return OutputRgb2Nv12Fragment().c_str(); }},
    {"zoc_output_rgb2i420_f", [] { return OutputRgb2I420Fragment().c_str(); }},
    {"zoc_green_f", [] { return kGreenFragment; }},
    {"zoc_mask_f", [] { return kMaskFragment; }},
    {"zoc_pelk_beauty_f", [] { return kPelkBeautyFragment; }},
};
constexpr size_t kRegistrySize = sizeof(kRegistry) / sizeof(kRegistry[0]);
const char* const kRegistryKeys[kRegistrySize] = {
    kRegistry[0].key, kRegistry[1].key, kRegistry[2].key, kRegistry[3].key, kRegistry[4].key,  kRegistry[5].key,
    kRegistry[6].key, kRegistry[7].key, kRegistry[8].key, kRegistry[9].key, kRegistry[10].key};
}  // namespace

const char* ZoCShaderManager::getStringByKey(const std::string& key) {
  for (const RegistryEntry& entry : kRegistry) {
    if (key == entry.key) return entry.text();
  }
  return nullptr;
}

const char* const* ZoCShaderManager::keys(size_t* count) {
  *count = kRegistrySize;
  return kRegistryKeys;
}

bool ZoCShaderManager::compileShader(uint32_t* shader, uint32_t type, const std::string& key) {
  const char* text = getStringByKey(key);
  if (text == nullptr) return false;
  *shader = glCreateShader(type);
  glShaderSource(*shader, 1, &text, nullptr);
  glCompileShader(*shader);
  GLint status = 0;
  glGetShaderiv(*shader, GL_COMPILE_STATUS, &status);
  if (status == 1) return true;
  GLint length = 0;
  glGetShaderiv(*shader, GL_INFO_LOG_LENGTH, &length);
  if (length > 0) {
    std::string dropped(static_cast<size_t>(length), '\0');
    glGetShaderInfoLog(*shader, length, nullptr, dropped.data());
  }
  return false;
}

}  // namespace zomirel
