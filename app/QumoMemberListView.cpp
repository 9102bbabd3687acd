/*
 * Draws the member list as one table row per entry of the user manager and rebuilds every row
 * whenever the manager reports a change. The constructor builds the fixed widgets;
 * observeUserManager then attaches the model and fills the rows at once. The entries shown are
 * kept in userList_, so a row number is an index into that list until the next change. The two
 * footer buttons are only built here, and callers reach them through the accessors.
 */
#include "QumoMemberListView.h"

#include <QLabel>
#include <QHBoxLayout>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "QumoMemberListCell.h"
#include "QumoViewStyle.h"

QumoMemberListView::QumoMemberListView(QWidget* parent)
    : QWidget(parent),
      headerView_(new QWidget(this)),
      userTableView_(new QTableWidget(this)),
      muteAllVideoButton_(new QToolButton(this)),
      muteAllAudioButton_(new QToolButton(this)) {
  setObjectName("memberListView");
  headerView_->setObjectName("headerView");
  userTableView_->setObjectName("userTableView");
  headerView_->setFixedHeight(28);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(headerView_);
  layout->addWidget(userTableView_);
  auto* footer = new QHBoxLayout();
  footer->setContentsMargins(6, 4, 6, 4);
  for (QToolButton* button : {muteAllVideoButton_, muteAllAudioButton_}) {
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setStyleSheet("QToolButton { color: white; }");
    footer->addWidget(button);
  }
  muteAllVideoButton_->setObjectName("muteAllVideoButton");
  muteAllVideoButton_->setText("全部禁画");
  muteAllAudioButton_->setObjectName("muteAllAudioButton");
  muteAllAudioButton_->setText("全部静音");
  layout->addLayout(footer);
  setupHeaderView();
  QumoFillBackground(this, QumoConferenceGrey());
  QumoSetUpCellTable(userTableView_, kRowHeight);
}

// Left to the base class destructor, the connection would outlive userList_ and userManager_,
// which its handler uses.
QumoMemberListView::~QumoMemberListView() { disconnect(observation_); }

void QumoMemberListView::setupHeaderView() {
  if (userCountLabel_) return;
  userCountLabel_ = new QLabel(headerView_);
  userCountLabel_->setObjectName("userCountLabel");
  userCountLabel_->setTextInteractionFlags(Qt::NoTextInteraction);
  userCountLabel_->setStyleSheet("color: white;");
  userCountLabel_->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(headerView_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(userCountLabel_);
}

// Dropping the old connection first keeps a second call from refreshing the list twice per change.
// A null manager ends the updates and leaves the rows as they are.
void QumoMemberListView::observeUserManager(QumoUserManager* manager) {
  disconnect(observation_);
  userManager_ = manager;
  if (!manager) return;
  observation_ = connect(manager, &QumoUserManager::userConfigsChanged, this, [this] { onUserConfigsChanged(); });
  onUserConfigsChanged();
}

void QumoMemberListView::onUserConfigsChanged() {
  userList_ = userManager_ ? userManager_->userConfigs() : QumoUserManager::ConfigList();
  userCountLabel_->setText(QString("成员(%1人)").arg(userList_.size()));
  userTableView_->clearContents();
  userTableView_->setRowCount(static_cast<int>(userList_.size()));
  for (int row = 0; row < userList_.size(); ++row) {
    // The table takes ownership of the cell in setCellWidget, so no pointer to it is kept.
    auto* cell = new QumoMemberListCell();
    cell->setUserManager(userManager_);
    cell->setUser(userList_[row]);
    userTableView_->setCellWidget(row, 0, cell);
  }
}

// Null for a row outside the table: cellWidget then gives null and the cast passes it on.
QumoMemberListCell* QumoMemberListView::cellAt(int row) const {
  return dynamic_cast<QumoMemberListCell*>(userTableView_->cellWidget(row, 0));
}
