// The host's own addresses, which the reply matchers read to refuse an
// error that can never answer us: one sent from our own address or from the
// broadcast address of one of our subnets, or one quoting a request whose
// source is none of ours.  Pure data for the matchers; read from the kernel
// by the echo layer (local_addresses.cpp).
#ifndef HOPSCOPE_PLATFORM_LINUX_LOCAL_ADDRESSES_H
#define HOPSCOPE_PLATFORM_LINUX_LOCAL_ADDRESSES_H

#include <stddef.h>
#include <stdint.h>

enum { most_local_addresses = 128 };

struct local_addresses {
  int count;
  // Every address of the family is listed: only then is a quoted source
  // that is not listed known not to be ours.
  bool complete;
  uint8_t address[most_local_addresses][16]; // IPv4 in the first 4 bytes, network order
  // IPv4 only: each subnet's broadcast address (the last of its prefix,
  // which the kernel routes as broadcast whether or not the interface was
  // given one), and any other the interface was given.
  int broadcast_count;
  uint8_t broadcast[most_local_addresses][4];
};

// Whether these `size` bytes (4 or 16) are one of the listed addresses.
bool is_local_address(const local_addresses *local, const uint8_t *address, size_t size);
// Whether these 4 bytes are the broadcast address of a listed subnet.
bool is_local_broadcast(const local_addresses *local, const uint8_t *address);

// Lists the addresses of this family (AF_INET or AF_INET6) that the kernel
// gives the host's network namespace, without allocating; on failure the
// list is empty and not complete.
void read_local_addresses(int family, local_addresses *local);

#endif
