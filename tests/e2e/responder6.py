"""Answers ICMPv6 echo requests wrongly first, then rightly after a delay.

Run in the destination namespace with net.ipv6.icmp.echo_ignore_all=1, so
that the kernel's own reply never competes:

    responder6.py --peer ADDR --address ADDR --alt-source ADDR --delay-ms N \
                  --wrong seq,id,source,...

For each echo request from --peer to --address it sends at once one
message per --wrong kind, then after --delay-ms the right reply:
  seq      an echo reply with sequence + 1
  old      an echo reply with sequence - 1 (a late answer to the probe before)
  id       an echo reply with another identifier
  source   the right reply, but from --alt-source
  request  an echo request with the right identifier and sequence
  unreach  a port unreachable quoting the request with sequence + 1
  elsewhere a time exceeded quoting the request as sent to --alt-source
  version  a time exceeded quoting the request under a header of version 4
  toobig   a packet too big quoting the request
  foreign  a port unreachable quoting the request as sent by --alt-source
  dup      (after the delay) the right reply a second time
  plant    (after the delay) a reply for the next sequence, queued before
           the next request is sent
The right replies are kept in a queue by the time they are due, so that a
delay holds up no other request.  It prints "ready" once it listens, then
"request ID SEQ" for each request taken and "answered ID SEQ" right before
its right reply is sent.
"""

import argparse
import heapq
import socket
import struct
import sys
import time

ICMP6_FILTER = 1


def echo(kind, ident, seq, payload=b""):
    # The kernel fills in the ICMPv6 checksum of a raw ICMPv6 socket.
    return struct.pack("!BBHHH", kind, 0, 0, ident & 0xFFFF, seq & 0xFFFF) + payload


def quoting(kind, code, source, destination, request, version=6):
    header = struct.pack("!IHBB", version << 28, len(request), 58, 1)
    header += socket.inet_pton(socket.AF_INET6, source)
    header += socket.inet_pton(socket.AF_INET6, destination)
    return struct.pack("!BBHI", kind, code, 0, 0) + header + request


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--alt-source", required=True)
    parser.add_argument("--delay-ms", type=int, required=True)
    parser.add_argument("--wrong", default="seq,id,source")
    parser.add_argument("--run-seconds", type=float, default=60.0)
    options = parser.parse_args()
    wrong = [kind for kind in options.wrong.split(",") if kind]

    listener = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    listener.bind((options.address, 0))
    other = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    other.bind((options.alt_source, 0))
    # ICMP6_FILTER: a set bit blocks that type.  The listener keeps echo
    # requests (128) only; the other socket only sends.
    words = [0xFFFFFFFF] * 8
    words[128 >> 5] &= ~(1 << (128 & 31))
    listener.setsockopt(socket.IPPROTO_ICMPV6, ICMP6_FILTER, struct.pack("8I", *words))
    other.setsockopt(socket.IPPROTO_ICMPV6, ICMP6_FILTER, struct.pack("8I", *[0xFFFFFFFF] * 8))
    print("ready", flush=True)

    deadline = time.monotonic() + options.run_seconds
    due = []  # (time, order, ident, seq, payload, to)
    order = 0
    while True:
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, ident, seq, payload, to = heapq.heappop(due)
            # Told before it is sent: the test stops the responder as soon as
            # the tool has its last answer, which may be before a line
            # written after the send.
            print("answered %d %d" % (ident, seq), flush=True)
            listener.sendto(echo(129, ident, seq, payload), to)
            if "dup" in wrong:
                listener.sendto(echo(129, ident, seq, payload), to)
            if "plant" in wrong:
                listener.sendto(echo(129, ident, seq + 1, payload), to)
        if now >= deadline:
            break
        wait = deadline - now
        if due:
            wait = min(wait, due[0][0] - now)
        listener.settimeout(max(0.001, wait))
        try:
            message, address = listener.recvfrom(65535)
        except socket.timeout:
            continue
        sender = address[0]
        if sender != options.peer or len(message) < 8 or message[0] != 128 or message[1] != 0:
            continue
        ident, seq = struct.unpack("!HH", message[4:8])
        payload = message[8:]
        to = (sender, 0)
        print("request %d %d" % (ident, seq), flush=True)
        for kind in wrong:
            if kind == "seq":
                listener.sendto(echo(129, ident, seq + 1, payload), to)
            elif kind == "old":
                listener.sendto(echo(129, ident, seq - 1, payload), to)
            elif kind == "id":
                listener.sendto(echo(129, ident ^ 0x5A5A, seq, payload), to)
            elif kind == "source":
                other.sendto(echo(129, ident, seq, payload), to)
            elif kind == "request":
                listener.sendto(echo(128, ident, seq, payload), to)
            elif kind == "unreach":
                request = echo(128, ident, seq + 1, payload)
                listener.sendto(quoting(1, 4, sender, options.address, request), to)
            elif kind == "elsewhere":
                request = echo(128, ident, seq, payload)
                listener.sendto(quoting(3, 0, sender, options.alt_source, request), to)
            elif kind == "version":
                request = echo(128, ident, seq, payload)
                listener.sendto(quoting(3, 0, sender, options.address, request, version=4), to)
            elif kind == "toobig":
                request = echo(128, ident, seq, payload)
                listener.sendto(struct.pack("!BBHI", 2, 0, 0, 1280) +
                                quoting(3, 0, sender, options.address, request)[8:], to)
            elif kind == "foreign":
                request = echo(128, ident, seq, payload)
                listener.sendto(quoting(1, 4, options.alt_source, options.address, request), to)
            elif kind in ("dup", "plant"):
                pass
            else:
                sys.exit("unknown kind of wrong answer: %s" % kind)
        order += 1
        heapq.heappush(due, (time.monotonic() + options.delay_ms / 1000.0, order, ident, seq,
                             payload, to))


if __name__ == "__main__":
    main()
