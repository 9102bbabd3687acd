/*
 * Turns the platform's true or false from the IPv4 and IPv6 route lookups into 0 or -1.
 */
#include "basic/networks/zog_gateway_util.h"

#include "platform/Routes.h"

int zog_get_default_gateway(uint32_t* gateway) {
  return zomirel::platform::DefaultGatewayV4(gateway) ? 0 : -1;
}

int zog_get_default_gateway6(uint8_t* gateway) {
  return zomirel::platform::DefaultGatewayV6(gateway) ? 0 : -1;
}
