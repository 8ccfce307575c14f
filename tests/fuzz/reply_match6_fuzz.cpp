// libFuzzer target for the ICMPv6 reply matcher.  An input is
//
//   destination (16 bytes) | identifier (2, big-endian) |
//   sequence (2, big-endian) | mode (1) | bytes ...
//
// Mode bit 0 set: the packet's source and the error queue's quoted
// destination are the probe's destination; clear: an address that differs
// from it in its last byte.  Bits 1-6: how many of the bytes form the
// IPV6_RECVERR blob of the error-queue form; the rest is its payload.  Bit
// 7 set: the quoted destination's family is AF_INET, not AF_INET6.  The
// bytes go to both forms, each in a heap block of exactly their size, so
// that ASan sees any read past them; once for a request without data with
// the host's addresses fd00:77:1::1 and ::1 (the corpus's source), once
// for a request too large for the minimum MTU with no list of addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/errqueue.h>

#include "platform/linux/reply_match6.h"
#include "platform/platform.h"

#define FUZZ_TARGET "reply_match6_fuzz"
#include "fuzz_support.h"

namespace {

enum { header_size = 21 };

bool is_error_type(uint8_t type, const probe6_identity &probe) {
  return type == icmp6_type_dest_unreachable || type == icmp6_type_time_exceeded ||
         type == icmp6_type_param_problem ||
         (type == icmp6_type_packet_too_big && probe.data_size + 48 > 1280);
}

bool listed(const probe6_identity &probe, const uint8_t *address) {
  for (int i = 0; probe.local != nullptr && i < probe.local->count; ++i)
    if (memcmp(probe.local->address[i], address, 16) == 0)
      return true;
  return false;
}

// Who may send an error: not ::, and none of our own addresses but the
// destination.
void check_error_source(const uint8_t *from, const probe6_identity &probe) {
  static const uint8_t unspecified[16] = {};
  CHECK(memcmp(from, unspecified, 16) != 0);
  CHECK(memcmp(from, probe.destination, 16) == 0 || !listed(probe, from));
}

// Checked here without the matcher's code: a request header of this probe.
bool is_probe_request(const uint8_t *echo, size_t size, const probe6_identity &probe) {
  return size >= icmp6_header_size && echo[0] == icmp6_type_echo_request && echo[1] == 0 &&
         be16(echo + 4) == probe.identifier && be16(echo + 6) == probe.sequence;
}

probe6_answer blank_answer() {
  probe6_answer answer;
  memset(&answer, 0xa5, sizeof answer);
  return answer;
}

bool same_answer(const probe6_answer &a, const probe6_answer &b) {
  return memcmp(a.from, b.from, 16) == 0 && a.type == b.type && a.code == b.code &&
         a.data == b.data && a.data_size == b.data_size;
}

void fuzz_packet(const uint8_t *bytes, size_t size, const uint8_t source[16],
                 const probe6_identity &probe) {
  block in = copy_of(bytes, size);
  probe6_answer answer = blank_answer();
  bool matched = match6_packet(in.bytes, in.size, source, &probe, &answer);
  probe6_answer again = blank_answer();
  CHECK(match6_packet(in.bytes, in.size, source, &probe, &again) == matched);
  if (matched) {
    CHECK(same_answer(answer, again));
    CHECK(in.size >= icmp6_header_size);
    CHECK(memcmp(answer.from, source, 16) == 0);
    CHECK(answer.type == in.bytes[0] && answer.code == in.bytes[1]);
    CHECK(echo6_status(answer.type, answer.code) != IP_GENERAL_FAILURE);
    if (answer.type == icmp6_type_echo_reply) {
      CHECK(memcmp(source, probe.destination, 16) == 0);
      CHECK(be16(in.bytes + 4) == probe.identifier && be16(in.bytes + 6) == probe.sequence);
      CHECK(answer.data == in.bytes + icmp6_header_size);
      CHECK(answer.data_size == in.size - icmp6_header_size);
    } else {
      CHECK(is_error_type(answer.type, probe));
      check_error_source(answer.from, probe);
      CHECK(answer.data == nullptr && answer.data_size == 0);
      const uint8_t *quoted = in.bytes + icmp6_header_size;
      size_t quoted_size = in.size - icmp6_header_size;
      CHECK(quoted_size >= ipv6_header_size && (quoted[0] >> 4) == 6);
      CHECK(quoted[6] == ipv6_next_header_icmpv6);
      CHECK(memcmp(quoted + 24, probe.destination, 16) == 0);
      CHECK(probe.local == nullptr || !probe.local->complete || listed(probe, quoted + 8));
      CHECK(is_probe_request(quoted + ipv6_header_size, quoted_size - ipv6_header_size, probe));
    }
  }
  release(in);
}

void fuzz_ping_error(const uint8_t *bytes, size_t size, size_t err_size, int quoted_family,
                     const uint8_t quoted_destination[16], const probe6_identity &probe) {
  if (err_size > size)
    err_size = size;
  block err = copy_of(bytes, err_size);
  block payload = copy_of(bytes + err_size, size - err_size);
  probe6_answer answer = blank_answer();
  if (match6_ping_error(payload.bytes, payload.size, err.bytes, err.size, quoted_family,
                        quoted_destination, &probe, &answer)) {
    CHECK(quoted_family == AF_INET6);
    sock_extended_err extended;
    sockaddr_in6 offender;
    CHECK(err.size >= sizeof extended + sizeof offender);
    memcpy(&extended, err.bytes, sizeof extended);
    memcpy(&offender, err.bytes + sizeof extended, sizeof offender);
    CHECK(extended.ee_origin == SO_EE_ORIGIN_ICMP6 && is_error_type(extended.ee_type, probe));
    check_error_source(answer.from, probe);
    CHECK(offender.sin6_family == AF_INET6);
    CHECK(memcmp(quoted_destination, probe.destination, 16) == 0);
    CHECK(memcmp(answer.from, &offender.sin6_addr, 16) == 0);
    CHECK(answer.type == extended.ee_type && answer.code == extended.ee_code);
    CHECK(answer.data == nullptr && answer.data_size == 0);
    CHECK(echo6_status(answer.type, answer.code) != IP_GENERAL_FAILURE);
    CHECK(is_probe_request(payload.bytes, payload.size, probe));
  }
  release(payload);
  release(err);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < header_size)
    return 0;
  probe6_identity probe;
  memcpy(probe.destination, data, 16);
  probe.identifier = be16(data + 16);
  probe.sequence = be16(data + 18);
  const uint8_t mode = data[20];
  const uint8_t *bytes = data + header_size;
  const size_t bytes_size = size - header_size;

  uint8_t peer[16];
  memcpy(peer, probe.destination, 16);
  if ((mode & 1) == 0)
    peer[15] ^= 1;
  const size_t err_size = (mode >> 1) & 0x3f;

  static local_addresses host = {};
  if (host.count == 0) {
    inet_pton(AF_INET6, "fd00:77:1::1", host.address[host.count++]);
    inet_pton(AF_INET6, "::1", host.address[host.count++]);
    host.complete = true;
  }
  const int quoted_family = (mode & 0x80) ? AF_INET : AF_INET6;
  for (int pass = 0; pass < 2; ++pass) {
    probe.data_size = pass == 0 ? 0 : 1233;
    probe.local = pass == 0 ? &host : nullptr;
    fuzz_packet(bytes, bytes_size, peer, probe);
    fuzz_ping_error(bytes, bytes_size, err_size, quoted_family, peer, probe);
  }
  // A null anywhere is never an answer, and never read.
  probe6_answer answer = blank_answer();
  CHECK(!match6_packet(nullptr, bytes_size, peer, &probe, &answer));
  CHECK(!match6_packet(bytes, bytes_size, nullptr, &probe, &answer));
  CHECK(!match6_packet(bytes, bytes_size, peer, nullptr, &answer));
  CHECK(!match6_ping_error(bytes, bytes_size, nullptr, err_size, AF_INET6, peer, &probe,
                           &answer));
  CHECK(!match6_ping_error(bytes, bytes_size, bytes, err_size, AF_INET6, nullptr, &probe,
                           &answer));
  return 0;
}
