/*
 * Turns a mixing template and the members' current media state into a concrete list of mixed
 * users, and hands the result to a weakly held listener. SetMixTranscodingConfig stores the
 * template and resolves the local and the remote side; the two update methods later redo one side
 * from the stored template and leave the other side's entries alone. The sides are told apart only
 * by comparing an entry's userId with mUserId, so SetUserInfo has to run first. A template with a
 * mode below 2 is stored but neither resolved nor forwarded.
 */
#include "qumo/src/Com/MixTemplateMgrImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "basic/utils/zog_logger.h"

namespace zomirel {

namespace {

constexpr int32_t kModeAudioOnly = 2;
constexpr int32_t kModeLayout = 3;
constexpr int32_t kModeFullCanvas = 4;
constexpr uint32_t kMainStream = 0;
constexpr uint32_t kSubStream = 2;
// Each segment of the configuration text is cut to what this buffer holds.
constexpr size_t kTextSegment = 260;

bool Has(const AVUserInfo& member, uint32_t bit) { return (member.videoState & bit) != 0; }

}  // namespace

void MixTemplateMgrImpl::SetUserInfo(const std::string& room_id, const std::string& user_id,
                                     std::weak_ptr<QumoMixTemplateListener> listener) {
  mRoomId = room_id;
  mUserId = user_id;
  mListener = std::move(listener);
}

// The listener is kept, so a later SetMixTranscodingConfig still reaches it. The default template
// has mode 0, which makes both update methods return early until a new template is set.
void MixTemplateMgrImpl::Reset() {
  mTemplateConfig = QumoTranscodingConfigInternal();
  mResolvedConfig = QumoTranscodingConfigInternal();
  mRoomId.clear();
  mUserId.clear();
}

std::string MixTemplateMgrImpl::ConfigToString(const QumoTranscodingConfigInternal& c) {
  char segment[kTextSegment];
  // snprintf terminates the text it cuts, so at most 259 characters survive; streamId stands last
  // and is the first to be lost.
  std::snprintf(segment, sizeof(segment),
                "mode:%d, appId:%d, bizId:%d, width:%d, height:%d, bitrate:%d, fps:%d, gop:%d, "
                "backgroundColor:%d, backgroundImage:%s, audio_samplerate:%d, audio_bitrate:%d, "
                "audio_channel:%d, streamId:%s",
                c.mode, static_cast<int32_t>(c.appId), static_cast<int32_t>(c.bizId),
                static_cast<int32_t>(c.videoWidth), static_cast<int32_t>(c.videoHeight),
                static_cast<int32_t>(c.videoBitrate), static_cast<int32_t>(c.videoFramerate),
                static_cast<int32_t>(c.videoGOP), static_cast<int32_t>(c.backgroundColor),
                c.backgroundImage.c_str(), static_cast<int32_t>(c.audioSampleRate),
                static_cast<int32_t>(c.audioBitrate), static_cast<int32_t>(c.audioChannels),
                c.streamId.c_str());
  std::string text = segment;
  int n = 1;
  for (const QumoMixUserInternal& u : c.mixUsers) {
    std::snprintf(segment, sizeof(segment),
                  " mixUser%d:[userId:%s, roomId:%s, rect:(x:%d-y:%d-w:%d-h:%d), zOrder:%d, "
                  "pureAudio:%d, streamType:%d]",
                  n++, u.userId.c_str(), u.roomID.c_str(), u.x, u.y, u.width, u.height,
                  static_cast<int32_t>(u.zOrder), u.pureAudio ? 1 : 0,
                  static_cast<int32_t>(u.streamType));
    text += segment;
  }
  return text;
}

// Comparing the two bools lets one predicate serve both sides: true drops the entries carrying
// mUserId, false drops all the others. The entries that stay keep their order.
void MixTemplateMgrImpl::RemoveUsers(bool local) {
  auto& users = mResolvedConfig.mixUsers;
  users.erase(std::remove_if(users.begin(), users.end(),
                             [&](const QumoMixUserInternal& u) { return (u.userId == mUserId) == local; }),
              users.end());
}

// The rectangle and zOrder stay 0, as the entry has no picture to place.
void MixTemplateMgrImpl::AddPureAudioUser(const AVUserInfo& member) {
  QumoMixUserInternal u;
  u.userId = member.userId;
  u.roomID = mRoomId;
  u.pureAudio = true;
  u.streamType = kMainStream;
  mResolvedConfig.mixUsers.push_back(std::move(u));
}

void MixTemplateMgrImpl::AddVideoUser(const AVUserInfo& member, uint32_t stream_type,
                                      uint32_t z_order, int32_t x, int32_t y, int32_t width,
                                      int32_t height) {
  QumoMixUserInternal u;
  u.userId = member.userId;
  u.roomID = mRoomId;
  u.streamType = stream_type;
  u.zOrder = z_order;
  u.x = x;
  u.y = y;
  u.width = width;
  u.height = height;
  mResolvedConfig.mixUsers.push_back(std::move(u));
}

void MixTemplateMgrImpl::AddLocalAudioOnly(const AVUserInfo& local) {
  if (Has(local, AVUserInfo::kAudio)) AddPureAudioUser(local);
}

// The sub stream wins over the main video. Only beside the sub stream does audio get an entry of
// its own, on the main stream; a main video entry is already on that stream, so no second one is
// added.
void MixTemplateMgrImpl::AddLocalFullCanvas(const AVUserInfo& local) {
  const int32_t w = static_cast<int32_t>(mTemplateConfig.videoWidth);
  const int32_t h = static_cast<int32_t>(mTemplateConfig.videoHeight);
  if (Has(local, AVUserInfo::kSubVideo)) {
    AddVideoUser(local, kSubStream, 0, 0, 0, w, h);
    if (Has(local, AVUserInfo::kAudio)) AddPureAudioUser(local);
  } else if (Has(local, AVUserInfo::kBigVideo)) {
    AddVideoUser(local, kMainStream, 0, 0, 0, w, h);
  } else if (Has(local, AVUserInfo::kAudio)) {
    AddPureAudioUser(local);
  }
}

// Each usable slot is copied whole, so its rectangle, zOrder and roomID come from the template; a
// slot whose media the local member does not send is left out. Template entries with other ids are
// ignored here.
void MixTemplateMgrImpl::ReplaceLocalPlaceHolders(const AVUserInfo& local) {
  for (const QumoMixUserInternal& t : mTemplateConfig.mixUsers) {
    if (t.userId == kLocalMain) {
      if (!Has(local, AVUserInfo::kBigVideo) && !Has(local, AVUserInfo::kAudio)) continue;
      QumoMixUserInternal u = t;
      u.userId = mUserId;
      u.streamType = kMainStream;
      // A main slot stays in the layout when only audio is sent, but is marked as having no
      // picture.
      u.pureAudio = !Has(local, AVUserInfo::kBigVideo);
      mResolvedConfig.mixUsers.push_back(std::move(u));
    } else if (t.userId == kLocalSub) {
      if (!Has(local, AVUserInfo::kSubVideo)) continue;
      QumoMixUserInternal u = t;
      u.userId = mUserId;
      u.streamType = kSubStream;
      mResolvedConfig.mixUsers.push_back(std::move(u));
    }
  }
}

void MixTemplateMgrImpl::AddRemoteAudioOnly(const std::vector<AVUserInfo>& users) {
  for (const AVUserInfo& member : users) {
    if (Has(member, AVUserInfo::kAudio)) AddPureAudioUser(member);
  }
}

// Slots are filled in template order with members in list order. A member without media still uses
// up a slot, so the order of the list decides who is shown where.
void MixTemplateMgrImpl::ReplaceRemotePlaceHolders(const std::vector<AVUserInfo>& users) {
  size_t k = 0;
  for (const QumoMixUserInternal& t : mTemplateConfig.mixUsers) {
    if (t.userId != kRemote) continue;
    if (k >= users.size()) continue;  // more place holders than members: dropped
    const AVUserInfo& member = users[k++];
    QumoMixUserInternal u = t;
    u.userId = member.userId;
    // The flag is only ever raised: a slot the template already marks as pure audio stays so even
    // for a member with video.
    if (!Has(member, AVUserInfo::kBigVideo)) u.pureAudio = true;
    mResolvedConfig.mixUsers.push_back(std::move(u));
  }
}

// Old local entries go first, so repeated calls do not pile up duplicates. New ones are appended,
// which puts the local member behind the remotes after an update. The template is read, not the
// resolved list, because the latter no longer holds the place holders.
void MixTemplateMgrImpl::ResolveLocal(const AVUserInfo& local) {
  RemoveUsers(true);
  switch (mTemplateConfig.mode) {
    case kModeAudioOnly: AddLocalAudioOnly(local); break;
    case kModeLayout: ReplaceLocalPlaceHolders(local); break;
    case kModeFullCanvas: AddLocalFullCanvas(local); break;
    default: break;
  }
}

// The list must not contain the local member: an entry with mUserId would survive
// RemoveUsers(false) and be added again on the next remote update.
void MixTemplateMgrImpl::ResolveRemote(const std::vector<AVUserInfo>& users) {
  RemoveUsers(false);
  switch (mTemplateConfig.mode) {
    case kModeAudioOnly:
    case kModeFullCanvas: AddRemoteAudioOnly(users); break;
    case kModeLayout: ReplaceRemotePlaceHolders(users); break;
    default: break;
  }
}

void MixTemplateMgrImpl::Forward() {
  // The locked pointer keeps the listener alive during the call; if it is already gone, the
  // resolved configuration is just kept.
  if (auto listener = mListener.lock()) listener->setMixTranscodingConfigInternal(mResolvedConfig);
}

void MixTemplateMgrImpl::SetMixTranscodingConfig(const QumoTranscodingConfigInternal& config,
                                                 const AVUserInfo& local,
                                                 const std::vector<AVUserInfo>& users) {
  mTemplateConfig = config;
  mResolvedConfig = config;
  // On this path mResolvedConfig stays a plain copy of the input, users included.
  if (mTemplateConfig.mode < kModeAudioOnly) return;
  // An unset bit rate is derived from the canvas: 640 x 360 gives an area of 230400, root 480,
  // times 1.7 is 816 kbit/s. The area is computed in double because the product of two uint32_t
  // could overflow; a fraction is cut off.
  if (config.videoBitrate == 0 && config.mode != kModeAudioOnly) {
    const double area = static_cast<double>(config.videoWidth) * static_cast<double>(config.videoHeight);
    const auto bitrate = static_cast<uint32_t>(std::sqrt(area) * 1.7);
    mTemplateConfig.videoBitrate = bitrate;
    mResolvedConfig.videoBitrate = bitrate;
  }
  ZOC_LOGI("MixTemplateMgr::SetMixTranscodingConfig param %s", ConfigToString(mTemplateConfig).c_str());
  // From here the list holds only what the two resolve steps add, local entries first.
  mResolvedConfig.mixUsers.clear();
  ResolveLocal(local);
  ResolveRemote(users);
  Forward();
  ZOC_LOGI("MixTemplateMgr::SetMixTranscodingConfig %s", ConfigToString(mResolvedConfig).c_str());
}

// Forwards even when the new state leaves the list unchanged. The other settings, a derived bit
// rate included, remain those of the last SetMixTranscodingConfig.
void MixTemplateMgrImpl::UpdateLocalStreamState(const AVUserInfo& local) {
  if (mTemplateConfig.mode < kModeAudioOnly) return;
  ResolveLocal(local);
  Forward();
  ZOC_LOGI("MixTemplateMgr::UpdateLocalStreamState %s", ConfigToString(mResolvedConfig).c_str());
}

void MixTemplateMgrImpl::UpdateRemoteStreamState(const std::vector<AVUserInfo>& users) {
  if (mTemplateConfig.mode < kModeAudioOnly) return;
  ResolveRemote(users);
  Forward();
  ZOC_LOGI("MixTemplateMgr::UpdateRemoteStreamState %s", ConfigToString(mResolvedConfig).c_str());
}

}  // namespace zomirel
