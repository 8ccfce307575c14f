// libFuzzer target for the reply matcher.  An input is
//
//   destination (4 bytes, network order) | identifier (2, big-endian) |
//   sequence (2, big-endian) | mode (1) | quoted family (1) | bytes ...
//
// Mode bit 0 set: the ping forms' source and quoted destination are the
// probe's destination; clear: an address that differs from it.  Bits 1-6:
// how many of the bytes form the IP_RECVERR blob of the error-queue form;
// the rest is its payload.  The quoted family byte is the family of the
// error-queue form's quoted destination: 0 stands for AF_INET, any other
// value is taken as it is.  Bit 7: the raw form gets the bytes with their
// ICMP checksum made right, since a mutation almost never keeps it right and
// everything past the checksum test would stay unexplored.  The bytes go to
// all three forms, each in a heap block of exactly their size, so that ASan
// sees any read past them; once with the host's addresses 10.77.1.1 (the
// corpus's source; broadcast 10.77.1.255) and 127.0.0.1, once without a list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <linux/errqueue.h>

#include "platform/linux/reply_match.h"
#include "platform/platform.h"

#define FUZZ_TARGET "reply_match_fuzz"
#include "fuzz_support.h"

namespace {

enum { header_size = 10 };

uint32_t address_at(const uint8_t *p) {
  uint32_t a;
  memcpy(&a, p, sizeof a);
  return a;
}

// No source quench (RFC 6633).
bool is_error_type(uint8_t type) {
  return type == icmp_type_dest_unreachable || type == icmp_type_time_exceeded ||
         type == icmp_type_param_problem;
}

bool listed(const probe_identity &probe, uint32_t address, bool broadcast) {
  if (probe.local == nullptr)
    return false;
  int count = broadcast ? probe.local->broadcast_count : probe.local->count;
  for (int i = 0; i < count; ++i)
    if (memcmp(broadcast ? probe.local->broadcast[i] : probe.local->address[i], &address, 4) == 0)
      return true;
  return false;
}

// Who may send an error: not 0.0.0.0 or 255.255.255.255, no broadcast
// address of ours, none of our own addresses but the destination.
void check_error_source(uint32_t from, const probe_identity &probe) {
  CHECK(from != htonl(INADDR_ANY) && from != htonl(INADDR_BROADCAST));
  CHECK(!listed(probe, from, true));
  CHECK(from == probe.destination || !listed(probe, from, false));
}

// Checked here without the matcher's code: a request header of this probe.
bool is_probe_request(const uint8_t *echo, size_t size, const probe_identity &probe) {
  return size >= icmp_echo_header_size && echo[0] == icmp_type_echo_request && echo[1] == 0 &&
         be16(echo + 4) == probe.identifier && be16(echo + 6) == probe.sequence;
}

void check_data_inside(const probe_answer &answer, const block &in) {
  if (answer.data == nullptr) {
    CHECK(answer.data_size == 0);
    return;
  }
  CHECK(answer.data >= in.bytes && answer.data <= in.bytes + in.size);
  CHECK(answer.data_size <= static_cast<size_t>(in.bytes + in.size - answer.data));
}

bool same_answer(const probe_answer &a, const block &a_in, const probe_answer &b,
                 const block &b_in) {
  bool same_data = a.data == nullptr ? b.data == nullptr
                                     : b.data != nullptr && a.data - a_in.bytes == b.data - b_in.bytes;
  return a.from == b.from && a.type == b.type && a.code == b.code && a.ttl == b.ttl &&
         a.tos == b.tos && a.data_size == b.data_size && same_data;
}

probe_answer blank_answer() {
  probe_answer answer;
  memset(&answer, 0xa5, sizeof answer);
  return answer;
}

void check_raw_answer(const block &in, const probe_identity &probe, const probe_answer &answer) {
  const uint8_t *p = in.bytes;
  CHECK(in.size >= ip_min_header_size && (p[0] >> 4) == 4 && p[9] == IPPROTO_ICMP);
  size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
  size_t total = be16(p + 2);
  CHECK(ihl >= ip_min_header_size && ihl <= total && total <= in.size);
  const uint8_t *icmp = p + ihl;
  size_t icmp_size = total - ihl;
  CHECK(icmp_size >= icmp_echo_header_size);
  CHECK(internet_checksum(icmp, icmp_size) == 0);
  CHECK(answer.from == address_at(p + 12));
  CHECK(answer.type == icmp[0] && answer.code == icmp[1]);
  CHECK(answer.ttl == p[8] && answer.tos == p[1]);
  CHECK(echo_status(answer.type, answer.code) != IP_GENERAL_FAILURE);
  check_data_inside(answer, in);
  if (answer.type == icmp_type_echo_reply) {
    CHECK(answer.from == probe.destination);
    CHECK(be16(icmp + 4) == probe.identifier && be16(icmp + 6) == probe.sequence);
    CHECK(answer.data == icmp + icmp_echo_header_size);
    CHECK(answer.data + answer.data_size == p + total);
    return;
  }
  CHECK(is_error_type(answer.type));
  check_error_source(answer.from, probe);
  CHECK(answer.data == nullptr);
  const uint8_t *quoted = icmp + icmp_echo_header_size;
  size_t quoted_size = icmp_size - icmp_echo_header_size;
  CHECK(quoted_size >= ip_min_header_size && (quoted[0] >> 4) == 4);
  size_t quoted_ihl = static_cast<size_t>(quoted[0] & 0x0f) * 4;
  CHECK(quoted_ihl >= ip_min_header_size && quoted_ihl <= quoted_size);
  CHECK(quoted[9] == IPPROTO_ICMP && address_at(quoted + 16) == probe.destination);
  CHECK(probe.local == nullptr || !probe.local->complete ||
        listed(probe, address_at(quoted + 12), false));
  CHECK(is_probe_request(quoted + quoted_ihl, quoted_size - quoted_ihl, probe));
}

// Stores the checksum of the ICMP message inside the IPv4 header's total
// length, where the header can be read that far.
void repair_checksum(block b) {
  if (b.size < ip_min_header_size)
    return;
  size_t ihl = static_cast<size_t>(b.bytes[0] & 0x0f) * 4;
  size_t total = be16(b.bytes + 2);
  if (ihl < ip_min_header_size || total > b.size || total < ihl + 4)
    return;
  uint8_t *icmp = b.bytes + ihl;
  icmp[2] = 0;
  icmp[3] = 0;
  uint16_t sum = internet_checksum(icmp, total - ihl);
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
}

void fuzz_raw(const uint8_t *original, size_t size, bool repair, const probe_identity &probe) {
  block in = copy_of(original, size);
  if (repair)
    repair_checksum(in);
  const uint8_t *bytes = in.bytes;
  probe_answer answer = blank_answer();
  bool matched = match_raw_packet(in.bytes, in.size, &probe, &answer);
  if (matched)
    check_raw_answer(in, probe, answer);

  // Bytes past the total length never change the verdict.
  if (size >= 4) {
    size_t total = be16(bytes + 2);
    if (total < size) {
      block cut = copy_of(bytes, total);
      probe_answer cut_answer = blank_answer();
      bool cut_matched = match_raw_packet(cut.bytes, cut.size, &probe, &cut_answer);
      CHECK(cut_matched == matched);
      if (matched)
        CHECK(same_answer(answer, in, cut_answer, cut));
      release(cut);
    } else if (matched && total == size) {
      // ... and a packet cut short of its total length is never an answer.
      block cut = copy_of(bytes, size - 1);
      probe_answer cut_answer = blank_answer();
      CHECK(!match_raw_packet(cut.bytes, cut.size, &probe, &cut_answer));
      release(cut);
    }
  }
  release(in);
}

void fuzz_ping_reply(const uint8_t *bytes, size_t size, uint32_t source,
                     const probe_identity &probe) {
  block in = copy_of(bytes, size);
  probe_answer answer = blank_answer();
  if (match_ping_reply(in.bytes, in.size, source, &probe, &answer)) {
    CHECK(source == probe.destination);
    CHECK(answer.from == source);
    CHECK(in.size >= icmp_echo_header_size);
    CHECK(answer.type == icmp_type_echo_reply && in.bytes[0] == icmp_type_echo_reply);
    CHECK(answer.code == in.bytes[1]);
    CHECK(be16(in.bytes + 4) == probe.identifier && be16(in.bytes + 6) == probe.sequence);
    CHECK(answer.ttl == 0 && answer.tos == 0);
    check_data_inside(answer, in);
    CHECK(answer.data == in.bytes + icmp_echo_header_size);
    CHECK(answer.data_size == in.size - icmp_echo_header_size);
  }
  release(in);
}

void fuzz_ping_error(const uint8_t *bytes, size_t size, size_t err_size, int quoted_family,
                     uint32_t quoted_destination, const probe_identity &probe) {
  if (err_size > size)
    err_size = size;
  block err = copy_of(bytes, err_size);
  block payload = copy_of(bytes + err_size, size - err_size);
  probe_answer answer = blank_answer();
  if (match_ping_error(payload.bytes, payload.size, err.bytes, err.size, quoted_family,
                       quoted_destination, &probe, &answer)) {
    sock_extended_err extended;
    sockaddr_in offender;
    CHECK(err.size >= sizeof extended + sizeof offender);
    memcpy(&extended, err.bytes, sizeof extended);
    memcpy(&offender, err.bytes + sizeof extended, sizeof offender);
    CHECK(extended.ee_origin == SO_EE_ORIGIN_ICMP && is_error_type(extended.ee_type));
    check_error_source(answer.from, probe);
    CHECK(offender.sin_family == AF_INET);
    CHECK(quoted_family == AF_INET && quoted_destination == probe.destination);
    CHECK(answer.from == offender.sin_addr.s_addr);
    CHECK(answer.type == extended.ee_type && answer.code == extended.ee_code);
    CHECK(answer.ttl == 0 && answer.tos == 0);
    CHECK(answer.data == nullptr && answer.data_size == 0);
    CHECK(echo_status(answer.type, answer.code) != IP_GENERAL_FAILURE);
    CHECK(is_probe_request(payload.bytes, payload.size, probe));
  }
  release(payload);
  release(err);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < header_size)
    return 0;
  probe_identity probe;
  probe.destination = address_at(data);
  probe.identifier = be16(data + 4);
  probe.sequence = be16(data + 6);
  const uint8_t mode = data[8];
  const int quoted_family = data[9] == 0 ? AF_INET : data[9];
  const uint8_t *bytes = data + header_size;
  const size_t bytes_size = size - header_size;

  const uint32_t other = probe.destination ^ htonl(1);
  const uint32_t peer = (mode & 1) ? probe.destination : other;
  const size_t err_size = (mode >> 1) & 0x3f;

  static local_addresses host = {};
  if (host.count == 0) {
    const uint32_t us = inet_addr("10.77.1.1"), loopback = inet_addr("127.0.0.1");
    const uint32_t broadcast = inet_addr("10.77.1.255");
    memcpy(host.address[host.count++], &us, 4);
    memcpy(host.address[host.count++], &loopback, 4);
    memcpy(host.broadcast[host.broadcast_count++], &broadcast, 4);
    host.complete = true;
  }
  for (int pass = 0; pass < 2; ++pass) {
    probe.local = pass == 0 ? &host : nullptr;
    fuzz_raw(bytes, bytes_size, (mode & 0x80) != 0, probe);
    fuzz_ping_reply(bytes, bytes_size, peer, probe);
    fuzz_ping_error(bytes, bytes_size, err_size, quoted_family, peer, probe);
  }
  // A null anywhere is never an answer, and never read.
  probe_answer answer = blank_answer();
  CHECK(!match_raw_packet(nullptr, bytes_size, &probe, &answer));
  CHECK(!match_ping_reply(nullptr, bytes_size, peer, &probe, &answer));
  CHECK(!match_ping_error(bytes, bytes_size, nullptr, err_size, AF_INET, peer, &probe, &answer));
  CHECK(!match_raw_packet(bytes, bytes_size, nullptr, &answer));
  return 0;
}
