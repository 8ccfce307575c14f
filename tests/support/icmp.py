"""ICMP pieces shared by the test responders, the benchmark's responder and
the fuzz corpus generator."""

import struct

SOL_RAW = 255
ICMP_FILTER = 1
ECHO_REPLY = 0
ECHO_REQUEST = 8


def checksum(data):
    """The Internet checksum (RFC 1071): 0 over a message whose stored
    checksum is right."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def echo_reply(ident, seq, payload=b""):
    """An ICMP echo reply message (no IP header) with a right checksum."""
    header = struct.pack("!BBHHH", ECHO_REPLY, 0, 0, ident, seq)
    return struct.pack("!BBHHH", ECHO_REPLY, 0, checksum(header + payload), ident, seq) + payload
