"""Answers ICMP echo requests for pool addresses in several namespaces at
once, in place of their kernels (run it with icmp_echo_ignore_all=1 there).

    responder.py --hold N [--hold-seconds S] NS=ADDR:KIND[:MS],... ...

One raw socket per address, bound to it, so each reply leaves from the
address that was asked.  KIND is what that address does with a request:
  answer  one right reply (after MS milliseconds, default 0)
  twice   two right replies
  stale   the first request of an identifier gets its reply; each later one
          gets only the reply of the request before it (a late copy), never
          its own
  silent  nothing
  plant-reply  one right reply at once, then after MS milliseconds (default
          0) a forged one: an echo reply for the next sequence, before that
          request has been sent
  plant-error  the same with a forged time exceeded from this address that
          quotes the request of the next sequence
  flood-error  one right reply, and for MS milliseconds (default 1000) a
          stream of time exceeded messages that quote requests with the
          identifier and other sequences, tens of thousands a second
With --hold N, requests to "answer" and "twice" addresses are kept until N
of them are waiting at once; then "held N" is printed and they are answered
after a line "release" on standard input (or after --hold-seconds anyway,
printing "hold timed out K").  Every request is printed as
"request NS ADDR ID SEQ", once it came in and before any reply to it.
"""

import argparse
import ctypes
import heapq
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from icmp import (ICMP_FILTER, SOL_RAW, echo_reply, echo_request_header,  # noqa: E402
                  ipv4_header, time_exceeded)


def quoting(peer, address, ident, seq):
    """A time exceeded that quotes a request from peer to address."""
    return time_exceeded(ipv4_header(peer, address, 8, ttl=1) + echo_request_header(ident, seq))


class Flood:
    """Messages with the request's identifier and sequences that answer
    nothing, sent by several processes at once until `until`: tens of
    thousands a second, paced so that a reader on a machine of two cores
    still gets its share of the processor.  (A stream that outruns the
    reader fills its queue and drops the real answers with it: a denial of
    service no tool can read through, and not what this tests.)"""

    senders = 2
    batch = 32
    pause = 0.001

    def __init__(self, s, peer, address, ident, seq, kind, until, libc):
        for k in range(self.senders):
            if os.fork() == 0:
                libc.prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL: ends with the responder
                self.send(s, peer, address, ident, seq + 1000 + k * 4096, kind, until)
                os._exit(0)

    @staticmethod
    def send(s, peer, address, ident, first, kind, until):
        packets = [quoting(peer, address, ident, (first + i) & 0xFFFF) for i in range(256)]
        while time.monotonic() < until:
            for at in range(0, len(packets), Flood.batch):
                for packet in packets[at:at + Flood.batch]:
                    try:
                        s.sendto(packet, (peer, 0))
                    except OSError:
                        pass
                time.sleep(Flood.pause)


CLONE_NEWNET = 0x40000000


def enter(namespace, libc):
    fd = os.open("/run/netns/" + namespace, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + namespace)
    finally:
        os.close(fd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hold", type=int, default=0)
    parser.add_argument("--hold-seconds", type=float, default=30.0)
    parser.add_argument("--run-seconds", type=float, default=120.0)
    parser.add_argument("plans", nargs="+")
    options = parser.parse_args()

    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    sockets = {}  # fileno -> (socket, namespace, address, kind, delay)
    for plan in options.plans:
        namespace, entries = plan.split("=", 1)
        enter(namespace, libc)
        for entry in entries.split(","):
            parts = entry.split(":")
            address, kind = parts[0], parts[1]
            delay = int(parts[2]) / 1000.0 if len(parts) > 2 else (
                1.0 if kind.startswith("flood") else 0.0)
            s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
            s.bind((address, 0))
            s.setsockopt(SOL_RAW, ICMP_FILTER, struct.pack("I", 0xFFFFFFFF & ~(1 << 8)))
            s.setblocking(False)
            sockets[s.fileno()] = (s, namespace, address, kind, delay)
    libc.setns(home, CLONE_NEWNET)
    print("ready", flush=True)

    held = []  # (socket, reply, peer) kept by the hold
    held_keys = set()  # the requests they answer
    holding = options.hold > 0
    hold_deadline = None
    releasing = False
    scheduled = []  # (when, serial, socket, reply, peer)
    floods = []
    serial = 0
    last_seq = {}  # (address, ident) -> last sequence asked
    end = time.monotonic() + options.run_seconds
    watch = list(sockets) + [sys.stdin.fileno()]
    while time.monotonic() < end:
        now = time.monotonic()
        while floods:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    break
            except ChildProcessError:
                break
        while scheduled and scheduled[0][0] <= now:
            _, _, s, reply, peer = heapq.heappop(scheduled)
            s.sendto(reply, (peer, 0))
        if holding and hold_deadline is not None and now >= hold_deadline:
            print("hold timed out %d" % len(held), flush=True)
            releasing = True
        if releasing:
            for s, reply, peer in held:
                s.sendto(reply, (peer, 0))
            held = []
            holding = False
            releasing = False
        wait = end - now
        if scheduled:
            wait = min(wait, scheduled[0][0] - now)
        if holding and hold_deadline is not None:
            wait = min(wait, hold_deadline - now)
        ready, _, _ = select.select(watch, [], [], max(0.0, wait))
        for fd in ready:
            if fd == sys.stdin.fileno():
                line = sys.stdin.readline()
                if not line:
                    watch.remove(fd)
                elif line.strip() == "release" and holding:
                    releasing = True
                continue
            s, namespace, address, kind, delay = sockets[fd]
            try:
                packet, (peer, _) = s.recvfrom(65535)
            except BlockingIOError:
                continue
            icmp = packet[(packet[0] & 0x0F) * 4:]
            if len(icmp) < 8 or icmp[0] != 8 or icmp[1] != 0:
                continue
            ident, seq = struct.unpack("!HH", icmp[4:8])
            payload = icmp[8:]
            print("request %s %s %d %d" % (namespace, address, ident, seq), flush=True)
            replies = []
            if kind in ("answer", "twice", "plant-reply", "plant-error", "flood-error"):
                replies = [echo_reply(ident, seq, payload)] * (2 if kind == "twice" else 1)
            if kind == "plant-reply":
                planted = echo_reply(ident, (seq + 1) & 0xFFFF)
            elif kind == "plant-error":
                planted = quoting(peer, address, ident, (seq + 1) & 0xFFFF)
            if kind.startswith("plant"):
                serial += 1
                heapq.heappush(scheduled, (time.monotonic() + delay, serial, s, planted, peer))
                delay = 0.0
            if kind.startswith("flood"):
                floods.append(Flood(s, peer, address, ident, seq, kind, time.monotonic() + delay,
                                    libc))
                delay = 0.0
            elif kind == "stale":
                before = last_seq.get((address, ident))
                if before is None:
                    replies = [echo_reply(ident, seq, payload)]
                else:
                    replies = [echo_reply(ident, before, payload)]
                last_seq[(address, ident)] = seq
            if holding and kind in ("answer", "twice"):
                held.extend((s, reply, peer) for reply in replies)
                held_keys.add((address, ident, seq))
                if hold_deadline is None:
                    hold_deadline = time.monotonic() + options.hold_seconds
                if len(held_keys) == options.hold:
                    print("held %d" % len(held_keys), flush=True)
                    hold_deadline = time.monotonic() + options.hold_seconds
                continue
            for reply in replies:
                serial += 1
                heapq.heappush(scheduled, (time.monotonic() + delay, serial, s, reply, peer))


if __name__ == "__main__":
    main()
