// The side list of the presenter layout: a column of video cells for every
// member except the main member, whose tile the conference window shows
// large. It follows the member model's `userConfigs`, keeps the main member
// while he stays, chooses a new one when he leaves (the second entry when
// there are two or more, else the first) and tells its delegate of every
// choice, the user's clicks included. No row is ever selected.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "QumoUserManager.h"

class QTableWidget;
class QumoVideoListView;
class QumoVideoCell;

class QumoVideoListViewDelegate {
 public:
  virtual ~QumoVideoListViewDelegate() = default;
  virtual void videoListView(QumoVideoListView* list, const std::shared_ptr<QumoUserConfig>& user) = 0;
};

class QumoVideoListView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRowHeight = 112;

  explicit QumoVideoListView(QWidget* parent = nullptr);
  ~QumoVideoListView() override;

  // Follows `manager` from now on, building the rows at once.
  void observeUserManager(QumoUserManager* manager);
  void reloadData();

  // Chooses one by the main-member rule when none is chosen yet.
  std::shared_ptr<QumoUserConfig> mainUser();
  const QumoUserManager::ConfigList& userList() const { return userList_; }
  double tableHeight() const { return tableHeight_; }
  void setDelegate(QumoVideoListViewDelegate* delegate) { delegate_ = delegate; }

  QTableWidget* viewTableView() const { return viewTableView_; }
  QumoVideoCell* cellAt(int row) const;
  // Makes the row's member the main member, tells the delegate; always false.
  bool tableViewShouldSelectRow(int row);

 signals:
  void tableHeightChanged(double height);

 private:
  void onUserConfigsChanged();
  std::shared_ptr<QumoUserConfig> chooseMainUser() const;
  void parkTiles();

  QTableWidget* viewTableView_;
  // Keeps the tiles of rows about to be rebuilt; never shown.
  QWidget* parking_;
  QPointer<QumoUserManager> userManager_;
  QumoUserManager::ConfigList userList_;
  std::shared_ptr<QumoUserConfig> mainUser_;
  double tableHeight_ = 0;
  QumoVideoListViewDelegate* delegate_ = nullptr;
  QMetaObject::Connection observation_;
};
