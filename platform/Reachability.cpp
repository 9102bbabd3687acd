/*
 * Decides whether the machine has a usable default route and keeps the answer until the kernel
 * reports a change. A question goes to the source installed for tests or else to `g_real`, which
 * asks its RouteChangeWatch for news and reads the routing table again only when there is some.
 * The netlink reading joins link flags and default routes by interface index; the /proc reading,
 * used when netlink fails, gets interface names and asks for their flags by ioctl. Both apply the
 * same test to the flags.
 */
#include "platform/FileText.h"
#include "platform/Reachability.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/LogSink.h"

namespace zomirel::platform {
namespace {

// IFF_UP says the interface was switched on, IFF_RUNNING that it is operational. An Ethernet port
// that is on but has no carrier has the first without the second and does not count.
bool IsUsableInterfaceFlags(unsigned flags) {
  return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 && (flags & IFF_LOOPBACK) == 0;
}

// ---- netlink -------------------------------------------------------------

class NetlinkSocket {
 public:
  NetlinkSocket() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    // A dump always answers at once; the limit only guards against a kernel
    // that never does.
    struct timeval limit = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    struct sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    // `nl_pid` stays zero, so the kernel picks a unique port id for the socket. After a failure
    // `fd_` goes back to -1, which makes ok() false and keeps the destructor from closing the
    // descriptor again.
    if (bind(fd_, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NetlinkSocket() {
    if (fd_ >= 0) close(fd_);
  }
  // The object owns its descriptor; a copy would close it a second time.
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Sends one dump request and hands every answer message to `each` until
  // the dump ends; false on any error.
  template <typename Each>
  bool Dump(uint16_t type, const void* payload, size_t payload_size, Each each) {
    struct {
      struct nlmsghdr header;
      char payload[64];
    } request;
    memset(&request, 0, sizeof(request));
    // The payload area is fixed at 64 bytes, so this check must come before the memcpy below.
    if (payload_size > sizeof(request.payload)) return false;
    // The length covers header and payload without the unused rest of the array: a 16-byte
    // ifinfomsg after the 16-byte header gives 32.
    request.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload_size));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Several dumps share one socket, so each gets its own number by which its answers are
    // recognised.
    request.header.nlmsg_seq = ++sequence_;
    memcpy(request.payload, payload, payload_size);
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &request, request.header.nlmsg_len, 0,
               reinterpret_cast<struct sockaddr*>(&kernel), sizeof(kernel)) < 0) {
      return false;
    }
    // One datagram can carry many messages and one dump can span many datagrams, hence the two
    // nested loops. The alignment is needed because the buffer is read through nlmsghdr pointers.
    alignas(struct nlmsghdr) char buffer[32768];
    for (;;) {
      struct sockaddr_nl from;
      socklen_t from_size = sizeof(from);
      const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0,
                                 reinterpret_cast<struct sockaddr*>(&from), &from_size);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A receive timeout ends here too, as EAGAIN, and makes the whole dump fail.
        return false;
      }
      if (from.nl_pid != 0) continue;  // only the kernel answers a dump
      int remaining = static_cast<int>(n);
#if defined(__clang__)
#pragma clang diagnostic push
// The netlink macros compare the header's unsigned length with the signed
// count they also step down; the count is checked non-negative first.
#pragma clang diagnostic ignored "-Wsign-compare"
#endif
      for (auto* message = reinterpret_cast<struct nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
           message = NLMSG_NEXT(message, remaining)) {
        // Skips answers left over from an earlier dump on this socket.
        if (message->nlmsg_seq != sequence_) continue;
        // Only this closing message makes a dump successful, so a list that breaks off is never
        // taken for a complete one.
        if (message->nlmsg_type == NLMSG_DONE) return true;
        if (message->nlmsg_type == NLMSG_ERROR) return false;
        each(message);
      }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    }
  }

 private:
  int fd_ = -1;
  uint32_t sequence_ = 0;
};

// Adds the outgoing interfaces of one default route. A destination length of 0 marks the default;
// a route with one next hop names its interface in RTA_OIF, while one with several lists them in
// RTA_MULTIPATH.
void CollectRouteInterfaces(const struct nlmsghdr* message, std::set<int>* interfaces) {
  if (message->nlmsg_type != RTM_NEWROUTE) return;
  const auto* route = static_cast<const struct rtmsg*>(NLMSG_DATA(message));
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
  // The header field has only 8 bits. RTA_TABLE, when present, carries the full 32-bit id and
  // replaces it, so the table can be judged only after all attributes are read.
  uint32_t table = route->rtm_table;
  int oif = 0;
  std::vector<int> hops;
  int length = static_cast<int>(RTM_PAYLOAD(message));
  for (const struct rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
      memcpy(&table, RTA_DATA(attribute), sizeof(uint32_t));
    } else if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
      memcpy(&oif, RTA_DATA(attribute), sizeof(int));
    } else if (attribute->rta_type == RTA_MULTIPATH) {
      const auto* hop = static_cast<const struct rtnexthop*>(RTA_DATA(attribute));
      int left = static_cast<int>(RTA_PAYLOAD(attribute));
      // Each hop states its own length. Requiring at least the structure's size guarantees
      // progress, and requiring no more than `left` keeps the read inside the attribute. Two
      // 16-byte hops take `left` from 32 to 16 to 0.
      while (left >= static_cast<int>(sizeof(*hop)) && hop->rtnh_len >= sizeof(*hop) &&
             static_cast<int>(hop->rtnh_len) <= left) {
        hops.push_back(hop->rtnh_ifindex);
        left -= RTNH_ALIGN(hop->rtnh_len);
        hop = RTNH_NEXT(hop);
      }
    }
  }
  // The interfaces were held back until here, so routes of other tables add nothing.
  if (table != RT_TABLE_MAIN) return;
  if (oif > 0) interfaces->insert(oif);
  for (int hop : hops) {
    if (hop > 0) interfaces->insert(hop);
  }
}

// ---- /proc ---------------------------------------------------------------


std::vector<std::string_view> Words(std::string_view line) {
  // The words are views into `line` and live no longer than its text. A run of blanks and tabs
  // counts as one separator, so "Gateway \tFlags" gives two words.
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    // Trailing blanks leave `end` equal to `pos`; the check keeps them from becoming an empty
    // word.
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// Passes each line without its newline, including empty lines and a last line that has no newline.
// "a\n\nb" gives "a", "" and "b", while a newline at the very end adds no further line.
template <typename Each>
void ForEachLine(std::string_view text, Each each) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    each(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// The whole word must be hexadecimal digits that fit 64 bits. On false `*out` may still have been
// written: "1g" stores 1 before the end check refuses it.
bool ParseHex(std::string_view word, uint64_t* out) {
  if (word.empty()) return false;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *out, 16);
  return ec == std::errc() && end == word.data() + word.size();
}

// 0003 (up, gateway) passes; 0201 (up, reject) does not, because such a route refuses traffic.
bool IsActiveRouteFlags(uint64_t flags) {
  return (flags & RTF_UP) != 0 && (flags & RTF_REJECT) == 0;
}

// SIOCGIFFLAGS, unlike /sys/class/net/*/flags, reports IFF_RUNNING.
bool InterfaceUsableByName(const std::string& name) {
  // `ifr_name` holds IFNAMSIZ bytes including the terminator, which the memset below supplies. A
  // longer name would overrun it.
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  memcpy(request.ifr_name, name.data(), name.size());
  const bool got = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  close(fd);
  // `ifr_flags` is a signed short; going through unsigned short keeps a set top bit from spreading
  // into the upper bits.
  return got && IsUsableInterfaceFlags(static_cast<unsigned short>(request.ifr_flags));
}

// The mutex covers the kept answer and also the watch, which is not thread-safe. It is held during
// a table read, so callers arriving meanwhile wait and then use that result.
class RealReachability final : public ReachabilitySource {
 public:
  bool DefaultRouteFlags(ReachabilityFlags* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Questions come in bursts (a data report asks once each); within one,
    // the announcements are looked at once.
    const auto now = std::chrono::steady_clock::now();
    // `known_` is part of the test so that a failed read is tried again at the next question, even
    // within the interval.
    if (known_ && now - watched_at_ < kWatchInterval) {
      *out = ReachabilityFlags();
      out->reachable = usable_;
      return true;
    }
    watched_at_ = now;
    // Announcements made before the table is read are taken first, so none
    // made after it goes unnoticed.
    const bool changed = watch_.Changed();
    if (changed || !known_) {
      // Changed() has already consumed the announcements, so a failed read must not leave the old
      // answer marked as known: nothing would trigger another read.
      known_ = false;
      // Each reader writes `usable_` only when it succeeds, and the /proc reader runs only if
      // netlink failed.
      if (!NetlinkHasUsableDefaultRoute(&usable_) && !ProcHasUsableDefaultRoute(&usable_)) {
        PLATFORM_LOGW("cannot read the routing table");
        return false;
      }
      known_ = true;
    }
    *out = ReachabilityFlags();
    out->reachable = usable_;
    return true;
  }

 private:
  static constexpr std::chrono::milliseconds kWatchInterval{100};

  std::mutex mutex_;
  RouteChangeWatch watch_;
  std::chrono::steady_clock::time_point watched_at_;
  bool known_ = false;
  bool usable_ = false;
};

RealReachability g_real;
// Null stands for `g_real`.
std::atomic<ReachabilitySource*> g_source{nullptr};

}  // namespace

bool DefaultRouteFlags(ReachabilityFlags* out) {
  // The pointer is loaded once, so the null test and the call use the same source even if another
  // thread swaps it in between.
  ReachabilitySource* source = g_source.load(std::memory_order_acquire);
  return (source != nullptr ? source : &g_real)->DefaultRouteFlags(out);
}

ReachabilitySource* SetReachabilitySourceForTesting(ReachabilitySource* source) {
  return g_source.exchange(source, std::memory_order_acq_rel);
}

RouteChangeWatch::~RouteChangeWatch() {
  if (fd_ >= 0) close(fd_);
}

// `fd_` has three states: kNotOpened before the first question, another negative value when there
// is no subscription, and otherwise an open socket. A failed opening is not retried; each later
// question then answers true and the caller reads the table every time.
bool RouteChangeWatch::Changed() {
  if (fd_ == kNotOpened) {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) return true;
    struct sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(fd_, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
      PLATFORM_LOGW("cannot watch route changes (errno %d); the routing table is read at every question", errno);
      close(fd_);
      fd_ = -1;
    }
    // Changes made before the subscription are unknown, so the first answer is true even when the
    // bind worked.
    return true;
  }
  if (fd_ < 0) return true;
  bool changed = false;
  char buffer[8192];
  for (;;) {
    // The contents do not matter, only that something arrived, so a message cut off at the buffer
    // size does no harm. MSG_DONTWAIT also keeps a blocking descriptor given to the constructor
    // from stalling.
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      // Reading goes on until the socket is empty, so a burst of announcements causes one table
      // read and not one per message.
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
    // ENOBUFS: announcements were dropped; or the socket failed.
    return true;
  }
}

// `*usable` is written only after all three dumps succeeded; on false the caller's value is
// unchanged.
bool NetlinkHasUsableDefaultRoute(bool* usable) {
  NetlinkSocket socket;
  if (!socket.ok()) return false;
  std::map<int, unsigned> link_flags;
  struct ifinfomsg link_request;
  memset(&link_request, 0, sizeof(link_request));
  link_request.ifi_family = AF_UNSPEC;
  const bool links = socket.Dump(
      RTM_GETLINK, &link_request, sizeof(link_request), [&](const struct nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWLINK) return;
        const auto* link = static_cast<const struct ifinfomsg*>(NLMSG_DATA(message));
        link_flags[link->ifi_index] = link->ifi_flags;
      });
  if (!links) return false;
  std::set<int> interfaces;
  for (unsigned char family : {AF_INET, AF_INET6}) {
    struct rtmsg route_request;
    memset(&route_request, 0, sizeof(route_request));
    route_request.rtm_family = family;
    const bool routes = socket.Dump(
        RTM_GETROUTE, &route_request, sizeof(route_request),
        [&](const struct nlmsghdr* message) { CollectRouteInterfaces(message, &interfaces); });
    if (!routes) return false;
  }
  *usable = false;
  for (int index : interfaces) {
    auto found = link_flags.find(index);
    // The links were listed before the routes, so an interface created in between may have no
    // flags here and does not count.
    if (found != link_flags.end() && IsUsableInterfaceFlags(found->second)) {
      *usable = true;
      break;
    }
  }
  return true;
}

bool ProcHasUsableDefaultRoute(bool* usable) {
  std::string v4;
  std::string v6;
  const bool have_v4 = ReadWholeFile("/proc/net/route", &v4);
  const bool have_v6 = ReadWholeFile("/proc/net/ipv6_route", &v6);
  // One table is enough to answer: a kernel without IPv6 has no ipv6_route file.
  if (!have_v4 && !have_v6) return false;
  std::vector<std::string> names = ParseProcNetRouteDefaults(v4);
  for (std::string& name : ParseProcNetIpv6RouteDefaults(v6)) names.push_back(std::move(name));
  *usable = false;
  for (const std::string& name : names) {
    if (InterfaceUsableByName(name)) {
      *usable = true;
      break;
    }
  }
  return true;
}

std::vector<std::string> ParseProcNetRouteDefaults(std::string_view text) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT,
  // addresses and flags in hexadecimal; the first line is the heading.
  std::vector<std::string> names;
  bool heading = true;
  ForEachLine(text, [&](std::string_view line) {
    if (heading) {
      heading = false;
      return;
    }
    const std::vector<std::string_view> words = Words(line);
    // The mask is the eighth word; later columns are not needed.
    if (words.size() < 8) return;
    uint64_t destination = 0;
    uint64_t flags = 0;
    uint64_t mask = 0;
    if (!ParseHex(words[1], &destination) || !ParseHex(words[3], &flags) ||
        !ParseHex(words[7], &mask)) {
      return;
    }
    if (destination == 0 && mask == 0 && IsActiveRouteFlags(flags)) {
      names.emplace_back(words[0]);
    }
  });
  return names;
}

std::vector<std::string> ParseProcNetIpv6RouteDefaults(std::string_view text) {
  // Destination, its prefix length, source, its prefix length, next hop,
  // metric, reference count, use, flags, interface; no heading.
  std::vector<std::string> names;
  ForEachLine(text, [&](std::string_view line) {
    const std::vector<std::string_view> words = Words(line);
    if (words.size() < 10) return;
    uint64_t prefix = 0;
    uint64_t flags = 0;
    // 32 digits make 128 bits, too many for ParseHex, so the zero address is recognised as text.
    if (words[0].size() != 32 || words[0].find_first_not_of('0') != std::string_view::npos) return;
    // The prefix length separates ::/0 from longer prefixes that also begin at the zero address.
    if (!ParseHex(words[1], &prefix) || prefix != 0 || !ParseHex(words[8], &flags)) return;
    if (IsActiveRouteFlags(flags)) names.emplace_back(words[9]);
  });
  return names;
}

}  // namespace zomirel::platform
