/*
 * Turns a window server entry into a dictionary of text and such a dictionary back into a window
 * object. DictFrom writes the keys that newWithDict reads, so the two must change together.
 * Numbers go through to_chars and from_chars, which ignore the locale, so the decimal point never
 * turns into a comma that would split the bounds wrongly.
 */
#include "api/common/ZoWindowInfo.h"

#include <charconv>
#include <system_error>

namespace zomirel::api {

namespace {

// A missing key, text that does not start with a number, or a number out of range gives 0, because
// from_chars leaves the value alone on failure. Text after the digits is ignored.
template <typename Number>
Number WindowInfoNumber(const ZoWindowInfo::Dict& dict, const char* key) {
  Number value{};
  const auto it = dict.find(key);
  if (it == dict.end()) return value;
  const std::string& text = it->second;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

template <typename Number>
std::string WindowInfoText(Number value) {
  // Enough for the longest 64-bit integer (20 characters) and the longest shortest-form double
  // (24).
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

}  // namespace

std::shared_ptr<ZoWindowInfo> ZoWindowInfo::newWithDict(const Dict& dict) {
  auto info = std::make_shared<ZoWindowInfo>();
  info->number = WindowInfoNumber<uint64_t>(dict, kNumber);
  if (auto it = dict.find(kName); it != dict.end()) info->name = it->second;
  if (auto it = dict.find(kOwnerName); it != dict.end()) info->ownerName = it->second;
  info->ownerPID = WindowInfoNumber<int32_t>(dict, kOwnerPID);
  info->layerNumber = WindowInfoNumber<int32_t>(dict, kLayer);
  info->isOnScreen = WindowInfoNumber<int32_t>(dict, kOnScreen) != 0;
  if (auto it = dict.find(kBounds); it != dict.end()) {
    double parts[4] = {0, 0, 0, 0};
    const char* at = it->second.data();
    const char* end = at + it->second.size();
    // An unreadable part stays 0 and the comma after it is still skipped: "10,,30,40" gives 10, 0,
    // 30, 40.
    for (int i = 0; i < 4 && at < end; ++i) {
      at = std::from_chars(at, end, parts[i]).ptr;
      if (at < end && *at == ',') ++at;
    }
    info->bounds = ZoRect{parts[0], parts[1], parts[2], parts[3]};
  }
  if (auto it = dict.find(kAlpha); it != dict.end()) {
    float alpha = 1.0f;
    const char* end = it->second.data() + it->second.size();
    // Written only on success, so unreadable text leaves the window opaque.
    if (std::from_chars(it->second.data(), end, alpha).ec == std::errc()) info->alpha = alpha;
  }
  info->storeType = WindowInfoNumber<uint64_t>(dict, kStoreType);
  info->sharingState = WindowInfoNumber<uint64_t>(dict, kSharingState);
  info->description = "{";
  for (const auto& [key, value] : dict) {
    // A size above 1 means an entry already follows the brace, so a space is due.
    info->description += info->description.size() > 1 ? " " : "";
    info->description += key + " = \"" + value + "\";";
  }
  info->description += "}";
  return info;
}

ZoWindowInfo::Dict ZoWindowInfo::DictFrom(const platform::capture::WindowInfo& info) {
  Dict dict;
  dict[kNumber] = WindowInfoText(info.id);
  dict[kName] = info.name;
  dict[kOwnerName] = info.owner_name;
  dict[kOwnerPID] = WindowInfoText(info.owner_pid);
  dict[kLayer] = WindowInfoText(info.layer);
  dict[kOnScreen] = info.on_screen ? "1" : "0";
  dict[kBounds] = WindowInfoText(info.bounds.x) + "," + WindowInfoText(info.bounds.y) + "," +
                  WindowInfoText(info.bounds.width) + "," + WindowInfoText(info.bounds.height);
  dict[kAlpha] = WindowInfoText(info.alpha);
  dict[kStoreType] = WindowInfoText(info.store_type);
  dict[kSharingState] = WindowInfoText(info.sharing_state);
  return dict;
}

}  // namespace zomirel::api
