#!/usr/bin/env python3
"""Writes the seed corpus of icmp_extension_fuzz: python3
make_corpus_extension.py [DIR] (default: corpus_extension/ beside this
file).  Each seed is the fuzz input layout: a mode byte (bit 0: the
structure's checksum is made right; bit 1: ICMPv6), then an ICMP error
message from its header on."""

import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from icmp import checksum  # noqa: E402
from make_corpus import write_corpus  # noqa: E402

REPAIR, V6 = 1, 2


def summed(data, at):
    return data[:at] + struct.pack("!H", checksum(data)) + data[at + 2:]


def structure(*objects, version=2):
    return summed(struct.pack("!BBH", version << 4, 0, 0) + b"".join(objects), 2)


def obj(class_num, c_type, body):
    return struct.pack("!HBB", 4 + len(body), class_num, c_type) + body


def labels(*entries):
    return obj(1, 1, b"".join(struct.pack("!I", label << 12 | tc << 9 | s << 8 | ttl)
                              for label, tc, s, ttl in entries))


def interface(role, ifindex=None, address=None, name=None, mtu=None):
    fields, body = 0, b""
    if ifindex is not None:
        fields |= 8
        body += struct.pack("!I", ifindex)
    if address is not None:
        fields |= 4
        packed = socket.inet_pton(socket.AF_INET6 if ":" in address else socket.AF_INET, address)
        body += struct.pack("!HH", 2 if len(packed) == 16 else 1, 0) + packed
    if name is not None:
        size = (len(name) + 1 + 3) // 4 * 4
        body += bytes([size]) + name + b"\0" * (size - 1 - len(name))
    if mtu is not None:
        fields |= 1
        body += struct.pack("!I", mtu)
    if name is not None:
        fields |= 2
    return obj(2, role << 6 | fields, body)


def error(kind, quote_size, after, v6=False, length=None):
    """An error message quoting our echo request, padded to quote_size."""
    if v6:
        quoted = struct.pack("!IHBB", 6 << 28, 8, 58, 1) + b"\xfd" + b"\0" * 31
        quoted += struct.pack("!BBHHH", 128, 0, 0, 0x4A21, 0x0102)
    else:
        quoted = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, 0, 0, 1, 1, 0,
                             socket.inet_aton("10.77.1.1"), socket.inet_aton("10.77.2.2"))
        quoted += struct.pack("!BBHHH", 8, 0, 0, 0x4A21, 0x0102)
    quoted = quoted.ljust(quote_size, b"\0")
    if length is None:
        length = quote_size // (8 if v6 else 4) if after else 0
    rest = struct.pack("!BBH", length, 0, 0) if v6 else struct.pack("!BBH", 0, length, 0)
    return summed(struct.pack("!BBH", kind, 0, 0) + rest + quoted + after, 2)


LINUX_INTERFACE = interface(0, ifindex=2, address="10.77.1.2", name=b"west", mtu=1500)
LINUX_INTERFACE6 = interface(0, ifindex=2, address="fd00:77:1::2", name=b"west", mtu=1500)
STACK = labels((16005, 0, 0, 1), (24001, 5, 1, 1))

SEEDS = {
    "ipv4-labels": bytes([REPAIR]) + error(11, 128, structure(STACK)),
    "ipv4-linux-interface": bytes([REPAIR]) + error(11, 128, structure(LINUX_INTERFACE)),
    "ipv4-old-layout-labels-and-interface":
        bytes([REPAIR]) + error(11, 128, structure(STACK, LINUX_INTERFACE), length=0),
    "ipv4-unreachable-long-quote-unknown-class":
        bytes([REPAIR]) + error(3, 256, structure(obj(3, 2, b"\0\0\0\7"), STACK)),
    "ipv4-bad-checksum": bytes([0]) + error(11, 128, structure(STACK)[:-1] + b"\x55"),
    "ipv4-no-extension": bytes([0]) + error(11, 28, b""),
    "ipv6-linux-interface": bytes([REPAIR | V6]) + error(3, 128, structure(LINUX_INTERFACE6), v6=True),
    "ipv6-unreachable-outgoing-name":
        bytes([REPAIR | V6]) + error(1, 136, structure(interface(2, name=b"ge-0/0/1.0")), v6=True),
    "ipv6-name-longer-than-object":
        bytes([REPAIR | V6]) + error(3, 128, structure(obj(2, 2, b"\x0cabc")), v6=True),
}


def main():
    write_corpus(SEEDS, "corpus_extension")


if __name__ == "__main__":
    main()
