#include "tests/service/SecondRoomClient.h"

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
  services.key_points = &key_points_;
  services.log_uploader = &uploader_;
  net_ = std::make_unique<QumoNetwork>(LoopbackRoomRig::kTerminalType,
                                       QumoNetwork::PackSdkVersion(8, 5, 851), services);
}

SecondRoomClient::~SecondRoomClient() {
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
  const size_t before = listener_->Count("onEnterRoom(");
  net_->EnterRoom(LoopbackRoomRig::DefaultParams());
  if (!rig.AwaitEntry(*listener_, before) || !rig.Settle()) return false;
  if (listener_->LinesStartingWith("onEnterRoom(").back() != "onEnterRoom(0,)") return false;
  const auto entries = rig.access().RequestsOf(kCmdEnterRoom);
  if (entries.size() < 2) return false;
  *first_id = entries.front().head.req_head.uint64_tinyid;
  *own_id = entries.back().head.req_head.uint64_tinyid;
  return *first_id != *own_id;
}

}  // namespace zomirel::test
