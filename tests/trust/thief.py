"""A local user after another process's sockets: tries to take every file
descriptor of process PID with pidfd_getfd, then to trace it with
PTRACE_ATTACH and PTRACE_SEIZE (detaching at once when that works).

    thief.py PID

Prints one JSON line: {"stolen": [[fd, "raw" | "dgram" | "other"], ...],
"getfd_errors": [errno, ...] (EBADF, a descriptor that is not open, left
out), "attach": errno or 0, "seize": errno or 0}.
"""

import ctypes
import errno
import json
import os
import socket
import sys

SYS_pidfd_getfd = 438
PTRACE_ATTACH = 16
PTRACE_DETACH = 17
PTRACE_SEIZE = 0x4206


def main():
    pid = int(sys.argv[1])
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    libc.ptrace.restype = ctypes.c_long
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    result = {"stolen": [], "getfd_errors": [], "attach": 0, "seize": 0}
    pidfd = os.pidfd_open(pid)
    for target in range(0, 64):
        fd = libc.syscall(SYS_pidfd_getfd, pidfd, target, 0)
        if fd < 0:
            error = ctypes.get_errno()
            if error != errno.EBADF:
                result["getfd_errors"].append(error)
            continue
        kind = "other"
        try:
            stolen = socket.socket(fileno=fd)
            kind = {socket.SOCK_RAW: "raw", socket.SOCK_DGRAM: "dgram"}.get(stolen.type, "other")
            stolen.detach()
        except OSError:
            pass
        os.close(fd)
        result["stolen"].append([target, kind])
    for name, request in (("attach", PTRACE_ATTACH), ("seize", PTRACE_SEIZE)):
        if libc.ptrace(request, pid, None, None) != 0:
            result[name] = ctypes.get_errno()
            continue
        if request == PTRACE_ATTACH:
            # Not our child: the stop is seen through /proc, not waitpid.
            for _ in range(1000):
                with open("/proc/%d/stat" % pid) as stat:
                    if stat.read().rsplit(")", 1)[1].split()[0] == "t":
                        break
        libc.ptrace(PTRACE_DETACH, pid, None, None)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
