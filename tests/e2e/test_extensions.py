"""ICMP extensions: Linux routers that add the RFC 5837 interface object
to their errors (net.ipv4.icmp_errors_extension_mask and
net.ipv6.icmp.errors_extension_mask), traced over raw sockets and ping
sockets, IPv4 and IPv6: each hop's JSON names the incoming
interface, validated against docs/hopscope.schema.json, and the XML
document is the one the same route gives without the objects.  A
responder at the destination that answers as an MPLS router does (label
stacks, an interface object, the old layout, a wrong checksum, a name
longer than its object) is traced the same ways."""

import json
import os
import subprocess
import sys

import jsonschema

import netlab

SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                           "hopscope.schema.json")
with open(SCHEMA_PATH) as schema_file:
    VALIDATOR = jsonschema.Draft202012Validator(json.load(schema_file))

MASKS = ("net.ipv4.icmp_errors_extension_mask", "net.ipv6.icmp.errors_extension_mask")


class ExtensionsTest(netlab.LabTestCase):
    routers = 2
    ipv6 = True

    def set_objects(self, on):
        for k in range(1, self.routers + 1):
            self.lab.sysctl("r%d" % k, *["%s=%d" % (mask, 1 if on else 0) for mask in MASKS])

    def ifindex(self, node, interface):
        listing = self.lab.exec(node, ["ip", "-j", "link", "show", "dev", interface]).stdout
        return json.loads(listing)[0]["ifindex"]

    def runs(self):
        """(what, whether ping sockets are open, target, its routers'
        addresses, the user) of every socket kind and family.  Root takes a
        ping socket where the group range lets it, else a raw one: one user,
        so that every run shares the routers' budgets (Linux rations its
        errors per destination, whoever sends)."""
        lab = self.lab
        for ping_sockets in (False, True):
            for v6 in (False, True):
                kind = "ping sockets" if ping_sockets else "raw sockets"
                yield ("%s, IPv%d" % (kind, 6 if v6 else 4), ping_sockets,
                       lab.dst6 if v6 else lab.dst, lab.near6 if v6 else lab.near, None)

    def line(self, target, user, *args):
        result = self.lab.tool("-j", "-w", "2000", *(args + (target,)), user=user)
        self.assertEqual(result.status, 0, result)
        lines = result.out.decode("utf-8").splitlines()
        self.assertEqual(len(lines), 1, result)
        value = json.loads(lines[0])
        VALIDATOR.validate(value)
        return value

    def setUp(self):
        if not os.path.exists("/proc/sys/" + MASKS[0].replace(".", "/")):
            self.fail("this kernel has no %s: its routers cannot add RFC 5837 objects"
                      % MASKS[0])
        self.set_objects(True)
        self.addCleanup(self.lab.set_ping_sockets, False)

    def test_each_hop_names_its_routers_incoming_interface(self):
        lab = self.lab
        for what, ping_sockets, target, near, user in self.runs():
            with self.subTest(what):
                lab.set_ping_sockets(ping_sockets)
                line = self.line(target, user)
                hops = line["hops"]
                self.assertEqual([hop["address"] for hop in hops],
                                 [near[1], near[2], target], line)
                for k in (1, 2):
                    self.assertEqual(hops[k - 1]["interface"],
                                     {"role": "incoming",
                                      "ifindex": self.ifindex("r%d" % k, "west"),
                                      "address": near[k], "name": "west", "mtu": 1500},
                                     hops[k - 1])
                    self.assertNotIn("mpls", hops[k - 1])
                # The destination's echo reply carries none.
                self.assertNotIn("interface", hops[2])
                self.assertNotIn("mpls", hops[2])

    def test_traces_beside_each_other_keep_their_own(self):
        # Each trace (-P) has its own sockets and its hops' extensions wait in
        # its own slot: every line names the interfaces of its own route.
        lab = self.lab
        targets = [lab.dst, lab.dst6, lab.near[2], lab.near6[2]] * 3
        for ping_sockets in (False, True):
            with self.subTest(ping_sockets=ping_sockets):
                lab.set_ping_sockets(ping_sockets)
                result = lab.tool("-j", "-n", "-P", "6", "-w", "2000", *targets)
                self.assertEqual(result.status, 0, result)
                lines = [json.loads(line) for line in result.out.decode("utf-8").splitlines()]
                self.assertEqual([line["target"] for line in lines], targets)
                for line in lines:
                    VALIDATOR.validate(line)
                    v6 = ":" in line["target"]
                    near = lab.near6 if v6 else lab.near
                    routers = [hop for hop in line["hops"] if hop["address"] != line["target"]]
                    self.assertEqual([hop["interface"]["address"] for hop in routers],
                                     [near[k] for k in range(1, len(routers) + 1)], line)
                    self.assertNotIn("interface", line["hops"][-1])

    def test_without_objects_no_key_and_the_xml_stays_as_it_was(self):
        lab = self.lab
        for what, ping_sockets, target, _, user in self.runs():
            with self.subTest(what):
                lab.set_ping_sockets(ping_sockets)
                documents = {}
                for on in (True, False):
                    self.set_objects(on)
                    result = lab.tool("-q", "-w", "2000", target, user=user)
                    self.assertEqual(result.status, 0, result)
                    documents[on] = result.out
                    if not on:
                        line = self.line(target, user, "-q")
                        self.assertEqual([sorted(hop) for hop in line["hops"]],
                                         [["address", "hop", "lost", "name"]] * 3, line)
                self.set_objects(True)
                self.assertEqual(documents[True], documents[False])
                netlab.parse_document(documents[True])
                self.assertEqual(documents[True].count(b"<hop>"), 3, documents[True])

    def test_a_responders_label_stacks_and_interface_objects(self):
        lab = self.lab
        self.set_objects(False)
        lab.ignore_echo(True)
        self.addCleanup(lab.ignore_echo, False)
        stack = [{"label": 16005, "tc": 0, "s": 0, "ttl": 1},
                 {"label": 24001, "tc": 5, "s": 1, "ttl": 1}]

        def outgoing(address):
            return {"role": "outgoing", "ifindex": 7, "address": address, "name": "ge-0/0/1.0",
                    "mtu": 9000}
        # (kind, the destination hop's mpls, its interface for a destination)
        cases = [("labels", stack, None),
                 ("labels-interface", stack, outgoing),
                 ("old", stack, None),
                 ("bad-sum", None, None),
                 ("long-name", stack, None)]
        for kind, labels, interface in cases:
            for what, ping_sockets, target, near, user in self.runs():
                with self.subTest(kind=kind, run=what):
                    lab.set_ping_sockets(ping_sockets)
                    v6 = ":" in target
                    responder = lab.spawn(
                        "dst", [sys.executable, "-B", os.path.join(netlab.HERE,
                                                                   "extension_responder.py"),
                                "--family", "6" if v6 else "4",
                                "--peer", lab.src6 if v6 else lab.src, "--address", target,
                                "--kind", kind, "--run-seconds", "30"],
                        stdout=subprocess.PIPE, universal_newlines=True)
                    try:
                        self.assertEqual(responder.stdout.readline(), "ready\n")
                        line = self.line(target, user, "-n")
                    finally:
                        responder.kill()
                        responder.wait()
                    hops = line["hops"]
                    # The hop is kept whatever its extension says.
                    self.assertEqual([hop["address"] for hop in hops], [near[1], near[2], target],
                                     line)
                    self.assertEqual(line["end"], "reached", line)
                    last = hops[2]
                    self.assertEqual(last.get("mpls"), labels, last)
                    self.assertEqual(last.get("interface"),
                                     interface(target) if interface else None, last)
                    for hop in hops[:2]:
                        self.assertEqual(sorted(hop), ["address", "hop", "lost", "ms", "name"], hop)


if __name__ == "__main__":
    netlab.main(needs=["setpriv"])
