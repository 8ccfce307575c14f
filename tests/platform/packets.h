// Building IPv4/ICMP packets byte by byte for the tests, and handing them to
// the code under test right before a page that cannot be read, so that any
// read past the bytes faults.
#ifndef HOPSCOPE_TESTS_PLATFORM_PACKETS_H
#define HOPSCOPE_TESTS_PLATFORM_PACKETS_H

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/linux/reply_match.h"

struct packet {
  uint8_t bytes[1024];
  size_t size;
};

inline uint32_t address(const char *dotted) { return inet_addr(dotted); }

inline void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// An ICMP message: type, code, 4 bytes of rest-of-header, then the body.
inline packet icmp_message(uint8_t type, uint8_t code, uint16_t id, uint16_t seq,
                           const uint8_t *body, size_t body_size) {
  packet m = {};
  m.bytes[0] = type;
  m.bytes[1] = code;
  put16(m.bytes + 4, id);
  put16(m.bytes + 6, seq);
  if (body_size > 0)
    memcpy(m.bytes + 8, body, body_size);
  m.size = 8 + body_size;
  put16(m.bytes + 2, internet_checksum(m.bytes, m.size));
  return m;
}

// An IPv4 packet around `payload`, with `option_words` 32-bit words of
// (no-operation) options.
inline packet ip_packet(uint32_t source, uint32_t destination, uint8_t protocol,
                        const packet &payload, int option_words = 0, uint8_t ttl = 61) {
  packet p = {};
  size_t header = 20 + 4 * static_cast<size_t>(option_words);
  p.bytes[0] = static_cast<uint8_t>(0x40 | (header / 4));
  p.size = header + payload.size;
  put16(p.bytes + 2, static_cast<uint16_t>(p.size));
  p.bytes[8] = ttl;
  p.bytes[9] = protocol;
  memcpy(p.bytes + 12, &source, 4);
  memcpy(p.bytes + 16, &destination, 4);
  memset(p.bytes + 20, 1, header - 20);
  put16(p.bytes + 10, internet_checksum(p.bytes, header));
  memcpy(p.bytes + header, payload.bytes, payload.size);
  return p;
}

inline packet echo_request(uint16_t id, uint16_t seq) {
  return icmp_message(icmp_type_echo_request, 0, id, seq, nullptr, 0);
}

// An ICMP error about `quoted_packet`, quoting its IP header and the first
// `quoted_payload` bytes after it.
inline packet icmp_error(uint8_t type, uint8_t code, const packet &quoted_packet,
                         size_t quoted_payload = 8) {
  size_t header = static_cast<size_t>(quoted_packet.bytes[0] & 0x0f) * 4;
  size_t quoted = header + quoted_payload;
  if (quoted > quoted_packet.size)
    quoted = quoted_packet.size;
  return icmp_message(type, code, 0, 0, quoted_packet.bytes, quoted);
}

// A copy of the bytes that ends exactly where an unreadable page begins
// (the mapping is made once and kept).  Null when size exceeds a page.
inline const uint8_t *at_page_end(const uint8_t *bytes, size_t size) {
  static uint8_t *pages = nullptr;
  static size_t page = 0;
  if (pages == nullptr) {
    page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED || mprotect(static_cast<uint8_t *>(m) + page, page, PROT_NONE) != 0)
      return nullptr;
    pages = static_cast<uint8_t *>(m);
  }
  if (size > page)
    return nullptr;
  uint8_t *at = pages + page - size;
  if (size > 0)
    memcpy(at, bytes, size);
  return at;
}

#endif
