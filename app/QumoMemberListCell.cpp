/*
 * Shows one member in a row of the member list and turns clicks on its two buttons into mute
 * requests. setUser() ties the row to an entry, whose change signals redraw the buttons; the click
 * handlers only pass the request to the user manager.
 */
#include "QumoMemberListCell.h"

#include <QToolButton>

#include "HoverView.h"
#include "QumoImages.h"
#include "QumoViewStyle.h"
#include "ui_QumoMemberListCell.h"

QumoMemberListCell::QumoMemberListCell(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::QumoMemberListCell>()) {
  ui_->setupUi(this);
  setObjectName(kIdentifier);
  QumoFillBackground(this, QumoConferenceGrey());
  QumoSetHover(this);
  connect(ui_->muteAudioButton, &QToolButton::clicked, this, [this] { onClickAudioMuteButton(); });
  connect(ui_->muteVideoButton, &QToolButton::clicked, this, [this] { onClickVideoMuteButton(); });
}

QumoMemberListCell::~QumoMemberListCell() { prepareForReuse(); }

// Ends the ties to the old entry, so a reused row does not react to a member it no longer shows.
void QumoMemberListCell::prepareForReuse() {
  for (const auto& observation : observations_) disconnect(observation);
  observations_.clear();
}

// The old connections go before user_ changes, because their handlers read user_ without a null
// check. With a null user none are made.
void QumoMemberListCell::setUser(std::shared_ptr<QumoUserConfig> user) {
  prepareForReuse();
  user_ = std::move(user);
  if (!user_) return;
  QumoUserConfig* entry = user_.get();
  observations_ << connect(entry, &QumoUserConfig::isAudioAvailableChanged, this, [this] { showAudioState(); })
                << connect(entry, &QumoUserConfig::isAudioMutedChanged, this, [this] { showAudioState(); })
                << connect(entry, &QumoUserConfig::isVideoAvailableChanged, this, [this] { showVideoState(); })
                << connect(entry, &QumoUserConfig::isVideoMutedChanged, this, [this] { showVideoState(); });
  // The signals tell of later changes only, so the present state is drawn once here.
  showAudioState();
  showVideoState();
  QumoSetImage(ui_->avatarImageView, QumoAvatarName(user_->userId()));
  ui_->userIdLabel->setText(user_->userId());
}

void QumoMemberListCell::showAudioState() {
  ui_->muteAudioButton->setEnabled(user_->isAudioAvailable());
  QumoSetImage(ui_->muteAudioButton, user_->isAudioOn() ? "sound" : "sound_dis");
  // Checked stands for "not on". setChecked() does not emit clicked, so redrawing sends no mute
  // request.
  ui_->muteAudioButton->setChecked(!user_->isAudioOn());
}

void QumoMemberListCell::showVideoState() {
  ui_->muteVideoButton->setEnabled(user_->isVideoAvailable());
  QumoSetImage(ui_->muteVideoButton, user_->isVideoOn() ? "camera" : "camera_dis");
  ui_->muteVideoButton->setChecked(!user_->isVideoOn());
}

void QumoMemberListCell::onClickAudioMuteButton() {
  // Qt flips a checkable button before emitting clicked, so isChecked() is already the wanted
  // state: true asks for mute.
  if (userManager_ && user_) userManager_->muteAudio(ui_->muteAudioButton->isChecked(), user_->userId());
}

void QumoMemberListCell::onClickVideoMuteButton() {
  if (userManager_ && user_) userManager_->muteVideo(ui_->muteVideoButton->isChecked(), user_->userId());
}

QLabel* QumoMemberListCell::avatarImageView() const { return ui_->avatarImageView; }
QLabel* QumoMemberListCell::userIdLabel() const { return ui_->userIdLabel; }
QToolButton* QumoMemberListCell::muteAudioButton() const { return ui_->muteAudioButton; }
QToolButton* QumoMemberListCell::muteVideoButton() const { return ui_->muteVideoButton; }
