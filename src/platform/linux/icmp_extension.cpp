/*
 * Finds the extension structure behind the quoted datagram of an ICMP error and decodes its MPLS
 * labels and interface information. Three entry points take a whole IPv4 packet, an ICMPv6 message
 * or a bare quote; each checks that the type may carry a structure and works out the length of the
 * quote. They meet in one step that locates the structure, which is then validated as a whole
 * before its objects are read. The result is cleared first, so a refused input leaves no labels
 * and no interface.
 */
#include "platform/linux/icmp_extension.h"

#include <string.h>

#include "platform/linux/reply_match.h"
#include "platform/linux/reply_match6.h"

static uint16_t read_be16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

static uint32_t read_be32(const uint8_t *p) {
  // Widened before the shift: a first byte of 0x80 or more, shifted by 24, would not fit a signed
  // int.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

static void clear(icmp_extension *extension) {
  // Only the count and the flag are reset. The other fields may still hold an earlier answer and
  // mean something only once these two say so.
  extension->label_count = 0;
  extension->has_interface = false;
}

// RFC 4950: entries of 4 bytes, top of the stack first.
static void decode_labels(const uint8_t *entries, size_t size, icmp_extension *extension) {
  // A bad size leaves the count at 0, so a later label object is still tried.
  if (size == 0 || size % 4 != 0)
    return;
  size_t count = size / 4;
  if (count > icmp_extension_labels)
    count = icmp_extension_labels;
  for (size_t i = 0; i < count; ++i)
    extension->labels[i] = read_be32(entries + 4 * i);
  extension->label_count = static_cast<uint8_t>(count);
}

// RFC 5837 4.1: the sub-objects the c-type's bits announce, in the order of
// the bits from ifIndex to MTU, and nothing else.
static void decode_interface(const uint8_t *body, size_t size, uint8_t c_type,
                             icmp_extension *extension) {
  // The fields are gathered in locals and stored only after every check has passed, so a malformed
  // object changes nothing in the result.
  const uint8_t fields = c_type & 0x0f;
  size_t at = 0;
  uint32_t ifindex = 0, mtu = 0;
  uint8_t family = 0;
  const uint8_t *address = nullptr;
  const uint8_t *name = nullptr;
  size_t name_size = 0;
  if (fields & interface_has_ifindex) {
    if (size - at < 4)
      return;
    ifindex = read_be32(body + at);
    at += 4;
  }
  if (fields & interface_has_address) {
    // AFI (1 IPv4, 2 IPv6), 2 reserved bytes, the address.
    if (size - at < 4)
      return;
    const uint16_t afi = read_be16(body + at);
    const size_t length = afi == 1 ? 4 : afi == 2 ? 16 : 0;
    // Any other family has length 0 and drops the whole object, since where the next field starts
    // is then unknown.
    if (length == 0 || size - at - 4 < length)
      return;
    family = afi == 1 ? 4 : 6;
    address = body + at + 4;
    at += 4 + length;
  }
  if (fields & interface_has_name) {
    // The length octet counts itself; at most 64, so at most 63 of name.
    if (size - at < 1)
      return;
    const size_t length = body[at];
    if (length < 1 || length > icmp_extension_name_size || length > size - at)
      return;
    name = body + at + 1;
    name_size = length - 1;
    at += length;
  }
  if (fields & interface_has_mtu) {
    if (size - at < 4)
      return;
    mtu = read_be32(body + at);
    at += 4;
  }
  if (at != size)
    return;
  extension->has_interface = true;
  // The top two bits are the role, the low four the fields: 0xcb gives role 3 and fields 0x0b.
  extension->interface_role = static_cast<uint8_t>(c_type >> 6);
  extension->interface_fields = fields;
  extension->ifindex = ifindex;
  extension->mtu = mtu;
  extension->address_family = family;
  memset(extension->address, 0, sizeof extension->address);
  if (address != nullptr)
    memcpy(extension->address, address, family == 4 ? 4 : 16);
  // Padded with NULs: the name ends at the first.
  size_t kept = 0;
  while (kept < name_size && name[kept] != 0)
    ++kept;
  if (kept > 0)
    memcpy(extension->name, name, kept);
  extension->name[kept] = '\0';
}

bool decode_icmp_extension(const uint8_t *structure, size_t size, icmp_extension *extension) {
  if (extension == nullptr)
    return false;
  clear(extension);
  // Summed with its own checksum field included, an intact structure gives 0.
  if (structure == nullptr || size < icmp_extension_header_size || (structure[0] >> 4) != 2 ||
      internet_checksum(structure, size) != 0)
    return false;
  // Every object first, so that a structure that does not add up keeps
  // nothing.
  size_t at = icmp_extension_header_size;
  while (at < size) {
    if (size - at < 4)
      return false;
    const size_t length = read_be16(structure + at);
    // A length counts its own 4-byte header. A smaller one is refused, as 0 would keep this loop
    // on the same object for ever.
    if (length < 4 || length > size - at)
      return false;
    at += length;
  }
  // The lengths were proved above, so they are not checked again. The first object of each kind
  // that decodes wins.
  for (at = icmp_extension_header_size; at < size;) {
    const size_t length = read_be16(structure + at);
    const uint8_t class_num = structure[at + 2];
    const uint8_t c_type = structure[at + 3];
    const uint8_t *body = structure + at + 4;
    if (class_num == icmp_extension_class_mpls && c_type == 1 && extension->label_count == 0)
      decode_labels(body, length - 4, extension);
    else if (class_num == icmp_extension_class_interface && !extension->has_interface)
      decode_interface(body, length - 4, c_type, extension);
    at += length;
  }
  if (extension->label_count == 0 && !extension->has_interface)
    return false;
  return true;
}

// bytes start `cut` bytes into the original datagram field and run to the
// end of the message; quote is the field's length as the message gives it.
static bool may_carry_one(bool ipv6, uint8_t type) {
  if (ipv6)
    return type == icmp6_type_dest_unreachable || type == icmp6_type_time_exceeded;
  return type == icmp_type_dest_unreachable || type == icmp_type_time_exceeded ||
         type == icmp_type_param_problem;
}

static bool decode_after_quote(const uint8_t *bytes, size_t size, size_t quote, size_t cut,
                               icmp_extension *extension) {
  clear(extension);
  // The old layout: only a valid structure counts.
  if (quote < icmp_extension_least_quote || quote < cut || quote - cut > size ||
      size - (quote - cut) < icmp_extension_header_size)
    quote = icmp_extension_least_quote;
  if (quote < cut || quote - cut > size || size - (quote - cut) < icmp_extension_header_size)
    return false;
  return decode_icmp_extension(bytes + (quote - cut), size - (quote - cut), extension);
}

bool icmp_extension_of_packet(const uint8_t *packet, size_t size, icmp_extension *extension) {
  if (extension == nullptr)
    return false;
  clear(extension);
  if (packet == nullptr || size < ip_min_header_size)
    return false;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const size_t header_size = static_cast<size_t>(packet[0] & 0x0f) * 4;
  const size_t total = read_be16(packet + 2);
  if (header_size < ip_min_header_size || total > size || total < header_size + icmp_echo_header_size)
    return false;
  const uint8_t *icmp = packet + header_size;
  if (!may_carry_one(false, icmp[0]))
    return false;
  // Bytes past the total length are ignored. With a total of 168, a header of 20 and a length
  // octet of 32, the quote takes 128 of the 140 bytes left and the structure the last 12.
  return decode_after_quote(icmp + icmp_echo_header_size, total - header_size - icmp_echo_header_size,
                            static_cast<size_t>(icmp[5]) * 4, 0, extension);
}

bool icmp6_extension_of_message(const uint8_t *message, size_t size, icmp_extension *extension) {
  if (extension == nullptr)
    return false;
  clear(extension);
  if (message == nullptr || size < icmp6_header_size)
    return false;
  if (!may_carry_one(true, message[0]))
    return false;
  // ICMPv6 counts the quote in units of 8 bytes, not 4: an octet of 16 means 128.
  return decode_after_quote(message + icmp6_header_size, size - icmp6_header_size,
                            static_cast<size_t>(message[4]) * 8, 0, extension);
}

bool icmp_extension_of_quote(const uint8_t *payload, size_t size, size_t quote_length, bool ipv6,
                             uint8_t type, icmp_extension *extension) {
  if (extension == nullptr)
    return false;
  clear(extension);
  if (payload == nullptr || !may_carry_one(ipv6, type))
    return false;
  const size_t ip_header_size = ipv6 ? icmp6_quoted_header_size : icmp_quoted_header_size;
  // The payload starts after the quoted IP header, so that header is added here and taken off
  // again as the cut. An unknown length stays 0, which selects the old layout.
  const size_t quote = quote_length != 0 ? quote_length + ip_header_size : 0;
  return decode_after_quote(payload, size, quote, ip_header_size, extension);
}
