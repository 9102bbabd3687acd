/*
 * Drives the login window through its fields and button, collecting the alerts it raises and the
 * parameters it hands to onLogin. SetUp gives each test a fresh window. The tests cover the
 * clean-up and storing of the room field, the integer reading, the order of the checks and the
 * parameters of a successful login. A test that needs the service configuration writes it first.
 */
#include "app/QumoNewWindowController.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include "app/QumoDemoDefaults.h"
#include "app/testing/AppTestKit.h"

namespace qumo_new_window_controller_test {

class LoginTest : public app_testkit::AppTest {
 protected:
  void SetUp() override {
    app_testkit::AppTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself.
    if (IsSkipped()) return;
    login_ = std::make_unique<QumoNewWindowController>();
    login_->onLogin = [this](std::shared_ptr<zomirel::api::QumoParams> params) { logins_.push_back(params); };
    login_->show();
  }
  // The field as the user left it: `before` put there by the interface, then `typed` key by key.
  QString Type(const QString& before, const QString& typed) {
    // setText sends no textEdited, so `before` stays uncleaned until the first key arrives.
    login_->roomidField()->setText(before);
    QTest::keyClicks(login_->roomidField(), typed);
    return login_->roomidField()->text();
  }
  QString StoredRoom() {
    QSettings file(QumoDemoDefaults::FilePath(), QSettings::IniFormat);
    return file.value("login_roomID", "<none>").toString();
  }

  std::unique_ptr<QumoNewWindowController> login_;
  std::vector<std::shared_ptr<zomirel::api::QumoParams>> logins_;
};

TEST_F(LoginTest, EveryEditOfTheRoomFieldLeavesAPositiveNumberOrNothingAndIsStored) {
  const struct {
    const char* before;
    const char* typed;
    const char* expected;
  } cases[] = {
      {"", "0042", "42"}, {"", "12ab", "12"}, {"-", "3", ""}, {"", "7", "7"}, {"42", "x", "42"}, {"", "0", ""},
  };
  for (const auto& c : cases) {
    // "0042" goes key by key: both zeros are wiped, then "4" and "42" remain. With "-" in the
    // field, typing 3 gives -3, which is below 1, hence empty.
    EXPECT_EQ(Type(c.before, c.typed), c.expected) << c.before << "+" << c.typed;
    EXPECT_EQ(StoredRoom(), c.expected) << c.before << "+" << c.typed;
  }
}

TEST_F(LoginTest, IntegerReadingSkipsSpaceTakesASignAndStopsAtTheFirstOtherCharacter) {
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {{"  17x", 17}, {"-3", -3}, {"+8", 8}, {"abc", 0}, {"", 0}, {"99999999999999999999", INT64_MAX}};
  // The long row of nines passes the 64-bit maximum and must saturate instead of wrapping.
  for (const auto& c : cases) EXPECT_EQ(QumoNewWindowController::integerValue(c.text), c.value) << c.text;
}

TEST_F(LoginTest, BadFieldsGiveTheirAlertInOrderAndNoLogin) {
  app_testkit::WriteFakeServiceConfig(home_);
  const struct {
    const char* room;
    const char* user;
    const char* alert;
  } cases[] = {
      {"", "", "请输入正确的房间号"},
      {"-5", "bob", "房间号必须是正整数"},
      // Its low 32 bits would name room 0 or another room.
      {"4294967296", "bob", "房间号必须是正整数"},
      {"4294967295", "bob", "房间号必须是正整数"},
      {"42", "", "请输入正确的房间号和用户名"},
  };
  for (const auto& c : cases) {
    alerts_.clear();
    // setText bypasses the clean-up, so "-5" can reach enter.
    login_->roomidField()->setText(c.room);
    login_->useridField()->setText(c.user);
    login_->enter();
    EXPECT_EQ(AlertMessages(), QStringList{c.alert}) << c.room << "/" << c.user;
    EXPECT_TRUE(logins_.empty());
    EXPECT_TRUE(login_->isVisible());
  }
}

TEST_F(LoginTest, LoginBuildsTheRoomParametersWithATokenAndTheStoredRole) {
  app_testkit::WriteFakeServiceConfig(home_);
  for (bool audience : {false, true}) {
    QumoSettingWindowController::setIsAudience(audience);
    login_->roomidField()->setText("4294967294");
    // Spaces are a user id like any other.
    login_->useridField()->setText("   ");
    (login_->findChild<QPushButton*>("enterButton"))->click();
    ASSERT_EQ(logins_.size(), 1u);
    const auto& params = *logins_.back();
    EXPECT_EQ(params.sdkAppId, app_testkit::kFakeAppId);
    EXPECT_EQ(params.roomId, 4294967294u);
    EXPECT_EQ(params.userId, "   ");
    EXPECT_FALSE(params.userSig.empty());
    EXPECT_EQ(params.role, audience ? 21 : 20);
    logins_.clear();
  }
  // The role is class-level state that outlasts this window, so it is put back for later tests.
  QumoSettingWindowController::setIsAudience(false);
  EXPECT_TRUE(alerts_.empty());
}

TEST_F(LoginTest, WithoutTheServiceAccountTheAlertNamesTheMissingSetting) {
  login_->roomidField()->setText("42");
  login_->useridField()->setText("bob");
  login_->enter();
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_TRUE(alerts_[0].informative.endsWith("demo.sdkAppId")) << alerts_[0].informative.toStdString();
  // With the app id now present, the next setting to be named is the key table.
  zomirel::test::WriteFile(home_.config() + "/qumo/service.json", R"({"demo": {"sdkAppId": 7}})");
  alerts_.clear();
  login_->enter();
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_TRUE(alerts_[0].informative.endsWith("demo.userSigKeyTable"));
  EXPECT_TRUE(logins_.empty());
}


TEST_F(LoginTest, TitleIsTheWordNotAPlaceholder) { EXPECT_EQ(login_->windowTitle(), QString("登录")); }

}  // namespace qumo_new_window_controller_test
