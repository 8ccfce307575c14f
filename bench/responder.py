"""Answers every ICMP echo request sent to this namespace after a fixed delay.

Runs in the benchmark's destination namespace, where the kernel's own echo
replies are off (net.ipv4.icmp_echo_ignore_all=1).  The delay is counted
from the moment the request is read; the last stretch before each reply is
spent spinning so that replies go out within a few microseconds of it.
Stops by itself after --lifetime seconds.
"""

import argparse
import heapq
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from icmp import ECHO_REQUEST, ICMP_FILTER, SOL_RAW, checksum  # noqa: E402

SPIN_NS = 400_000


def reply_for(packet):
    """The echo reply for a raw IPv4 packet holding an echo request, or None."""
    if len(packet) < 20 or packet[0] >> 4 != 4:
        return None
    header = (packet[0] & 0x0F) * 4
    icmp = packet[header:]
    if len(icmp) < 8 or icmp[0] != ECHO_REQUEST or icmp[1] != 0 or checksum(icmp) != 0:
        return None
    body = b"\0\0\0\0" + icmp[4:]
    value = checksum(body)
    return b"\0\0" + struct.pack("!H", value) + icmp[4:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=float, default=20.0)
    parser.add_argument("--lifetime", type=float, default=600.0)
    parser.add_argument("--ready", help="file created once the socket is open")
    options = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    # Only echo requests reach this socket.
    sock.setsockopt(SOL_RAW, ICMP_FILTER, struct.pack("I", ~(1 << ECHO_REQUEST) & 0xFFFFFFFF))
    sock.setblocking(False)
    delay_ns = int(options.delay_ms * 1e6)
    end = time.monotonic_ns() + int(options.lifetime * 1e9)
    if options.ready:
        open(options.ready, "w").close()

    pending = []  # (due, order, reply, address)
    order = 0
    while True:
        now = time.monotonic_ns()
        if now >= end:
            break
        wait_ns = end - now
        if pending:
            wait_ns = min(wait_ns, pending[0][0] - now - SPIN_NS)
        readable = True
        if wait_ns > 0:
            readable, _, _ = select.select([sock], [], [], wait_ns / 1e9)
        while readable:
            try:
                packet, address = sock.recvfrom(65535)
            except BlockingIOError:
                break
            reply = reply_for(packet)
            if reply is not None:
                heapq.heappush(pending, (time.monotonic_ns() + delay_ns, order, reply, address))
                order += 1
        if pending and pending[0][0] - time.monotonic_ns() <= SPIN_NS:
            due, _, reply, address = heapq.heappop(pending)
            while time.monotonic_ns() < due:
                pass
            sock.sendto(reply, (address[0], 0))


if __name__ == "__main__":
    main()
