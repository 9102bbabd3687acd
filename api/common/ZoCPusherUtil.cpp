#include "api/common/ZoCPusherUtil.h"

#include "basic/utils/zog_logger.h"

namespace zomirel::api {
namespace {

struct LegacySize {
  int32_t code;
  int32_t width;
  int32_t height;
};

constexpr LegacySize kLegacySizes[] = {
    {0, 368, 640},   {1, 544, 960},   {2, 720, 1280},   {3, 640, 368},   {4, 960, 544},   {5, 1280, 720},
    {6, 320, 480},   {7, 192, 336},   {8, 272, 480},    {9, 336, 192},   {10, 480, 272},  {11, 240, 320},
    {12, 368, 480},  {13, 480, 640},  {14, 320, 240},   {15, 480, 368},  {16, 640, 480},  {17, 480, 480},
    {18, 272, 272},  {19, 160, 160},  {30, 1088, 1920}, {31, 1920, 1088},
};

// Portrait code, landscape code.
constexpr int32_t kLegacyPairs[][2] = {{0, 3}, {1, 4}, {2, 5}, {7, 9}, {8, 10}, {11, 14}, {12, 15}, {13, 16}, {30, 31}};

}  // namespace

int32_t zof_get_resolution(int32_t resolution, int32_t orientation) {
  const bool toPortrait = orientation == 1 || orientation == 3;
  for (const auto& pair : kLegacyPairs) {
    if (toPortrait && pair[1] == resolution) return pair[0];
    if (!toPortrait && pair[0] == resolution) return pair[1];
  }
  ZOC_LOGD("resolution %d needs no change for orientation %d", resolution, orientation);
  return resolution;
}

void zof_get_size(int32_t resolution, int32_t* width, int32_t* height) {
  for (const LegacySize& entry : kLegacySizes) {
    if (entry.code != resolution) continue;
    if (width != nullptr) *width = entry.width;
    if (height != nullptr) *height = entry.height;
    return;
  }
  ZOC_LOGE("invalid resolution %d", resolution);
}

int32_t ZoCPusherUtil::getImageOrientationFromRotation(int32_t rotation) {
  switch (rotation) {
    case 0:
      return kOrientationLeft;
    case 2:
      return kOrientationRight;
    case 3:
      return kOrientationDown;
    default:
      return kOrientationUp;
  }
}

}  // namespace zomirel::api
