// The cloud mix the conference asks the service for, by the mix mode and the
// resolution chosen in the settings: the canvas and the bitrate come from a
// table by resolution, the local user fills the canvas and every other member
// gets a small picture in rows of five from the bottom right corner.
//
// A small picture that would lie partly left of or above the canvas is moved
// in to 0 on that side; one that would lie wholly outside is left out. The
// pictures that fit keep the places the rows give them.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

#include "qumo/QumoCloudDef.h"

struct QumoCloudMixCanvas {
  int32_t width;
  int32_t height;
  int32_t smallWidth;
  int32_t smallHeight;
  int32_t videoBitrate;  // kbit/s
};

// A code outside the settings' eight resolutions gives a 720 x 1280 portrait
// canvas at 200 kbit/s.
QumoCloudMixCanvas QumoCloudMixCanvasForResolution(int64_t resolution);

// Null for mode 0, which stops the mix. Modes 2 and 4 carry the mode alone;
// the service lays those out itself. `candidates` are member ids in the
// model's order (the shown screen sharer may come twice); the local user's id
// is skipped wherever it comes. `pkInfos` names the room of a member linked
// from another room. Mode 3 writes placeholders for the ids.
std::shared_ptr<zomirel::api::QumoTranscodingConfig> QumoCloudMixConfig(int64_t mixMode, int64_t resolution,
                                                                       const QString& localUserId,
                                                                       const QStringList& candidates,
                                                                       const QMap<QString, QString>& pkInfos);
