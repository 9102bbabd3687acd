/*
 * Holds the state behind the connect sheet and builds the request text. A setter ignores a value
 * equal to the stored one; otherwise it stores first and emits `changed` afterwards, so a slot
 * that reads the model back sees the new state. The request builder is a free function that works
 * on its arguments alone and does not touch the model.
 */
#include "QumoConnectRoomModel.h"

#include <QJsonDocument>
#include <QJsonObject>

void QumoConnectRoomModel::setConnectRoomId(const QString& roomId) {
  if (roomId == connectRoomId_) return;
  connectRoomId_ = roomId;
  emit changed();
}

void QumoConnectRoomModel::setConnectUserId(const QString& userId) {
  if (userId == connectUserId_) return;
  connectUserId_ = userId;
  emit changed();
}

void QumoConnectRoomModel::setConnectingRoom(bool connecting) {
  if (connecting == connectingRoom_) return;
  connectingRoom_ = connecting;
  emit changed();
}

bool QumoConnectRoomModel::canConnectRoom() const {
  return !connectRoomId_.isEmpty() && !connectUserId_.isEmpty() && !connectingRoom_;
}

void QumoConnectRoomModel::addPkInfo(const QString& userId, const QString& roomId) {
  // A user id already present gets its room replaced, and the signal fires even when the room is
  // the same.
  pkInfos_.insert(userId, roomId);
  emit changed();
}

void QumoConnectRoomModel::removePkInfo(const QString& userId) {
  // `remove` returns how many entries went, so an unknown user id stays silent.
  if (pkInfos_.remove(userId) > 0) emit changed();
}

void QumoConnectRoomModel::clearPkInfos() {
  if (pkInfos_.isEmpty()) return;
  pkInfos_.clear();
  emit changed();
}

std::optional<QByteArray> QumoConnectRoomRequest(const QString& roomId, const QString& userId) {
  // Qt would write a lone surrogate as U+FFFD: the service would get another
  // id than the one typed.
  for (const QString* text : {&roomId, &userId}) {
    if (!text->isValidUtf16()) return std::nullopt;
  }
  QJsonObject request;
  request.insert("strRoomId", roomId);
  request.insert("userId", userId);
  request.insert("sign", QString());
  return QJsonDocument(request).toJson(QJsonDocument::Compact);
}
