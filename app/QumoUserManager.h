// The conference's members, the local user among them, and what each sends
// and has muted here. It turns the engine's reports and the user's mute
// choices into engine calls (start or stop a member's view, mute his audio)
// and into state the tiles and lists show.
//
// `userConfigs` lists the entries in the order they were added (the local
// user first); a replaced entry keeps its place. Every addition or removal
// publishes a new list through `userConfigsChanged`; observers are called in
// the order they connected, which the conference window relies on. An id
// without entry changes nothing.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <vector>

#include "QumoUserConfig.h"
#include "qumo/QumoCloud.h"
#include "qumo/QumoStatistics.h"

class QumoUserManager : public QObject {
  Q_OBJECT

 public:
  using ConfigList = QList<std::shared_ptr<QumoUserConfig>>;

  QumoUserManager(const QString& userId, std::shared_ptr<zomirel::api::QumoCloud> engine);
  ~QumoUserManager() override;

  QString userId() const { return userId_; }
  const ConfigList& userConfigs() const { return userConfigs_; }
  // Null for an id without entry.
  std::shared_ptr<QumoUserConfig> config(const QString& userId) const;

  void addUser(const QString& userId);
  void removeUser(const QString& userId);
  ZoRenderView* createRenderViewOfUser(const QString& userId);

  void setUserVideoAvailable(const QString& userId, bool available);
  void setUserAudioAvailable(const QString& userId, bool available);
  void muteVideo(bool mute, const QString& userId);
  void muteAudio(bool mute, const QString& userId);
  void muteAllRemoteVideo(bool mute);
  void muteAllRemoteAudio(bool mute);
  void handleVideoStateOfUser(const QString& userId);
  void hideRenderViewExceptUser(const QString& userId);
  void recoverAllRenderViews();

  void setVolumes(const std::vector<std::shared_ptr<const zomirel::api::QumoVolumeInfo>>& volumes);
  void setLocalNetQuality(const zomirel::api::QumoQualityInfo& quality);
  void setRemoteNetQuality(const std::vector<std::shared_ptr<const zomirel::api::QumoQualityInfo>>& qualities);

 signals:
  void userConfigsChanged();

 private:
  void publishUserConfigs();
  ZoRenderView* tileOf(const QString& userId) const;

  QString userId_;
  std::shared_ptr<zomirel::api::QumoCloud> engine_;
  std::map<QString, std::shared_ptr<QumoUserConfig>> userList_;
  // Ids in the order of their first addition.
  std::vector<QString> order_;
  ConfigList userConfigs_;
};
