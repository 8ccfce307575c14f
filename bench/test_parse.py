"""The benchmark's own logic: parsing both tools' output, and the figures
computed from it.  No network, no processes: fixtures only.

    python3 -m unittest -v test_parse     (from bench/)
"""

import math
import os
import unittest

import benchlib

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read()


class HopscopeOutput(unittest.TestCase):
    def test_a_whole_trace_of_29_hops(self):
        documents = benchlib.parse_hopscope(fixture("hopscope-29-hops.xml"))
        self.assertEqual(len(documents), 1)
        document = documents[0]
        self.assertEqual(document["target"], "10.1.29.1")
        self.assertFalse(document["error"])
        hops = document["hops"]
        self.assertEqual([h["hop"] for h in hops], list(range(1, 30)))
        self.assertEqual([h["address"] for h in hops],
                         ["10.1.%d.1" % k for k in range(1, 30)])
        self.assertTrue(all(len(h["ms"]) == 3 for h in hops))
        self.assertEqual(hops[0]["ms"], [0.221, 0.119, 0.110])
        self.assertIsNone(hops[0]["name"])  # !Unknown!
        self.assertEqual(benchlib.trace_summary(hops, "10.1.29.1"),
                         {"hops": 29, "answered": 87, "lost": 0, "reached": True})
        self.assertEqual(benchlib.hop_times(hops, 1), [0.221, 0.119, 0.110])

    def test_names_from_a_hosts_file(self):
        hops = benchlib.parse_hopscope(fixture("hopscope-names.xml"))[0]["hops"]
        self.assertEqual(hops[1]["name"], "hop2.bench.test")
        self.assertEqual(hops[1]["address"], "10.1.2.1")

    def test_two_documents_the_second_closed_by_an_error(self):
        first, second = benchlib.parse_hopscope(fixture("hopscope-two-documents.xml"))
        self.assertEqual(first["hops"][0]["name"], "a&b <gw>")
        self.assertTrue(benchlib.trace_summary(first["hops"], "10.0.3.1")["reached"])
        self.assertEqual(second["target"], "host.example")
        self.assertTrue(second["error"])
        self.assertEqual(second["hops"][-1]["address"], "error")
        self.assertEqual(second["hops"][-1]["ms"], [0.030, None])
        self.assertEqual(benchlib.trace_summary(second["hops"], "10.0.3.1"),
                         {"hops": 2, "answered": 2, "lost": 1, "reached": False})

    def test_quiet_documents_have_no_times(self):
        hops = benchlib.parse_hopscope(fixture("hopscope-quiet.xml"))[0]["hops"]
        self.assertEqual([h["ms"] for h in hops], [[], []])
        self.assertEqual(benchlib.hop_times(hops, 1), [])

    def test_nothing_and_garbage(self):
        self.assertEqual(benchlib.parse_hopscope(""), [])
        with self.assertRaises(ValueError):
            benchlib.parse_hopscope("ping: unknown host x\n")
        with self.assertRaises(ValueError):
            benchlib.parse_hopscope(fixture("hopscope-29-hops.xml")[:500])
        with self.assertRaises(ValueError):
            benchlib.parse_hopscope("noise\n" + fixture("hopscope-quiet.xml"))


class TracerouteOutput(unittest.TestCase):
    def test_a_whole_trace_of_29_hops(self):
        hops = benchlib.parse_traceroute(fixture("traceroute-29-hops.txt"))
        self.assertEqual([h["hop"] for h in hops], list(range(1, 30)))  # header skipped
        self.assertEqual(hops[0]["address"], "10.1.1.1")
        self.assertEqual(hops[0]["ms"], [0.078, 0.055, 0.029])
        self.assertEqual(benchlib.trace_summary(hops, "10.1.29.1"),
                         {"hops": 29, "answered": 87, "lost": 0, "reached": True})

    def test_the_line_of_the_example(self):
        hops = benchlib.parse_traceroute(" 1  10.0.1.1  0.045 ms  0.020 ms  0.019 ms\n")
        self.assertEqual(hops, [{"hop": 1, "address": "10.0.1.1", "name": None,
                                 "ms": [0.045, 0.020, 0.019], "notes": ["", "", ""]}])

    def test_lost_probes(self):
        hops = benchlib.parse_traceroute(fixture("traceroute-lost.txt"))
        self.assertEqual([h["ms"] for h in hops],
                         [[0.045, 0.020, 0.019], [0.051, None, 0.033], [None] * 3,
                          [0.080, 0.071, 0.069]])
        self.assertIsNone(hops[2]["address"])
        self.assertEqual(benchlib.hop_times(hops, 2), [0.051, 0.033])
        self.assertEqual(benchlib.trace_summary(hops, "10.0.4.1"),
                         {"hops": 4, "answered": 8, "lost": 4, "reached": True})

    def test_names_addresses_and_annotations(self):
        hops = benchlib.parse_traceroute(fixture("traceroute-mixed.txt"))
        self.assertEqual(hops[0]["address"], "10.0.1.1")  # the first answer's
        self.assertEqual(hops[0]["ms"], [0.045, 0.052, 0.050])
        self.assertEqual((hops[1]["name"], hops[1]["address"]), ("gw.example", "10.0.2.1"))
        self.assertEqual(hops[1]["ms"], [0.060, None, 0.070])
        self.assertEqual(hops[1]["notes"], ["!H", "", "!N"])
        self.assertEqual(hops[2]["address"], "10.0.3.1")
        self.assertEqual(hops[2]["ms"], [None, 1.25, None])
        self.assertEqual(hops[3]["hop"], 10)
        self.assertEqual(hops[3]["notes"], ["", "!<10>", ""])
        self.assertEqual(benchlib.hop_times(hops, 12), [20.153, 20.127, 20.209])
        self.assertEqual(benchlib.hop_times(hops, 11), [])

    def test_names_on(self):
        hops = benchlib.parse_traceroute(fixture("traceroute-names.txt"))
        self.assertEqual((hops[0]["name"], hops[0]["address"]), ("hop1.bench.test", "10.1.1.1"))
        self.assertTrue(benchlib.trace_summary(hops, "10.1.29.1")["reached"])

    def test_ipv6_addresses(self):
        hops = benchlib.parse_traceroute(fixture("traceroute6-4-hops.txt"))
        self.assertEqual([hop["address"] for hop in hops],
                         ["fd00:77:1::2", "fd00:77:2::2", "fd00:77:3::2", "fd00:77:4::2"])
        self.assertEqual(hops[0]["ms"], [0.181, 0.018, 0.009])
        self.assertTrue(benchlib.trace_summary(hops, "fd00:77:4::2")["reached"])
        self.assertFalse(benchlib.trace_summary(hops, "fd00:77:4::1")["reached"])

    def test_no_hop_lines(self):
        self.assertEqual(benchlib.parse_traceroute(""), [])
        self.assertEqual(benchlib.parse_traceroute(
            "traceroute to 10.0.0.1 (10.0.0.1), 30 hops max, 60 byte packets\n"), [])


class FloorOutput(unittest.TestCase):
    def test_microseconds_become_milliseconds(self):
        hops = benchlib.parse_floor(fixture("floor-3-hops.txt"))
        self.assertEqual(hops[0]["ms"], [0.063, 0.015, 0.013])
        self.assertIsNone(hops[1]["address"])
        self.assertEqual(hops[2]["ms"], [0.101, 0.088, None])
        self.assertEqual(benchlib.trace_summary(hops, "10.0.3.1"),
                         {"hops": 3, "answered": 5, "lost": 4, "reached": True})


class Figures(unittest.TestCase):
    def test_least_time_of_a_rationing_router(self):
        # Five hosts, three probes each, through one router: 15 errors, 6 at
        # once, then one a second.
        self.assertEqual(benchlib.least_paced_seconds(15), 9.0)
        self.assertEqual(benchlib.least_paced_seconds(6), 0.0)
        self.assertEqual(benchlib.least_paced_seconds(3), 0.0)
        self.assertAlmostEqual(benchlib.least_paced_seconds(16, interval_s=0.1), 1.0)

    def test_unanswered_probes_of_both_tools(self):
        lost = benchlib.parse_traceroute(fixture("traceroute-lost.txt"))
        self.assertEqual(benchlib.unanswered(lost), 4)
        closed = benchlib.parse_hopscope(fixture("hopscope-two-documents.xml"))
        self.assertEqual([benchlib.unanswered(d["hops"]) for d in closed], [0, 1])

    def test_median_and_quantiles(self):
        self.assertEqual(benchlib.median([3, 1, 2]), 2)
        self.assertEqual(benchlib.median([4, 1, 3, 2]), 2.5)
        self.assertAlmostEqual(benchlib.quantile([1, 2, 3, 4, 5], 0.1), 1.4)
        self.assertEqual(benchlib.quantile([7], 0.9), 7)
        self.assertTrue(math.isnan(benchlib.median([])))

    def test_first_probe_excess(self):
        self.assertAlmostEqual(benchlib.first_probe_excess_us([0.050, 0.012, 0.010, 0.011]), 39.0)
        self.assertAlmostEqual(benchlib.first_probe_excess_us([0.010, 0.012]), -2.0)
        self.assertIsNone(benchlib.first_probe_excess_us([0.050]))
        self.assertIsNone(benchlib.first_probe_excess_us([None, 0.010, 0.011]))
        self.assertIsNone(benchlib.first_probe_excess_us([0.050, None, 0.011]))

    def test_instruction_and_system_call_counts(self):
        self.assertEqual(benchlib.callgrind_instructions(fixture("callgrind-head.txt")), 455930)
        self.assertEqual(benchlib.callgrind_instructions("totals: 12\n"), 12)
        # A run that forked: each part has its summary.
        self.assertEqual(benchlib.callgrind_instructions("summary: 5\nx\nsummary: 7\n"), 12)
        with self.assertRaises(ValueError):
            benchlib.callgrind_instructions("events: Ir\n")
        self.assertEqual(benchlib.strace_calls(fixture("strace-c-hopscope.txt")), 131)
        self.assertEqual(benchlib.strace_calls(fixture("strace-c-traceroute.txt")), 133)
        self.assertEqual(benchlib.strace_calls(
            "100.00    0.000000           0        70           total\n"), 70)
        with self.assertRaises(ValueError):
            benchlib.strace_calls("% time     seconds  usecs/call     calls    errors syscall\n")
        self.assertAlmostEqual(benchlib.per_added_probe(1000, 1870, 3, 6, 29), 10.0)

    def test_count_rows_for_both_output_forms(self):
        import report
        counts = {"C": {"hopscope": {"instructions_3": 300000, "instructions_6": 387000,
                                     "instructions_json_3": 290000, "instructions_json_6": 429200,
                                     "syscalls_trace": 300, "syscalls_one_probe": 60},
                        "traceroute": {"instructions_3": 500000, "instructions_6": 761000,
                                       "syscalls_trace": 400, "syscalls_one_probe": 58}}}
        rows, goals = report.count_rows({("main", 28): {"counts": counts}})
        by_label = {row[0].strip(): row[1:] for row in rows}
        self.assertEqual(by_label["instructions per added probe (6 probes a hop less 3, over 87) (C)"],
                         (1000.0, 3000.0, 1000.0 / 3000.0))
        self.assertEqual(
            by_label["instructions per added probe (6 probes a hop less 3, over 87) (C, -j)"][:2],
            (1600.0, 3000.0))
        self.assertEqual(by_label["instructions of a whole trace, 29 hops, 3 probes a hop (C, -j)"],
                         (290000, 500000, 0.58))
        met = {label: ok for label, ok, _ in goals}
        self.assertTrue(met["instructions of a whole trace <= 0.65 of traceroute's (C, -j)"])
        self.assertFalse(met["instructions per added probe <= 0.50 of traceroute's (C, -j)"])
        self.assertTrue(met["instructions per added probe <= 0.50 of traceroute's (C)"])
        self.assertFalse(met["system calls of a one-probe run no more than traceroute's (C)"])
        # A run counted before the JSON form was: no JSON rows, no JSON goals.
        del counts["C"]["hopscope"]["instructions_json_3"]
        rows, goals = report.count_rows({("main", 28): {"counts": counts}})
        self.assertFalse([row for row in rows if "-j" in row[0]])
        self.assertEqual(len(goals), 3)

    def test_describe(self):
        d = benchlib.describe([5.0, 1.0, 3.0])
        self.assertEqual((d["n"], d["median"], d["min"], d["max"]), (3, 3.0, 1.0, 5.0))

    def test_ratio(self):
        self.assertEqual(benchlib.ratio(4.0, 5.0), 0.8)
        self.assertTrue(math.isnan(benchlib.ratio(1.0, 0.0)))
        self.assertTrue(math.isnan(benchlib.ratio(math.nan, 1.0)))

    def test_linear_fit(self):
        slope, intercept = benchlib.linear_fit([8, 18, 28], [2.0, 4.5, 7.0])
        self.assertAlmostEqual(slope, 0.25)
        self.assertAlmostEqual(intercept, 0.0)
        with self.assertRaises(ValueError):
            benchlib.linear_fit([1], [1])
        with self.assertRaises(ValueError):
            benchlib.linear_fit([2, 2], [1, 3])


if __name__ == "__main__":
    unittest.main()
