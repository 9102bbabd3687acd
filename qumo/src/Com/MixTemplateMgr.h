// Mixing templates: a configuration whose users are place-holders is resolved
// against the room's members and resolved again whenever their streams
// change; every resolution goes to the listener.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qumo/src/Com/QumoTranscodingConfigInternal.h"

namespace zomirel {

// One member of the room with the state bits of its streams; defined with the
// room core's user list.
struct AVUserInfo;

class QumoMixTemplateListener {
 public:
  virtual void setMixTranscodingConfigInternal(const QumoTranscodingConfigInternal& config) = 0;

 protected:
  // Held weakly by the manager, never deleted through this interface.
  ~QumoMixTemplateListener() = default;
};

class MixTemplateMgr {
 public:
  virtual ~MixTemplateMgr() = default;

  virtual void SetUserInfo(const std::string& room_id, const std::string& user_id,
                           std::weak_ptr<QumoMixTemplateListener> listener) = 0;
  virtual void SetMixTranscodingConfig(const QumoTranscodingConfigInternal& config,
                                       const AVUserInfo& local,
                                       const std::vector<AVUserInfo>& users) = 0;
  virtual void UpdateLocalStreamState(const AVUserInfo& local) = 0;
  virtual void UpdateRemoteStreamState(const std::vector<AVUserInfo>& users) = 0;
  // Both configurations back to their defaults; user id and room id cleared.
  virtual void Reset() = 0;
};

}  // namespace zomirel
