/*
 * Answers two blocking network questions. Host lookup cuts the name out of a URL, passes it to an
 * installed resolver or else the system's, and copies the results into the caller's slots. The
 * bandwidth probe sends numbered, time-stamped UDP packets and reads their echoes in a single
 * loop, then works out throughput, loss and round trip once the last packet's echo is in. The
 * installed resolver is the only state shared between calls and is guarded by a mutex; each probe
 * owns its socket.
 */
#include "basic/networks/zog_connect_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "basic/utils/zog_logger.h"
#include "platform/Clock.h"
#include "platform/DestinationGuard.h"

namespace {

constexpr char kSchemeSeparator[] = "://";
constexpr size_t kMaxHostLength = 256;
constexpr char kLookupService[] = "http";

// Probe packet: size, sequence, send seconds, send microseconds (all
// big-endian), filler, and a trailing 4.
constexpr uint32_t kProbePacketSize = 1000;
constexpr size_t kProbeSequenceAt = 4;
constexpr size_t kProbeSecondsAt = 8;
constexpr size_t kProbeMicrosAt = 12;
constexpr size_t kProbeHeaderSize = 16;
constexpr uint8_t kProbeTrailer = 4;
constexpr uint16_t kProbeLocalPort = 9000;
constexpr uint32_t kProbeMaxKbits = 100000;
// 1000 bytes are 8 kbit, which is both the smallest amount a probe accepts and the divisor that
// gives its packet count.
constexpr uint32_t kProbeKbitsPerPacket = kProbePacketSize * 8 / 1000;
constexpr int64_t kProbeDeadlineUs = 1200000;

std::mutex g_resolver_mutex;
ZoNameResolver g_resolver;

// Special-use name (RFC 6761): answered here, never asked of a name server.
bool IsInvalidDomain(std::string host) {
  // Lowers ASCII letters only, independent of the locale; with trailing dots dropped,
  // "Foo.INVALID." is recognised too.
  for (char& c : host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  while (!host.empty() && host.back() == '.') host.pop_back();
  // The leading dot keeps a name such as "notinvalid" from matching; the bare word is compared
  // separately.
  static const std::string kSuffix = ".invalid";
  return host == "invalid" ||
         (host.size() > kSuffix.size() &&
          host.compare(host.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

int SystemResolve(const std::string& host, std::vector<ZoSResolvedAddress>* results) {
  if (IsInvalidDomain(host)) {
    ZOC_LOGW("lookup of %s failed: %s", host.c_str(), gai_strerror(EAI_NONAME));
    return EAI_NONAME;
  }
  std::string refused;
  // Comes before getaddrinfo so that a refused name is never looked up.
  if (zomirel::platform::CheckName(host, &refused) != 0) {
    ZOC_LOGW("lookup of %s refused: %s", host.c_str(), refused.c_str());
    return EAI_FAIL;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type and protocol keeps getaddrinfo from listing the same address once for
  // each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), kLookupService, &hints, &list);
  if (rc != 0) {
    ZOC_LOGW("lookup of %s failed: %s", host.c_str(), gai_strerror(rc));
    return rc;
  }
  for (const addrinfo* it = list; it != nullptr; it = it->ai_next) {
    ZoSResolvedAddress result;
    result.family = it->ai_family;
    // An address that does not fit is still added, with length 0, so the results keep the lookup's
    // count and order.
    if (it->ai_addr != nullptr && it->ai_addrlen <= sizeof(result.address)) {
      memcpy(&result.address, it->ai_addr, it->ai_addrlen);
      result.length = static_cast<uint32_t>(it->ai_addrlen);
    }
    results->push_back(result);
  }
  freeaddrinfo(list);
  return 0;
}

void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

uint32_t GetU32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// Elapsed time runs on the monotonic clock so a wall-clock step can neither
// hang the probe nor cut it short; the packets carry wall-clock send times.
int64_t MonotonicMicros() { return zomirel::platform::MonotonicNanos() / 1000; }

// Closes the probe's socket on each return path after its creation; copying is disabled so that
// the descriptor is closed once.
class SocketCloser {
 public:
  explicit SocketCloser(int fd) : fd_(fd) {}
  ~SocketCloser() { close(fd_); }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  int fd_;
};

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

ZoNameResolver zog_set_name_resolver(ZoNameResolver resolver) {
  std::lock_guard<std::mutex> lock(g_resolver_mutex);
  // After the swap the parameter holds the earlier resolver, which is what the caller gets back
  // and can install again later.
  std::swap(g_resolver, resolver);
  return resolver;
}

int zog_resolve_url_host(const char* url, sockaddr_storage* addresses, uint32_t* lengths,
                         int* count) {
  static_assert(sizeof(sockaddr_storage) == 128, "address slots are 128 bytes");
  if (count == nullptr || url == nullptr) return -1;
  // A count of zero or less needs no slots, so null arrays are accepted then.
  if (*count > 0 && (addresses == nullptr || lengths == nullptr)) return -1;
  const char* separator = strstr(url, kSchemeSeparator);
  if (separator == nullptr) return -1;
  const char* host = separator + strlen(kSchemeSeparator);
  if (*host == '\0') return -2;

  // The host stops at a port or a path, whichever comes first.
  const size_t host_length = strcspn(host, "/:");
  if (host_length == 0 || host_length >= kMaxHostLength) {
    ZOC_LOGW("no host to resolve in %s", url);
    return -3;
  }
  const std::string name(host, host_length);

  ZoNameResolver resolver;
  {
    std::lock_guard<std::mutex> lock(g_resolver_mutex);
    // The resolver is copied under the lock and called without it, so a slow lookup does not block
    // other threads and a resolver may itself install another one.
    resolver = g_resolver;
  }
  std::vector<ZoSResolvedAddress> results;
  const int rc = resolver ? resolver(name, &results) : SystemResolve(name, &results);
  if (rc != 0) return -3;

  // Raising a negative count to 0 first keeps the cast from turning it into a huge limit.
  const size_t limit = static_cast<size_t>(std::max(*count, 0));
  size_t walked = 0;
  for (const ZoSResolvedAddress& result : results) {
    if (walked >= limit) break;
    if ((result.family == AF_INET || result.family == AF_INET6) &&
        result.length <= sizeof(sockaddr_storage)) {
      memcpy(&addresses[walked], &result.address, result.length);
      lengths[walked] = result.length;
    }
    // Counts skipped results too, so slot numbers match positions in the lookup; a skipped slot
    // keeps whatever the caller had in it.
    ++walked;
  }
  *count = static_cast<int>(walked);
  return 0;
}

int zof_test_band_width(uint32_t ip, uint16_t port, uint32_t kbits, int32_t* throughput_kbps,
                        int32_t* loss_permille, int32_t* avg_rtt_us) {
  // The local port is fixed, so a second probe started this way while one is running fails to bind
  // and returns -4.
  return zof_test_band_width_from_port(kProbeLocalPort, ip, port, kbits, throughput_kbps,
                                       loss_permille, avg_rtt_us);
}

int zof_test_band_width_from_port(uint16_t local_port, uint32_t ip, uint16_t port, uint32_t kbits,
                                  int32_t* throughput_kbps, int32_t* loss_permille,
                                  int32_t* avg_rtt_us) {
  // Below one packet's worth there is nothing to send and no interval.
  if (kbits > kProbeMaxKbits || kbits < kProbeKbitsPerPacket) return -1;

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ZOC_LOGE("socket create failed!\n");
    return -2;
  }
  SocketCloser closer(fd);
  // Non-blocking mode keeps recvfrom from stalling the loop if poll reported data that is no
  // longer there.
  const int fd_flags = fcntl(fd, F_GETFL);
  if (fd_flags < 0 || fcntl(fd, F_SETFL, fd_flags | O_NONBLOCK) != 0) {
    ZOC_LOGE("set O_NONBLOCK failed!\n");
    return -3;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(local_port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    ZOC_LOGE("bind failed!\n");
    return -4;
  }
  ZOC_LOGI("ip:%0x port:%d\n", ip, port);

  // 800 kbit give 100 packets and a 10 ms interval; 100000 kbit give 12500 packets, and 1000 /
  // 12500 rounds down to 0, so poll does not wait at all. The lower limit on `kbits` keeps `count`
  // at 1 or more.
  const uint32_t count = kbits / kProbeKbitsPerPacket;
  const int interval_ms = static_cast<int>(1000 / count);
  ZOC_LOGI("unit: %d bytes, count: %d, interval: %d ms\n", static_cast<int>(kProbePacketSize),
           static_cast<int>(count), interval_ms);

  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = ip;
  destination.sin_port = htons(port);

  uint8_t packet[kProbePacketSize] = {};
  // Size and trailer are the same in each packet; only the sequence and the send time are
  // rewritten in the loop.
  PutU32(packet, kProbePacketSize);
  packet[kProbePacketSize - 1] = kProbeTrailer;
  uint8_t echo[kProbePacketSize];

  uint32_t sent = 0;
  uint32_t received = 0;
  int64_t rtt_sum_us = 0;
  bool done = false;
  const int64_t start_us = MonotonicMicros();
  int64_t elapsed_us = 0;

  // Each pass sends at most one packet and reads at most one echo. The poll time-out doubles as
  // the pause between packets, and passes continue after the last send to collect late echoes.
  for (;;) {
    if (sent < count) {
      // Incremented before use, so sequences run from 1 to `count` and 0 is free to mark a
      // datagram that does not count.
      ++sent;
      const int64_t now = zomirel::platform::UtcMicros();
      PutU32(packet + kProbeSequenceAt, sent);
      PutU32(packet + kProbeSecondsAt, static_cast<uint32_t>(now / 1000000));
      PutU32(packet + kProbeMicrosAt, static_cast<uint32_t>(now % 1000000));
      // The destination is checked before each send because an echo can change it below; a refusal
      // becomes -1 and ends the probe like a failed send.
      const ssize_t n =
          zomirel::platform::CheckDestination(reinterpret_cast<const sockaddr*>(&destination),
                                              sizeof(destination)) != 0
              ? -1
              : sendto(fd, packet, sizeof(packet), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
      if (n != static_cast<ssize_t>(sizeof(packet))) {
        ZOC_LOGE("send data failed! errno:%d\n", errno);
        return -5;
      }
    }

    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, interval_ms);
    if (ready > 0 && (wait.revents & POLLIN) != 0) {
      sockaddr_in from{};
      socklen_t from_length = sizeof(from);
      const ssize_t n =
          recvfrom(fd, echo, sizeof(echo), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      // Would-block and interrupted reads are not errors: `n` stays negative, the sequence becomes
      // 0, and the loop goes on to the deadline test.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ZOC_LOGE(" recv data failed! errno: %d\n", errno);
        return -6;
      }
      const uint32_t sequence =
          n >= static_cast<ssize_t>(kProbeHeaderSize) ? GetU32(echo + kProbeSequenceAt) : 0;
      // A short datagram or one that is not an echo of ours is not counted.
      if (sequence >= 1 && sequence <= sent && from.sin_family == AF_INET) {
        // Later packets go to the address this echo came from.
        destination = from;
        // The send time is read back from the echo, so no table of send times is needed.
        const int64_t sent_at =
            int64_t{GetU32(echo + kProbeSecondsAt)} * 1000000 + GetU32(echo + kProbeMicrosAt);
        rtt_sum_us += zomirel::platform::UtcMicros() - sent_at;
        ++received;
        // The last packet's echo ends the probe even if earlier ones are missing; those then count
        // as lost.
        if (sequence == count) {
          ZOC_LOGW("recv done!\n");
          done = true;
          break;
        }
        ZOC_LOGI("timec %u\n", static_cast<uint32_t>(MonotonicMicros() - start_us));
      }
    } else {
      // Keeps the loop from spinning when the interval is 0 and no data is waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    elapsed_us = MonotonicMicros() - start_us;
    // The deadline applies only once all packets are out, so it cannot cut the sending short.
    if (sent >= count && elapsed_us >= kProbeDeadlineUs) break;
  }
  // Measured again because the exit on the last echo skips the update at the end of the loop.
  elapsed_us = MonotonicMicros() - start_us;

  if (received == 0) return -7;
  if (!done) return -8;

  const int64_t avg_rtt = rtt_sum_us / received;
  ZOC_LOGI("\nsend %d kb, recv %d kb, avgrtt %d us, use time %u us\n", static_cast<int>(count * 8),
           static_cast<int>(received * 8), ClampToInt32(avg_rtt),
           static_cast<uint32_t>(elapsed_us));
  // A coarse or frozen clock can report no elapsed time at all.
  const int64_t divisor = std::max<int64_t>(elapsed_us, 1);
  // 100 echoes in 1000000 us give 100 * 8 * 1000000 / 1000000 = 800 kbit/s. The product needs 64
  // bits, as 12500 echoes already reach 10^11. Each of the three results may be null.
  if (throughput_kbps != nullptr) {
    *throughput_kbps = ClampToInt32(int64_t{received} * 8 * 1000000 / divisor);
  }
  // 95 echoes for 100 packets give 5 * 1000 / 100 = 50. Duplicate echoes can raise `received`
  // above `count`, and the lower bound of 0 keeps the loss from going negative.
  if (loss_permille != nullptr) {
    *loss_permille = ClampToInt32(std::max<int64_t>(0, int64_t{count} - received) * 1000 / count);
  }
  if (avg_rtt_us != nullptr) *avg_rtt_us = ClampToInt32(avg_rtt);
  return 0;
}
