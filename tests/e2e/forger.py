"""A forger on the source host itself: it watches the echo requests that
leave through an interface and, for each one that goes beyond the first
router, sends the source at once an error that quotes it exactly (right
identifier and sequence) but comes from an address no answer can come
from.  It goes in by the loopback, where the kernel checks no source
address, as a local process's packet would.

    forger.py --interface IF --to ADDR --from ADDR [--type T --code C]

--to is the source's own address (IPv4 or IPv6), --from the forged sender.
It prints "ready" once it watches, and "forged SEQ" for each error sent.
"""

import argparse
import socket
import struct
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from icmp import checksum, icmp_error  # noqa: E402

ETH_P_IP = 0x0800
ETH_P_IPV6 = 0x86DD
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def ipv4_packet(source, destination, payload):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, 64, 1, 0,
                         socket.inet_aton(source), socket.inet_aton(destination))
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:] + payload


def ipv6_packet(source, destination, kind, code, quoted):
    s = socket.inet_pton(socket.AF_INET6, source)
    d = socket.inet_pton(socket.AF_INET6, destination)
    message = struct.pack("!BBHI", kind, code, 0, 0) + quoted
    pseudo = s + d + struct.pack("!I3xB", len(message), 58)
    message = message[:2] + struct.pack("!H", checksum(pseudo + message)) + message[4:]
    header = struct.pack("!IHBB", 6 << 28, len(message), 58, 64) + s + d
    return header + message


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interface", required=True)
    parser.add_argument("--to", required=True)
    parser.add_argument("--from", dest="forged", required=True)
    parser.add_argument("--type", type=int, default=None)
    parser.add_argument("--code", type=int, default=None)
    options = parser.parse_args()
    v6 = ":" in options.to
    kind = options.type if options.type is not None else (1 if v6 else 3)
    code = options.code if options.code is not None else (3 if v6 else 1)

    # Only a socket for every protocol is shown what leaves the host.
    watch = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    watch.bind((options.interface, ETH_P_ALL))
    wanted = ETH_P_IPV6 if v6 else ETH_P_IP
    family = socket.AF_INET6 if v6 else socket.AF_INET
    send = socket.socket(family, socket.SOCK_RAW, socket.IPPROTO_RAW)
    print("ready", flush=True)
    while True:
        packet, (_, protocol, kind_of_packet, _, _) = watch.recvfrom(65535)
        if protocol != wanted or kind_of_packet != PACKET_OUTGOING:
            continue
        if v6:
            if len(packet) < 48 or packet[6] != 58 or packet[40] != 128 or packet[7] < 2:
                continue
            quoted = packet[:48]
            seq = struct.unpack("!H", packet[46:48])[0]
            forged = ipv6_packet(options.forged, options.to, kind, code, quoted)
        else:
            ihl = (packet[0] & 0x0F) * 4
            if len(packet) < ihl + 8 or packet[9] != 1 or packet[ihl] != 8 or packet[8] < 2:
                continue
            quoted = packet[:ihl + 8]
            seq = struct.unpack("!H", packet[ihl + 6:ihl + 8])[0]
            forged = ipv4_packet(options.forged, options.to, icmp_error(kind, code, quoted))
        send.sendto(forged, (options.to, 0))
        print("forged %d" % seq, flush=True)


if __name__ == "__main__":
    main()
