#!/usr/bin/env python3
"""Writes the seed corpus of reply_match_fuzz: python3 make_corpus.py [DIR]
(default: corpus/ beside this file).  Each seed is the fuzz input layout:
destination, identifier, sequence, mode byte, quoted family byte (0:
AF_INET), then the bytes."""

import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from icmp import checksum  # noqa: E402

US = socket.inet_aton("10.77.1.1")
ROUTER = socket.inet_aton("10.77.1.2")
DESTINATION = socket.inet_aton("10.77.2.2")
IDENTIFIER = 0x4A21
SEQUENCE = 0x0102

SO_EE_ORIGIN_ICMP = 2
EHOSTUNREACH = 113


def icmp(kind, code, rest, body=b""):
    message = struct.pack("!BBH", kind, code, 0) + rest + body
    return message[:2] + struct.pack("!H", checksum(message)) + message[4:]


def echo(kind, body=b""):
    return icmp(kind, 0, struct.pack("!HH", IDENTIFIER, SEQUENCE), body)


def ip(source, destination, payload, ttl=61, option_words=0):
    header_size = 20 + 4 * option_words
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | (header_size // 4), 0,
                         header_size + len(payload), 0, 0, ttl, socket.IPPROTO_ICMP, 0,
                         source, destination) + b"\1" * (4 * option_words)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload


def our_request(option_words=0):
    return ip(US, DESTINATION, echo(8), ttl=1, option_words=option_words)


def recverr(kind, code, offender):
    record = struct.pack("=IBBBBII", EHOSTUNREACH, SO_EE_ORIGIN_ICMP, kind, code, 0, 0, 0)
    address = struct.pack("=H", socket.AF_INET) + struct.pack("!H", 0) + offender + b"\0" * 8
    return record + address


def seed(mode, data, quoted_family=0):
    return DESTINATION + struct.pack("!HHBB", IDENTIFIER, SEQUENCE, mode, quoted_family) + data


# Mode bit 0: the ping forms' peer is the destination; bits 1-6: IP_RECVERR
# size; bit 7: the raw form's ICMP checksum is made right before matching.
SAME_PEER = 1
ERR_RECORD = len(recverr(11, 0, ROUTER)) << 1
REPAIR = 0x80

SEEDS = {
    "raw-echo-reply": seed(SAME_PEER, ip(DESTINATION, US, echo(0, b"\x10\x11\x12\x13"))),
    "raw-time-exceeded": seed(SAME_PEER | REPAIR, ip(ROUTER, US, icmp(11, 0, b"\0" * 4, our_request()))),
    "raw-unreachable-ip-options": seed(
        SAME_PEER | REPAIR, ip(ROUTER, US, icmp(3, 1, b"\0" * 4, our_request(option_words=2)),
                      option_words=1)),
    "ping-echo-reply": seed(SAME_PEER, echo(0, b"\x20\x21")),
    "ping-error-time-exceeded": seed(SAME_PEER | ERR_RECORD, recverr(11, 0, ROUTER) + echo(8)),
    "ping-error-unreachable": seed(SAME_PEER | ERR_RECORD, recverr(3, 1, ROUTER) + echo(8)),
    "ping-error-quoting-ipv6": seed(SAME_PEER | ERR_RECORD, recverr(11, 0, ROUTER) + echo(8),
                                    quoted_family=socket.AF_INET6),
}


def write_corpus(seeds, default_folder):
    """Writes each seed to a file of its name, in the folder the command line
    names or else in default_folder beside this file."""
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), default_folder)
    os.makedirs(folder, exist_ok=True)
    for name, data in sorted(seeds.items()):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def main():
    write_corpus(SEEDS, "corpus")


if __name__ == "__main__":
    main()
