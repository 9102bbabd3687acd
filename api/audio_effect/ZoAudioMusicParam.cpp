/*
 * Fills in the parameters of a music to start and writes them out as the text that the manager
 * logs.
 */
#include "qumo/ZoAudioEffectManager.h"

#include <string>
#include <utility>

namespace zomirel::api {

ZoAudioMusicParam::ZoAudioMusicParam(int32_t id, std::optional<std::string> path) : ID(id), path(std::move(path)) {}

ZoAudioMusicParam::ZoAudioMusicParam(int32_t id, std::optional<std::string> path, int64_t loopCount, bool publish,
                                     bool enableCache)
    : ID(id), path(std::move(path)), loopCount(loopCount), publish(publish), isShortFile(enableCache) {}

// A missing path prints as "(null)", while an empty one prints as nothing. The isShortFile field
// appears as enableCache, the name of its constructor argument.
std::string ZoAudioMusicParam::description() const {
  return "ZoAudioMusicParam ID: " + std::to_string(ID) + ", path: " + path.value_or("(null)") +
         ", loopCount: " + std::to_string(loopCount) + ", publish: " + (publish ? "1" : "0") +
         ", enableCache: " + (isShortFile ? "1" : "0");
}

}  // namespace zomirel::api
