// A further room connection beside the shared engine: its own network
// facade, room state, members, delegate and delegate queue, on the shared
// engine's queue, but no capture of its own. It can watch and hear a second
// room, relay and mix there, and publish the shared engine's camera and
// microphone into its room by asking its main cloud to hand the up streams
// over.
//
// The room connection is an engine made without capture modules, audio
// engine or driver installer. QumoSubCloudTable answers every call from the
// method list by one rule: local capture, device, effect and speed-test
// calls do nothing (0, empty or -1 where they answer), everything else goes
// to that engine. QumoSubCloud adds what a sub cloud does in its own way.
#pragma once

#include <memory>

#include "api/qumo/QumoCloudMethods.h"
#include "api/qumo/QumoEngineServices.h"
#include "qumo/QumoCloud.h"

namespace zomirel::api {

class QumoEngine;

#define QUMO_DETAIL_SUB_CLOUD_METHOD(ret, name, selector, params, args) ret name params override;

class QumoSubCloudTable : public QumoCloud {
 public:
  QUMO_CLOUD_METHODS(QUMO_DETAIL_SUB_CLOUD_METHOD)

  // Null once the main cloud is gone.
  std::shared_ptr<QumoEngine> mainCloud() const { return main_cloud_.lock(); }
  // The room connection; the main cloud's publish map and sub-cloud list
  // name it.
  const std::shared_ptr<QumoEngine>& engine() const { return engine_; }

 protected:
  QumoSubCloudTable(std::weak_ptr<QumoEngine> mainCloud, std::shared_ptr<QumoEngine> engine);

  std::weak_ptr<QumoEngine> main_cloud_;
  std::shared_ptr<QumoEngine> engine_;
};

#undef QUMO_DETAIL_SUB_CLOUD_METHOD

class QumoSubCloud final : public QumoSubCloudTable {
 public:
  // On `mainCloud`'s queue, as an audience member; of `services` (the main
  // cloud's) it keeps the network, the members' modules, the play manager
  // and the effect manager.
  static std::shared_ptr<QumoSubCloud> Create(const std::shared_ptr<QumoEngine>& mainCloud,
                                              const QumoEngineServices& services);

  // The camera and the microphone are the main cloud's: unmuting here moves
  // their up streams to this room.
  void muteLocalVideo(bool mute) override;
  void muteLocalAudio(bool mute) override;

  // Leaves the room, lets go of the facade and stops the remote audio only
  // this sub cloud plays.
  void destroyClean();

 private:
  using QumoSubCloudTable::QumoSubCloudTable;
};

}  // namespace zomirel::api
