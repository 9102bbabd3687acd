// One member of the conference: what he sends, what is muted here, and his
// tile. The two "on" flags are kept true to their definition by the four
// setters, which also push every change into the tile. Each flag change is
// announced by its own signal.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "ZoRenderView.h"

class QumoUserConfig : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isAudioAvailable READ isAudioAvailable WRITE setIsAudioAvailable NOTIFY isAudioAvailableChanged)
  Q_PROPERTY(bool isAudioMuted READ isAudioMuted WRITE setIsAudioMuted NOTIFY isAudioMutedChanged)
  Q_PROPERTY(bool isVideoAvailable READ isVideoAvailable WRITE setIsVideoAvailable NOTIFY isVideoAvailableChanged)
  Q_PROPERTY(bool isVideoMuted READ isVideoMuted WRITE setIsVideoMuted NOTIFY isVideoMutedChanged)

 public:
  QumoUserConfig() = default;
  // The tile goes with the entry unless a view holds it.
  ~QumoUserConfig() override;

  QString userId() const { return userId_; }
  void setUserId(const QString& userId) { userId_ = userId; }
  ZoRenderView* renderView() const { return renderView_; }
  void setRenderView(ZoRenderView* view) { renderView_ = view; }

  bool isAudioAvailable() const { return isAudioAvailable_; }
  bool isAudioMuted() const { return isAudioMuted_; }
  bool isVideoAvailable() const { return isVideoAvailable_; }
  bool isVideoMuted() const { return isVideoMuted_; }
  bool isAudioOn() const { return isAudioOn_; }
  bool isVideoOn() const { return isVideoOn_; }

  void setIsAudioAvailable(bool value);
  void setIsAudioMuted(bool value);
  void setIsVideoAvailable(bool value);
  void setIsVideoMuted(bool value);

 signals:
  void isAudioAvailableChanged(bool value);
  void isAudioMutedChanged(bool value);
  void isVideoAvailableChanged(bool value);
  void isVideoMutedChanged(bool value);

 private:
  QString userId_;
  bool isAudioAvailable_ = false;
  bool isAudioMuted_ = false;
  bool isVideoAvailable_ = false;
  bool isVideoMuted_ = false;
  bool isAudioOn_ = false;
  bool isVideoOn_ = false;
  QPointer<ZoRenderView> renderView_;
};
