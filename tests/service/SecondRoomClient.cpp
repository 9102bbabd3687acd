/*
 * Runs a second client against the rig's loopback service. The constructor builds the facade,
 * Enter brings it into the room and yields both tiny ids, and WatchVideo uses those ids to connect
 * the two clients' video, so Enter must succeed first.
 */
#include "tests/service/SecondRoomClient.h"

#include "qumo/src/Com/AVUserInfo.h"
#include "qumo/src/QumoNetwork/NetworkInitParam.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "tests/support/LooperSync.h"

namespace zomirel::test {

namespace {
constexpr uint32_t kCmdEnterRoom = 0x2001;
}  // namespace

SecondRoomClient::SecondRoomClient(const std::function<void(QumoNetworkServices&)>& configure) {
  QumoNetworkServices services;
  if (configure) configure(services);
  // Set after `configure`, so these two replace whatever it put there.
  services.key_points = &key_points_;
  services.log_uploader = &uploader_;
  net_ = std::make_unique<QumoNetwork>(LoopbackRoomRig::kTerminalType,
                                       QumoNetwork::PackSdkVersion(8, 5, 851), services);
}

SecondRoomClient::~SecondRoomClient() {
  // The looper is held before Uninit so that its remaining work can be waited for; only then is
  // the facade destroyed, and the uploader it was given stops last.
  std::shared_ptr<IOLooper> work = net_->impl()->work_looper();
  net_->Uninit();
  if (work) SyncLooper(*work);
  net_.reset();
  uploader_.Stop();
}

bool SecondRoomClient::Enter(LoopbackRoomRig& rig, uint64_t* first_id, uint64_t* own_id) {
  NetworkInitParam init;
  init.sdkAppId = LoopbackRoomRig::kAppId;
  init.userId = "bob";
  init.userSig = "bob-user-signature";
  // The rig outlives this client: it reads the core only while it lives.
  std::weak_ptr<QumoNetworkImpl> core = net_->impl();
  rig.AddQuietPart([core](QuietWait::Round& round) {
    LoopbackRoomRig::ReadCoreWork(round, "bob", core.lock());
  });
  net_->Init(listener_, init);
  // Counted before entering, so that AwaitEntry can tell the new reply from earlier ones.
  const size_t before = listener_->Count("onEnterRoom(");
  net_->EnterRoom(LoopbackRoomRig::DefaultParams());
  if (!rig.AwaitEntry(*listener_, before) || !rig.Settle()) return false;
  if (listener_->LinesStartingWith("onEnterRoom(").back() != "onEnterRoom(0,)") return false;
  const auto entries = rig.access().RequestsOf(kCmdEnterRoom);
  // The oldest request is taken as the rig client's and the newest as this one's, so at least two
  // are needed.
  if (entries.size() < 2) return false;
  *first_id = entries.front().head.req_head.uint64_tinyid;
  *own_id = entries.back().head.req_head.uint64_tinyid;
  return *first_id != *own_id;
}

namespace {
AVUserInfo VideoMember(uint64_t tiny_id, const std::string& user_id) {
  AVUserInfo user;
  user.tinyId = tiny_id;
  user.userId = user_id;
  user.videoState = 0x09;
  return user;
}
}  // namespace

bool SecondRoomClient::WatchVideo(LoopbackRoomRig& rig, uint64_t first_id, uint64_t own_id, uint32_t stream_type) {
  if (!rig.OnWork([own_id](QumoNetworkImpl& core) { core.UpdateAVUserList({VideoMember(own_id, "bob")}); })) {
    return false;
  }
  if (!RunOnLooper(*net_->impl()->work_looper(),
                   [this, first_id] { net_->impl()->UpdateAVUserList({VideoMember(first_id, "alice")}); })) {
    return false;
  }
  net_->RequestDownStream(first_id, stream_type, 1);
  rig.network()->AddUpStream({stream_type});
  // An empty task run on the rig's work thread, to confirm that the thread still answers after the
  // publish call.
  return rig.OnWork([](QumoNetworkImpl&) {});
}

}  // namespace zomirel::test
