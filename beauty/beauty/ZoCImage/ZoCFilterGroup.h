// A sub-graph that looks like one filter: input goes to its initial
// filters, output comes from its terminal filter (targets added to the
// group are added there).
#pragma once

#include <memory>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCFilter.h"

namespace zomirel {

class ZoCFilterGroup : public ZoCOutput, public ZoCInput {
 public:
  static std::shared_ptr<ZoCFilterGroup> init();
  ~ZoCFilterGroup() override = default;

  void addFilter(const std::shared_ptr<ZoCOutput>& filter) { filters_.push_back(filter); }
  std::shared_ptr<ZoCOutput> filterAtIndex(size_t index) const {
    return index < filters_.size() ? filters_[index] : nullptr;
  }
  size_t filterCount() const { return filters_.size(); }

  // Forwarded to the terminal filter.
  void addTarget(const std::shared_ptr<ZoCInput>& target) override;
  void addTarget(const std::shared_ptr<ZoCInput>& target, int64_t textureLocation) override;
  void removeTarget(const std::shared_ptr<ZoCInput>& target) override;
  void removeAllTargets() override;
  std::vector<std::shared_ptr<ZoCInput>> targets() const override;
  void setTargetToIgnoreForUpdates(ZoCInput* target) override;
  void setFrameProcessingCompletionBlock(CompletionBlock block) override;
  CompletionBlock frameProcessingCompletionBlock() const override;
  void useNextFrameForImageCapture() override;
  std::shared_ptr<ZoCRGBAImage> newCGImageFromCurrentlyProcessedOutput() override;
  // Forwarded to every member.
  void forceProcessingAtSize(ZoSize size) override;
  void forceProcessingAtSizeRespectingAspectRatio(ZoSize size) override;

  // ZoCInput, forwarded to the initial filters.
  void newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) override;
  void setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer, int64_t textureIndex) override;
  int64_t nextAvailableTextureIndex() override { return 0; }
  void setInputSize(ZoSize size, int64_t textureIndex) override;
  void setInputRotation(ZoCRotationMode mode, int64_t textureIndex) override;
  ZoSize maximumOutputSize() override { return ZoSize{}; }
  void endProcessing() override;
  bool shouldIgnoreUpdatesToThisTarget() const override { return ZoCOutput::shouldIgnoreUpdatesToThisTarget(); }
  bool enabled() const override { return ZoCOutput::enabled(); }
  // Yes when every initial filter wants it (and with none).
  bool wantsMonochromeInput() override;
  void setCurrentlyReceivingMonochromeInput(bool monochrome) override;
  // What the initial filters read, united; all of it when one of them reads
  // all of it.
  bool readsOnlyInputRegion(ZoSize inputSize, int64_t textureIndex, ZoRect* region) override;

  // Any producer: a group may end in a source that its own hook feeds.
  const std::shared_ptr<ZoCOutput>& terminalFilter() const { return terminalFilter_; }
  void setTerminalFilter(std::shared_ptr<ZoCOutput> filter) { terminalFilter_ = std::move(filter); }
  const std::vector<std::shared_ptr<ZoCInput>>& initialFilters() const { return initialFilters_; }
  void setInitialFilters(std::vector<std::shared_ptr<ZoCInput>> filters) { initialFilters_ = std::move(filters); }
  const std::shared_ptr<ZoCInput>& inputFilterToIgnoreForUpdates() const { return inputFilterToIgnoreForUpdates_; }
  void setInputFilterToIgnoreForUpdates(std::shared_ptr<ZoCInput> filter) {
    inputFilterToIgnoreForUpdates_ = std::move(filter);
  }
  bool isEndProcessing() const { return isEndProcessing_; }

 protected:
  ZoCFilterGroup() = default;
  // The input of `filter` that the group's input `textureIndex` feeds: the
  // same one unless a group says otherwise.
  virtual int64_t initialFilterTextureIndex(const ZoCInput* /*filter*/, int64_t textureIndex) const {
    return textureIndex;
  }

  std::vector<std::shared_ptr<ZoCOutput>> filters_;
  bool isEndProcessing_ = false;
  std::shared_ptr<ZoCOutput> terminalFilter_;
  std::vector<std::shared_ptr<ZoCInput>> initialFilters_;
  std::shared_ptr<ZoCInput> inputFilterToIgnoreForUpdates_;
};

// The ruddiness matrix every beauty style applies, by output row: a colour v
// becomes (row 0 . v, row 1 . v, row 2 . v), which is then mixed with v by
// the ruddiness level x 0.7. The shaders spell it out column by column.
inline constexpr float kZoCRuddinessMatrix[3][3] = {
    {1.1102f, -0.0598f, -0.061f}, {-0.0774f, 1.0826f, -0.1186f}, {-0.0228f, -0.0228f, 1.1772f}};

// The group base of the beauty styles: the levels are the styles' own.
class ZoCBeautifyFilter : public ZoCFilterGroup {
 public:
  static std::shared_ptr<ZoCBeautifyFilter> init();
  virtual void setBeautyLevel(float) {}
  virtual void setWhitenessLevel(float) {}
  virtual void setRuddinessLevel(float) {}
  std::shared_ptr<ZoCFramebuffer> framebufferForOutput() const override;

 protected:
  ZoCBeautifyFilter() = default;
};

}  // namespace zomirel
