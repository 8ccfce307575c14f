/*
 * Builds, converts, compares and prints node addresses of either family. An IPv4 address sits in
 * the first four of the sixteen bytes, in the order IPAddr holds it, so memcpy moves it between
 * the two forms without swapping. Comparison and printing treat every family other than IPv6 as
 * IPv4.
 */
#include "common/address.h"

#include <string.h>

net_address ipv4_address(IPAddr address) {
  net_address result;
  // Clears scope_id and the twelve bytes IPv4 leaves unused, which would otherwise be
  // indeterminate.
  memset(&result, 0, sizeof result);
  result.family = address_family_ipv4;
  memcpy(result.bytes, &address, sizeof address);
  return result;
}

IPAddr ipv4_of(const net_address *address) {
  IPAddr result;
  memcpy(&result, address->bytes, sizeof result);
  return result;
}

net_address ipv6_address(const uint8_t bytes[16]) {
  net_address result;
  result.family = address_family_ipv6;
  memcpy(result.bytes, bytes, sizeof result.bytes);
  result.scope_id = 0;
  return result;
}

net_address unmapped_address(const net_address *address) {
  static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address->family != address_family_ipv6 ||
      memcmp(address->bytes, mapped_prefix, sizeof mapped_prefix) != 0)
    return *address;
  IPAddr v4;
  memcpy(&v4, address->bytes + 12, sizeof v4);
  return ipv4_address(v4);
}

// Word compares: this runs a few times for every probe.
bool same_address(const net_address *a, const net_address *b) {
  if (a->family != b->family) return false;
  if (a->family != address_family_ipv6) {
    uint32_t x, y;
    memcpy(&x, a->bytes, sizeof x);
    memcpy(&y, b->bytes, sizeof y);
    return x == y;
  }
  uint64_t x[2], y[2];
  memcpy(x, a->bytes, sizeof x);
  memcpy(y, b->bytes, sizeof y);
  // The OR is zero only when both halves match, so one test covers all sixteen bytes.
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// Dotted decimal by hand, as inet_ntoa writes it: once a hop.
const char *address_text(const net_address *address) {
  static char text[64];
  if (address->family == address_family_ipv6) {
    if (inet_ntop(AF_INET6, address->bytes, text, sizeof text) == nullptr) text[0] = '\0';
    return text;
  }
  char *out = text;
  for (int i = 0; i < 4; ++i) {
    const unsigned part = address->bytes[i];
    if (part >= 100) *out++ = (char)('0' + part / 100);
    // Tests part, not the digit, so an inner zero is kept: 105 gives 1, then 105 / 10 % 10 = 0,
    // then 5.
    if (part >= 10) *out++ = (char)('0' + part / 10 % 10);
    *out++ = (char)('0' + part % 10);
    *out++ = i < 3 ? '.' : '\0';
  }
  return text;
}
