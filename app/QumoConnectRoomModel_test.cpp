/*
 * Checks the button rules and the request text without a window or a running event loop. The first
 * test runs a table of field values, each against a fresh model, and counts the signals; the
 * second parses the built JSON back and compares it with the input.
 */
#include "app/QumoConnectRoomModel.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace qumo_connect_room_model_test {

TEST(ConnectRoomModelTest, ConnectNeedsBothFieldsAndNoPendingRequest) {
  struct Case {
    const char* room;
    const char* user;
    bool connecting;
    bool canConnect;
  } cases[] = {
      {"", "", false, false},   {"1234", "", false, false}, {"", "bob", false, false},
      {"1234", "bob", false, true}, {"1234", "bob", true, false},
  };
  for (const Case& c : cases) {
    QumoConnectRoomModel model;
    int changes = 0;
    QObject::connect(&model, &QumoConnectRoomModel::changed, [&] { ++changes; });
    model.setConnectRoomId(c.room);
    model.setConnectUserId(c.user);
    model.setConnectingRoom(c.connecting);
    EXPECT_EQ(model.canConnectRoom(), c.canConnect) << c.room << "/" << c.user << "/" << c.connecting;
    EXPECT_EQ(model.canStopConnectRoom(), c.connecting);
    // Observers hear of every change that could move the buttons.
    EXPECT_EQ(changes, (*c.room ? 1 : 0) + (*c.user ? 1 : 0) + (c.connecting ? 1 : 0));
  }
}

TEST(ConnectRoomModelTest, RequestCarriesTheRoomAsTyped) {
  // The third room holds quotes and Chinese text, so escaping and UTF-8 must both survive the
  // round trip.
  for (const QString& room : {QString("1234"), QString("0042"), QString("room \"A\" 房间")}) {
    const auto request = QumoConnectRoomRequest(room, "bob");
    ASSERT_TRUE(request.has_value()) << room.toStdString();
    EXPECT_FALSE(request->contains('\n')) << "compact";
    const QJsonObject object = QJsonDocument::fromJson(*request).object();
    EXPECT_EQ(object.size(), 3);
    // Text, never a number, so "0042" keeps its zeros.
    EXPECT_TRUE(object.value("strRoomId").isString());
    EXPECT_EQ(object.value("strRoomId").toString(), room);
    EXPECT_EQ(object.value("userId").toString(), "bob");
    EXPECT_TRUE(object.value("sign").isString());
    EXPECT_EQ(object.value("sign").toString(), "");
  }
  // Half a surrogate pair cannot be written as UTF-8.
  const QString broken = QString("12") + QChar(0xD800);
  EXPECT_FALSE(QumoConnectRoomRequest(broken, "bob").has_value());
  // The bad text is tried in each position because both ids have to be checked.
  EXPECT_FALSE(QumoConnectRoomRequest("12", broken).has_value());
}

}  // namespace qumo_connect_room_model_test
