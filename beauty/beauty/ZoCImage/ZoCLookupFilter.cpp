/*
 * Grades a frame by reading each colour from a tiled table on input 1 and mixing the result with
 * the original. ZoCFilterFilter feeds that input from a picture it owns, and sets the mix afresh
 * before a draw. The picture reaches the filter through a weak proxy, because a strong reference
 * back would form a cycle and keep both alive. The proxy forwards calls while the filter lives and
 * gives neutral answers afterwards.
 */
#include "beauty/beauty/ZoCImage/ZoCLookupFilter.h"

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCPicture.h"
#include "platform/gl/GL.h"

namespace zomirel {

// Blue picks two neighbouring tiles and its fraction blends them: blue 0.5 gives 31.5, so tile 31
// (row 3, column 7) and tile 32 (row 4, column 0) are mixed half and half. Red and green run from
// the centre of a tile's first texel to the centre of its last, which keeps linear filtering from
// picking up colours of the next tile. At blue 1 both floor and ceil give 63, so no tile past the
// last is read.
const char ZoCLookupFilter::kFragmentShader[] = R"(#version 120
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
uniform float intensity;

// Where a colour's red and green fall inside tile `tile` of the 8x8 grid,
// kept half a texel inside the tile's edges.
vec2 lookupPosition(float tile, vec4 colour) {
  float row = floor(tile / 8.0);
  float column = tile - 8.0 * row;
  return vec2(column * 0.125 + 0.5 / 512.0 + (0.125 - 1.0 / 512.0) * colour.r,
              row * 0.125 + 0.5 / 512.0 + (0.125 - 1.0 / 512.0) * colour.g);
}

void main() {
  vec4 colour = texture2D(inputImageTexture, textureCoordinate);
  float blue = colour.b * 63.0;
  vec4 low = texture2D(inputImageTexture2, lookupPosition(floor(blue), colour));
  vec4 high = texture2D(inputImageTexture2, lookupPosition(ceil(blue), colour));
  vec4 looked = mix(low, high, fract(blue));
  gl_FragColor = mix(colour, vec4(looked.rgb, colour.a), intensity);
}
)";

std::shared_ptr<ZoCLookupFilter> ZoCLookupFilter::init() {
  std::shared_ptr<ZoCLookupFilter> filter(new ZoCLookupFilter());
  filter->initLookup();
  return filter;
}

// The order matters: the uniform can be looked up only once the program exists, and setIntensity
// needs its location. If there is no program the location stays -1, which OpenGL ignores when
// setting a uniform.
void ZoCLookupFilter::initLookup() {
  initTwoInput(kVertexShader, kFragmentShader);
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    if (filterProgram_) intensityUniform_ = static_cast<int32_t>(filterProgram_->uniformIndex("intensity"));
  });
  setIntensity(1.0);
}

// On a ZoCFilterFilter this lasts only until the next frame, which overwrites it with the mix
// level.
void ZoCLookupFilter::setIntensity(double intensity) {
  intensity_ = intensity;
  setFloat(static_cast<float>(intensity), intensityUniform_, filterProgram_);
}

std::shared_ptr<ZoCFilterFilter> ZoCFilterFilter::init() {
  std::shared_ptr<ZoCFilterFilter> filter(new ZoCFilterFilter());
  filter->initLookup();
  return filter;
}

void ZoCFilterFilter::setFilterImage(const std::shared_ptr<platform::Image>& image) {
  // Compared by pointer, so an equal picture in a new object still rebuilds the source.
  if (image == filterImagae_) return;
  filterImagae_ = image;
  // Others may still hold the old picture through lookupImageSource(); detaching it keeps it from
  // feeding input 1 again.
  if (lookupImageSource_) lookupImageSource_->removeAllTargets();
  lookupImageSource_.reset();
  if (!image) return;
  lookupImageSource_ = ZoCPicture::initWithImage(image);
  if (!lookupImageSource_) return;
  // shared_from_this needs a shared_ptr owner to exist already, so this method cannot be called
  // from a constructor.
  std::shared_ptr<ZoCInput> self = std::static_pointer_cast<ZoCInput>(
      std::static_pointer_cast<ZoCFilterFilter>(shared_from_this()));
  lookupImageSource_->addTarget(ZoMWeakFilterProxy::proxyWithTarget(self), 1);
  // Comes after addTarget, since the picture must know its target before it sends the table.
  lookupImageSource_->processImage();
}

void ZoCFilterFilter::newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) {
  // Set directly: on the queue already, and this frame must use it.
  const double mix = mixDegree_;
  // The field and the uniform both use the one copy just read, because another thread may change
  // mixDegree_ between two reads.
  intensity_ = mix;
  // glUniform1f acts on the program in use, so this one must be made active first.
  ZoCContext::setActiveShaderProgram(filterProgram_);
  setAndExecuteUniformStateCallbackAtIndex(intensityUniform_, filterProgram_,
                                           [uniform = intensityUniform_, value = static_cast<float>(mix)] {
                                             glUniform1f(uniform, value);
                                           });
  ZoCTwoInputFilter::newFrameReadyAtTime(time, textureIndex);
}

// Uses new because the constructor is private and out of make_shared's reach. The optional region
// calls of ZoCInput are not forwarded, so their defaults apply and a producer hands the proxy
// fully drawn frames.
std::shared_ptr<ZoMWeakFilterProxy> ZoMWeakFilterProxy::proxyWithTarget(const std::shared_ptr<ZoCInput>& target) {
  return std::shared_ptr<ZoMWeakFilterProxy>(new ZoMWeakFilterProxy(target));
}

void ZoMWeakFilterProxy::newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) {
  // The locked pointer keeps the filter alive until the call returns, even if its last owner lets
  // go meanwhile.
  if (auto target = target_.lock()) target->newFrameReadyAtTime(time, textureIndex);
}

void ZoMWeakFilterProxy::setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer,
                                             int64_t textureIndex) {
  if (auto target = target_.lock()) target->setInputFramebuffer(framebuffer, textureIndex);
}

int64_t ZoMWeakFilterProxy::nextAvailableTextureIndex() {
  auto target = target_.lock();
  return target ? target->nextAvailableTextureIndex() : 0;
}

void ZoMWeakFilterProxy::setInputSize(ZoSize size, int64_t textureIndex) {
  if (auto target = target_.lock()) target->setInputSize(size, textureIndex);
}

void ZoMWeakFilterProxy::setInputRotation(ZoCRotationMode mode, int64_t textureIndex) {
  if (auto target = target_.lock()) target->setInputRotation(mode, textureIndex);
}

ZoSize ZoMWeakFilterProxy::maximumOutputSize() {
  auto target = target_.lock();
  // An empty size means no cap, so a filter that is gone does not limit its producer.
  return target ? target->maximumOutputSize() : ZoSize{};
}

void ZoMWeakFilterProxy::endProcessing() {
  if (auto target = target_.lock()) target->endProcessing();
}

bool ZoMWeakFilterProxy::shouldIgnoreUpdatesToThisTarget() const {
  auto target = target_.lock();
  return target && target->shouldIgnoreUpdatesToThisTarget();
}

bool ZoMWeakFilterProxy::enabled() const {
  auto target = target_.lock();
  // A filter that is gone counts as disabled, although shouldIgnoreUpdatesToThisTarget answers
  // false for it.
  return target && target->enabled();
}

bool ZoMWeakFilterProxy::wantsMonochromeInput() {
  auto target = target_.lock();
  return target && target->wantsMonochromeInput();
}

void ZoMWeakFilterProxy::setCurrentlyReceivingMonochromeInput(bool monochrome) {
  if (auto target = target_.lock()) target->setCurrentlyReceivingMonochromeInput(monochrome);
}

}  // namespace zomirel
