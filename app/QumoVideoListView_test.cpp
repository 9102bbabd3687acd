/*
 * Checks the side list, the member list and its cell against one member model. Members come and go
 * through the model, whose published lists drive both views, and a recording delegate keeps the
 * ids the side list reports as chosen. The fixture adds no members and connects neither view to
 * the model, so each test decides when following starts.
 */
#include "app/QumoVideoListView.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTableWidget>
#include <QToolButton>

#include "app/QumoImages.h"
#include "app/QumoMemberListCell.h"
#include "app/QumoMemberListView.h"
#include "app/QumoVideoCell.h"
#include "app/testing/AppTestKit.h"
#include "app/testing/RecordingCloud.h"

namespace qumo_video_list_view_test {

using app_testkit::RecordingCloud;

// Keeps ids rather than entries, so the record of a choice does not keep a removed member alive.
class RecordingListDelegate : public QumoVideoListViewDelegate {
 public:
  void videoListView(QumoVideoListView*, const std::shared_ptr<QumoUserConfig>& user) override {
    chosen.append(user->userId());
  }
  QStringList chosen;
};

class ListsTest : public app_testkit::AppTest {
 protected:
  void SetUp() override {
    app_testkit::AppTest::SetUp();
    if (IsSkipped()) return;
    model_ = std::make_unique<QumoUserManager>("me", engine_);
    list_ = std::make_unique<QumoVideoListView>();
    list_->setDelegate(&delegate_);
    members_ = std::make_unique<QumoMemberListView>();
  }
  void TearDown() override {
    // The views go first, while the model they follow still exists.
    members_.reset();
    list_.reset();
    model_.reset();
    app_testkit::AppTest::TearDown();
  }
  // Asking may itself make the choice, since mainUser() picks a member when none is set; with an
  // empty list the id is empty.
  QString MainId() { return list_->mainUser() ? list_->mainUser()->userId() : QString(); }

  std::shared_ptr<RecordingCloud> engine_ = std::make_shared<RecordingCloud>();
  std::unique_ptr<QumoUserManager> model_;
  RecordingListDelegate delegate_;
  std::unique_ptr<QumoVideoListView> list_;
  std::unique_ptr<QumoMemberListView> members_;
};

// The main member is the second entry when there are two or more, else the
// first; he stays while he is in the room.
TEST_F(ListsTest, MainMemberRuleAndItsSurvivalAcrossArrivalsAndDepartures) {
  list_->observeUserManager(model_.get());
  model_->addUser("me");
  EXPECT_EQ(MainId(), "me");
  model_->addUser("bob");
  EXPECT_EQ(MainId(), "me");
  // Neither the first choice nor a main member who stays is reported.
  EXPECT_TRUE(delegate_.chosen.isEmpty());

  model_->addUser("carol");
  model_->removeUser("me");
  EXPECT_EQ(MainId(), "carol");  // the second of bob, carol
  model_->removeUser("carol");
  EXPECT_EQ(MainId(), "bob");  // the only one left
  EXPECT_EQ(delegate_.chosen, (QStringList{"carol", "bob"}));
  // One row is left: 112 + 2 = 114.
  EXPECT_DOUBLE_EQ(list_->tableHeight(), QumoVideoListView::kRowHeight + 2);
}

TEST_F(ListsTest, ClickingARowSelectsNothingAndAlwaysTellsTheDelegate) {
  list_->observeUserManager(model_.get());
  for (const char* id : {"me", "bob", "carol"}) model_->addUser(id);
  list_->resize(200, 400);
  list_->show();
  EXPECT_FALSE(list_->tableViewShouldSelectRow(1));
  // The same row reports twice, since the list does not check whether the choice changes anything.
  EXPECT_FALSE(list_->tableViewShouldSelectRow(1));
  // Emits the table's own signal, to cover the connection made in the constructor.
  emit list_->viewTableView()->cellClicked(2, 0);
  EXPECT_EQ(delegate_.chosen, (QStringList{"bob", "bob", "carol"}));
  EXPECT_EQ(MainId(), "carol");
  EXPECT_TRUE(list_->viewTableView()->selectionModel()->selectedIndexes().isEmpty());
  // Only rows 0 to 2 exist, so 7 is turned down before the delegate is told.
  EXPECT_FALSE(list_->tableViewShouldSelectRow(7));
  EXPECT_EQ(delegate_.chosen.size(), 3);
}

// Cells of the other members show their tiles; the main member's row shows
// his avatar and name, his tile staying out of the list.
TEST_F(ListsTest, MainMembersRowShowsAvatarAndNameOthersShowTheirTiles) {
  list_->observeUserManager(model_.get());
  for (const char* id : {"me", "bob", "carol"}) model_->addUser(id);
  list_->show();
  // The rows built so far hold no tiles, because the list was still hidden when the members came;
  // this reload puts them in.
  list_->reloadData();
  ASSERT_EQ(list_->viewTableView()->rowCount(), 3);
  // The local user, main since he was alone.
  QumoVideoCell* mainRow = list_->cellAt(0);
  EXPECT_EQ(mainRow->subRenderView(), nullptr);
  EXPECT_FALSE(mainRow->userView()->isHidden());
  EXPECT_EQ(mainRow->userNameLabel()->text(), "me");
  EXPECT_EQ(QumoImageName(mainRow->avatarView()), QumoAvatarName("me"));
  EXPECT_EQ(list_->cellAt(1)->subRenderView(), model_->config("bob")->renderView());
  EXPECT_EQ(list_->cellAt(2)->subRenderView(), model_->config("carol")->renderView());
  EXPECT_TRUE(list_->cellAt(2)->userView()->isHidden());

  // A reload hands the tiles over without losing them.
  list_->reloadData();
  // Clearing the table deletes a tile left in its cell, so this holds only if the tiles were
  // parked first.
  EXPECT_EQ(list_->cellAt(2)->subRenderView(), model_->config("carol")->renderView());
}

TEST_F(ListsTest, MemberListCountsTheLocalUserAndCellsShowTheFlags) {
  members_->observeUserManager(model_.get());
  // The model already has an entry for the local user, but he counts only once a list is
  // published.
  EXPECT_EQ(members_->userCountLabel()->text(), "成员(0人)");
  model_->addUser("me");
  model_->addUser("bob");
  EXPECT_EQ(members_->userCountLabel()->text(), "成员(2人)");

  // The cell can be kept across the loop below, since flag changes publish no new list.
  QumoMemberListCell* bob = members_->cellAt(1);
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->userIdLabel()->text(), "bob");
  EXPECT_EQ(QumoImageName(bob->avatarImageView()), QumoAvatarName("bob"));
  struct State {
    bool available, muted;
    bool enabled;
    const char* image;
    bool checked;
  } states[] = {
      {false, false, false, "_dis", true},
      {true, false, true, "", false},
      {true, true, true, "_dis", true},
  };
  // Buttons are enabled by availability alone and checked whenever the stream is off: available
  // and muted gives an enabled, checked button with the "_dis" image, available and not muted the
  // plain one.
  for (const State& s : states) {
    model_->setUserAudioAvailable("bob", s.available);
    model_->muteAudio(s.muted, "bob");
    model_->setUserVideoAvailable("bob", s.available);
    model_->muteVideo(s.muted, "bob");
    EXPECT_EQ(bob->muteAudioButton()->isEnabled(), s.enabled);
    EXPECT_EQ(QumoImageName(bob->muteAudioButton()), QString("sound") + s.image);
    EXPECT_EQ(bob->muteAudioButton()->isChecked(), s.checked);
    EXPECT_EQ(bob->muteVideoButton()->isEnabled(), s.enabled);
    EXPECT_EQ(QumoImageName(bob->muteVideoButton()), QString("camera") + s.image);
    EXPECT_EQ(bob->muteVideoButton()->isChecked(), s.checked);
  }

  // The buttons mute through the model.
  model_->muteAudio(false, "bob");
  // The loop left bob muted, so he is unmuted first to give the click something to change.
  bob->muteAudioButton()->click();
  EXPECT_TRUE(model_->config("bob")->isAudioMuted());
}

// The cell must let go of bob when it takes the local user, or bob's audio coming on would enable
// a button that now belongs to "me".
TEST_F(ListsTest, AReusedMemberCellNoLongerFollowsItsOldEntry) {
  model_->addUser("me");
  model_->addUser("bob");
  QumoMemberListCell cell;
  cell.setUser(model_->config("bob"));
  cell.setUser(model_->config("me"));
  model_->setUserAudioAvailable("bob", true);
  EXPECT_FALSE(cell.muteAudioButton()->isEnabled());
  EXPECT_EQ(cell.userIdLabel()->text(), "me");

  // From here the cell follows nobody, so even its last member's audio leaves the button disabled.
  cell.prepareForReuse();
  model_->setUserAudioAvailable("me", true);
  EXPECT_FALSE(cell.muteAudioButton()->isEnabled());
}

}  // namespace qumo_video_list_view_test
