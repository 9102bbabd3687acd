/*
 * Sends publish, relay and mix requests to an engine built on a test rig and checks three outlets:
 * the calls recorded at the network facade, the delegate's callbacks and the log. Requests run on
 * the engine's queue, so a test calls Settle before it reads the rig's records. The refusal of a
 * missing stream id is the exception, as its error flag is already set when the call returns. The
 * fixture also supplies the main screen's size, from which a mix in screen mode takes its output
 * size.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "platform/DispatchQueue.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_cloud_publishing_test {

using testkit::LocalMediaRig;

// The number the error flag is filed under. The delegate gets a different one, -3334, for the same
// refusal.
constexpr int32_t kKeyPointEmptyStreamId = -4002;
using testkit::Settle;
using test::LogCapture;
using test::PointerText;

class PublishingResults : public QumoImplementing<PublishingResults, QumoCloudDelegate>, public testkit::CallLog {
 public:
  void onStartPublishing(int32_t code, const std::string& msg) override {
    // Code and message are joined into one entry, so a single string comparison checks both, along
    // with the number of callbacks.
    Add("onStartPublishing:" + std::to_string(code) + ":" + msg);
  }
};

// Screen sharing's sources with one main screen of `size` (none when empty).
ZoScreenSources MainScreen(std::optional<ZoSize> size) {
  ZoScreenSources sources;
  // The lambda holds its own copy of the size, so it stays valid after this function returns. With
  // nullopt the engine falls back to a size of zero.
  sources.main_screen_size = [size] { return size; };
  return sources;
}

class QumoEngineCloudPublishingTest : public test::TestWithHome {
 protected:
  // The default screen is wider than 1920, so a test can tell a scaled size from one that was
  // passed through.
  explicit QumoEngineCloudPublishingTest(std::optional<ZoSize> screen = ZoSize{2880, 1800})
      : rig_(nullptr, MainScreen(screen)) {
    // The default member initializer of results_ has run before this body, so the delegate is
    // never null here.
    rig_.engine->setDelegate(results_);
    Settle(engine());
  }
  QumoEngine& engine() { return *rig_.engine; }
  LocalMediaRig rig_;
  std::shared_ptr<PublishingResults> results_ = std::make_shared<PublishingResults>();
};

TEST_F(QumoEngineCloudPublishingTest, StreamTypesMapToTheBigOrTheSubStream) {
  engine().startPublishing(std::string("s0"), QumoVideoStreamTypeBig);
  engine().startPublishing(std::string("s1"), QumoVideoStreamTypeSmall);
  engine().startPublishing(std::string("s2"), QumoVideoStreamTypeSub);
  // An empty string still counts as an id. Only nullopt is refused, so this request reaches the
  // network with nothing before the comma.
  engine().startPublishing(std::string(), QumoVideoStreamTypeBig);
  engine().stopPublishing();
  Settle(engine());
  // Only the sub type becomes 7. The small type shares 2 with the big one, as startPublishing
  // tests for the sub type alone.
  EXPECT_EQ(rig_.Calls("net.StartPublishing"),
            (std::vector<std::string>{"net.StartPublishing:s0,2", "net.StartPublishing:s1,2",
                                      "net.StartPublishing:s2,7", "net.StartPublishing:,2"}));
  EXPECT_EQ(rig_.Count("net.StopPublishing"), 1u);
  EXPECT_TRUE(results_->Calls().empty());
}

TEST_F(QumoEngineCloudPublishingTest, AMissingStreamIdIsRefusedWithTheStreamsKind) {
  struct Case {
    int64_t type;
    const char* message;
  };
  for (const Case c : {Case{QumoVideoStreamTypeSub, "Empty streamId! Type: aux"},
                       Case{QumoVideoStreamTypeBig, "Empty streamId! Type: main"},
                       Case{QumoVideoStreamTypeSmall, "Empty streamId! Type: main"}}) {
    // The comparison below covers the whole list, so the callback of the previous case must go
    // first.
    results_->Clear();
    auto* key_points = ZoCKeyPointReportModule::getInstance();
    // Taking the flag also clears it. The module is a process-wide instance, so a flag left by
    // earlier code could otherwise make the next check pass by itself.
    key_points->TakeErrorCodeForTesting(kKeyPointEmptyStreamId);
    engine().startPublishing(std::nullopt, c.type);
    // Read before Settle on purpose: the refusal happens on the caller's thread and queues no
    // network request.
    EXPECT_TRUE(key_points->TakeErrorCodeForTesting(kKeyPointEmptyStreamId)) << "set before the call returns";
    Settle(engine());
    EXPECT_EQ(results_->Calls(), std::vector<std::string>{std::string("onStartPublishing:-3334:") + c.message});
  }
  EXPECT_TRUE(rig_.Calls("net.StartPublishing").empty());
  engine().startPublishing(std::string("s1"), QumoVideoStreamTypeBig);
  Settle(engine());
  EXPECT_FALSE(ZoCKeyPointReportModule::getInstance()->TakeErrorCodeForTesting(kKeyPointEmptyStreamId));
}

TEST_F(QumoEngineCloudPublishingTest, RelayCopiesTheParameterAndKeepsThePushKeyOutOfTheLog) {
  LogCapture capture;
  // A null parameter is logged and dropped, which is why just one relay request is expected below.
  engine().startPublishCDNStream(nullptr);
  auto param = std::make_shared<QumoPublishCDNParam>();
  param->appId = 1300;
  param->bizId = 77;
  param->url = "rtmp://relay.example/live/s1?secret=5c1e";
  engine().startPublishCDNStream(param);
  // Changed after the call: the request already holds its own copy.
  param->url = "rtmp://changed";
  engine().stopPublishCDNStream();
  Settle(engine());
  // The facade takes appId before bizId, while the log line prints bizId first. Different numbers
  // for the two expose a swap.
  EXPECT_EQ(rig_.Calls("net.StartPublishCDNStream"),
            std::vector<std::string>{"net.StartPublishCDNStream:1300,77,rtmp://relay.example/live/s1?secret=5c1e"});
  EXPECT_EQ(rig_.Count("net.StopPublishCDNStream"), 1u);
  EXPECT_TRUE(capture.Has(kZoLogError, "startPublishCDNStream param invalid."));
  EXPECT_TRUE(capture.Contains("startPublishCDNStream bizId:77 appId:1300 url:rtmp://relay.example/live/s1?..."));
  EXPECT_FALSE(capture.Contains("5c1e"));
}

TEST_F(QumoEngineCloudPublishingTest, NoConfigurationCancelsTheMix) {
  LogCapture capture;
  // Null travels through the queue as an empty optional and reaches the network as a null
  // configuration.
  engine().setMixTranscodingConfig(nullptr);
  Settle(engine());
  EXPECT_EQ(rig_.Calls("net.SetMixTranscodingConfig"), std::vector<std::string>{"net.SetMixTranscodingConfig:null"});
  const std::string self = PointerText(&engine());
  EXPECT_TRUE(capture.Contains("qumo_api cancelLiveMixTranscoding self:" + self));
}

TEST_F(QumoEngineCloudPublishingTest, ScreenModeFillsAnUnsetOutputSizeFromTheMainScreen) {
  struct Case {
    int64_t mode;
    int32_t width;
    int32_t height;
    const char* sent;
  };
  // One unset side replaces both, so the 720 of the first case is dropped. Scaling 2880x1800 by
  // 1920/2880 gives 1920 and 1800 * 2/3 = 1200.
  const Case cases[] = {
      {4, 0, 720, "1920x1200"},     // the 2880x1800 screen, held to 1920 on its longer side
      {4, -1, -1, "1920x1200"},     // 0xFFFFFFFF counts as unset
      {4, 1280, 720, "1280x720"},   // given sizes stay
      {1, 0, 0, "0x0"},             // other modes leave the size to the service
  };
  for (const Case& c : cases) {
    auto config = std::make_shared<QumoTranscodingConfig>();
    config->mode = c.mode;
    config->videoWidth = c.width;
    config->videoHeight = c.height;
    engine().setMixTranscodingConfig(config);
    Settle(engine());
    // The rig keeps the configurations of earlier cases too, so the last entry belongs to this
    // one.
    const auto sent = rig_.network->MixConfigs();
    ASSERT_FALSE(sent.empty());
    const auto& record = sent.back();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(std::to_string(record->videoWidth) + "x" + std::to_string(record->videoHeight), c.sent)
        << c.mode << " " << c.width << "x" << c.height;
  }
}

TEST_F(QumoEngineCloudPublishingTest, MixUsersGoInOrderWithWholePixelRectangles) {
  auto config = std::make_shared<QumoTranscodingConfig>();
  config->appId = 1300;
  config->bizId = 77;
  config->streamId = "mixed";
  QumoMixUser first;
  first.userId = "u1";
  // Fractions are cut off, not rounded: 10.7 becomes 10 and 320.9 becomes 320, where rounding
  // would give 11 and 321.
  first.rect = {10.7, 20.2, 320.9, 240.0};
  // Mixing passes this value on as 2, whereas startPublishing turns the same type into 7.
  first.streamType = QumoVideoStreamTypeSub;
  QumoMixUser second;
  second.userId = "u2";
  second.roomID = "r2";
  second.pureAudio = true;
  config->mixUsers = {first, second};
  engine().setMixTranscodingConfig(config);
  Settle(engine());
  const auto sent = rig_.network->MixConfigs();
  ASSERT_EQ(sent.size(), 1u);
  const auto& record = sent[0];
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->appId, 1300u);
  EXPECT_EQ(record->streamId, "mixed");
  ASSERT_EQ(record->mixUsers.size(), 2u);
  const auto& user = record->mixUsers[0];
  EXPECT_EQ(user.userId, "u1");
  EXPECT_EQ(std::vector<int32_t>({user.x, user.y, user.width, user.height}), std::vector<int32_t>({10, 20, 320, 240}));
  EXPECT_EQ(user.streamType, 2u) << "the public stream type goes as it is";
  EXPECT_EQ(record->mixUsers[1].userId, "u2");
  EXPECT_EQ(record->mixUsers[1].roomID, "r2");
  EXPECT_TRUE(record->mixUsers[1].pureAudio);
}

class QumoEngineCloudPublishingNoScreenTest : public QumoEngineCloudPublishingTest {
 protected:
  QumoEngineCloudPublishingNoScreenTest() : QumoEngineCloudPublishingTest(std::nullopt) {}
};

TEST_F(QumoEngineCloudPublishingNoScreenTest, ScreenModeWithoutAScreenAsksTheDefaultSize) {
  auto config = std::make_shared<QumoTranscodingConfig>();
  config->mode = 4;
  engine().setMixTranscodingConfig(config);
  Settle(engine());
  const auto sent = rig_.network->MixConfigs();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_value());
  // No screen means 0x0 goes into calcScreenResolution, which answers with 1920x1080.
  EXPECT_EQ(sent[0]->videoWidth, 1920u);
  EXPECT_EQ(sent[0]->videoHeight, 1080u);
}

}  // namespace qumo_engine_cloud_publishing_test
}  // namespace zomirel::api
