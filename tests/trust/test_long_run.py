"""One run over 1,050 host arguments: routes that end at hop 1, 2 or 3,
targets given by name, addresses that never answer (a short -w), names
that do not resolve, hops with and without reverse names.  The test reads
the output slowly through a small pipe and, at 10 % to 95 % of the run,
stops the process to read its memory and descriptors: after warm-up they
must not grow.  All 1,000 documents must be exactly the ones the chain
gives, and every unknown name told once on standard error."""

import fcntl
import os
import signal
import subprocess

import trustnet

F_SETPIPE_SZ = 1031
DOCUMENTS = 1000
POOL = 250
SILENT_FROM = 201  # pool hosts 201 .. 250 never answer
SHORT_WAIT_MS = 30
LONG_WAIT_MS = 3000
SAMPLES_AT = (100, 250, 500, 750, 950)  # documents read when a sample is taken
GROWTH_LIMIT_KB = 64


class LongRunTest(trustnet.TrustCase):
    @classmethod
    def setUpClass(cls):
        net = trustnet.chain(2, pool=POOL)
        cls.net = net
        names = {net.address[("r1", 1)]: "r1.trust.test", net.address[("r2", 2)]: "r2.trust.test"}
        for h, address in enumerate(net.pools["dst"], start=1):
            if h % 2 == 0:
                names[address] = "p%d.trust.test" % h
        net.write_names(names)
        net.drop_echo_replies("dst", net.pools["dst"][SILENT_FROM - 1:])

    def plan(self):
        """(arguments, [(target, expected hops, ending)], [unknown names])."""
        net = self.net
        routers = [net.address[("r1", 1)], net.address[("r1", 2)],
                   net.address[("r2", 2)], net.address[("r2", 3)]]
        answering = net.pools["dst"][:SILENT_FROM - 1] + [net.address[("dst", 3)]]
        silent = net.pools["dst"][SILENT_FROM - 1:]
        args, documents, unknown = ["-w", str(LONG_WAIT_MS)], [], []
        for i in range(DOCUMENTS):
            kind = i % 20
            if kind in (0, 1):
                address = routers[(i // 20 * 2 + kind) % len(routers)]
            elif kind == 2:
                address = silent[(i // 20) % len(silent)]
            else:
                address = answering[(i * 7) % len(answering)]
            hops = self.expected(net, address)
            target, ending = address, "closed"
            if kind == 2:
                hops[-1] = (hops[-1][0], "error", None, 0)
                ending = "error"
                args += ["-w", str(SHORT_WAIT_MS), address, "-w", str(LONG_WAIT_MS)]
            elif kind == 3 and address in net.names:
                target = net.names[address].split()[0]
                args.append(target)
            else:
                args.append(address)
            documents.append((target, hops, ending))
            if kind == 10:
                unknown.append("nohost%d.trust.test" % i)
                args.append(unknown[-1])
        return args, documents, unknown

    def sample(self, pid):
        # Between two documents' writes no lookup is half done.
        trustnet.wait_blocked_on_pipe(pid)
        os.kill(pid, signal.SIGSTOP)
        try:
            status = trustnet.proc_status(pid)
            fds = trustnet.fd_targets(pid)
        finally:
            os.kill(pid, signal.SIGCONT)
        kb = {field: int(status[field].split()[0]) for field in ("VmRSS", "VmHWM")}
        return kb, fds

    def test_a_thousand_routes_in_one_run(self):
        args, documents, unknown = self.plan()
        self.assertEqual(len(documents), DOCUMENTS)
        # A sanitizer's quarantine would hold freed memory on purpose.
        child = self.net.start_tool(args, env=trustnet.asan_env(quarantine_size_mb=0,
                                                                thread_local_quarantine_size_kb=0))
        try:
            try:
                fcntl.fcntl(child.stdout.fileno(), F_SETPIPE_SZ, 4096)
            except OSError:
                pass  # already fuller than that: the samples come a little later
            out, samples = b"", []
            pending = list(SAMPLES_AT)
            declaration = trustnet.netlab.DECLARATION
            while True:
                piece = os.read(child.stdout.fileno(), 4096)
                if not piece:
                    break
                out += piece
                if pending and out.count(declaration) >= pending[0]:
                    pending.pop(0)
                    samples.append(self.sample(child.pid))
            err = child.stderr.read()
            child.wait(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        self.assertEqual(len(samples), len(SAMPLES_AT), samples)
        first, last = samples[0], samples[-1]
        for kb, fds in samples[1:]:
            self.assertEqual(fds, first[1], samples)
        # The standard streams, the ICMP socket and the ICMPv6 socket.
        self.assertEqual([fd for fd, _ in first[1]], [0, 1, 2, 3, 4], first[1])
        for field in ("VmRSS", "VmHWM"):
            self.assertLessEqual(last[0][field], first[0][field] + GROWTH_LIMIT_KB,
                                 (field, [kb for kb, _ in samples]))

        self.assertEqual(child.returncode, 1, err)
        self.assertEqual(err.decode().splitlines(),
                         ["ping: unknown host %s" % name for name in unknown])
        docs = trustnet.netlab.split_documents(out)
        self.assertEqual(len(docs), DOCUMENTS)
        for index, (data, (target, hops, ending)) in enumerate(zip(docs, documents)):
            with self.subTest(index=index, target=target):
                self.check_document(data, target, hops, ending=ending)


if __name__ == "__main__":
    trustnet.main(needs=["nft"])
