// The mixing-template manager behind MixTemplateMgr: templates of mode 2
// (everybody's audio), 3 (a layout of place holders) and 4 (the local sub
// stream or main video over the whole canvas) resolved against the members
// present. Called on the room core's work thread only; takes no lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qumo/src/Com/AVUserInfo.h"
#include "qumo/src/Com/MixTemplateMgr.h"

namespace zomirel {

class MixTemplateMgrImpl : public MixTemplateMgr {
 public:
  static constexpr const char* kLocalMain = "$PLACE_HOLDER_LOCAL_MAIN$";
  static constexpr const char* kLocalSub = "$PLACE_HOLDER_LOCAL_SUB$";
  static constexpr const char* kRemote = "$PLACE_HOLDER_REMOTE$";

  MixTemplateMgrImpl() = default;

  void SetUserInfo(const std::string& room_id, const std::string& user_id,
                   std::weak_ptr<QumoMixTemplateListener> listener) override;
  void SetMixTranscodingConfig(const QumoTranscodingConfigInternal& config, const AVUserInfo& local,
                               const std::vector<AVUserInfo>& users) override;
  void UpdateLocalStreamState(const AVUserInfo& local) override;
  void UpdateRemoteStreamState(const std::vector<AVUserInfo>& users) override;
  void Reset() override;

  // The text the cloud mix client logs and reports for a configuration.
  static std::string ConfigToString(const QumoTranscodingConfigInternal& config);

  const QumoTranscodingConfigInternal& templateConfig() const { return mTemplateConfig; }
  const QumoTranscodingConfigInternal& resolvedConfig() const { return mResolvedConfig; }

 private:
  void RemoveUsers(bool local);
  void AddPureAudioUser(const AVUserInfo& member);
  void AddVideoUser(const AVUserInfo& member, uint32_t stream_type, uint32_t z_order, int32_t x,
                    int32_t y, int32_t width, int32_t height);
  void ResolveLocal(const AVUserInfo& local);
  void ResolveRemote(const std::vector<AVUserInfo>& users);
  void AddLocalAudioOnly(const AVUserInfo& local);
  void AddLocalFullCanvas(const AVUserInfo& local);
  void ReplaceLocalPlaceHolders(const AVUserInfo& local);
  void AddRemoteAudioOnly(const std::vector<AVUserInfo>& users);
  void ReplaceRemotePlaceHolders(const std::vector<AVUserInfo>& users);
  void Forward();

  std::string mRoomId;
  std::string mUserId;
  QumoTranscodingConfigInternal mTemplateConfig;
  QumoTranscodingConfigInternal mResolvedConfig;
  std::weak_ptr<QumoMixTemplateListener> mListener;
};

}  // namespace zomirel
