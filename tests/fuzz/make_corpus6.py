#!/usr/bin/env python3
"""Writes the seed corpus of reply_match6_fuzz: python3 make_corpus6.py [DIR]
(default: corpus6/ beside this file).  Each seed is the fuzz input layout:
destination, identifier, sequence, mode byte, then the bytes."""

import socket
import struct

from make_corpus import write_corpus

US = socket.inet_pton(socket.AF_INET6, "fd00:77:1::1")
ROUTER = socket.inet_pton(socket.AF_INET6, "fd00:77:1::2")
DESTINATION = socket.inet_pton(socket.AF_INET6, "fd00:77:2::2")
IDENTIFIER = 0x4A21
SEQUENCE = 0x0102

SO_EE_ORIGIN_ICMP6 = 3
EHOSTUNREACH = 113


def icmp6(kind, code, rest, body=b""):
    # The checksum is the kernel's to check; the matcher never reads it.
    return struct.pack("!BBH", kind, code, 0) + rest + body


def echo(kind, body=b""):
    return icmp6(kind, 0, struct.pack("!HH", IDENTIFIER, SEQUENCE), body)


def our_request():
    request = echo(128)
    return struct.pack("!IHBB", 6 << 28, len(request), 58, 1) + US + DESTINATION + request


def recverr(kind, code, offender):
    record = struct.pack("=IBBBBII", EHOSTUNREACH, SO_EE_ORIGIN_ICMP6, kind, code, 0, 0, 0)
    address = struct.pack("=H", socket.AF_INET6) + struct.pack("!HI", 0, 0) + offender
    return record + address + struct.pack("=I", 0)


def seed(mode, data):
    return DESTINATION + struct.pack("!HHB", IDENTIFIER, SEQUENCE, mode) + data


# Mode bit 0: the source and quoted destination are the destination;
# bits 1-6: IPV6_RECVERR size; bit 7: the quoted destination is AF_INET.
SAME_PEER = 1
QUOTED_IPV4 = 0x80
ERR_RECORD = len(recverr(3, 0, ROUTER)) << 1

SEEDS = {
    "echo-reply": seed(SAME_PEER, echo(129, b"\x10\x11\x12\x13")),
    "time-exceeded": seed(SAME_PEER, icmp6(3, 0, b"\0" * 4, our_request())),
    "unreachable": seed(SAME_PEER, icmp6(1, 4, b"\0" * 4, our_request())),
    "ping-error-time-exceeded": seed(SAME_PEER | ERR_RECORD, recverr(3, 0, ROUTER) + echo(128)),
    "ping-error-unreachable": seed(SAME_PEER | ERR_RECORD, recverr(1, 3, ROUTER) + echo(128)),
    "ping-error-about-ipv4": seed(SAME_PEER | ERR_RECORD | QUOTED_IPV4,
                                  recverr(3, 0, ROUTER) + echo(128)),
}


def main():
    write_corpus(SEEDS, "corpus6")


if __name__ == "__main__":
    main()
