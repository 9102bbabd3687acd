/*
 * Works out, frame by frame, the texture coordinates, vertices and output size that cut, turn and
 * scale the input, then either draws or hands the input's framebuffer on. The input size arrives
 * first and fixes the turn for the frame; newFrameReadyAtTime then chooses between handing on
 * whole, handing on as a region, fitting an oversized region and cutting. All four leave
 * coordinates, vertices and output size up to date for the targets and getters. Two flags remember
 * how the previous frame went, so that a later draw returns to the filter's own framebuffer.
 */
#include "beauty/beauty/ZoCImage/ZoCCropFilter.h"

#include <algorithm>
#include <cmath>

namespace zomirel {

namespace {
// One row for each mode, holding u, v pairs for the bottom-left, bottom-right, top-left and
// top-right corners. The cut uses the zeros and ones as choices between the near and the far edge
// of its rectangle.
constexpr float kCropStandardCoordinates[8][8] = {
    {0, 0, 1, 0, 0, 1, 1, 1}, {1, 0, 1, 1, 0, 0, 0, 1}, {0, 1, 0, 0, 1, 1, 1, 0}, {0, 1, 1, 1, 0, 0, 1, 0},
    {1, 0, 0, 0, 1, 1, 0, 1}, {1, 1, 1, 0, 0, 1, 0, 0}, {0, 0, 0, 1, 1, 0, 1, 1}, {1, 1, 0, 1, 1, 0, 0, 0},
};

// Both ends count as inside. A NaN fails both comparisons and so counts as outside.
bool CropComponentInUnitRange(double value) { return value >= 0 && value <= 1; }
}  // namespace

// The constructor is private, so std::make_shared cannot be used here.
std::shared_ptr<ZoCCropFilter> ZoCCropFilter::init() {
  std::shared_ptr<ZoCCropFilter> filter(new ZoCCropFilter());
  filter->initWithShaders(ZoCDefaultVertexShader(), kZoCPassthroughFragmentShader);
  return filter;
}

const float* ZoCCropFilter::standardTextureCoordinates(ZoCRotationMode mode) {
  if (mode < 0 || mode > 7) return nullptr;
  return kCropStandardCoordinates[mode];
}

// The filter's own angle replaces whatever rotation was set on the input, and it does so before
// the base class sees the size. The size is kept unturned; the swap helpers turn it where needed.
void ZoCCropFilter::setInputSize(ZoSize size, int64_t textureIndex) {
  inputRotation_ = outputAngle_;
  inputSize_ = size;
  ZoCFilter::setInputSize(size, textureIndex);
}

ZoSize ZoCCropFilter::swapSize(ZoSize size) const {
  if (ZoCRotationSwapsWidthAndHeight(inputRotation_)) return ZoSize{size.height, size.width};
  return size;
}

ZoRect ZoCCropFilter::swapRect(ZoRect rect) const {
  if (ZoCRotationSwapsWidthAndHeight(inputRotation_)) return ZoRect{rect.y, rect.x, rect.height, rect.width};
  return rect;
}

void ZoCCropFilter::calculateOutputSize() {
  // The requested size is given before the turn, so a quarter turn swaps it: 960x720 becomes a
  // 720x960 framebuffer.
  forceProcessingAtSize(swapSize(outputSize_));
  // Without a requested size the output follows this frame's turned input,
  // not the size forced for an earlier frame.
  if (outputSize_.IsZero()) inputTextureSize_ = rotatedSize(inputSize_, 0);
}

void ZoCCropFilter::useStandardTextureCoordinates() {
  const float* standard = standardTextureCoordinates(inputRotation_);
  if (standard == nullptr) return;
  std::copy(standard, standard + 8, cropTextureCoordinates_.begin());
}

// Gives the rectangle as fractions of the size. An empty size or rectangle yields the zero
// rectangle instead of a division by zero; that passes the range check of the caller and collapses
// all corners onto one point.
ZoRect ZoCCropFilter::getCropRegion(ZoSize size, ZoRect rect) {
  if (size.width == 0 || size.height == 0 || rect.IsZero()) return ZoRect{};
  return ZoRect{rect.x / size.width, rect.y / size.height, rect.width / size.width, rect.height / size.height};
}

void ZoCCropFilter::calculateCropTextureCoordinates() {
  const float* standard = standardTextureCoordinates(inputRotation_);
  if (standard == nullptr) return;
  // Size and rectangle are turned together. For a 640x360 input with region 0, 0, 320, 360 under
  // mode 1 they become 360x640 and 0, 0, 360, 320, so the fractions are 0, 0, 1, 0.5. The loop
  // below swaps the axes back and gives 0.5,0 0.5,1 0,0 0,1.
  ZoRect n = getCropRegion(swapSize(inputSize_), swapRect(cropRegion_));
  // A component out of range drops the cut and shows the whole input: an x of -10 in a 640 wide
  // input is enough.
  if (!CropComponentInUnitRange(n.x) || !CropComponentInUnitRange(n.y) || !CropComponentInUnitRange(n.width) ||
      !CropComponentInUnitRange(n.height)) {
    n = ZoRect{0, 0, 1, 1};
  }
  const auto x0 = static_cast<float>(n.x);
  const auto x1 = static_cast<float>(n.x + n.width);
  const auto y0 = static_cast<float>(n.y);
  const auto y1 = static_cast<float>(n.y + n.height);
  const bool quarterTurn = ZoCRotationSwapsWidthAndHeight(inputRotation_);
  for (int i = 0; i < 8; i += 2) {
    const bool uOne = standard[i] != 0;
    const bool vOne = standard[i + 1] != 0;
    // Under a quarter turn the normalised rectangle is the turned one: its
    // y range is the input's horizontal cut and its x range the vertical.
    if (quarterTurn) {
      cropTextureCoordinates_[i] = uOne ? y1 : y0;
      cropTextureCoordinates_[i + 1] = vOne ? x1 : x0;
    } else {
      cropTextureCoordinates_[i] = uOne ? x1 : x0;
      cropTextureCoordinates_[i + 1] = vOne ? y1 : y0;
    }
  }
}

bool ZoCCropFilter::isIdentity() const {
  if (preventRendering_ || usingNextFrameForImageCapture_ || !firstInputFramebuffer_) return false;
  if (firstInputFramebuffer_->modifyTexture() != 0 || inputRotation_ != kZoCNoRotation) return false;
  const ZoSize in = firstInputFramebuffer_->size();
  // The framebuffer must have the size that was announced, because the region is measured in
  // announced pixels. The negated form also turns away NaN.
  if (!(in.width >= 1 && in.height >= 1) || in.width != inputSize_.width || in.height != inputSize_.height) return false;
  const bool whole = cropRegion_.x == 0 && cropRegion_.y == 0 && cropRegion_.width == in.width &&
                     cropRegion_.height == in.height;
  const bool sameSize = outputSize_.IsZero() || (outputSize_.width == in.width && outputSize_.height == in.height);
  return whole && sameSize;
}

// False means that the whole input may be read, and the region is then left unwritten.
bool ZoCCropFilter::readsOnlyInputRegion(ZoSize inputSize, int64_t, ZoRect* region) {
  const ZoRect r = cropRegion_;
  if (!(inputSize.width >= 1 && inputSize.height >= 1) || !(r.width > 0 && r.height > 0)) return false;
  if (r.x < 0 || r.y < 0 || r.x + r.width > inputSize.width || r.y + r.height > inputSize.height) return false;
  // The rectangle is known to lie inside the input here, so equal sides mean that it is the whole
  // of it.
  if (r.width == inputSize.width && r.height == inputSize.height) return false;
  // Partly covered pixels are taken whole, plus one on each side, clamped to the input. Region
  // 160, 0, 960, 720 of 1280x720 gives 159, 0, 962, 720.
  const double x0 = std::max(0.0, std::floor(r.x) - 1);
  const double y0 = std::max(0.0, std::floor(r.y) - 1);
  const double x1 = std::min(inputSize.width, std::ceil(r.x + r.width) + 1);
  const double y1 = std::min(inputSize.height, std::ceil(r.y + r.height) + 1);
  *region = ZoRect{x0, y0, x1 - x0, y1 - y0};
  return true;
}

bool ZoCCropFilter::targetsTakeRegion() const {
  if (preventRendering_ || usingNextFrameForImageCapture_ || !firstInputFramebuffer_) return false;
  // A completion block may read this filter's own picture.
  if (firstInputFramebuffer_->modifyTexture() != 0 || frameProcessingCompletionBlock_) return false;
  // Stays false when no target hears of the frame, and the filter then draws its own picture.
  bool any = false;
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (targets_[i].get() == targetToIgnoreForUpdates_) continue;
    if (!targets_[i]->takesInputTextureRegion(targetTextureIndices_[i])) return false;
    any = true;
  }
  return any;
}

void ZoCCropFilter::newFrameReadyAtTime(platform::MediaTime time, int64_t) {
  // Must be read before the two flags are set for this frame.
  const bool inputWasHandedOn = passedThrough_ || regionHandedOn_;
  const bool coversInput = inputSize_.width > 0 && inputSize_.height > 0 &&
                           cropRegion_.width >= inputSize_.width && cropRegion_.height >= inputSize_.height;
  const bool exceedsInput = cropRegion_.width > inputSize_.width || cropRegion_.height > inputSize_.height;
  // The region must reach both sides of the input and exceed at least one. If it is larger on one
  // side and smaller on the other, the cut path handles it.
  const bool fitsWholeInput = coversInput && exceedsInput;
  passedThrough_ = isIdentity();
  // Fitting is ruled out first, because its bands come from shrunken vertices, which texture
  // coordinates alone cannot pass on.
  regionHandedOn_ = !passedThrough_ && !fitsWholeInput && targetsTakeRegion();
  if (passedThrough_ || regionHandedOn_) {
    // The same geometry a draw would have recorded.
    std::copy(kZoCImageVertices, kZoCImageVertices + 8, vertices_.begin());
    calculateCropTextureCoordinates();
    calculateOutputSize();
    // Saved on the first handed-on frame of a run only; on later ones outputFramebuffer_ already
    // holds an input's framebuffer.
    if (!inputWasHandedOn) drawnFramebuffer_ = outputFramebuffer_;
    outputFramebuffer_ = firstInputFramebuffer_;
    firstInputFramebuffer_->unlock();
    if (regionHandedOn_) {
      // The targets get their coordinates before they are told of the frame, so that they have
      // them when they sample it.
      for (size_t i = 0; i < targets_.size(); ++i) {
        if (targets_[i].get() == targetToIgnoreForUpdates_) continue;
        targets_[i]->setInputTextureRegion(cropTextureCoordinates_.data(), targetTextureIndices_[i]);
      }
    }
    informTargetsAboutNewFrameAtTime(time);
    return;
  }
  // Never draw into the framebuffer of an input that was handed on.
  if (inputWasHandedOn) outputFramebuffer_ = drawnFramebuffer_;
  // Reset for each draw, since fitting scales these vertices in place and the factors would
  // otherwise pile up.
  std::copy(kZoCImageVertices, kZoCImageVertices + 8, vertices_.begin());
  if (fitsWholeInput) {
    const auto a = static_cast<float>(cropRegion_.width / cropRegion_.height);
    const auto b = static_cast<float>(inputSize_.width / inputSize_.height);
    // The input's own horizontal axis is the output's vertical one under a
    // quarter turn, so the axis to shrink changes with it.
    const bool quarterTurn = ZoCRotationSwapsWidthAndHeight(inputRotation_);
    // Region 48x32 over input 48x24 gives a = 1.5 and b = 2. Unturned, y shrinks to 0.75; under a
    // quarter turn x does.
    const bool shrinkX = (a > b) != quarterTurn;
    const float scale = a > b ? b / a : a / b;
    if (a != b) {
      for (int i = shrinkX ? 0 : 1; i < 8; i += 2) vertices_[i] *= scale;
    }
    useStandardTextureCoordinates();
  } else {
    calculateCropTextureCoordinates();
  }
  // Has to come before the draw, which takes the size of its framebuffer from it.
  calculateOutputSize();
  renderToTextureWithVertices(vertices_.data(), cropTextureCoordinates_.data());
  informTargetsAboutNewFrameAtTime(time);
}

}  // namespace zomirel
