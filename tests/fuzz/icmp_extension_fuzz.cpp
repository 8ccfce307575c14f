// libFuzzer target for the ICMP extension parser.  An input is
//
//   mode (1) | an ICMP (mode bit 1: ICMPv6) error message, from its header
//
// The message goes to the raw socket's form (IPv4: behind an IP header of
// 20 bytes) and to the ping socket's (the payload after the quoted IP
// header, with the quote length that Linux would report), each in a heap
// block of exactly its size, and to the structure decoder as it is.  Both
// forms must tell the same.  Mode bit 0: the checksum of the structure
// where the message puts it is made right first, since a mutation almost
// never keeps it right and everything past it would stay unexplored.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/linux/icmp_extension.h"
#include "platform/linux/reply_match.h"

#define FUZZ_TARGET "icmp_extension_fuzz"
#include "fuzz_support.h"

namespace {

// Where the structure would be, from the start of the message: behind the
// quote its length field gives, or else behind 128 bytes.
size_t structure_offset(const block &m, bool v6) {
  size_t quote = m.size > 5 ? static_cast<size_t>(m.bytes[v6 ? 4 : 5]) * (v6 ? 8 : 4) : 0;
  if (quote < 128 || 8 + quote + 4 > m.size)
    quote = 128;
  return 8 + quote;
}

void repair_checksum(block m, bool v6) {
  const size_t at = structure_offset(m, v6);
  if (at + 4 > m.size)
    return;
  m.bytes[at + 2] = 0;
  m.bytes[at + 3] = 0;
  const uint16_t sum = internet_checksum(m.bytes + at, m.size - at);
  m.bytes[at + 2] = static_cast<uint8_t>(sum >> 8);
  m.bytes[at + 3] = static_cast<uint8_t>(sum);
}

void check_result(bool found, const icmp_extension &e) {
  if (!found) {
    CHECK(e.label_count == 0 && !e.has_interface);
    return;
  }
  CHECK(e.label_count > 0 || e.has_interface);
  CHECK(e.label_count <= icmp_extension_labels);
  if (!e.has_interface)
    return;
  CHECK(e.interface_role <= interface_role_next_hop);
  CHECK(e.interface_fields <= 0x0f);
  if (e.interface_fields & interface_has_address)
    CHECK(e.address_family == 4 || e.address_family == 6);
  if (e.interface_fields & interface_has_name)
    CHECK(memchr(e.name, 0, sizeof e.name) != nullptr);
}

bool same(const icmp_extension &a, const icmp_extension &b) {
  if (a.label_count != b.label_count || a.has_interface != b.has_interface)
    return false;
  if (memcmp(a.labels, b.labels, a.label_count * sizeof a.labels[0]) != 0)
    return false;
  if (!a.has_interface)
    return true;
  const uint8_t f = a.interface_fields;
  return a.interface_role == b.interface_role && f == b.interface_fields &&
         (!(f & interface_has_ifindex) || a.ifindex == b.ifindex) &&
         (!(f & interface_has_mtu) || a.mtu == b.mtu) &&
         (!(f & interface_has_address) ||
          (a.address_family == b.address_family && memcmp(a.address, b.address, 16) == 0)) &&
         (!(f & interface_has_name) || strcmp(a.name, b.name) == 0);
}

icmp_extension blank() {
  icmp_extension e;
  memset(&e, 0xa5, sizeof e);
  return e;
}

// What Linux reports on a ping socket: the quote's offset in the payload when
// the length field gives at least 128 bytes and a structure's header fits.
size_t kernel_quote_length(const block &m, bool v6, size_t cut) {
  const size_t quote = static_cast<size_t>(m.bytes[v6 ? 4 : 5]) * (v6 ? 8 : 4);
  if (quote < 128 || 8 + quote + 4 > m.size)
    return 0;
  return quote - cut;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A message an IPv4 packet can hold.
  if (size < 1 || size - 1 > 0xffff - 20)
    return 0;
  const uint8_t mode = data[0];
  const bool v6 = (mode & 2) != 0;
  block m = copy_of(data + 1, size - 1);
  if (mode & 1)
    repair_checksum(m, v6);

  // The raw socket's form.
  icmp_extension raw = blank();
  bool raw_found;
  if (v6) {
    raw_found = icmp6_extension_of_message(m.bytes, m.size, &raw);
  } else {
    uint8_t header[20] = {0x45};
    const size_t total = 20 + m.size;
    header[2] = static_cast<uint8_t>(total >> 8);
    header[3] = static_cast<uint8_t>(total);
    header[9] = 1;
    block p = {new uint8_t[total], total};
    memcpy(p.bytes, header, 20);
    if (m.size > 0)
      memcpy(p.bytes + 20, m.bytes, m.size);
    raw_found = icmp_extension_of_packet(p.bytes, p.size, &raw);
    release(p);
  }
  check_result(raw_found, raw);

  // The ping socket's form, for a message long enough to quote our header.
  const size_t cut = v6 ? icmp6_quoted_header_size : icmp_quoted_header_size;
  if (m.size >= 8 + cut) {
    block payload = copy_of(m.bytes + 8 + cut, m.size - 8 - cut);
    icmp_extension ping = blank();
    const bool ping_found = icmp_extension_of_quote(
        payload.bytes, payload.size, kernel_quote_length(m, v6, cut), v6, m.bytes[0], &ping);
    check_result(ping_found, ping);
    CHECK(ping_found == raw_found);
    if (raw_found)
      CHECK(same(raw, ping));
    // Any length the kernel might say: never a read past the payload.
    icmp_extension any = blank();
    check_result(icmp_extension_of_quote(payload.bytes, payload.size, m.size > 1 ? m.bytes[1] * 4u : 0,
                                         v6, m.bytes[0], &any),
                 any);
    release(payload);
  }

  // The bytes as a structure themselves: one that counts is version 2 and sums.
  icmp_extension whole = blank();
  const bool whole_found = decode_icmp_extension(m.bytes, m.size, &whole);
  check_result(whole_found, whole);
  if (whole_found)
    CHECK((m.bytes[0] >> 4) == 2 && internet_checksum(m.bytes, m.size) == 0);
  release(m);
  return 0;
}
