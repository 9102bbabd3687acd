/*
 * Rebuilds the rows from the member model's published list. Each change copies the list, settles
 * the main member, replaces the cells and last emits the new height. Tiles outlive the cells: they
 * wait in a hidden parking widget while the rows are rebuilt. Clicks from the table and from the
 * cells meet in tableViewShouldSelectRow.
 */
#include "QumoVideoListView.h"

#include <QTableWidget>
#include <QVBoxLayout>

#include "QumoVideoCell.h"
#include "QumoViewStyle.h"

QumoVideoListView::QumoVideoListView(QWidget* parent)
    : QWidget(parent), viewTableView_(new QTableWidget(this)), parking_(new QWidget(this)) {
  setObjectName("videoListView");
  viewTableView_->setObjectName("viewTableView");
  parking_->hide();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(viewTableView_);
  QumoSetUpCellTable(viewTableView_, kRowHeight);
  connect(viewTableView_, &QTableWidget::cellClicked, this, [this](int row, int) { tableViewShouldSelectRow(row); });
}

// Cuts the connection before the fields its slot uses are destroyed.
QumoVideoListView::~QumoVideoListView() { disconnect(observation_); }

void QumoVideoListView::observeUserManager(QumoUserManager* manager) {
  disconnect(observation_);
  userManager_ = manager;
  if (!manager) return;
  observation_ = connect(manager, &QumoUserManager::userConfigsChanged, this, [this] { onUserConfigsChanged(); });
  onUserConfigsChanged();
}

std::shared_ptr<QumoUserConfig> QumoVideoListView::chooseMainUser() const {
  if (userList_.isEmpty()) return nullptr;
  // The list bob, carol gives carol; bob alone gives bob.
  return userList_.size() >= 2 ? userList_[1] : userList_[0];
}

std::shared_ptr<QumoUserConfig> QumoVideoListView::mainUser() {
  if (!mainUser_) mainUser_ = chooseMainUser();
  return mainUser_;
}

void QumoVideoListView::onUserConfigsChanged() {
  userList_ = userManager_ ? userManager_->userConfigs() : QumoUserManager::ConfigList();
  // Entries are compared by pointer, so a main member added again under the same id counts as gone
  // and a new choice is made.
  if (mainUser_ && !userList_.contains(mainUser_)) {
    mainUser_ = chooseMainUser();
    if (delegate_ && mainUser_) delegate_->videoListView(this, mainUser_);
  }
  reloadData();
  // Three rows give 3 * 112 + 2 = 338.
  const double height = viewTableView_->rowCount() * kRowHeight + 2;
  tableHeight_ = height;
  emit tableHeightChanged(height);
}

void QumoVideoListView::parkTiles() {
  for (int row = 0; row < viewTableView_->rowCount(); ++row) {
    QumoVideoCell* cell = cellAt(row);
    if (!cell) continue;
    if (ZoRenderView* tile = cell->subRenderView()) {
      tile->hide();
      tile->setParent(parking_);
    }
  }
}

void QumoVideoListView::reloadData() {
  // Clearing the table deletes the cells with their children, so the tiles must be out first.
  parkTiles();
  viewTableView_->clearContents();
  viewTableView_->setRowCount(static_cast<int>(userList_.size()));
  const auto main = mainUser();
  for (int row = 0; row < userList_.size(); ++row) {
    const auto& user = userList_[row];
    auto* cell = new QumoVideoCell();
    // Rows built while the list is hidden take no tiles; they get them at the next reload after it
    // is shown.
    if (user != main && !isHidden()) {
      cell->configWithUserId(user->userId(), user->renderView());
    } else if (main) {
      cell->configWithUserId(main->userId(), nullptr);
    }
    // The captured row stays right because each new list rebuilds the cells.
    cell->onClicked = [this, row] { tableViewShouldSelectRow(row); };
    viewTableView_->setCellWidget(row, 0, cell);
  }
}

QumoVideoCell* QumoVideoListView::cellAt(int row) const {
  return dynamic_cast<QumoVideoCell*>(viewTableView_->cellWidget(row, 0));
}

bool QumoVideoListView::tableViewShouldSelectRow(int row) {
  // A row out of range leaves the main member and the delegate alone.
  if (row < 0 || row >= userList_.size()) return false;
  mainUser_ = userList_[row];
  if (delegate_) delegate_->videoListView(this, mainUser_);
  return false;
}
