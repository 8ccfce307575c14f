/*
 * Asks the kernel over rtnetlink for the host's addresses of one family, and tells whether a given
 * address is among them or, for IPv4, is a broadcast address of one of its subnets.
 * read_local_addresses refills the caller's lists from scratch, passing the address messages of
 * the dump to take_address, which stores the address and hands IPv4 broadcast addresses to
 * add_broadcast. The two lookups scan only up to the stored counts, so after a failed or partial
 * read they answer from what was gathered; `complete` tells whether the list of addresses is
 * whole.
 */
#include "platform/linux/local_addresses.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

// Compared by words, not memcmp: every error an answer brings is checked.
static uint32_t word_at(const uint8_t *bytes) {
  uint32_t word;
  memcpy(&word, bytes, sizeof word);
  return word;
}

// Reads four bytes of `address` whatever the size, so the caller must pass at least that many;
// sizes other than 4 are compared in full.
bool is_local_address(const local_addresses *local, const uint8_t *address, size_t size) {
  const uint32_t wanted = word_at(address);
  for (int i = 0; i < local->count; ++i)
    if (size == 4 ? word_at(local->address[i]) == wanted
                  : memcmp(local->address[i], address, size) == 0)
      return true;
  return false;
}

bool is_local_broadcast(const local_addresses *local, const uint8_t *address) {
  const uint32_t wanted = word_at(address);
  for (int i = 0; i < local->broadcast_count; ++i)
    if (word_at(local->broadcast[i]) == wanted) return true;
  return false;
}

// An address already listed is skipped, since the computed and the reported broadcast are often
// the same. A full list drops the new one without clearing `complete`.
static void add_broadcast(local_addresses *local, const uint8_t *address) {
  if (is_local_broadcast(local, address) || local->broadcast_count == most_local_addresses)
    return;
  memcpy(local->broadcast[local->broadcast_count++], address, 4);
}

// False when the address had no room.
static bool take_address(local_addresses *local, int family, const nlmsghdr *message) {
  const ifaddrmsg *entry = static_cast<const ifaddrmsg *>(NLMSG_DATA(message));
  if (entry->ifa_family != family) return true;
  const size_t size = family == AF_INET6 ? 16 : 4;
  const uint8_t *address = nullptr;
  const uint8_t *peer = nullptr;
  const uint8_t *broadcast = nullptr;
  int left = static_cast<int>(IFA_PAYLOAD(message));
  for (const rtattr *a = IFA_RTA(entry); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    // Too short to hold an address: skipped, so that the copies of `size` bytes below stay inside
    // the attribute.
    if (RTA_PAYLOAD(a) < size) continue;
    const uint8_t *value = static_cast<const uint8_t *>(RTA_DATA(a));
    if (a->rta_type == IFA_LOCAL) address = value;
    else if (a->rta_type == IFA_ADDRESS) peer = value;
    else if (a->rta_type == IFA_BROADCAST && family == AF_INET) broadcast = value;
  }
  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the same, or
  // the peer's on a point-to-point link (and IPv6 gives only it).
  if (address == nullptr) address = peer;
  if (address == nullptr) return true;
  if (local->count == most_local_addresses) return false;
  memset(local->address[local->count], 0, sizeof local->address[0]);
  memcpy(local->address[local->count], address, size);
  ++local->count;
  // Prefixes of 31 and 32 bits leave no broadcast address.
  if (family == AF_INET && entry->ifa_prefixlen < 31) {
    uint8_t last[4];
    for (int i = 0; i < 4; ++i) {
      const int bits = static_cast<int>(entry->ifa_prefixlen) - 8 * i;
      const int host_mask = bits >= 8 ? 0 : bits <= 0 ? 0xff : 0xff >> bits;
      last[i] = static_cast<uint8_t>(address[i] | host_mask);
    }
    add_broadcast(local, last);
  }
  if (broadcast != nullptr) add_broadcast(local, broadcast);
  return true;
}

// Room for the dump's messages as they come, a batch at a time.
static uint8_t dump_room[32 * 1024];

void read_local_addresses(int family, local_addresses *local) {
  local->count = 0;
  local->broadcast_count = 0;
  local->complete = false;
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return;
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request = {};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = static_cast<uint8_t>(family);
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  bool done = false;
  bool failed = sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel),
                       sizeof kernel) != static_cast<ssize_t>(sizeof request);
  bool complete = true;
  while (!done && !failed) {
    ssize_t size = recv(fd, dump_room, sizeof dump_room, 0);
    if (size < 0 && errno == EINTR) continue;
    // Leaves `done` false, so the list is reported as incomplete.
    if (size <= 0) break;
    const size_t received = static_cast<size_t>(size);
    for (size_t at = 0; at + sizeof(nlmsghdr) <= received;) {
      const nlmsghdr *m = reinterpret_cast<const nlmsghdr *>(dump_room + at);
      if (m->nlmsg_len < sizeof(nlmsghdr) || m->nlmsg_len > received - at) break;
      // The aligned step may pass `received`; the loop condition then ends the batch.
      at += NLMSG_ALIGN(m->nlmsg_len);
      // An interrupted dump (the addresses changed meanwhile) may lack one.
      if (m->nlmsg_flags & NLM_F_DUMP_INTR) complete = false;
      if (m->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (m->nlmsg_type == NLMSG_ERROR) {
        failed = true;
        break;
      }
      // take_address stands left of the &&, so that later addresses are still stored once
      // `complete` is false.
      if (m->nlmsg_type == RTM_NEWADDR && m->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg)))
        complete = take_address(local, family, m) && complete;
    }
  }
  close(fd);
  local->complete = done && !failed && complete;
}
