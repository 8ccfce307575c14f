"""Answers ICMP echo requests wrongly first, then rightly after a delay.

Run in the destination namespace with net.ipv4.icmp_echo_ignore_all=1, so
that the kernel's own reply never competes:

    responder.py --peer ADDR --alt-source ADDR --delay-ms N --wrong seq,id,source

For each echo request from --peer it sends at once one reply per --wrong
kind (seq: sequence + 1; id: identifier changed; source: right identifier
and sequence but from --alt-source; quench: a source quench quoting the
request; foreign: a port unreachable quoting the request as if --alt-source
had sent it), then after --delay-ms the right reply.
It prints "ready" once it listens and, right before each right reply is
sent, "answered ID SEQ".  Requests are answered each after its own delay, so
that several traces at once (-P) all see the same late destination; with
--from-target each right reply comes from the address the request was
sent to (a destination with many addresses), not from the route's choice.
"""

import argparse
import heapq
import itertools
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from icmp import (ICMP_FILTER, SOL_RAW, echo_reply, echo_request_header,  # noqa: E402
                  icmp_error, ipv4_header)

SOURCE_QUENCH = 4
DEST_UNREACHABLE = 3


def quoting(kind, code, source, destination, ident, seq):
    """An error quoting a request from source to destination."""
    return icmp_error(kind, code, ipv4_header(source, destination, 8, ttl=1) +
                      echo_request_header(ident, seq))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True)
    parser.add_argument("--alt-source", required=True)
    parser.add_argument("--delay-ms", type=int, required=True)
    parser.add_argument("--wrong", default="seq,id,source")
    parser.add_argument("--run-seconds", type=float, default=60.0)
    parser.add_argument("--from-target", action="store_true")
    options = parser.parse_args()
    wrong = [kind for kind in options.wrong.split(",") if kind]

    listener = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    other = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    other.bind((options.alt_source, 0))
    # ICMP_FILTER: a set bit drops that type.  The listener keeps echo
    # requests only; the other socket only sends, so it keeps nothing.
    listener.setsockopt(SOL_RAW, ICMP_FILTER, struct.pack("I", 0xFFFFFFFF & ~(1 << 8)))
    other.setsockopt(SOL_RAW, ICMP_FILTER, struct.pack("I", 0xFFFFFFFF))
    print("ready", flush=True)

    senders = {}  # by source address, for --from-target

    def sender_from(address):
        if address not in senders:
            s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
            s.setsockopt(SOL_RAW, ICMP_FILTER, struct.pack("I", 0xFFFFFFFF))
            s.bind((address, 0))
            senders[address] = s
        return senders[address]

    due = []  # (time, order, socket, reply, sender, ident, seq)
    order = itertools.count()
    deadline = time.monotonic() + options.run_seconds
    while time.monotonic() < deadline:
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, out, reply, to, ident, seq = heapq.heappop(due)
            # Told before it is sent: the test stops the responder as soon as
            # the tool has its last answer, which may be before a line
            # written after the send.
            print("answered %d %d" % (ident, seq), flush=True)
            out.sendto(reply, (to, 0))
        wait = deadline - now
        if due:
            wait = min(wait, due[0][0] - now)
        listener.settimeout(max(0.001, wait))
        try:
            packet, (sender, _) = listener.recvfrom(65535)
        except socket.timeout:
            continue
        header_length = (packet[0] & 0x0F) * 4
        icmp = packet[header_length:]
        if sender != options.peer or len(icmp) < 8 or icmp[0] != 8 or icmp[1] != 0:
            continue
        ident, seq = struct.unpack("!HH", icmp[4:8])
        payload = icmp[8:]
        for kind in wrong:
            if kind == "seq":
                listener.sendto(echo_reply(ident, (seq + 1) & 0xFFFF, payload), (sender, 0))
            elif kind == "id":
                listener.sendto(echo_reply(ident ^ 0x5A5A, seq, payload), (sender, 0))
            elif kind == "source":
                other.sendto(echo_reply(ident, seq, payload), (sender, 0))
            elif kind == "quench":
                destination = socket.inet_ntoa(packet[16:20])
                listener.sendto(quoting(SOURCE_QUENCH, 0, sender, destination, ident, seq),
                                (sender, 0))
            elif kind == "foreign":
                destination = socket.inet_ntoa(packet[16:20])
                listener.sendto(quoting(DEST_UNREACHABLE, 3, options.alt_source, destination,
                                        ident, seq), (sender, 0))
            else:
                sys.exit("unknown kind of wrong reply: %s" % kind)
        out = sender_from(socket.inet_ntoa(packet[16:20])) if options.from_target else listener
        heapq.heappush(due, (time.monotonic() + options.delay_ms / 1000.0, next(order),
                             out, echo_reply(ident, seq, payload), sender, ident, seq))


if __name__ == "__main__":
    main()
