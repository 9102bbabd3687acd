// The application's handle on the beauty treatment of the local camera
// picture. It does no image work: every setting is kept in its own record
// and pushed to the pre-processor, which applies it on its processing
// queue. Because the record outlives pre-processors, a new one is handed
// the whole state at once.
//
// Levels arrive on the application's 0..10 scale and are kept and sent
// divided by 10; nothing else is limited here. Calls may come from any
// thread (the engine queue, the camera module's queue, the application):
// one lock keeps the record and the order of what is sent consistent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "beauty/beauty/ZoCImage/ZoCBeautyParams.h"
#include "qumo/QumoCloudDelegate.h"

namespace zomirel::api {

class ZoBeautyManager {
 public:
  ZoBeautyManager();
  // Both held weakly. Sends the sharpness flag (NO while forbidden). An
  // owner that already knows its picture is too small says so here, so the
  // pre-processor never sees the enhancement on, not even once.
  ZoBeautyManager(std::weak_ptr<ZoCBeautyParamSetter> preprocessor,
                  std::weak_ptr<ZoBeautyManagerTraitControl> traitControl, bool sharpnessForbidden = false);
  ZoBeautyManager(const ZoBeautyManager&) = delete;
  ZoBeautyManager& operator=(const ZoBeautyManager&) = delete;

  // A different pre-processor is given every setting (see ApplyParams);
  // the current one again gets nothing.
  void setPreprocessor(const std::shared_ptr<ZoCBeautyParamSetter>& preprocessor);
  std::shared_ptr<ZoCBeautyParamSetter> preprocessor() const;
  void setTraitControl(std::weak_ptr<ZoBeautyManagerTraitControl> traitControl);
  std::shared_ptr<ZoBeautyManagerTraitControl> traitControl() const;

  void setBeautyStyle(int64_t style);
  int64_t beautyStyle() const;
  // Low complexity sends style 0 and keeps the chosen style for later.
  void setBeautyLowComplexity(bool low);
  // Off sends 0 for the three levels; on sends the kept ones.
  void setBeautyStyleEnabled(bool enabled);
  void setBeautyLevel(float level);
  void setWhitenessLevel(float level);
  void setRuddyLevel(float level);
  void enableSharpnessEnhancement(bool enable);
  // The owner's size rule: a forbidden enhancement goes out as NO, and the
  // application's choice comes back when it is allowed again.
  void forbidSharpnessEnhancement(bool forbid);
  // One filter over the whole picture: clears a right filter and sets the
  // left ratio to 1.0. Null removes the filter.
  void setFilter(const std::shared_ptr<platform::Image>& image);
  void setLeftFilter(const std::shared_ptr<platform::Image>& left, double leftStrength,
                     const std::shared_ptr<platform::Image>& right, double rightStrength, double leftRatio);
  void setFilterStrength(float strength);
  // A path, or a "file://" URL (converted to its path with a warning). Taken
  // only when the trait control allows green screen; ignored otherwise.
  void setGreenScreenFile(const std::string& pathOrUrl);

  // Plain accessors: they send nothing.
  ZoCBeautyParams beautyParams() const;
  void setBeautyParams(const ZoCBeautyParams& params);
  bool isBeautyStyleEnabled() const;
  bool isSharpnessEnhancementForbidden() const;
  void setIsSharpnessEnhancementForbidden(bool forbidden);
  bool useLowComplexityBeauty() const;
  void setUseLowComplexityBeauty(bool low);

  static constexpr const char* kGreenScreenUrlWarning =
      "Calling setGreenScreenFile with type NSURL, converted to path";

 private:
  // One of the three levels: kept on the pre-processor's scale, sent while
  // the style is enabled.
  void SetLevel(float ZoCBeautyParams::*field, void (ZoCBeautyParamSetter::*send)(float), float level);
  // With the lock held.
  void SendSharpness(ZoCBeautyParamSetter* preprocessor);
  void SendBeautyStyle(ZoCBeautyParamSetter* preprocessor);
  void ApplyParams(ZoCBeautyParamSetter* preprocessor);
  bool SorraEnabled() const;
  bool SlidingFilterEnabled() const;

  mutable std::mutex mutex_;
  bool beautyStyleEnabled_ = true;
  bool sharpnessForbidden_ = false;
  bool useLowComplexity_ = false;
  std::weak_ptr<ZoBeautyManagerTraitControl> traitControl_;
  int64_t beautyStyle_ = 0;
  std::weak_ptr<ZoCBeautyParamSetter> preprocessor_;
  ZoCBeautyParams params_;
};

}  // namespace zomirel::api
