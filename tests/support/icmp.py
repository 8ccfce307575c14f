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


TIME_EXCEEDED = 11


def ipv4_header(source, destination, payload_size, ttl=64, protocol=1, version=4):
    """An IPv4 header without options (addresses as dotted text), with a
    right header checksum; version lets a forger put another number there."""
    import socket
    header = struct.pack("!BBHHHBBH4s4s", (version << 4) | 5, 0, 20 + payload_size, 0, 0, ttl,
                         protocol, 0, socket.inet_aton(source), socket.inet_aton(destination))
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:]


def icmp_error(kind, code, quoted):
    """An ICMP error message of this type and code (no IP header of its
    own) quoting these bytes: an IP header and at least 8 bytes after it."""
    header = struct.pack("!BBHI", kind, code, 0, 0)
    return struct.pack("!BBHI", kind, code, checksum(header + quoted), 0) + quoted


def time_exceeded(quoted):
    return icmp_error(TIME_EXCEEDED, 0, quoted)


def echo_request_header(ident, seq):
    header = struct.pack("!BBHHH", ECHO_REQUEST, 0, 0, ident, seq)
    return struct.pack("!BBHHH", ECHO_REQUEST, 0, checksum(header), ident, seq)
