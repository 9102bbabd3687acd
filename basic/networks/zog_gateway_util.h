// The default gateways of the machine, for pinging the first hop.
#pragma once

#include <cstdint>

// 0 and the gateway of the IPv4 default route in network byte order, or -1.
int zog_get_default_gateway(uint32_t* gateway);
// 0 and the 16 bytes of the IPv6 default route's gateway, or -1.
int zog_get_default_gateway6(uint8_t* gateway);
