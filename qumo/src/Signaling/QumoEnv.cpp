/*
 * Keeps the process-wide environment choice and derives from it the host name, the default servers
 * and the addresses looked up in the background. A change of environment clears the resolved list
 * and queues a job; the resolver thread takes the job, calls resolveHost without holding the lock
 * and files the answer only if the list's epoch is unchanged. Readers get copies, and the resolved
 * list is returned only while its environment is the current one. One mutex guards the job slot,
 * the list and the overrides, while the code and the expected address count are atomics.
 */
#include "qumo/src/Signaling/QumoEnv.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "platform/Clock.h"
#include "platform/DestinationGuard.h"
#include "platform/ServiceConfig.h"
#include "platform/ThreadName.h"

namespace zomirel {
namespace {

constexpr const char* kResolverThreadName = "QumoEnvResolver";
constexpr const char* kConfigRoot = "signaling.environments.";

struct EnvTableEntry {
  const char* name;
  // Key of the environment in the service configuration.
  const char* config_key;
};

// The position in the table is the environment code, so the entries must stay in the order of the
// enum.
constexpr EnvTableEntry kEnvTable[] = {
    {"Release", "release"}, {"Debug", "debug"}, {"UAT", "uat"}, {"CCC", "ccc"}};

// Maps a code to a valid index of kEnvTable: 3 stays 3, while 4 or 5 becomes 0.
uint32_t Normalized(uint32_t code) { return code <= QumoEnv::kCCC ? code : QumoEnv::kRelease; }

int SystemResolve(const std::string& host, int family, int socktype, bool address_config_hint,
                  std::vector<sockaddr_storage>* out) {
  // A name refused by CheckName ends here with a resolver error code, so getaddrinfo is not called
  // for it.
  if (platform::CheckName(host) != 0) return EAI_FAIL;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_flags = address_config_hint ? AI_ADDRCONFIG : 0;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return rc;
  for (const addrinfo* it = list; it != nullptr; it = it->ai_next) {
    // An entry longer than sockaddr_storage would overrun the copy below, so it is skipped.
    if (it->ai_addr == nullptr || it->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage address{};
    memcpy(&address, it->ai_addr, it->ai_addrlen);
    out->push_back(address);
  }
  freeaddrinfo(list);
  return 0;
}

// One lookup the resolver thread is asked for.
struct ResolveJob {
  std::string host;
  uint32_t env = 0;
  // The resolved list's epoch when the job was queued; a job whose list was
  // cleared since (the environment changed) is dropped on completion.
  uint64_t epoch = 0;
};

class EnvState {
 public:
  // The state is a static object, and destroying a std::thread that is still joinable would
  // terminate the process, so the thread is joined first.
  ~EnvState() { StopResolver(); }

  // ---- plain values, written by setEnv on the application's thread ----
  std::atomic<uint32_t> code{QumoEnv::kRelease};
  std::atomic<uint32_t> default_count{2};

  std::shared_ptr<const platform::ServiceConfig> Config() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (config_) return config_;
    }
    return platform::ServiceConfig::Current();
  }
  void SetConfig(std::shared_ptr<const platform::ServiceConfig> config) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(config);
  }

  QumoEnv::Resolver GetResolver() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is returned so that a lookup, which can block for long, runs without the mutex.
    return resolver_ ? resolver_ : QumoEnv::Resolver(SystemResolve);
  }
  void SetResolver(QumoEnv::Resolver resolver) {
    std::lock_guard<std::mutex> lock(mutex_);
    resolver_ = std::move(resolver);
  }

  // ---- the resolved addresses ----
  void ClearResolved() {
    std::lock_guard<std::mutex> lock(mutex_);
    resolved_.clear();
    // The job in flight carries the older epoch, so Run will discard its answer.
    ++epoch_;
  }

  std::vector<Wn_Server> Resolved(uint32_t current_env) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resolved_.empty() || resolved_env_ != current_env) return {};
    return resolved_;
  }

  // There is a single job slot: a request that arrives before the thread has taken the previous
  // one replaces it. The thread is started on the first request and again after StopResolver.
  bool Queue(const std::string& host, uint32_t env) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = ResolveJob{host, env, epoch_};
    if (!thread_.joinable()) {
      // StopResolver leaves the flag set, and a new thread that saw it would leave its loop at
      // once.
      stop_ = false;
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        // With no thread to take it, a job left in the slot would keep WaitIdle waiting for its
        // full limit.
        job_.reset();
        ZOC_LOGE("QumoEnv: thread constructor failed");
        return false;
      }
    }
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  void StopResolver() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      job_.reset();
      // The handle is moved out under the lock and joined outside it, because Run needs the mutex
      // to finish. A second call finds nothing joinable and returns.
      thread = std::move(thread_);
    }
    cv_.notify_all();
    if (thread.joinable()) thread.join();
  }

  bool WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The slot is emptied before the lookup begins, so busy_ is needed to cover the time in
    // between.
    return cv_.wait_for(lock, limit, [this] { return !job_ && !busy_; });
  }

  void Reset() {
    // The thread is joined before the list is cleared, so no late answer can be added afterwards.
    StopResolver();
    std::lock_guard<std::mutex> lock(mutex_);
    resolved_.clear();
    resolved_env_ = QumoEnv::kRelease;
    ++epoch_;
  }

 private:
  void Run() {
    platform::SetCurrentThreadName(kResolverThreadName);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || job_.has_value(); });
      if (stop_) break;
      const ResolveJob job = std::move(*job_);
      job_.reset();
      busy_ = true;
      // The lock must be released here: resolveHost fetches the resolver through GetResolver,
      // which takes the same mutex.
      lock.unlock();

      std::vector<Wn_Server> found;
      const int rc = QumoEnv::resolveHost(job.host, AF_UNSPEC, SOCK_DGRAM, &found);

      lock.lock();
      busy_ = false;
      if (stop_) break;
      if (rc != 0 || found.empty()) {
        ZOC_LOGI("Signal: getHostByName error");
      } else if (job.epoch == epoch_) {
        // Answers are merged, not swapped in: a repeated lookup in the same environment adds new
        // addresses and keeps the earlier ones. With A and B held and B and C found, the list
        // becomes A, B, C.
        resolved_env_ = job.env;
        for (const Wn_Server& server : found) {
          bool known = false;
          for (const Wn_Server& have : resolved_) {
            if (have.ip == server.ip && have.port == server.port && have.type == server.type &&
                have.family == server.family && have.ipv6 == server.ipv6) {
              known = true;
              break;
            }
          }
          if (!known) resolved_.push_back(server);
        }
      }
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<const platform::ServiceConfig> config_;
  QumoEnv::Resolver resolver_;
  std::vector<Wn_Server> resolved_;
  uint32_t resolved_env_ = QumoEnv::kRelease;
  uint64_t epoch_ = 0;
  std::optional<ResolveJob> job_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

EnvState& State() {
  static EnvState state;
  return state;
}

// Code 2 with leaf "host" gives "signaling.environments.uat.host".
std::string ConfigPath(uint32_t code, const char* leaf) {
  return std::string(kConfigRoot) + kEnvTable[Normalized(code)].config_key + "." + leaf;
}

// A numeric address text as a server record; false for anything else.
bool ParseNumericAddress(const std::string& text, Wn_Server* out) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // inet_pton fills in only the address bytes, so the family is set separately for toServer to
  // branch on.
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    return false;
  }
  return QumoEnv::toServer(reinterpret_cast<const sockaddr*>(&storage), out);
}

}  // namespace

void QumoEnv::setEnv(uint32_t code) {
  EnvState& state = State();
  const uint32_t previous = state.code.load();
  // The count returns to 2 first, so leaving UAT undoes its 3.
  state.default_count = 2;
  const uint32_t stored = Normalized(code);
  state.code = stored;
  if (stored == kUAT) state.default_count = 3;
  // Compared with the code as given, so that an unknown code restarts the
  // lookup even when it lands on the environment already in use.
  if (code != previous) {
    // Clearing comes before queueing because Queue stamps the job with the current epoch; in the
    // other order the new answer would be dropped as outdated.
    state.ClearResolved();
    PrepareDNS();
  }
  ZoCKeyPointReportModule::getInstance()->setEnv(stored == kRelease ? 0 : 1);
  ZOC_LOGI("QumoEnv: setEnv qumoEnv %s", kEnvTable[stored].name);
}

uint32_t QumoEnv::getEnv() { return State().code.load(); }

std::string QumoEnv::getEnvName() { return kEnvTable[Normalized(getEnv())].name; }

std::string QumoEnv::getSignalHostName() {
  const uint32_t code = getEnv();
  ZOC_LOGI("QumoEnv: getSignalHostName qumoEnv %s", kEnvTable[Normalized(code)].name);
  return State().Config()->GetString(ConfigPath(code, "host"));
}

std::vector<Wn_Server> QumoEnv::getSignalDefaultIp() {
  const uint32_t code = getEnv();
  ZOC_LOGI("QumoEnv: getSignalDefaultIp qumoEnv %s", kEnvTable[Normalized(code)].name);
  std::vector<Wn_Server> servers;
  // An entry that does not parse is logged and skipped, and the remaining ones keep their order.
  for (const std::string& text : State().Config()->GetStringList(ConfigPath(code, "addresses"))) {
    Wn_Server server;
    if (ParseNumericAddress(text, &server)) {
      servers.push_back(server);
    } else {
      ZOC_LOGE("QumoEnv: default address \"%s\" of %s is not a numeric address", text.c_str(),
               kEnvTable[Normalized(code)].name);
    }
  }
  // A differing count is only logged; the caller gets whatever parsed.
  if (servers.size() != getDefaultIpCount()) {
    ZOC_LOGW("QumoEnv: %s has %zu default addresses, %u expected", kEnvTable[Normalized(code)].name,
             servers.size(), getDefaultIpCount());
  }
  if (code == kRelease && servers.size() >= 2) {
    // A fresh draw per call, seeded from the wall-clock second, spreads
    // clients over the two addresses.
    std::minstd_rand draw(static_cast<uint32_t>(platform::UtcMicros() / 1000000));
    // Bit 8 of the first draw decides the swap, so calls within the same second return the same
    // order.
    if (((draw() >> 8) & 1) != 0) std::swap(servers[0], servers[1]);
  }
  return servers;
}

const std::vector<uint32_t>& QumoEnv::getSignalPorts() {
  static const std::vector<uint32_t> ports = {8000, 8080, 16285};
  return ports;
}

uint32_t QumoEnv::getDefaultIpCount() { return State().default_count.load(); }

std::vector<Wn_Server> QumoEnv::getResolvedSignalIps() { return State().Resolved(getEnv()); }

// The job records the environment next to the host name, so that Resolved can later compare it
// with the current one.
bool QumoEnv::PrepareDNS() { return State().Queue(getSignalHostName(), getEnv()); }

int QumoEnv::resolveHost(const std::string& host, int family, int socktype,
                         std::vector<Wn_Server>* out) {
  out->clear();
  if (host.empty()) return EAI_NONAME;
  const Resolver resolver = State().GetResolver();
  std::vector<sockaddr_storage> addresses;
  int rc = resolver(host, family, socktype, true, &addresses);
  // The hint counts no loopback address as configured, so on a host with
  // nothing else (a test machine) it hides every address; ask again plainly.
  if (rc != 0 || addresses.empty()) {
    addresses.clear();
    // If the first call returned 0 with no addresses and this one fails, rc stays 0 and the caller
    // sees success with an empty list, so callers such as Run test both.
    const int plain = resolver(host, family, socktype, false, &addresses);
    if (plain == 0) rc = 0;
  }
  if (rc != 0) return rc;
  for (const sockaddr_storage& address : addresses) {
    // The family is checked again because an installed resolver may answer with addresses of both.
    if (family != AF_UNSPEC && address.ss_family != family) continue;
    Wn_Server server;
    if (toServer(reinterpret_cast<const sockaddr*>(&address), &server)) out->push_back(server);
  }
  return 0;
}

// The record is built in a local and copied out only on success, so a refused address leaves the
// target untouched.
bool QumoEnv::toServer(const sockaddr* address, Wn_Server* out) {
  if (address == nullptr || out == nullptr) return false;
  Wn_Server server;
  server.port = getSignalPorts()[0];
  server.type = 0;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    // The address stays in network byte order, as the socket structure holds it.
    server.ip = v4->sin_addr.s_addr;
    server.family = Wn_Server::kFamilyIPv4;
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    server.ip = 0;
    // IPv6 is stored as the 16 raw bytes, not as text.
    server.ipv6.assign(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof(v6->sin6_addr));
    server.family = Wn_Server::kFamilyIPv6;
  } else {
    return false;
  }
  *out = server;
  return true;
}

void QumoEnv::SetResolver(Resolver resolver) { State().SetResolver(std::move(resolver)); }

void QumoEnv::SetServiceConfig(std::shared_ptr<const platform::ServiceConfig> config) {
  State().SetConfig(std::move(config));
}

void QumoEnv::StopResolver() { State().StopResolver(); }

bool QumoEnv::WaitForResolverIdle(std::chrono::milliseconds limit) {
  return State().WaitIdle(limit);
}

// An installed resolver and service configuration stay in place; tests remove those through their
// own setters.
void QumoEnv::ResetForTesting() {
  EnvState& state = State();
  state.Reset();
  state.code = kRelease;
  state.default_count = 2;
  ZoCKeyPointReportModule::getInstance()->setEnv(0);
}

}  // namespace zomirel
