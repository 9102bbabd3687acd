// A second client ("bob") for tests of two members in one room of the
// loopback service: its own facade, listener record, key-point collector
// and log uploader, entering the room the rig's client has entered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/ZoCLogUploader.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/NetworkListenerRecorder.h"

namespace zomirel::test {

class SecondRoomClient {
 public:
  // `configure` may give the facade services of its own (an audio engine,
  // video jitter buffers); the key points and log uploader are this one's.
  explicit SecondRoomClient(const std::function<void(QumoNetworkServices&)>& configure = {});
  // Uninitialises the facade and waits for its work thread.
  ~SecondRoomClient();
  SecondRoomClient(const SecondRoomClient&) = delete;
  SecondRoomClient& operator=(const SecondRoomClient&) = delete;

  // Enters the room after the rig's client did; gives both tiny ids from
  // the two enter-room requests. False when either step fails. From then on
  // the rig's Settle waits for this client's threads too.
  bool Enter(LoopbackRoomRig& rig, uint64_t* first_id, uint64_t* own_id);
  // After Enter: each client lists the other as a member with video, this
  // one asks for the rig client's stream of `stream_type`, and the rig's
  // client publishes it. False when a step is not confirmed on the work
  // threads.
  bool WatchVideo(LoopbackRoomRig& rig, uint64_t first_id, uint64_t own_id, uint32_t stream_type);

  QumoNetwork& net() { return *net_; }
  NetworkListenerRecorder& listener() { return *listener_; }

 private:
  ZoCKeyPointReportModule key_points_;
  ZoCLogUploader uploader_;
  std::shared_ptr<NetworkListenerRecorder> listener_ = std::make_shared<NetworkListenerRecorder>();
  std::unique_ptr<QumoNetwork> net_;
};

}  // namespace zomirel::test
