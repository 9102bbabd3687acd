// The conference window's title: "房间<room>", followed by who shares a
// screen. A remote share that the viewer shows wins over the local user's
// own share; with neither, the room alone.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "qumo/QumoCloud.h"

// The window's description keys (a source's extInfo) for the window's name
// and its owner's.
inline constexpr char kQumoWindowNameKey[] = "name";
inline constexpr char kQumoWindowOwnerNameKey[] = "ownerName";

// `presentingUserId` is empty when no remote share is shown; `sharing` is
// the source the local user shares, if any.
QString QumoConferenceTitle(uint32_t roomId, const QString& presentingUserId,
                            const std::optional<zomirel::api::QumoScreenCaptureSourceInfo>& sharing);
