/*
 * Checks the template manager through a listener that records each forwarded configuration, so the
 * number of records is also the number of forwards. Small builders make members, slots and
 * templates, and Shape reduces a resolved list to short strings in which order matters. The
 * fixture registers the local member "me" in "room1" before each test; the last two tests work
 * without it, to let the listener die and to check the text form.
 */
#include "qumo/src/Com/MixTemplateMgrImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zomirel {
namespace mix_template_mgr_impl_test {

class RecordingListener final : public QumoMixTemplateListener {
 public:
  // Stores a copy, so a later resolve in the manager cannot change what was recorded earlier.
  void setMixTranscodingConfigInternal(const QumoTranscodingConfigInternal& config) override {
    configs.push_back(config);
  }
  std::vector<QumoTranscodingConfigInternal> configs;
};

AVUserInfo Member(const std::string& id, uint32_t state) {
  AVUserInfo m;
  m.userId = id;
  m.videoState = state;
  return m;
}

// Only x and zOrder differ between slots, which is enough to tell which slot a member received.
QumoMixUserInternal Slot(const std::string& id, int32_t x, uint32_t z) {
  QumoMixUserInternal u;
  u.userId = id;
  u.x = x;
  u.y = 10;
  u.width = 320;
  u.height = 180;
  u.zOrder = z;
  return u;
}

// The bit rate is left at 0 so that the manager has to derive it, and 640 x 360 has the exact root
// 480.
QumoTranscodingConfigInternal Template(int32_t mode) {
  QumoTranscodingConfigInternal c;
  c.mode = mode;
  c.appId = 1;
  c.bizId = 2;
  c.videoWidth = 640;
  c.videoHeight = 360;
  return c;
}

// (userId, streamType, pureAudio) of each resolved user, for compact checks.
std::vector<std::string> Shape(const QumoTranscodingConfigInternal& c) {
  std::vector<std::string> out;
  for (const auto& u : c.mixUsers) {
    out.push_back(u.userId + "/" + std::to_string(u.streamType) + (u.pureAudio ? "/a" : "/v"));
  }
  return out;
}

using V = std::vector<std::string>;
constexpr uint32_t kA = AVUserInfo::kAudio;
constexpr uint32_t kBig = AVUserInfo::kBigVideo;
constexpr uint32_t kSub = AVUserInfo::kSubVideo;

class MixTemplateMgrImplTest : public ::testing::Test {
 protected:
  // The manager holds the listener weakly; the fixture's shared_ptr is what keeps it alive through
  // the test.
  void SetUp() override { mgr.SetUserInfo("room1", "me", listener); }
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  MixTemplateMgrImpl mgr;
};

// "me" sends video too but is mixed as audio only, and r1, having no audio, is left out.
TEST_F(MixTemplateMgrImplTest, AudioModeMixesEveryoneWithAudioLocalFirst) {
  mgr.SetMixTranscodingConfig(Template(2), Member("me", kA | kBig),
                              {Member("r1", kBig), Member("r2", kA)});
  ASSERT_EQ(listener->configs.size(), 1u);
  const auto& c = listener->configs[0];
  EXPECT_EQ(Shape(c), (V{"me/0/a", "r2/0/a"}));
  EXPECT_EQ(c.mixUsers[0].roomID, "room1");
  EXPECT_EQ(c.mixUsers[0].zOrder, 0u);
  EXPECT_EQ(c.videoBitrate, 0u);  // the audio mode keeps an unset bit rate
}

// The cases run down the priority of sub stream, main video, audio, nothing. In each, r1 is mixed
// for its audio while r2, with video only, never appears.
TEST_F(MixTemplateMgrImplTest, FullCanvasModeTable) {
  struct Case {
    uint32_t local;
    V want;
  } cases[] = {
      {kSub | kBig | kA, {"me/2/v", "me/0/a", "r1/0/a"}},
      {kBig | kA, {"me/0/v", "r1/0/a"}},
      {kA, {"me/0/a", "r1/0/a"}},
      {0, {"r1/0/a"}},
  };
  for (const Case& k : cases) {
    // The manager is shared by the cases, so the records are emptied to count one forward per
    // case; each new template replaces the former one.
    listener->configs.clear();
    mgr.SetMixTranscodingConfig(Template(4), Member("me", k.local), {Member("r1", kA), Member("r2", kBig)});
    ASSERT_EQ(listener->configs.size(), 1u);
    const auto& c = listener->configs[0];
    EXPECT_EQ(Shape(c), k.want) << k.local;
    if (k.local & (kSub | kBig)) {
      EXPECT_EQ(c.mixUsers[0].width, 640);
      EXPECT_EQ(c.mixUsers[0].height, 360);
      EXPECT_EQ(c.mixUsers[0].x, 0);
      EXPECT_EQ(c.mixUsers[0].zOrder, 0u);
    }
  }
}

// r1 takes the first remote slot (x 320, zOrder 2) and r2 the second (zOrder 3), marked as audio
// because it sends no video.
TEST_F(MixTemplateMgrImplTest, LayoutPlaceHoldersTakeLocalAndRemotesInTurn) {
  QumoTranscodingConfigInternal t = Template(3);
  t.mixUsers = {Slot(MixTemplateMgrImpl::kLocalMain, 0, 1), Slot("real-user", 5, 9),
                Slot(MixTemplateMgrImpl::kRemote, 320, 2), Slot(MixTemplateMgrImpl::kRemote, 0, 3)};
  mgr.SetMixTranscodingConfig(t, Member("me", kBig | kA),
                              {Member("r1", kBig), Member("r2", kA), Member("r3", kBig)});
  ASSERT_EQ(listener->configs.size(), 1u);
  const auto& c = listener->configs[0];
  // Real user ids of a template are never mixed; r3 finds no place holder.
  EXPECT_EQ(Shape(c), (V{"me/0/v", "r1/0/v", "r2/0/a"}));
  EXPECT_EQ(c.mixUsers[1].x, 320);
  EXPECT_EQ(c.mixUsers[1].zOrder, 2u);
  EXPECT_EQ(c.mixUsers[2].zOrder, 3u);
  EXPECT_EQ(c.videoBitrate, 816u);  // sqrt(640 * 360) * 1.7

  listener->configs.clear();
  // With one remote member the second remote slot stays unfilled and yields no entry.
  mgr.SetMixTranscodingConfig(t, Member("me", kA), {Member("r1", kBig)});
  EXPECT_EQ(Shape(listener->configs.at(0)), (V{"me/0/a", "r1/0/v"}));
  listener->configs.clear();
  // This template has no sub stream slot, so sub video alone resolves to nothing; the empty list
  // is forwarded all the same.
  mgr.SetMixTranscodingConfig(t, Member("me", kSub), {});
  EXPECT_EQ(Shape(listener->configs.at(0)), V{});
}

TEST_F(MixTemplateMgrImplTest, LocalSubPlaceHolderNeedsSubVideo) {
  QumoTranscodingConfigInternal t = Template(3);
  t.mixUsers = {Slot(MixTemplateMgrImpl::kLocalSub, 0, 1)};
  mgr.SetMixTranscodingConfig(t, Member("me", kBig), {});
  EXPECT_EQ(Shape(listener->configs.at(0)), V{});
  // The slot was left out of the first result, yet the update can fill it because it starts again
  // from the stored template.
  mgr.UpdateLocalStreamState(Member("me", kSub));
  EXPECT_EQ(Shape(listener->configs.at(1)), (V{"me/2/v"}));
}

TEST_F(MixTemplateMgrImplTest, ModesBelowTwoAreStoredButNeverForwarded) {
  QumoTranscodingConfigInternal t = Template(1);
  t.mixUsers = {Slot("x", 0, 0)};
  mgr.SetMixTranscodingConfig(t, Member("me", kA), {Member("r1", kA)});
  mgr.UpdateLocalStreamState(Member("me", kA));
  mgr.UpdateRemoteStreamState({Member("r1", kA)});
  EXPECT_TRUE(listener->configs.empty());
  // Equality with the input shows that neither the users nor the bit rate of such a template were
  // touched.
  EXPECT_EQ(mgr.templateConfig(), t);
  EXPECT_EQ(mgr.templateConfig().videoBitrate, 0u);
}

// The remote update swaps r1 for r2 and r3 and leaves "me" in front; the local update then removes
// "me" and appends it at the end. One set and three updates make four forwards.
TEST_F(MixTemplateMgrImplTest, UpdatesReplaceOnlyTheirSideAndAppend) {
  mgr.SetMixTranscodingConfig(Template(2), Member("me", kA), {Member("r1", kA)});
  mgr.UpdateRemoteStreamState({Member("r2", kA), Member("r3", kA)});
  EXPECT_EQ(Shape(listener->configs.back()), (V{"me/0/a", "r2/0/a", "r3/0/a"}));
  mgr.UpdateLocalStreamState(Member("me", kA));
  EXPECT_EQ(Shape(listener->configs.back()), (V{"r2/0/a", "r3/0/a", "me/0/a"}));
  mgr.UpdateLocalStreamState(Member("me", 0));
  EXPECT_EQ(Shape(listener->configs.back()), (V{"r2/0/a", "r3/0/a"}));
  EXPECT_EQ(listener->configs.size(), 4u);
}

// The forward after Reset proves that the listener survived, and the empty roomID that the room
// was forgotten.
TEST_F(MixTemplateMgrImplTest, ResetClearsConfigsAndIdsButKeepsListener) {
  mgr.SetMixTranscodingConfig(Template(2), Member("me", kA), {});
  mgr.Reset();
  EXPECT_EQ(mgr.templateConfig(), QumoTranscodingConfigInternal());
  EXPECT_EQ(mgr.resolvedConfig(), QumoTranscodingConfigInternal());
  // Without a user id the local member is resolved against the empty id.
  mgr.SetMixTranscodingConfig(Template(2), Member("", kA), {Member("r1", kA)});
  EXPECT_EQ(Shape(listener->configs.back()), (V{"/0/a", "r1/0/a"}));
  EXPECT_EQ(listener->configs.back().mixUsers[0].roomID, "");
}

TEST(MixTemplateMgrImpl, ListenerGoneIsSkipped) {
  MixTemplateMgrImpl mgr;
  {
    auto listener = std::make_shared<RecordingListener>();
    // The manager does not extend the listener's life, so it dies at the closing brace; the
    // template below is still resolved, just not delivered.
    mgr.SetUserInfo("room", "me", listener);
  }
  mgr.SetMixTranscodingConfig(Template(2), Member("me", kA), {});
  EXPECT_EQ(Shape(mgr.resolvedConfig()), (V{"me/0/a"}));
}

TEST(MixTemplateMgrImpl, ConfigTextAndItsLimit) {
  QumoTranscodingConfigInternal c = Template(3);
  c.streamId = "out";
  c.mixUsers = {Slot("u1", 1, 2)};
  c.mixUsers[0].roomID = "r";
  EXPECT_EQ(MixTemplateMgrImpl::ConfigToString(c),
            "mode:3, appId:1, bizId:2, width:640, height:360, bitrate:0, fps:0, gop:0, "
            "backgroundColor:0, backgroundImage:, audio_samplerate:0, audio_bitrate:0, "
            "audio_channel:0, streamId:out mixUser1:[userId:u1, roomId:r, "
            "rect:(x:1-y:10-w:320-h:180), zOrder:2, pureAudio:0, streamType:0]");
  // A long text is cut per segment, and user text is never read as a format.
  c.streamId = std::string(400, 's');
  c.mixUsers[0].userId = std::string(300, 'u') + "%s%n";
  const std::string text = MixTemplateMgrImpl::ConfigToString(c);
  const size_t user_at = text.find(" mixUser1:");
  ASSERT_NE(user_at, std::string::npos);
  // Both segments overflow the 260 byte buffer and keep 259 characters plus the terminator, so the
  // user part starts right at 259.
  EXPECT_EQ(user_at, 259u);
  EXPECT_EQ(text.size() - user_at, 259u);
}

}  // namespace
}  // namespace zomirel
