/*
 * Turns the text of two fields into room parameters and passes them to onLogin. Edits of the room
 * field are normalised and stored as they are typed, while enter runs the full checks and stops at
 * the first failure with one alert. When they pass, it sets up the token generator from the
 * service configuration and calls loginWithAppID, which takes the role from the settings window's
 * class-level store.
 */
#include "QumoNewWindowController.h"

#include <limits>

#include "GenerateTestUserSig.h"
#include "QumoAlert.h"
#include "QumoDemoDefaults.h"
#include "QumoDemoServiceConfig.h"
#include "QumoSettingWindowController.h"
#include "qumo/QumoCloud.h"
#include "ui_QumoNewWindowController.h"

namespace {
// Room numbers are unsigned 32-bit and the largest is the string-room marker.
constexpr int64_t kLargestRoomNumber = 4294967294;
}  // namespace

QumoNewWindowController::QumoNewWindowController(QWidget* parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::QumoNewWindowController>()) {
  ui_->setupUi(this);
  // textEdited fires for the user's edits but not for setText, so the rewrite in
  // controlTextDidChange does not call itself.
  connect(ui_->roomidField, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
  connect(ui_->enterButton, &QPushButton::clicked, this, [this] { enter(); });
  connect(ui_->roomidField, &QLineEdit::returnPressed, this, [this] { enter(); });
  connect(ui_->useridField, &QLineEdit::returnPressed, this, [this] { enter(); });
  zomirel::api::QumoCloud::setLogCompressEnabled(false);
  zomirel::api::QumoCloud::setConsoleEnabled(true);
}

QumoNewWindowController::~QumoNewWindowController() = default;

QLineEdit* QumoNewWindowController::roomidField() const { return ui_->roomidField; }
QLineEdit* QumoNewWindowController::useridField() const { return ui_->useridField; }
bool QumoNewWindowController::audioOnly() const { return ui_->audioOnlyCheck->isChecked(); }
QAction* QumoNewWindowController::preferencesAction() const { return ui_->actionPreferences; }

int64_t QumoNewWindowController::integerValue(const QString& text) {
  int i = 0;
  while (i < text.size() && text[i].isSpace()) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i].unicode() - '0';
    // Tests before multiplying, so the product cannot overflow. With 922337203685477580 read so
    // far, a 7 still fits the maximum and an 8 saturates.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

void QumoNewWindowController::controlTextDidChange() {
  QLineEdit* field = ui_->roomidField;
  const int64_t value = integerValue(field->text());
  // "12a" becomes "12" and a lone "0" becomes empty. A number too large for a room stays in the
  // field until enter refuses it.
  field->setText(value < 1 ? QString() : QString::number(value));
  QumoDemoDefaults::standard().setValue("login_roomID", field->text());
  QumoDemoDefaults::standard().synchronize();
}

void QumoNewWindowController::enter() {
  const QString room = ui_->roomidField->text();
  if (room.isEmpty()) {
    QumoShowAlert(this, "请输入正确的房间号");
    return;
  }
  const int64_t value = integerValue(room);
  // Above the largest room number the low 32 bits would name another room.
  if (value < 0 || value > kLargestRoomNumber) {
    QumoShowAlert(this, "房间号必须是正整数");
    return;
  }
  if (ui_->useridField->text().isEmpty()) {
    QumoShowAlert(this, "请输入正确的房间号和用户名");
    return;
  }
  const auto config = QumoDemoServiceConfig::Load();
  const QString missing = config.missingForToken();
  if (!missing.isEmpty()) {
    QumoShowAlert(this, "缺少服务配置", QString("%1: %2").arg(QumoDemoServiceConfig::FilePath(), missing));
    return;
  }
  // The dereferences rely on missingForToken being empty only when these three settings are
  // present.
  GenerateTestUserSig::initialize(*config.sdkAppId, *config.keyTable, *config.keyMask);
  loginWithAppID(*config.sdkAppId, room, ui_->useridField->text());
}

void QumoNewWindowController::loginWithAppID(uint32_t appId, const QString& roomID, const QString& userID) {
  auto params = std::make_shared<zomirel::api::QumoParams>();
  params->sdkAppId = appId;
  params->userId = userID.toStdString();
  params->userSig = GenerateTestUserSig::genTestUserSig(userID).toStdString();
  // The cast keeps the low 32 bits, so a direct caller must keep to the range that enter checks:
  // 4294967296 would give room 0.
  params->roomId = static_cast<uint32_t>(integerValue(roomID));
  params->role = QumoSettingWindowController::isAudience() ? zomirel::api::QumoRoleAudience
                                                           : zomirel::api::QumoRoleAnchor;
  if (onLogin) onLogin(std::move(params));
}
