/*
 * Makes a chain of filters usable as a single node of the graph. Calls from upstream (framebuffer,
 * size, rotation, new frame) fan out to the initial filters, each under the texture index that
 * initialFilterTextureIndex gives for it, while targets, completion block and image capture are
 * handed to the terminal filter. Forced sizes go to the filters listed by addFilter. These three
 * roles are set separately, so adding a filter makes it neither initial nor terminal. Set the
 * terminal filter before wiring the output: without one, those calls do nothing and the getters
 * answer empty or null.
 */
#include "beauty/beauty/ZoCImage/ZoCFilterGroup.h"

#include <algorithm>

namespace zomirel {

std::shared_ptr<ZoCFilterGroup> ZoCFilterGroup::init() { return std::shared_ptr<ZoCFilterGroup>(new ZoCFilterGroup()); }

// The group keeps no target list of its own. Targets stay with the filter that was terminal when
// they were added, and setTerminalFilter does not move them to a new one.
void ZoCFilterGroup::addTarget(const std::shared_ptr<ZoCInput>& target) {
  if (terminalFilter_) terminalFilter_->addTarget(target);
}

void ZoCFilterGroup::addTarget(const std::shared_ptr<ZoCInput>& target, int64_t textureLocation) {
  if (terminalFilter_) terminalFilter_->addTarget(target, textureLocation);
}

void ZoCFilterGroup::removeTarget(const std::shared_ptr<ZoCInput>& target) {
  if (terminalFilter_) terminalFilter_->removeTarget(target);
}

void ZoCFilterGroup::removeAllTargets() {
  if (terminalFilter_) terminalFilter_->removeAllTargets();
}

std::vector<std::shared_ptr<ZoCInput>> ZoCFilterGroup::targets() const {
  return terminalFilter_ ? terminalFilter_->targets() : std::vector<std::shared_ptr<ZoCInput>>{};
}

void ZoCFilterGroup::setTargetToIgnoreForUpdates(ZoCInput* target) {
  if (terminalFilter_) terminalFilter_->setTargetToIgnoreForUpdates(target);
}

void ZoCFilterGroup::setFrameProcessingCompletionBlock(CompletionBlock block) {
  if (terminalFilter_) terminalFilter_->setFrameProcessingCompletionBlock(std::move(block));
}

ZoCOutput::CompletionBlock ZoCFilterGroup::frameProcessingCompletionBlock() const {
  return terminalFilter_ ? terminalFilter_->frameProcessingCompletionBlock() : CompletionBlock{};
}

void ZoCFilterGroup::useNextFrameForImageCapture() {
  if (terminalFilter_) terminalFilter_->useNextFrameForImageCapture();
}

std::shared_ptr<ZoCRGBAImage> ZoCFilterGroup::newCGImageFromCurrentlyProcessedOutput() {
  return terminalFilter_ ? terminalFilter_->newCGImageFromCurrentlyProcessedOutput() : nullptr;
}

// Walks filters_ only, so an initial or terminal filter that was never passed to addFilter does
// not get the size.
void ZoCFilterGroup::forceProcessingAtSize(ZoSize size) {
  for (const auto& filter : filters_) filter->forceProcessingAtSize(size);
}

void ZoCFilterGroup::forceProcessingAtSizeRespectingAspectRatio(ZoSize size) {
  for (const auto& filter : filters_) filter->forceProcessingAtSizeRespectingAspectRatio(size);
}

void ZoCFilterGroup::newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) {
  for (const auto& filter : initialFilters_) {
    // Only the frame signal is held back from this filter; its framebuffer, size and rotation
    // still arrive through the setters below. A null value excludes no filter that is set.
    if (filter != inputFilterToIgnoreForUpdates_) {
      filter->newFrameReadyAtTime(time, initialFilterTextureIndex(filter.get(), textureIndex));
    }
  }
}

void ZoCFilterGroup::setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer, int64_t textureIndex) {
  for (const auto& filter : initialFilters_) {
    filter->setInputFramebuffer(framebuffer, initialFilterTextureIndex(filter.get(), textureIndex));
  }
}

void ZoCFilterGroup::setInputSize(ZoSize size, int64_t textureIndex) {
  for (const auto& filter : initialFilters_) {
    filter->setInputSize(size, initialFilterTextureIndex(filter.get(), textureIndex));
  }
}

void ZoCFilterGroup::setInputRotation(ZoCRotationMode mode, int64_t textureIndex) {
  for (const auto& filter : initialFilters_) {
    filter->setInputRotation(mode, initialFilterTextureIndex(filter.get(), textureIndex));
  }
}

bool ZoCFilterGroup::readsOnlyInputRegion(ZoSize inputSize, int64_t textureIndex, ZoRect* region) {
  RegionBounds bounds;
  // The filter that ignores updates still holds the input and may draw it.
  for (const auto& filter : initialFilters_) {
    ZoRect r;
    // One filter that cannot name a region settles it for the group, whatever the others answered,
    // and region is left unwritten.
    if (!filter->readsOnlyInputRegion(inputSize, initialFilterTextureIndex(filter.get(), textureIndex), &r)) {
      return false;
    }
    bounds.add(r);
  }
  // With no initial filters there is nothing to unite, and false makes no promise about what is
  // read.
  if (!bounds.any) return false;
  *region = bounds.rect();
  return true;
}

void ZoCFilterGroup::endProcessing() {
  if (isEndProcessing_) return;
  // Set before forwarding, so that a repeated call, even one arriving while the loop runs, goes no
  // further.
  isEndProcessing_ = true;
  for (const auto& filter : initialFilters_) filter->endProcessing();
}

bool ZoCFilterGroup::wantsMonochromeInput() {
  for (const auto& filter : initialFilters_) {
    // A single refusal decides for all, since the initial filters are all handed the same
    // framebuffer.
    if (!filter->wantsMonochromeInput()) return false;
  }
  return true;
}

void ZoCFilterGroup::setCurrentlyReceivingMonochromeInput(bool monochrome) {
  for (const auto& filter : initialFilters_) filter->setCurrentlyReceivingMonochromeInput(monochrome);
}

std::shared_ptr<ZoCBeautifyFilter> ZoCBeautifyFilter::init() {
  return std::shared_ptr<ZoCBeautifyFilter>(new ZoCBeautifyFilter());
}

// The group's output is what its terminal filter drew, so the framebuffer is asked for there; null
// without a terminal filter.
std::shared_ptr<ZoCFramebuffer> ZoCBeautifyFilter::framebufferForOutput() const {
  return terminalFilter_ ? terminalFilter_->framebufferForOutput() : nullptr;
}

}  // namespace zomirel
