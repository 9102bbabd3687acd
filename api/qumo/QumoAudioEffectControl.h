// The engine's hold on its audio effect manager: the engine's own calls
// (voice volume, in-ear monitoring, stopping all music when it leaves a
// room or goes away) and the manager itself, which the application gets
// and the engine's sound effects and background music use.
#pragma once

#include <memory>

#include "api/qumo/QumoEngineServices.h"
#include "qumo/ZoAudioEffectManager.h"

namespace zomirel::api {

// Null for no manager.
std::shared_ptr<ZoIAudioEffectControl> MakeAudioEffectControl(std::shared_ptr<ZoAudioEffectManager> manager);

}  // namespace zomirel::api
