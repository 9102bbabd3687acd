// The conference window's link with members of other rooms (the connect
// sheet and the engine's results) and the cloud mix it asks for whenever the
// mix mode or a member's video changes.
#include <QToolButton>

#include "QumoCloudMixLayout.h"
#include "QumoConnectRoomModel.h"
#include "QumoConnectRoomWindow.h"
#include "QumoAlert.h"
#include "QumoMainWindowController.h"
#include "QumoSettingWindowController.h"
#include "QumoUserManager.h"
#include "ui_QumoMainWindowController.h"

namespace {
// Opens the second text of a room link alert: with code -3330 that text is "Qumo -3330".
constexpr char kRoomLinkErrorDomain[] = "Qumo";
}  // namespace

// Called before the sheet can be used: the model has to exist first because the sheet is built on
// it. Both get this window as parent, so Qt deletes them with it and the callbacks can capture
// `this`.
void QumoMainWindowController::setUpShareAndRoomLinks() {
  connectRoom_ = new QumoConnectRoomModel;
  connectRoom_->setParent(this);
  connectRoomWindow_ = new QumoConnectRoomWindow(connectRoom_, this);
  connectRoomWindow_->onConfirm = [this] { onConfirmConnectRoom(); };
  connectRoomWindow_->onStop = [this] { onStopConnectRoom(); };
  connect(ui_->screenShareButton, &QToolButton::clicked, this, [this] { onClickScreenCapture(); });
  connect(ui_->roomPKButton, &QToolButton::clicked, this, [this] { onConnectAnotherRoom(); });
  // A closed window has left its room: the mix is no longer its to change.
  connect(QumoSettingWindowController::classNotifier(), &QumoSettingNotifier::mixModeChanged, this, [this] {
    if (!isHidden()) updateCloudMixtureParams();
  });
}

// ---- cross-room link ----

void QumoMainWindowController::onConnectAnotherRoom() { connectRoomWindow_->open(); }

// Builds the request before touching any state. Ids that cannot be encoded therefore leave the
// model as it was and the sheet open with its text.
void QumoMainWindowController::onConfirmConnectRoom() {
  const QString roomId = connectRoom_->connectRoomId();
  const QString userId = connectRoom_->connectUserId();
  const std::optional<QByteArray> request = QumoConnectRoomRequest(roomId, userId);
  if (!request) {
    qWarning("error when creating connect room param: %s", "a text is not valid UTF-16");
    return;
  }
  // The link is recorded at once, without waiting for the engine's answer; onConnectOtherRoom()
  // takes it back if the answer is an error.
  connectRoom_->setConnectingRoom(true);
  if (engine_) engine_->connectOtherRoom(request->toStdString());
  // Keyed by user, with the room as value: "bob" gives "0042".
  connectRoom_->addPkInfo(userId, roomId);
  connectRoomWindow_->accept();
}

void QumoMainWindowController::onCloseConnectRoom() { connectRoomWindow_->reject(); }

// Clears the links without waiting for the engine. When onDisconnectOtherRoom() reports later,
// clearing again does no harm.
void QumoMainWindowController::onStopConnectRoom() {
  if (engine_) engine_->disconnectOtherRoom();
  connectRoom_->clearPkInfos();
  connectRoom_->setConnectingRoom(false);
}

// Code 0 keeps what onConfirmConnectRoom() stored. On an error just this user's link goes; links
// to other users stay.
void QumoMainWindowController::onConnectOtherRoom(const QString& userId, int32_t code, const QString& message) {
  if (code == 0) return;
  connectRoom_->setConnectingRoom(false);
  presentError(code, message);
  connectRoom_->removePkInfo(userId);
}

// An error code adds an alert, but the links are dropped either way.
void QumoMainWindowController::onDisconnectOtherRoom(int32_t code, const QString& message) {
  if (code != 0) presentError(code, message);
  connectRoom_->clearPkInfos();
  connectRoom_->setConnectingRoom(false);
}

// "refused" with -3330 shows "refused (-3330)" above "Qumo -3330".
void QumoMainWindowController::presentError(int32_t code, const QString& message) {
  QumoShowAlert(this, QString("%1 (%2)").arg(message).arg(code),
                QString("%1 %2").arg(kRoomLinkErrorDomain).arg(code));
}

// ---- cloud mix ----

void QumoMainWindowController::updateCloudMixtureParams() {
  if (!engine_) return;
  const int64_t mode = QumoSettingWindowController::mixMode();
  QStringList candidates;
  for (const auto& user : userManager_->userConfigs()) candidates.append(user->userId());
  // The member whose share the viewer shows is listed a second time.
  const QString presenting = presentingScreenCaptureUid();
  if (!presenting.isEmpty()) candidates.append(presenting);
  // An empty result means that nothing is to be mixed, as in mode 0, and the running mix is then
  // stopped.
  const auto config = QumoCloudMixConfig(mode, QumoSettingWindowController::resolution(), userId(), candidates,
                                         connectRoom_->pkInfos());
  if (!config) {
    stopCloudMixTranscoding();
    return;
  }
  engine_->setMixTranscodingConfig(config);
}

// A null configuration is how the engine is told to end the mix.
void QumoMainWindowController::stopCloudMixTranscoding() {
  if (engine_) engine_->setMixTranscodingConfig(nullptr);
}
