// Whether the machine has a usable default route: the stand-in for asking the
// system's reachability service about the all-zero IPv4 address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zomirel::platform {

// The answer in the terms callers reason about. Linux knows no on-demand or
// on-traffic connections, so only `reachable` is ever set by the real source.
struct ReachabilityFlags {
  bool reachable = false;
  bool connection_required = false;
  bool connection_on_traffic = false;
  bool connection_on_demand = false;
  bool intervention_required = false;
};

class ReachabilitySource {
 public:
  virtual ~ReachabilitySource() = default;
  // False when the system could not be asked.
  virtual bool DefaultRouteFlags(ReachabilityFlags* out) = 0;
};

// Reachable when an IPv4 or IPv6 default route leaves through an interface
// that is up, running and not loopback. Asks a netlink route socket, and
// reads /proc/net/route and /proc/net/ipv6_route when netlink fails. The
// answer is kept until the kernel announces a change of links, addresses or
// routes (RouteChangeWatch), looked for at most every 100 ms, so asking again
// costs at most one read while nothing changes.
bool DefaultRouteFlags(ReachabilityFlags* out);

// Tells whether the kernel announced a change of links, addresses or routes
// since it was last asked, from a non-blocking netlink socket subscribed to
// those announcements, opened at the first question. It answers true at the
// first question, when announcements were lost, and always when it could
// not subscribe. Not thread-safe.
class RouteChangeWatch {
 public:
  RouteChangeWatch() = default;
  // Reads announcements from `fd` instead (taken over; tests).
  explicit RouteChangeWatch(int fd) : fd_(fd) {}
  ~RouteChangeWatch();
  RouteChangeWatch(const RouteChangeWatch&) = delete;
  RouteChangeWatch& operator=(const RouteChangeWatch&) = delete;

  bool Changed();

 private:
  static constexpr int kNotOpened = -2;
  int fd_ = kNotOpened;
};

// Routes DefaultRouteFlags to `source` (nullptr restores the real one) and
// returns the source installed before; the caller keeps it alive meanwhile.
ReachabilitySource* SetReachabilitySourceForTesting(ReachabilitySource* source);

// The two ways of asking, each on its own: true when the question could be
// answered, with *usable saying whether a usable default route exists.
bool NetlinkHasUsableDefaultRoute(bool* usable);
bool ProcHasUsableDefaultRoute(bool* usable);

// Interfaces that carry an active (up, not reject) default route, in the
// order of the table, from the texts of /proc/net/route and
// /proc/net/ipv6_route.
std::vector<std::string> ParseProcNetRouteDefaults(std::string_view text);
std::vector<std::string> ParseProcNetIpv6RouteDefaults(std::string_view text);

}  // namespace zomirel::platform
