// The records the engine hands the network facade for cloud mixing and for
// switching rooms, made from the application's parameter objects. Absent
// texts become empty; numbers that the facade keeps without a sign are
// never wrapped: a negative value is 0, and rectangle sides are cut to
// whole pixels.
#pragma once

#include "qumo/QumoCloudDef.h"
#include "qumo/src/Com/QumoTranscodingConfigInternal.h"
#include "qumo/src/QumoNetwork/QumoSwitchRoomConfig.h"

namespace zomirel::api {

QumoTranscodingConfigInternal MakeTranscodingConfigInternal(const QumoTranscodingConfig& config);
QumoMixUserInternal MakeMixUserInternal(const QumoMixUser& user);
::zomirel::QumoSwitchRoomConfig MakeSwitchRoomConfigInternal(const QumoSwitchRoomConfig& config);

}  // namespace zomirel::api
