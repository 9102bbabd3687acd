// Blocking network questions asked on the caller's thread: what a URL's host
// resolves to, and how much UDP a path to an echo server carries.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One result of a host-name lookup, in the order the lookup gave it.
struct ZoSResolvedAddress {
  int32_t family = 0;
  sockaddr_storage address{};
  uint32_t length = 0;
};

// Looks up `host` for TCP with the service "http"; 0 on success.
using ZoNameResolver =
    std::function<int(const std::string& host, std::vector<ZoSResolvedAddress>* results)>;

// Installs the lookup zog_resolve_url_host uses and returns the one installed
// before; an empty function stands for the system's resolver.
ZoNameResolver zog_set_name_resolver(ZoNameResolver resolver);

// Resolves the host of `url` ("scheme://host[:port][/path]") into at most
// *count 128-byte address slots with their lengths, and sets *count to the
// number of results walked. A result that is neither IPv4 nor IPv6 uses up
// its slot without writing it. 0 on success; -1 without a count, slots or
// "://"; -2 when nothing follows "://"; -3 when the lookup fails.
int zog_resolve_url_host(const char* url, sockaddr_storage* addresses, uint32_t* lengths,
                         int* count);

// UDP bandwidth probe from local port 9000 to an echo server at `ip`
// (network byte order) and `port` (host order): sends `kbits` / 8 packets of
// 1000 bytes spread over about a second and measures what comes back.
// 0 with throughput (kbit/s), loss (per mille) and mean round trip (us);
// -1 for an amount outside 8..100000 kbit, -2 socket, -3 non-blocking mode,
// -4 bind, -5 send and -6 receive failures, -7 no echo at all, -8 the echo of
// the last packet missing 1.2 s after the start.
int zof_test_band_width(uint32_t ip, uint16_t port, uint32_t kbits, int32_t* throughput_kbps,
                        int32_t* loss_permille, int32_t* avg_rtt_us);
// The same probe from another local port (0: any free one).
int zof_test_band_width_from_port(uint16_t local_port, uint32_t ip, uint16_t port, uint32_t kbits,
                                  int32_t* throughput_kbps, int32_t* loss_permille,
                                  int32_t* avg_rtt_us);
