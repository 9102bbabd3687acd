#include "tests/service/LoopbackSignalingService.h"

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>

#include "platform/ServiceConfig.h"
#include "qumo/src/Basic/ECDHKey.h"
#include "qumo/src/Signaling/QumoInfoServerProtocol.h"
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
// Every part has three digits (100 to 254), so every address drawn is as
// long as any other, as text and as a number: the clients put the access
// server's address in what they send (the status report carries it as
// text), and a datagram a byte longer in one run than in another moves the
// sent rate the QoS controller reads, and so a bench run of one seed.
std::vector<std::string> PrivateLoopbackHosts(size_t count, std::set<std::string>* taken) {
  static std::mt19937 draw(std::random_device{}() ^ static_cast<uint32_t>(getpid()));
  auto part = [] { return std::to_string(100 + draw() % 155); };
  std::vector<std::string> hosts;
  while (hosts.size() < count) {
    const std::string host = "127." + part() + "." + part() + "." + part();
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

LoopbackSignalingService::LoopbackSignalingService(Options options)
    : options_(std::move(options)) {}

LoopbackSignalingService::~LoopbackSignalingService() {
  for (auto& server : access_) server->Stop();
  if (info_) info_->Stop();
  QumoEnv::ResetForTesting();
  QumoEnv::SetResolver(nullptr);
  QumoEnv::SetServiceConfig(nullptr);
  QumoInfoServerProtocol::ClearOverloadDeadlines();
}

Wn_Server LoopbackSignalingService::ServerOf(const std::string& host, uint32_t port) {
  return Wn_Server::FromSockAddr(MakeSocketAddress(host, static_cast<uint16_t>(port)), 0);
}

bool LoopbackSignalingService::StartServers() {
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

std::string LoopbackSignalingService::ServiceConfigText() const {
  std::string text = std::string("{\"signaling\": {\"server_public_key\": \"") +
                     info_->PublicKeyHex() + "\", \"environments\": {\"" + EnvKey(options_.env) +
                     "\": {\"host\": \"" + kHostName +
                     "\", \"addresses\": " + JsonList(default_hosts_) + "}}}";
  if (!options_.extra_config.empty()) text += ", " + options_.extra_config;
  return text + "}";
}

void LoopbackSignalingService::SetResolverAnswer(std::vector<std::string> hosts) {
  std::lock_guard<std::mutex> lock(resolver_mutex_);
  resolver_answer_ = std::move(hosts);
}

void LoopbackSignalingService::AnnounceAccessServers(const std::vector<Wn_Server>& servers) {
  AccIpRsp reply;
  reply.bytes_sig = kAccessSignature;
  reply.rpt_servers = servers;
  reply.uint32_type = 0;
  info_->SetListReply(reply);
}

void LoopbackSignalingService::ReadWork(QuietWait::Round& round) {
  bool busy = false;
  if (info_) {
    const uint64_t work = info_->service().WorkCount(&busy);
    round.Count("information servers", work, busy);
  }
  for (size_t i = 0; i < access_.size(); ++i) {
    const std::string name = "access server " + std::to_string(i);
    const uint64_t work = access_[i]->service().WorkCount(&busy);
    round.Count(name, work, busy);
    access_[i]->relay().Pump();
    round.Count(name + " media relay", access_[i]->relay().stats().released);
  }
}

bool LoopbackSignalingService::Start() {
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
  return true;
}

}  // namespace zomirel::test
