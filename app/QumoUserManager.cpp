/*
 * Keeps the entries in a map and their order in a separate vector, and publishes a list built from
 * both. A report or mute choice looks up the entry, sets its flag and, for video, lets the
 * resulting on state decide whether the engine starts or stops the view. Audio has no such shared
 * step: the engine is called directly, before the flag is set.
 */
#include "QumoUserManager.h"

#include <algorithm>

#include "QumoSettingWindowController.h"

QumoUserManager::QumoUserManager(const QString& userId, std::shared_ptr<zomirel::api::QumoCloud> engine)
    : userId_(userId), engine_(std::move(engine)) {
  // The local user's place, first in the list, before his tile exists.
  userList_[userId_] = std::make_shared<QumoUserConfig>();
  // Nothing is published here, so userConfigs() stays empty until the first addUser.
  order_.push_back(userId_);
}

QumoUserManager::~QumoUserManager() = default;

std::shared_ptr<QumoUserConfig> QumoUserManager::config(const QString& userId) const {
  auto found = userList_.find(userId);
  return found == userList_.end() ? nullptr : found->second;
}

ZoRenderView* QumoUserManager::tileOf(const QString& userId) const {
  auto entry = config(userId);
  return entry ? entry->renderView() : nullptr;
}

void QumoUserManager::addUser(const QString& userId) {
  auto entry = std::make_shared<QumoUserConfig>();
  entry->setUserId(userId);
  ZoRenderView* tile = createRenderViewOfUser(userId);
  tile->setUserManager(this);
  entry->setRenderView(tile);
  // A known id keeps its place, including the local one reserved in the constructor; a second push
  // would list the entry twice.
  if (std::find(order_.begin(), order_.end(), userId) == order_.end()) order_.push_back(userId);
  userList_[userId] = entry;
  publishUserConfigs();
}

void QumoUserManager::removeUser(const QString& userId) {
  auto found = userList_.find(userId);
  if (found == userList_.end()) return;
  // An entry deletes its tile only when the tile has no parent, so taking it out of its widget
  // lets it go with the last holder of the entry.
  if (ZoRenderView* tile = found->second->renderView()) {
    tile->hide();
    tile->setParent(nullptr);
  }
  userList_.erase(found);
  order_.erase(std::remove(order_.begin(), order_.end(), userId), order_.end());
  publishUserConfigs();
}

ZoRenderView* QumoUserManager::createRenderViewOfUser(const QString& userId) {
  ZoRenderView* tile = ZoRenderView::renderViewWithUserId(userId, userId == userId_, engine_);
  tile->setVolumeHidden(!QumoSettingWindowController::showVolume());
  return tile;
}

// Walks order_ because the map sorts by id, and stores the list before emitting so that observers
// read the new one.
void QumoUserManager::publishUserConfigs() {
  ConfigList list;
  for (const QString& id : order_) {
    auto found = userList_.find(id);
    if (found != userList_.end()) list.append(found->second);
  }
  userConfigs_ = list;
  emit userConfigsChanged();
}

void QumoUserManager::setUserVideoAvailable(const QString& userId, bool available) {
  auto entry = config(userId);
  if (!entry) return;
  entry->setIsVideoAvailable(available);
  // Must follow the setter, since it reads the on state worked out there.
  handleVideoStateOfUser(userId);
}

void QumoUserManager::setUserAudioAvailable(const QString& userId, bool available) {
  auto entry = config(userId);
  if (!entry) return;
  if (userId == userId_) {
    if (available) {
      engine_->startLocalAudio();
    } else {
      engine_->stopLocalAudio();
    }
  }
  entry->setIsAudioAvailable(available);
}

void QumoUserManager::muteVideo(bool mute, const QString& userId) {
  auto entry = config(userId);
  if (!entry) return;
  entry->setIsVideoMuted(mute);
  handleVideoStateOfUser(userId);
}

void QumoUserManager::muteAudio(bool mute, const QString& userId) {
  auto entry = config(userId);
  if (!entry) return;
  if (userId == userId_) {
    engine_->muteLocalAudio(mute);
  } else {
    engine_->muteRemoteAudio(userId.toStdString(), mute);
  }
  entry->setIsAudioMuted(mute);
}

void QumoUserManager::muteAllRemoteVideo(bool mute) {
  // Loops over a copy, so a slot that adds or removes a member meanwhile cannot change the list
  // under the loop.
  for (const auto& entry : ConfigList(userConfigs_)) {
    if (entry->userId() != userId_) muteVideo(mute, entry->userId());
  }
}

void QumoUserManager::muteAllRemoteAudio(bool mute) {
  // One engine call covers all remote members, so the loop only sets flags; muteAudio would add a
  // call for each.
  engine_->muteAllRemoteAudio(mute);
  for (const auto& entry : ConfigList(userConfigs_)) {
    if (entry->userId() != userId_) entry->setIsAudioMuted(mute);
  }
}

// Available and not muted starts the view; anything else stops it, even when none was started. A
// missing tile passes a null view.
void QumoUserManager::handleVideoStateOfUser(const QString& userId) {
  auto entry = config(userId);
  if (!entry) return;
  const bool local = userId == userId_;
  if (entry->isVideoOn()) {
    ZoRenderView* tile = entry->renderView();
    auto view = tile ? tile->renderTarget() : nullptr;
    if (local) {
      engine_->startLocalPreview(view);
    } else {
      engine_->startRemoteView(userId.toStdString(), view);
    }
  } else if (local) {
    engine_->stopLocalPreview();
  } else {
    engine_->stopRemoteView(userId.toStdString());
  }
}

// Stops the views without touching a flag, so recoverAllRenderViews can later restore each from
// its entry.
void QumoUserManager::hideRenderViewExceptUser(const QString& userId) {
  for (const auto& entry : ConfigList(userConfigs_)) {
    if (entry->userId() != userId_ && entry->userId() != userId) engine_->stopRemoteView(entry->userId().toStdString());
  }
  handleVideoStateOfUser(userId);
}

void QumoUserManager::recoverAllRenderViews() {
  for (const auto& entry : ConfigList(userConfigs_)) {
    if (entry->userId() != userId_) handleVideoStateOfUser(entry->userId());
  }
}

// Meters drop to 0 first, so a member absent from the report reads silent. A volume of 80 becomes
// 0.8; an empty id means the local user.
void QumoUserManager::setVolumes(const std::vector<std::shared_ptr<const zomirel::api::QumoVolumeInfo>>& volumes) {
  for (const auto& [id, entry] : userList_) {
    if (ZoRenderView* tile = entry->renderView()) tile->setVolume(0);
  }
  for (const auto& item : volumes) {
    if (!item) continue;
    const QString id = item->userId.empty() ? userId_ : QString::fromStdString(item->userId);
    if (ZoRenderView* tile = tileOf(id)) tile->setVolume(static_cast<double>(item->volume) / 100.0);
  }
}

void QumoUserManager::setLocalNetQuality(const zomirel::api::QumoQualityInfo& quality) {
  if (ZoRenderView* tile = tileOf(userId_)) tile->setSignal(quality.quality);
}

// Unlike with the volumes, a member absent from the report keeps his last signal.
void QumoUserManager::setRemoteNetQuality(
    const std::vector<std::shared_ptr<const zomirel::api::QumoQualityInfo>>& qualities) {
  for (const auto& item : qualities) {
    if (!item) continue;
    if (ZoRenderView* tile = tileOf(QString::fromStdString(item->userId))) tile->setSignal(item->quality);
  }
}
