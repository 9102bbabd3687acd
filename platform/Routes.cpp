/*
 * Finds the gateway of the first default route in the kernel's IPv4 or IPv6 table, given as text
 * or read from /proc. Each public function pairs a line parser with a walker, FirstInText or
 * FirstInFile, which stops at the first line the parser accepts. A parser stores its result only
 * when it accepts, so the caller's buffer is unchanged on false. The IPv4 heading needs no special
 * case, because its column names are not hexadecimal numbers.
 */
#include "platform/Routes.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

namespace zomirel::platform {
namespace {

constexpr const char* kRouteTableV4 = "/proc/net/route";
constexpr const char* kRouteTableV6 = "/proc/net/ipv6_route";
constexpr uint32_t kRouteFlagGateway = 0x0002;  // RTF_GATEWAY
constexpr size_t kMaxFields = 12;

// Splits a table line at blanks and tabs; returns how many fields were found.
size_t SplitFields(std::string_view line, std::array<std::string_view, kMaxFields>* fields) {
  size_t count = 0;
  size_t at = 0;
  while (count < kMaxFields) {
    // The newline is not a separator. Lines from getline keep theirs, so it ends up in the last
    // field, which neither parser reads.
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\r", at);
    if (end == std::string_view::npos) end = line.size();
    (*fields)[count++] = line.substr(at, end - at);
    at = end;
  }
  return count;
}

// A whole field of hexadecimal digits, at most eight of them.
bool ParseHex32(std::string_view text, uint32_t* value) {
  // Eight digits always fit 32 bits; longer fields are refused even when they are all zeros.
  if (text.empty() || text.size() > 8) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value, 16);
  return ec == std::errc() && ptr == end;
}

// Takes two digits per byte in the order written, so "fe80" gives 0xfe, 0x80. `out` may be partly
// filled on false, which is why the caller passes local arrays.
bool ParseHexBytes(std::string_view text, uint8_t* out, size_t count) {
  if (text.size() != count * 2) return false;
  for (size_t i = 0; i < count; ++i) {
    uint32_t byte = 0;
    if (!ParseHex32(text.substr(i * 2, 2), &byte)) return false;
    out[i] = static_cast<uint8_t>(byte);
  }
  return true;
}

// Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses are
// printed as the hexadecimal value of the network-order word.
bool GatewayOfLineV4(std::string_view line, uint32_t* gateway) {
  std::array<std::string_view, kMaxFields> fields;
  if (SplitFields(line, &fields) < 8) return false;
  uint32_t destination = 0;
  uint32_t via = 0;
  uint32_t flags = 0;
  uint32_t mask = 0;
  if (!ParseHex32(fields[1], &destination) || !ParseHex32(fields[2], &via) ||
      !ParseHex32(fields[3], &flags) || !ParseHex32(fields[7], &mask)) {
    return false;
  }
  // A default route without a gateway, such as one on a tunnel, is passed over and the search goes
  // on. `via` needs no byte swap: it was printed as a native number, so parsing restores the same
  // bytes in memory.
  if (destination != 0 || mask != 0 || (flags & kRouteFlagGateway) == 0) return false;
  *gateway = via;
  return true;
}

// Destination, prefix, source, prefix, next hop, metric, refcnt, use, flags,
// device; addresses as 32 hexadecimal digits.
bool GatewayOfLineV6(std::string_view line, uint8_t gateway[16]) {
  std::array<std::string_view, kMaxFields> fields;
  if (SplitFields(line, &fields) < 10) return false;
  uint8_t destination[16];
  uint8_t via[16];
  uint32_t prefix = 0;
  uint32_t flags = 0;
  if (!ParseHexBytes(fields[0], destination, 16) || !ParseHex32(fields[1], &prefix) ||
      !ParseHexBytes(fields[4], via, 16) || !ParseHex32(fields[8], &flags)) {
    return false;
  }
  static const uint8_t kZero[16] = {};
  if (memcmp(destination, kZero, 16) != 0 || prefix != 0 || (flags & kRouteFlagGateway) == 0) {
    return false;
  }
  memcpy(gateway, via, 16);
  return true;
}

template <typename Out, typename LineParser>
bool FirstInText(std::string_view text, Out out, LineParser parse) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    if (parse(text.substr(0, end), out)) return true;
    // Without a further newline this removes all that is left, which ends the loop.
    text.remove_prefix(end < text.size() ? end + 1 : end);
  }
  return false;
}

// Line by line: a full routing table can run to many megabytes.
template <typename Out, typename LineParser>
bool FirstInFile(const char* path, Out out, LineParser parse) {
  // The "e" sets close-on-exec, so child processes do not inherit the file.
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "re"), &fclose);
  if (!file) return false;
  char* line = nullptr;
  size_t capacity = 0;
  bool found = false;
  ssize_t length;
  while (!found && (length = getline(&line, &capacity, file.get())) >= 0) {
    found = parse(std::string_view(line, static_cast<size_t>(length)), out);
  }
  // getline allocates and enlarges this buffer, and it must be freed even when nothing was read.
  free(line);
  return found;
}

}  // namespace

bool ParseDefaultGatewayV4(std::string_view route_table, uint32_t* gateway) {
  return gateway != nullptr && FirstInText(route_table, gateway, &GatewayOfLineV4);
}

bool ParseDefaultGatewayV6(std::string_view route_table, uint8_t gateway[16]) {
  return gateway != nullptr && FirstInText(route_table, gateway, &GatewayOfLineV6);
}

bool DefaultGatewayV4(uint32_t* gateway) {
  return gateway != nullptr && FirstInFile(kRouteTableV4, gateway, &GatewayOfLineV4);
}

bool DefaultGatewayV6(uint8_t gateway[16]) {
  return gateway != nullptr && FirstInFile(kRouteTableV6, gateway, &GatewayOfLineV6);
}

}  // namespace zomirel::platform
