"""hopscope's own code allocates nothing: heap allocations counted by a
preloaded shim (alloc_count.c, its path in HOPSCOPE_ALLOC_COUNTER) are the
same for a one-hop, one-probe trace as for three hosts of many hops and
probes, and at most one more than for a run that only starts and stops:
stdio's buffer for standard output, made at the first write.  With names
on, glibc's resolver allocates for every lookup, but the count does not
grow with the number of probes per hop.  The lookups run on resolver
threads: the tracing thread's own count stays exact, while the threads'
count depends a little on how the lookups spread over them (glibc sets
some state up at each thread's first lookup; pthread_create's allocations
are glibc's too, not ours).  With -n no thread starts at all."""

import os
import re
import subprocess
import sys

import memlab
from memlab import netlab

COUNTER = os.environ.get("HOPSCOPE_ALLOC_COUNTER", "")
COUNTS = re.compile(rb"malloc (\d+) calloc (\d+) realloc (\d+) memalign (\d+) new (\d+) "
                    rb"elsewhere (\d+)\n")
# What glibc may set up at a resolver thread's first lookup, at most.
THREAD_SETUP = 4
RESOLVER_THREADS = 4


class AllocationTest(memlab.MemoryCase):
    routers = 3
    scratch_prefix = "hopscope-allocations-"

    def counted(self, *args, status=0):
        """(allocations, stdout) of one run in the source namespace."""
        tracing, elsewhere, out = self.counted_by_thread(*args, status=status)
        return tracing + elsewhere, out

    def counted_by_thread(self, *args, status=0):
        """(allocations on the tracing thread, on every other thread, stdout)."""
        path = os.path.join(self.scratch, "counts")
        if os.path.exists(path):
            os.unlink(path)
        command = ["env", "LD_PRELOAD=" + COUNTER, "HOPSCOPE_ALLOC_COUNT_FILE=" + path,
                   netlab.TOOL] + list(args)
        done = self.lab.exec("src", command, check=False, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (status, b""), args)
        with open(path, "rb") as counts:
            match = COUNTS.fullmatch(counts.read())
        self.assertIsNotNone(match, "the shim wrote no counts for %r" % (args,))
        counts = [int(n) for n in match.groups()]
        return sum(counts[:-1]) - counts[-1], counts[-1], done.stdout

    def hops(self, out):
        return [len(netlab.parse_document(d).hops) for d in netlab.split_documents(out)]

    def test_the_shim_counts(self):
        # A host name to resolve: glibc's resolver allocates.
        allocations, out = self.counted("-n", "-c", "1", "localhost")
        self.assertGreater(allocations, 0)
        self.assertEqual(self.hops(out), [1])

    def test_no_names_allocations_do_not_grow(self):
        lab = self.lab
        for ping_sockets in (False, True):
            lab.set_ping_sockets(ping_sockets)
            with self.subTest(ping_sockets=ping_sockets):
                silent, out = self.counted("-n")
                self.assertEqual(out, b"")
                one, elsewhere, out = self.counted_by_thread("-n", "-c", "1", lab.near[1])
                self.assertEqual(self.hops(out), [1])
                self.assertEqual(elsewhere, 0, "a thread was started with -n")
                many, out = self.counted("-n", "-c", "10", lab.dst, lab.near[2], lab.dst)
                self.assertEqual(self.hops(out), [4, 2, 4])
                quiet, out = self.counted("-n", "-q", "-c", "7", "-m", "3", lab.dst)
                self.assertEqual(self.hops(out), [2])
                self.assertEqual((many, quiet), (one, one))
                self.assertIn(one - silent, (0, 1), (silent, one))

    def test_ipv6_allocations_do_not_grow_and_match_ipv4(self):
        lab = self.lab
        for ping_sockets in (False, True):
            lab.set_ping_sockets(ping_sockets)
            with self.subTest(ping_sockets=ping_sockets):
                one, out = self.counted("-n", "-c", "1", lab.near[1])
                one6, out = self.counted("-n", "-c", "1", lab.near6[1])
                self.assertEqual(self.hops(out), [1])
                many, out = self.counted("-n", "-c", "10", lab.dst6, lab.near6[2], lab.dst,
                                         lab.dst6)
                self.assertEqual(self.hops(out), [4, 2, 4, 4])
                self.assertEqual((one6, many), (one, one))

    def test_timeouts_allocate_nothing_either(self):
        lab = self.lab
        one, _ = self.counted("-n", "-c", "1", lab.near[1])
        lab.ignore_echo(True)
        timed_out, out = self.counted("-n", "-c", "3", "-w", "100", lab.dst, lab.dst)
        docs = [netlab.parse_document(d) for d in netlab.split_documents(out)]
        self.assertEqual([(d.ending, len(d.hops)) for d in docs], [("error", 4)] * 2)
        self.assertEqual(timed_out, one)

    def test_hosts_from_a_file_and_json_lines_allocate_nothing_more(self):
        # The list is read into fixed rooms, and a JSON line's source is a
        # socket's name: neither allocates.
        lab = self.lab
        hosts = [lab.dst, lab.near[2], lab.dst]
        path = os.path.join(self.scratch, "hosts.txt")
        with open(path, "w") as listed:
            listed.write("# the lab\n" + "\n".join(hosts) + "\n")
        os.chmod(self.scratch, 0o755)
        typed, out = self.counted("-n", "-c", "2", *hosts)
        self.assertEqual(self.hops(out), [4, 2, 4])
        from_file, out = self.counted("-n", "-c", "2", "-f", path)
        self.assertEqual(self.hops(out), [4, 2, 4])
        as_json, out = self.counted("-j", "-n", "-c", "2", "-f", path)
        self.assertEqual(out.count(b'"source":"%s"' % lab.src.encode()), 3, out)
        self.assertEqual((from_file, as_json), (typed, typed))

    def test_names_allocations_do_not_grow_with_probes(self):
        lab = self.lab
        for ping_sockets in (False, True):
            lab.set_ping_sockets(ping_sockets)
            with self.subTest(ping_sockets=ping_sockets):
                silent, _ = self.counted("-n")
                one, one_threads, out = self.counted_by_thread("-c", "1", lab.dst)
                doc = netlab.parse_document(netlab.split_documents(out)[0])
                self.assertEqual([h.hostname for h in doc.hops],
                                 [name for _, _, name in self.expected_route(lab)])
                ten, ten_threads, out = self.counted_by_thread("-c", "10", lab.dst)
                self.assertEqual(self.hops(out), [4])
                quiet, quiet_threads, _ = self.counted_by_thread("-q", "-c", "10", lab.dst)
                # The lookups are made on the resolver threads.
                self.assertGreater(one_threads, silent + 1)
                self.assertEqual((ten, quiet), (one, one))
                spread = THREAD_SETUP * RESOLVER_THREADS
                for threads in (ten_threads, quiet_threads):
                    self.assertLessEqual(abs(threads - one_threads), spread,
                                         (one_threads, ten_threads, quiet_threads))


if __name__ == "__main__":
    if not os.path.isfile(COUNTER):
        print("FAIL: HOPSCOPE_ALLOC_COUNTER does not name the built alloc_count library: %r"
              % COUNTER)
        sys.exit(1)
    netlab.main()
