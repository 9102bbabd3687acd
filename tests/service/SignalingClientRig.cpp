#include "tests/service/SignalingClientRig.h"

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>

#include "platform/ServiceConfig.h"
#include "qumo/src/Basic/ECDHKey.h"
#include "qumo/src/Signaling/QumoInfoServerProtocol.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"

namespace zomirel::test {
namespace {

constexpr int kStartAttempts = 3;

const char* EnvKey(uint32_t env) {
  switch (env) {
    case QumoEnv::kDebug:
      return "debug";
    case QumoEnv::kUAT:
      return "uat";
    case QumoEnv::kCCC:
      return "ccc";
    default:
      return "release";
  }
}

// Loopback addresses of their own for each run: the information servers
// sit on the fixed signaling ports, so runs in parallel must not share one.
std::vector<std::string> PrivateLoopbackHosts(size_t count, std::set<std::string>* taken) {
  static std::mt19937 draw(std::random_device{}() ^ static_cast<uint32_t>(getpid()));
  std::vector<std::string> hosts;
  while (hosts.size() < count) {
    const std::string host = "127." + std::to_string(1 + draw() % 254) + "." +
                             std::to_string(draw() % 256) + "." + std::to_string(2 + draw() % 252);
    if (taken->insert(host).second) hosts.push_back(host);
  }
  return hosts;
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i != 0 ? ", \"" : "\"") + items[i] + "\"";
  return text + "]";
}

}  // namespace

// The room core's half of the room channel: what arrives goes to the
// client's receive path on the work thread.
class SignalingClientRig::RoomForwarder : public QumoUDPChannelListener {
 public:
  RoomForwarder(std::weak_ptr<IOLooper> work) : work_(std::move(work)) {}
  void SetClient(std::weak_ptr<QumoSignaling> client) {
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = std::move(client);
  }
  void OnStatus(uint32_t, uint32_t) override {}
  void OnRecvPb(const ZoCopyOnWriteBuffer& frame, const sockaddr_storage& from,
                uint64_t receive_ms) override {
    std::weak_ptr<QumoSignaling> client;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client = client_;
    }
    std::shared_ptr<IOLooper> work = work_.lock();
    if (!work) return;
    work->PostTask(ZOC_FROM_HERE, [client, frame, from, receive_ms] {
      if (auto self = client.lock()) self->OnRecvPacket(frame, from, receive_ms);
    });
  }
  void OnRecvUDT(const ZoCopyOnWriteBuffer&, const sockaddr_storage&, uint64_t, uint32_t,
                 uint64_t) override {}
  void OnRecv(const ZoCopyOnWriteBuffer&, const sockaddr_storage&, uint64_t) override {}

 private:
  std::weak_ptr<IOLooper> work_;
  std::mutex mutex_;
  std::weak_ptr<QumoSignaling> client_;
};

SignalingClientRig::SignalingClientRig(FakeClock& clock, Options options)
    : clock_(clock), options_(options) {}

SignalingClientRig::~SignalingClientRig() {
  if (work_ && work_->IsRunning()) {
    RunOnLooper(*work_, [this] {
      if (client_) client_->Uninit();
      client_.reset();
    });
  }
  client_.reset();
  if (room_) room_->Close();
  if (work_) work_->Stop();
  if (net_) net_->Stop();
  room_.reset();
  for (auto& server : access_) server->Stop();
  if (info_) info_->Stop();
  QumoEnv::ResetForTesting();
  QumoEnv::SetResolver(nullptr);
  QumoEnv::SetServiceConfig(nullptr);
  QumoInfoServerProtocol::ClearOverloadDeadlines();
  key_points_.reset();
}

Wn_Server SignalingClientRig::ServerOf(const std::string& host, uint32_t port) {
  return Wn_Server::FromSockAddr(MakeSocketAddress(host, static_cast<uint16_t>(port)), 0);
}

bool SignalingClientRig::StartServers() {
  std::set<std::string> taken;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    default_hosts_ = PrivateLoopbackHosts(options_.default_hosts, &taken);
    name_hosts_ = PrivateLoopbackHosts(options_.name_hosts, &taken);
    access_hosts_ = PrivateLoopbackHosts(options_.access_servers, &taken);

    LoopbackInfoServer::Options info_options;
    info_options.hosts = default_hosts_;
    info_options.hosts.insert(info_options.hosts.end(), name_hosts_.begin(), name_hosts_.end());
    info_ = std::make_unique<LoopbackInfoServer>(info_options);
    if (!info_->Start()) continue;

    access_.clear();
    bool started = true;
    for (const std::string& host : access_hosts_) {
      auto server = std::make_unique<LoopbackAccessServer>(host);
      if (!server->Start()) {
        started = false;
        break;
      }
      LoopbackInfoServer* info = info_.get();
      server->SetKeyLookup([info](const std::string& token) -> std::optional<SessionKey> {
        const auto issued = info->FindToken(token);
        if (!issued) return std::nullopt;
        return SessionKey{issued->key, LoopbackInfoServer::kIssuedKeyLength};
      });
      access_.push_back(std::move(server));
    }
    if (started) return true;
  }
  return false;
}

std::string SignalingClientRig::ServiceConfigText() const {
  return std::string("{\"signaling\": {\"server_public_key\": \"") + info_->PublicKeyHex() +
         "\", \"environments\": {\"" + EnvKey(options_.env) + "\": {\"host\": \"" + kHostName +
         "\", \"addresses\": " + JsonList(default_hosts_) + "}}}}";
}

void SignalingClientRig::SetResolverAnswer(std::vector<std::string> hosts) {
  std::lock_guard<std::mutex> lock(resolver_mutex_);
  resolver_answer_ = std::move(hosts);
}

void SignalingClientRig::AnnounceAccessServers(const std::vector<Wn_Server>& servers) {
  AccIpRsp reply;
  reply.bytes_sig = kAccessSignature;
  reply.rpt_servers = servers;
  reply.uint32_type = 0;
  info_->SetListReply(reply);
}

bool SignalingClientRig::Start(const TokenRecord& token) {
  QumoInfoServerProtocol::ClearOverloadDeadlines();
  if (!StartServers()) return false;
  std::vector<Wn_Server> announced;
  for (const auto& server : access_) announced.push_back(server->Announced());
  AnnounceAccessServers(announced);

  const std::string config_path = platform::ServiceConfig::FilePath();
  // The engine's configuration folder is its owner's alone.
  mkdir(config_path.substr(0, config_path.rfind('/')).c_str(), 0700);
  if (!WriteFile(config_path, ServiceConfigText()) || chmod(config_path.c_str(), 0600) != 0) {
    return false;
  }
  platform::ServiceConfig::Load();
  QumoEnv::SetServiceConfig(nullptr);
  ECDHKey::SetServerPublicKey("");

  if (options_.names_resolved_early) SetResolverAnswer(name_hosts_);
  QumoEnv::ResetForTesting();
  QumoEnv::SetResolver(
      [this](const std::string& host, int, int, bool, std::vector<sockaddr_storage>* out) {
        std::vector<std::string> answer;
        {
          std::lock_guard<std::mutex> lock(resolver_mutex_);
          answer = resolver_answer_;
        }
        if (host != kHostName || answer.empty()) return EAI_NONAME;
        for (const std::string& address : answer) out->push_back(MakeSocketAddress(address, 0));
        return 0;
      });
  QumoEnv::setEnv(options_.env);
  // setEnv looks the name up only when the environment changes.
  QumoEnv::PrepareDNS();
  if (!QumoEnv::WaitForResolverIdle(std::chrono::seconds(10))) return false;
  // Names that resolve only later are answered from now on.
  SetResolverAnswer(name_hosts_);

  key_points_ = std::make_unique<ZoCKeyPointReportModule>();
  work_ = std::make_shared<IOLooper>("QumoWorkThread", false);
  net_ = std::make_shared<IOLooper>("QumoNetThread", true);
  if (!work_->Start() || !net_->Start()) return false;

  forwarder_ = std::make_shared<RoomForwarder>(work_);
  room_ = std::make_shared<QumoUDPChannel>(net_, false);
  room_->Start();
  room_->SetListener(forwarder_);
  room_->SetEncrypt(true);

  recorder_ = std::make_shared<SignalingListenerRecorder>();
  std::weak_ptr<QumoUDPChannel> room = room_;
  recorder_->on_token = [room](const TokenRecord& record) {
    if (auto channel = room.lock()) {
      channel->SetEncryptKey(ZoCopyOnWriteBuffer(record.bytes_key.data(), record.bytes_key.size()),
                             record.uint32_key_len);
    }
  };

  client_ = QumoSignaling::Create(work_, net_, room_, recorder_);
  client_->setKeyPointModule(key_points_.get());
  forwarder_->SetClient(client_);
  return Init(token);
}

bool SignalingClientRig::Init(const TokenRecord& token) {
  return OnWork([&token](QumoSignaling& client) {
    QumoLoginInfo login{kAppId, kUserId, kUserSig};
    ClientInfo info;
    info.uint32_terminal_type = 8;
    info.uint32_sdk_version = 851;
    client.Init(login, info, token, {});
  });
}

EnterRoomParam SignalingClientRig::DefaultParam() {
  EnterRoomParam param;
  param.uint32_roomid = 8801;
  param.uint32_role = EnterRoomParam::kRoleAnchor;
  param.device_name = "loopback-device";
  param.os_version = "Debian 12";
  return param;
}

void SignalingClientRig::ReleaseClient() {
  if (!work_) return;
  RunOnLooper(*work_, [this] {
    if (client_) client_->Uninit();
    client_.reset();
  });
}

bool SignalingClientRig::OnWork(std::function<void(QumoSignaling&)> work) {
  if (!work_ || !client_) return false;
  std::shared_ptr<QumoSignaling> client = client_;
  return RunOnLooper(*work_, [client, work = std::move(work)] { work(*client); });
}

int SignalingClientRig::EnterRoom(const EnterRoomParam& param) {
  int result = -100;
  OnWork([&result, &param](QumoSignaling& client) { result = client.enterroom(param); });
  return result;
}

bool SignalingClientRig::EnterRoomAndWait() {
  const size_t before = recorder_->CallsStartingWith("EnterRoom(").size();
  if (EnterRoom() < 1) return false;
  return recorder_->WaitFor("EnterRoom(0,OK,rec)", before + 1);
}

void SignalingClientRig::Settle() {
  // The loop runs at most one due timer per task it runs, and a timer that
  // runs after the clock moved on skips to its next phase: give every timer
  // that fell due a turn now, then let what they posted (time-out reports)
  // run too.
  for (int i = 0; i < kSettleTasks; ++i) work_->PostTask(ZOC_FROM_HERE, [] {});
  SyncLooper(*work_);
  RunOnLooper(*work_, nullptr);
}

void SignalingClientRig::AdvanceMs(int64_t ms, int64_t step_ms,
                                   const std::function<void()>& after_step) {
  for (int64_t moved = 0; moved < ms; moved += step_ms) {
    clock_.AdvanceMs(std::min(step_ms, ms - moved));
    Settle();
    if (after_step) after_step();
  }
}

}  // namespace zomirel::test
