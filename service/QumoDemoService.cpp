/*
 * Runs a complete signaling and media service on one loopback address and writes the configuration
 * that leads clients to it. The constructor draws the run's account id and token keys; Start picks
 * addresses and hands them to StartOn, which builds the information server, the access server and
 * the room directory anew and links them. Session keys issued by the information server reach the
 * access server through a lookup, and the access server's address goes back into the information
 * server's list reply. ConfigText and WriteConfig read what a successful Start has left, so they
 * belong after it.
 */
#include "service/QumoDemoService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/JsonText.h"
#include "service/NetworkSimulator.h"
#include "service/UdpServerSocket.h"

namespace zomirel::test {
namespace {

constexpr const char* kDemoAccessSignature = "demo-access-signature";
constexpr const char* kDemoConfigFile = "service.json";
// The account ids the service hands out are in the range application ids
// of the cloud service take.
constexpr uint32_t kDemoAppIdBase = 1400000000;

uint32_t RandomWord() {
  uint32_t word = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&word), sizeof(word)) != 1) return 0;
  return word;
}

bool IsLoopbackV4(const std::string& host) {
  const sockaddr_storage address = MakeSocketAddress(host, 0);
  if (address.ss_family != AF_INET) return false;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
}

// write may take only part of the text, so the loop goes on from what is done. An interrupted call
// is repeated; a return of 0 counts as failure, or the loop could spin without progress.
bool WriteAllBytes(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

QumoDemoService::QumoDemoService(Options options) : options_(std::move(options)) {
  // The remainder keeps the id between 1400000000 and 1499999999, which fits in 32 bits.
  sdk_app_id_ = kDemoAppIdBase + RandomWord() % 100000000;
  for (uint32_t& word : key_table_) word = RandomWord();
  key_mask_ = RandomWord();
}

QumoDemoService::~QumoDemoService() { Stop(); }

void QumoDemoService::Stop() {
  // The servers' threads end first: the directory is called on the access
  // server's thread.
  if (access_) access_->Stop();
  if (info_) info_->Stop();
  directory_.reset();
}

uint16_t QumoDemoService::access_port() const {
  return access_ ? static_cast<uint16_t>(access_->Announced().port) : 0;
}

bool QumoDemoService::StartOn(const std::string& host) {
  // A retry replaces the server objects, so the threads and the directory of the attempt before
  // must be gone first.
  Stop();
  LoopbackInfoServer::Options info_options;
  info_options.hosts = {host};
  info_options.keep_records = false;
  info_ = std::make_unique<LoopbackInfoServer>(info_options);
  access_ = std::make_unique<LoopbackAccessServer>(host, false);
  if (!info_->Start() || !access_->Start()) {
    Stop();
    return false;
  }
  // The lookup holds a plain pointer: info_ must outlive the access server's threads, which Stop
  // ends first.
  LoopbackInfoServer* info = info_.get();
  access_->SetKeyLookup([info](const std::string& token) -> std::optional<SessionKey> {
    const auto issued = info->FindToken(token);
    if (!issued) return std::nullopt;
    return SessionKey{issued->key, LoopbackInfoServer::kIssuedKeyLength};
  });
  NetworkSimulatorConfig up = options_.up;
  NetworkSimulatorConfig down = options_.down;
  if (options_.path_delay_ms > 0) {
    // These are copies, so options_ stays as given. With 25 here each direction takes 25 ms and a
    // round trip gains 50; the paths' other settings are kept.
    up.delay_ms = down.delay_ms = options_.path_delay_ms;
    access_->SetHeartBeatOnPaths(true);
  }
  access_->relay().SetPaths(up, down);
  if (options_.cache_config) {
    QueryConfigRsp config;
    config.msg_cache.audio_min_cache = options_.cache_min_ms != 0 ? options_.cache_min_ms : kCacheMinMs;
    config.msg_cache.max_cache = kCacheMaxMs;
    info_->SetQueryConfigReply(config);
  }
  directory_ = std::make_unique<LoopbackRoomDirectory>(*access_);
  // The list is filled only now because the access server's port is known once it has started.
  AccIpRsp list;
  list.bytes_sig = kDemoAccessSignature;
  list.rpt_servers = {access_->Announced()};
  list.uint32_type = 0;
  info_->SetListReply(list);
  host_ = host;
  return true;
}

bool QumoDemoService::Start(std::string* error) {
  if (!options_.host.empty()) {
    if (!IsLoopbackV4(options_.host)) {
      *error = "the service binds loopback addresses only (127.x.y.z), not " + options_.host;
      return false;
    }
    if (StartOn(options_.host)) return true;
    *error = "cannot bind UDP ports 8000, 8080, 16285 and 9000 on " + options_.host +
             ": another program holds one of them there";
    return false;
  }
  std::set<std::string> tried;
  while (static_cast<int>(tried.size()) < options_.attempts && tried.size() < 253) {
    const std::string host = "127.0.0." + std::to_string(2 + RandomWord() % 253);
    if (!tried.insert(host).second) continue;
    if (StartOn(host)) return true;
  }
  *error = "cannot bind UDP ports 8000, 8080, 16285 and 9000 on any of " + std::to_string(tried.size()) +
           " loopback addresses tried (127.0.0.x): another program holds them, perhaps bound to every "
           "address (0.0.0.0); stop it or give a free address with --host";
  return false;
}

std::string QumoDemoService::ConfigText() const {
  using platform::JsonText;
  JsonText::Object environment;
  environment["host"] = JsonText::String(host_);
  environment["addresses"] = JsonText::MakeArray({JsonText::String(host_)});
  JsonText::Object environments;
  // The demo may be switched to any environment; each is this run.
  for (const char* name : {"release", "debug", "uat", "ccc"}) environments[name] = JsonText::MakeObject(environment);
  JsonText::Object signaling;
  signaling["server_public_key"] = JsonText::String(info_ ? info_->PublicKeyHex() : std::string());
  signaling["environments"] = JsonText::MakeObject(std::move(environments));

  JsonText::Array table;
  for (uint32_t word : key_table_) table.push_back(JsonText::UInt(word));
  JsonText::Object demo;
  demo["sdkAppId"] = JsonText::UInt(sdk_app_id_);
  demo["userSigKeyTable"] = JsonText::MakeArray(std::move(table));
  demo["userSigKeyMask"] = JsonText::UInt(key_mask_);
  // No live-play service runs here: the play address shown names this host.
  demo["livePlayHost"] = JsonText::String(host_);

  JsonText::Object root;
  root["signaling"] = JsonText::MakeObject(std::move(signaling));
  root["demo"] = JsonText::MakeObject(std::move(demo));
  std::string text;
  JsonText::MakeObject(std::move(root)).Write(&text, true);
  return text + "\n";
}

bool QumoDemoService::WriteConfig(const std::string& dir, std::string* error) const {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + dir + ": " + strerror(errno);
    return false;
  }
  const std::string path = dir + "/" + kDemoConfigFile;
  const std::string temp = path + ".new";
  // The text goes to a side file that rename then puts in place in one step, so a reader finds the
  // old configuration or the new one, not half of either. O_NOFOLLOW makes the open fail if the
  // side file's name is a symbolic link.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot create " + temp + ": " + strerror(errno);
    return false;
  }
  // A file left by an earlier run may carry another mode.
  bool ok = fchmod(fd, 0600) == 0 && WriteAllBytes(fd, ConfigText());
  // close may change errno, so a failed write's reason is kept here.
  const int saved_errno = errno;
  if (close(fd) != 0) ok = false;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + strerror(ok ? errno : saved_errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace zomirel::test
