// The face-effect slot of the chain. The engine has no face tracker, so
// the slot is reserved and never made by the pre-processor; were it made,
// it would keep its settings and pass frames through unchanged.
#pragma once

#include <memory>
#include <string>

#include "beauty/beauty/ZoCImage/ZoCBeautyParams.h"
#include "beauty/beauty/ZoCImage/ZoCFilter.h"
#include "videoencoder/ZoINotifyDelegate.h"

namespace zomirel {

class ZoCSorraFilterDelegate {
 public:
  virtual ~ZoCSorraFilterDelegate() = default;
  // Face points of a frame; nothing sends it here.
  virtual void onDetectFacePoints(const std::shared_ptr<void>& /*points*/) {}
};

class ZoCSorraFilter : public ZoCFilter {
 public:
  static std::shared_ptr<ZoCSorraFilter> init();

  // Face settings take no effect: there is nothing to apply them with.
  void setMotionTemplate(const std::string&) {}
  void setFaceSlimLevel(float) {}
  void setEyeScaleLevel(float) {}
  void setFaceBeautyLevel(float) {}
  void setFaceVLevel(float) {}
  void setChinLevel(float) {}
  void setFaceShortLevel(float) {}
  void setNoseSlimLevel(float) {}
  void setBeautyLevel(float) {}
  bool isEnable() const { return false; }

  bool beautyDisabled = false;
  bool motionMute = false;
  int outputAngle = 0;
  std::weak_ptr<ZoINotifyDelegate> notify;
  std::weak_ptr<ZoCSorraFilterDelegate> delegate;
  std::shared_ptr<ZoCBeautyParams> params;

 private:
  ZoCSorraFilter() = default;
};

}  // namespace zomirel
