#include "api/common/QumoUtil.h"

#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {
namespace {

struct ResolutionEntry {
  int64_t code;
  ZoSize size;
};

// Landscape sizes before alignment.
constexpr ResolutionEntry kResolutionTable[] = {
    {1, {120, 120}},   {3, {160, 160}},    {5, {270, 270}},     {7, {480, 480}},
    {50, {160, 120}},  {52, {240, 180}},   {54, {280, 210}},    {56, {320, 240}},
    {58, {400, 300}},  {60, {480, 360}},   {62, {640, 480}},    {64, {960, 720}},
    {100, {160, 90}},  {102, {256, 144}},  {104, {320, 180}},   {106, {480, 270}},
    {108, {640, 360}}, {110, {960, 540}},  {112, {1280, 720}},  {114, {1920, 1080}},
};

ZoSize BaseSizeOfResolution(int64_t code) {
  for (const ResolutionEntry& entry : kResolutionTable) {
    if (entry.code == code) return entry.size;
  }
  return QumoUtil::kDefaultResolutionSize;
}

}  // namespace

ZoSize QumoUtil::videoSizeByResolution(int64_t resolution, bool isPortrait, bool /*fixByScreenAspectRatio*/) {
  ZoSize size = getAlignd16SizeWithSize(BaseSizeOfResolution(resolution));
  if (isPortrait) return ZoSize{size.height, size.width};
  return size;
}

ZoSize QumoUtil::getAlignd16SizeWithSize(ZoSize size) {
  int64_t width = 0;
  int64_t height = 0;
  AlignSizeTo16(static_cast<int64_t>(size.width), static_cast<int64_t>(size.height), &width, &height);
  return ZoSize{static_cast<double>(width), static_cast<double>(height)};
}

}  // namespace zomirel::api
