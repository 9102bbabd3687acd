/*
 * Builds the mix request in two stages. The mode decides first: a stop gives null, and the two
 * preset modes return before any picture is laid out. Otherwise the canvas is looked up by
 * resolution code, the local user is added first to fill it, and the candidates are placed by a
 * running slot number that gives each its column and row.
 */
#include "QumoCloudMixLayout.h"

#include <array>
#include <utility>

namespace {

constexpr int64_t kMixStop = 0;
constexpr int64_t kMixPresetScreen = 2;
constexpr int64_t kMixPresetAudio = 4;
constexpr int64_t kMixPlaceholders = 3;
constexpr char kLocalPlaceholder[] = "$PLACE_HOLDER_LOCAL_MAIN$";
constexpr char kRemotePlaceholder[] = "$PLACE_HOLDER_REMOTE$";
constexpr int kPicturesPerRow = 5;
constexpr int kPictureGapX = 5;
constexpr int kPictureGapY = 1;

// Each row is the code, then width, height, small width, small height and bitrate.
constexpr std::array<std::pair<int64_t, QumoCloudMixCanvas>, 8> kMixCanvases = {{
    {3, {160, 160, 27, 48, 200}},
    {7, {480, 480, 72, 128, 600}},
    {56, {320, 240, 54, 96, 400}},
    {62, {640, 480, 90, 160, 800}},
    {104, {336, 192, 54, 96, 400}},
    {108, {640, 368, 90, 160, 800}},
    {110, {960, 544, 171, 304, 1000}},
    {112, {1280, 720, 180, 320, 1500}},
}};
constexpr QumoCloudMixCanvas kOtherMixCanvas = {720, 1280, 180, 320, 200};

}  // namespace

QumoCloudMixCanvas QumoCloudMixCanvasForResolution(int64_t resolution) {
  for (const auto& [code, canvas] : kMixCanvases) {
    if (code == resolution) return canvas;
  }
  return kOtherMixCanvas;
}

std::shared_ptr<zomirel::api::QumoTranscodingConfig> QumoCloudMixConfig(int64_t mixMode, int64_t resolution,
                                                                       const QString& localUserId,
                                                                       const QStringList& candidates,
                                                                       const QMap<QString, QString>& pkInfos) {
  if (mixMode == kMixStop) return nullptr;
  auto config = std::make_shared<zomirel::api::QumoTranscodingConfig>();
  config->appId = 0;
  config->mode = mixMode;
  if (mixMode == kMixPresetScreen || mixMode == kMixPresetAudio) return config;

  const QumoCloudMixCanvas canvas = QumoCloudMixCanvasForResolution(resolution);
  config->videoWidth = canvas.width;
  config->videoHeight = canvas.height;
  config->videoGOP = 1;
  config->videoFramerate = 15;
  config->videoBitrate = canvas.videoBitrate;
  config->audioSampleRate = 48000;
  config->audioBitrate = 64;
  config->audioChannels = 1;

  const bool placeholders = mixMode == kMixPlaceholders;
  // Goes in first with z-order 0, so every later picture has a higher one.
  zomirel::api::QumoMixUser local;
  local.userId = placeholders ? kLocalPlaceholder : localUserId.toStdString();
  local.zOrder = 0;
  local.rect = {0, 0, static_cast<double>(canvas.width), static_cast<double>(canvas.height)};
  config->mixUsers.push_back(std::move(local));

  // Slots count every remote candidate, so a picture left out does not move
  // the ones after it.
  int slot = 0;
  for (const QString& id : candidates) {
    // Skipped before the slot is counted, so the local user leaves no gap in the rows.
    if (id == localUserId) continue;
    // With code 108 (640 x 368, small pictures 90 x 160) slot 0 lands at x = 640 - 95 = 545, y =
    // 368 - 161 = 207; slot 5 starts the next row at 545, 46.
    const int column = slot % kPicturesPerRow;
    const int row = slot / kPicturesPerRow;
    ++slot;
    // Signed: a canvas narrower or lower than the rows puts pictures at
    // negative places.
    int64_t x = int64_t{canvas.width} - int64_t{column + 1} * (canvas.smallWidth + kPictureGapX);
    int64_t y = int64_t{canvas.height} - int64_t{row + 1} * (canvas.smallHeight + kPictureGapY);
    // On that same canvas slot 10 gets y = -115, still reaches 45 into it and moves to 0; slot 15
    // gets y = -276, ends above the canvas and is left out.
    if (x + canvas.smallWidth <= 0 || y + canvas.smallHeight <= 0) continue;
    if (x < 0) x = 0;
    if (y < 0) y = 0;

    zomirel::api::QumoMixUser user;
    user.userId = placeholders ? kRemotePlaceholder : id.toStdString();
    // The size counts the local user, so the others get 1, 2, 3 with no gap for pictures left out.
    user.zOrder = static_cast<int32_t>(config->mixUsers.size());
    const auto room = pkInfos.constFind(id);
    if (room != pkInfos.constEnd()) user.roomID = room->toStdString();
    user.rect = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(canvas.smallWidth),
                 static_cast<double>(canvas.smallHeight)};
    config->mixUsers.push_back(std::move(user));
  }
  return config;
}
