// The default gateways from the kernel's routing tables.
#pragma once

#include <cstdint>
#include <string_view>

namespace zomirel::platform {

// Gateway of the first default route (destination and mask zero, gateway
// flag set) in the text of /proc/net/route, as the 32-bit value in network
// byte order. Lines that do not parse are skipped.
bool ParseDefaultGatewayV4(std::string_view route_table, uint32_t* gateway);
// The same for the text of /proc/net/ipv6_route (destination ::/0 with the
// gateway flag); the 16 address bytes.
bool ParseDefaultGatewayV6(std::string_view route_table, uint8_t gateway[16]);

// Read the running system's tables; false when no default route is found or
// the table cannot be read.
bool DefaultGatewayV4(uint32_t* gateway);
bool DefaultGatewayV6(uint8_t gateway[16]);

}  // namespace zomirel::platform
