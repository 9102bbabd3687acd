// One window of the window list as the share listing and the border see it,
// read from the description dictionary the listing hands out as a source's
// extInfo. The dictionary holds text only: numbers in decimal, the bounds as
// "x,y,width,height" with a top-left origin; the opacity as a fraction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/capture/XWindowServer.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel::api {

class ZoWindowInfo {
 public:
  using Dict = std::map<std::string, std::string>;
  static constexpr const char* kNumber = "number";
  static constexpr const char* kName = "name";
  static constexpr const char* kOwnerName = "ownerName";
  static constexpr const char* kOwnerPID = "ownerPID";
  static constexpr const char* kLayer = "layer";
  static constexpr const char* kOnScreen = "onScreen";
  static constexpr const char* kBounds = "bounds";
  static constexpr const char* kAlpha = "alpha";
  static constexpr const char* kStoreType = "storeType";
  static constexpr const char* kSharingState = "sharingState";

  // Missing or unreadable entries stay zero or empty, but for the opacity,
  // which is then 1 (opaque).
  static std::shared_ptr<ZoWindowInfo> newWithDict(const Dict& dict);
  // The dictionary of one entry of the window server's list.
  static Dict DictFrom(const platform::capture::WindowInfo& info);

  uint64_t number = 0;
  std::string name;
  std::string ownerName;
  int32_t ownerPID = 0;
  int32_t layerNumber = 0;
  bool isOnScreen = false;
  ZoRect bounds;
  // 0 (transparent) to 1 (opaque), at single precision.
  double alpha = 1.0;
  // The window's backing store: 0 not useful, 1 when mapped, 2 always.
  uint64_t storeType = 0;
  // 0: the picture cannot be read; 1: it can be read, not written.
  uint64_t sharingState = 0;
  // The whole dictionary as text, "{key = value; ...}" in key order.
  std::string description;
};

}  // namespace zomirel::api
