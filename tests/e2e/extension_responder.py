"""Answers every ICMP (or ICMPv6) echo request with a time exceeded that
carries an ICMP extension structure (RFC 4884), as an MPLS router would.

Run in the destination namespace with the kernel's own echo replies off
(net.ipv4.icmp_echo_ignore_all=1, net.ipv6.icmp.echo_ignore_all=1):

    extension_responder.py --family 4|6 --peer ADDR --address ADDR --kind KIND

KIND is one of:
  labels            a label stack behind a 136-byte quote (the new layout)
  labels-interface  a label stack and an outgoing interface object (RFC 5837)
                    behind a 144-byte quote
  old               a label stack right after a 128-byte quote, length 0
  bad-sum           a label stack whose structure's checksum is wrong
  long-name         a label stack and an interface object whose name is
                    longer than the object
It prints "ready" once it listens.
"""

import argparse
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from icmp import ICMP_FILTER, SOL_RAW, checksum, icmp_error  # noqa: E402

ICMP6_FILTER = 1
LABELS = ((16005, 0, 0, 1), (24001, 5, 1, 1))


def summed(structure):
    return structure[:2] + struct.pack("!H", checksum(structure)) + structure[4:]


def structure(*objects):
    return summed(struct.pack("!BBH", 2 << 4, 0, 0) + b"".join(objects))


def obj(class_num, c_type, body):
    return struct.pack("!HBB", 4 + len(body), class_num, c_type) + body


def label_stack():
    return obj(1, 1, b"".join(struct.pack("!I", label << 12 | tc << 9 | s << 8 | ttl)
                              for label, tc, s, ttl in LABELS))


def interface(address, family, name_length=None):
    packed = socket.inet_pton(socket.AF_INET6 if family == 6 else socket.AF_INET, address)
    name = b"ge-0/0/1.0"
    size = (len(name) + 1 + 3) // 4 * 4
    body = struct.pack("!I", 7) + struct.pack("!HH", 2 if family == 6 else 1, 0) + packed
    body += bytes([name_length or size]) + name + b"\0" * (size - 1 - len(name))
    body += struct.pack("!I", 9000)
    return obj(2, 2 << 6 | 0x0F, body)  # outgoing; ifIndex, address, name, MTU


def extension(kind, address, family):
    """(the quote's length, its length field's value or None for the
    units of the family, the structure)"""
    if kind == "labels":
        return 136, None, structure(label_stack())
    if kind == "labels-interface":
        return 144, None, structure(label_stack(), interface(address, family))
    if kind == "old":
        return 128, 0, structure(label_stack())
    if kind == "bad-sum":
        bad = bytearray(structure(label_stack()))
        bad[3] ^= 0x01
        return 136, None, bytes(bad)
    if kind == "long-name":
        return 136, None, structure(label_stack(), interface(address, family, name_length=60))
    raise SystemExit("unknown kind %s" % kind)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--family", type=int, choices=(4, 6), required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--kind", required=True)
    parser.add_argument("--run-seconds", type=float, default=60.0)
    options = parser.parse_args()
    v6 = options.family == 6
    quote_size, length, after = extension(options.kind, options.address, options.family)
    if length is None:
        length = quote_size // (8 if v6 else 4)

    if v6:
        listener = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        words = [0xFFFFFFFF] * 8
        words[128 >> 5] &= ~(1 << (128 & 31))
        listener.setsockopt(socket.IPPROTO_ICMPV6, ICMP6_FILTER, struct.pack("8I", *words))
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        listener.setsockopt(SOL_RAW, ICMP_FILTER, struct.pack("I", 0xFFFFFFFF & ~(1 << 8)))
    listener.bind((options.address, 0))
    print("ready", flush=True)

    deadline = time.monotonic() + options.run_seconds
    while time.monotonic() < deadline:
        listener.settimeout(max(0.001, deadline - time.monotonic()))
        try:
            message, sender = listener.recvfrom(65535)
        except socket.timeout:
            continue
        if sender[0] != options.peer:
            continue
        if v6:
            if len(message) < 8 or message[0] != 128:
                continue
            # The request as it came, under the IPv6 header it came with.
            quoted = struct.pack("!IHBB", 6 << 28, len(message), 58, 1)
            quoted += socket.inet_pton(socket.AF_INET6, options.peer)
            quoted += socket.inet_pton(socket.AF_INET6, options.address)
            quoted = (quoted + message)[:quote_size].ljust(quote_size, b"\0")
            # The kernel fills in the ICMPv6 checksum.
            reply = struct.pack("!BBHBBH", 3, 0, 0, length, 0, 0) + quoted + after
        else:
            header_size = (message[0] & 0x0F) * 4
            if len(message) < header_size + 8 or message[header_size] != 8:
                continue
            quoted = message[:quote_size].ljust(quote_size, b"\0")
            reply = icmp_error(11, 0, quoted + after)
            reply = reply[:5] + bytes([length]) + reply[6:]
            reply = reply[:2] + b"\0\0" + reply[4:]
            reply = reply[:2] + struct.pack("!H", checksum(reply)) + reply[4:]
        listener.sendto(reply, (options.peer, 0))


if __name__ == "__main__":
    main()
