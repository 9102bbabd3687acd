// The conference's link with members of other rooms: the room and user typed
// into the connect sheet, whether a request is pending, and the members linked
// so far (user id to room id). `changed` fires on every change, so the sheet's
// buttons follow `canConnectRoom` and `canStopConnectRoom`.
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <optional>

class QumoConnectRoomModel : public QObject {
  Q_OBJECT

 public:
  QString connectRoomId() const { return connectRoomId_; }
  void setConnectRoomId(const QString& roomId);
  QString connectUserId() const { return connectUserId_; }
  void setConnectUserId(const QString& userId);
  bool connectingRoom() const { return connectingRoom_; }
  void setConnectingRoom(bool connecting);

  bool canConnectRoom() const;
  bool canStopConnectRoom() const { return connectingRoom_; }

  const QMap<QString, QString>& pkInfos() const { return pkInfos_; }
  void addPkInfo(const QString& userId, const QString& roomId);
  void removePkInfo(const QString& userId);
  void clearPkInfos();

 signals:
  void changed();

 private:
  QString connectRoomId_;
  QString connectUserId_;
  bool connectingRoom_ = false;
  QMap<QString, QString> pkInfos_;
};

// The request text for `connectOtherRoom`: compact JSON with "strRoomId" (the
// room as typed, also when it is a number), "userId" and an empty "sign".
// Empty when a text cannot be written as UTF-8 (half of a surrogate pair).
std::optional<QByteArray> QumoConnectRoomRequest(const QString& roomId, const QString& userId);
