#!/usr/bin/env python3
"""Read hopscope's report documents and print one JSON object per route.

    hopscope [options] host... | hopscope_reader.py
    hopscope -j [options] host... | hopscope_reader.py
    hopscope_reader.py saved-run.xml another-run.xml

The same records come from the XML and from hopscope's own JSON Lines
(-j), which the reader knows by their first byte; from JSON Lines they
also carry the tool's "end" ("reached", "unreachable" with "icmp", "gap",
"hop-limit", "interrupted"), "address", "family", "source" and "started",
each hop the tool's "lost" (its probes that went unanswered before an
answer came, or at a gap), "mpls" and "interface" where it has them, and
a host that did not resolve gives "ended": "unresolved" with its "error".

hopscope writes one XML document per host, one after another; this reader
splits the stream at each "<?xml" declaration (inside a document every "<"
of a text is escaped, so a declaration can only start a new document),
reads each document with ElementTree, and prints, one line each:

    {"input": "-", "document": 1, "target": "www.example.org",
     "hops": [{"hop": 1, "ip": "192.0.2.1", "hostname": "gw.example.org",
               "times": [0.412, 0.388, 0.395]}, ...],
     "ended": "complete", "reached": null}

"hostname" is null for "!Unknown!"; "times" is empty for a run with -q.
"ended" says how the document ended:

  complete    closed normally: the last hop is the destination, or the hop
              limit (-m) ran out.  The document does not say which.
  error       a probe got no answer; "error_hop" is that hop's number.  The
              hop is in "hops" with "ip" and "hostname" null and the times
              of the probes answered before.
  cut short   the document stops before its end (the trace was killed);
              "hops" holds the hops that were complete, "cut_hop" the number
              of the hop that had begun, or null when none had.
  malformed   not a hopscope document, or not XML; "problem" says why.

"ip" is the dotted address for IPv4 and inet_ntop's text for IPv6 (RFC
5952: lower case, the longest run of zero groups as "::").

"reached" tells whether the last hop in "hops" is the destination.  The
document names the target only as typed, so this is known when the target
is an IPv4 address or an IPv6 literal: true when the last hop's ip is that
address (an IPv6 one in its RFC 5952 form, whatever form was typed, without
a scope such as %eth0; an IPv4-mapped one, ::ffff:a.b.c.d, as the IPv4
address it is traced as), false otherwise.  For a host name it is false for a route with no hop or one
that ended in an error, and null otherwise (resolve the name yourself and
compare it with the last hop's ip if you need to know).

Exit status: 0 when every document was read whole (complete or error), 1
when one was cut short or malformed, 2 when an input could not be read.
Python 3 standard library only.
"""

import argparse
import json
import re
import socket
import sys
import xml.etree.ElementTree as ET

NAMESPACE = "http://hopscope.example.org/projects/hopscope.php"
UNKNOWN_NAME = "!Unknown!"
DECLARATION = b"<?xml"
_ROOT_CLOSE = re.compile(rb"</(?:[^\s<>/:]+:)?urlset\s*>")


def _tag(name):
    return "{%s}%s" % (NAMESPACE, name)


def split_documents(chunks):
    """Yields the documents of a stream of byte chunks (or lines) as soon as
    the next declaration, or the end of the stream, shows each is over."""
    pending = b""
    for chunk in chunks:
        pending += chunk
        # Each declaration after the start of the pending text ends the
        # document before it.
        start = pending.find(DECLARATION, 1)
        while start != -1:
            yield pending[:start]
            pending = pending[start:]
            start = pending.find(DECLARATION, 1)
    if pending.strip():
        yield pending


class _Route:
    def __init__(self):
        self.target = None
        self.hops = []
        self.hop = None  # the hop element being read
        self.text = None
        self.error_hop = None

    def start(self, tag):
        if tag == _tag("hop"):
            self.hop = {"hop": None, "ip": None, "hostname": None, "times": []}
        self.text = None

    def end(self, element):
        tag, text = element.tag, element.text or ""
        hop = self.hop
        if tag == _tag("target"):
            self.target = text
        elif hop is not None and tag == _tag("count"):
            hop["hop"] = int(text)
        elif hop is not None and tag == _tag("ms"):
            hop["times"].append(float(text))
        elif hop is not None and tag == _tag("hostname"):
            hop["hostname"] = None if text == UNKNOWN_NAME else text
        elif hop is not None and tag == _tag("ip"):
            if text == "error":
                self.error_hop = hop["hop"]
            else:
                hop["ip"] = text
        elif tag == _tag("hop"):
            self.hops.append(hop)
            self.hop = None


_MAPPED = b"\0" * 10 + b"\xff\xff"


def _target_address(target):
    """The address a target typed as an IPv4 address or an IPv6 literal
    (with or without a scope, as in fe80::1%eth0) stands for, read the way
    the tool reads it, in the text the document gives it; None for a host
    name.  An IPv4-mapped address is traced over IPv4: its IPv4 text."""
    if not target or any(c.isspace() for c in target):
        return None
    try:
        return socket.inet_ntoa(socket.inet_aton(target))
    except (OSError, UnicodeError, ValueError):
        pass
    try:
        packed = socket.inet_pton(socket.AF_INET6, target.split("%", 1)[0])
    except (OSError, UnicodeError, ValueError):
        return None
    if packed.startswith(_MAPPED):
        return socket.inet_ntoa(packed[12:])
    return socket.inet_ntop(socket.AF_INET6, packed)


def _reached(route, ended):
    if ended == "malformed":
        return None
    address = _target_address(route.target)
    last_ip = route.hops[-1]["ip"] if route.hops else None
    if address is not None:
        return last_ip == address
    if not route.hops or ended == "error":
        return False
    return None


def _hop_in_progress(route):
    if route.hop is None:
        return None
    if route.hop["hop"] is not None:
        return route.hop["hop"]
    # Cut before its count: hops are numbered 1, 2, 3, ... in order.
    return len(route.hops) + 1


def _record(route, ended, problem=None):
    record = {"target": route.target, "hops": route.hops, "ended": ended}
    if ended == "error":
        record["error_hop"] = route.error_hop
    if ended == "cut short":
        record["cut_hop"] = _hop_in_progress(route)
    record["reached"] = _reached(route, ended)
    if problem is not None:
        record["problem"] = problem
    return record


def read_document(document):
    """Returns the records of one document: normally one; two when the text
    after a complete document is the start of another, cut short."""
    parser = ET.XMLPullParser(events=("start", "end"))
    route = _Route()
    depth = 0
    root_closed = False

    def consume():
        nonlocal depth, root_closed
        for event, element in parser.read_events():
            if event == "start":
                if depth == 0 and element.tag != _tag("urlset"):
                    raise ValueError("the root element is %s, not {%s}urlset"
                                     % (element.tag, NAMESPACE))
                depth += 1
                route.start(element.tag)
            else:
                depth -= 1
                route.end(element)
                if depth == 0:
                    root_closed = True

    at_end = False
    try:
        parser.feed(document)
        consume()
        at_end = True
        parser.close()
    except ValueError as error:
        return [_record(route, "malformed", str(error))]
    except ET.ParseError as error:
        if root_closed:
            return [_record(route, _ending(route)), _after_document(document, error)]
        if at_end:
            # Everything fed was accepted: the input ended too soon.
            return [_record(route, "cut short")]
        return [_record(route, "malformed", str(error))]
    return [_record(route, _ending(route))]


def _after_document(document, error):
    """The record of what follows a complete document's root element."""
    matches = list(_ROOT_CLOSE.finditer(document))
    extra = document[matches[-1].end():].strip() if matches else b""
    # Only a declaration cut short can be left here: a whole one would have
    # started a document of its own.
    if extra and DECLARATION.startswith(extra):
        return _record(_Route(), "cut short")
    return _record(_Route(), "malformed", "text after the document: %s" % error)


def _ending(route):
    return "error" if route.error_hop is not None else "complete"


def split_lines(chunks):
    """Yields the lines of a stream of byte chunks, each with its line end,
    as soon as it is whole; a last line without one as it is."""
    pending = b""
    for chunk in chunks:
        pending += chunk
        end = pending.find(b"\n")
        while end != -1:
            yield pending[:end + 1]
            pending = pending[end + 1:]
            end = pending.find(b"\n")
    if pending.strip():
        yield pending


def read_json_line(line):
    """The record of one line of hopscope -j: the same fields as for a
    document, and the tool's own "end", "address", "family", "source",
    "started" and "icmp", and each hop's "lost", "mpls" and "interface".  A last line without its line end (the run was killed) is "cut
    short", with the hops it finished."""
    whole = line.endswith(b"\n")
    try:
        value = json.loads(line.decode("utf-8"))
    except ValueError as error:
        if whole:
            return {"target": None, "hops": [], "ended": "malformed", "reached": None,
                    "problem": str(error)}
        try:  # cut after a finished hop: close the list and the object
            value = json.loads((line + b"]}").decode("utf-8"))
        except ValueError:
            value = {}
        value["end"] = "cut"
    if not isinstance(value, dict):
        return {"target": None, "hops": [], "ended": "malformed", "reached": None,
                "problem": "not a JSON object"}
    if "error" in value:
        return {"target": value.get("target"), "hops": [], "ended": "unresolved",
                "error": value["error"], "reached": False}
    hops = []
    for h in value.get("hops", []):
        entry = {"hop": h.get("hop"), "ip": h.get("address"), "hostname": h.get("name"),
                 "times": h.get("ms", [])}
        for key in ("lost", "mpls", "interface"):
            if key in h:
                entry[key] = h[key]
        hops.append(entry)
    end = value.get("end")
    record = {"target": value.get("target"), "hops": hops}
    if end == "gap":
        record["ended"] = "error"
        record["error_hop"] = hops[-1]["hop"] if hops else None
    elif end in ("interrupted", "cut"):
        record["ended"] = "cut short"
        record["cut_hop"] = None
    else:
        record["ended"] = "complete"
    last_ip = hops[-1]["ip"] if hops else None
    record["reached"] = last_ip is not None and last_ip == value.get("address")
    for key in ("end", "address", "family", "source", "started", "icmp"):
        if key in value and value[key] != "cut":
            record[key] = value[key]
    return record


def _first_byte(chunks):
    """The stream's first byte that is not white space, and the stream again
    (what was read to find it included)."""
    seen = []
    iterator = iter(chunks)
    for chunk in iterator:
        seen.append(chunk)
        stripped = chunk.lstrip()
        if stripped:
            def again():
                yield from seen
                yield from iterator
            return stripped[:1], again()
    return b"", iter(seen)


def read_stream(chunks, name="-"):
    """Yields a record for every route in a stream of byte chunks: hopscope's
    XML documents, or its JSON Lines (-j), told apart by the first byte."""
    first, chunks = _first_byte(chunks)
    index = 0
    if first == b"{":
        for line in split_lines(chunks):
            index += 1
            yield dict({"input": name, "document": index}, **read_json_line(line))
        return
    for document in split_documents(chunks):
        for record in read_document(document):
            index += 1
            yield dict({"input": name, "document": index}, **record)


def main(argv=None):
    arguments = argparse.ArgumentParser(
        description="Print one JSON object per route in hopscope's output.")
    arguments.add_argument("files", nargs="*", metavar="FILE",
                           help="saved output of hopscope; standard input when none or -")
    arguments.add_argument("--indent", type=int, default=None,
                           help="indent the JSON (one object per line without it)")
    options = arguments.parse_args(argv)

    status = 0
    for name in options.files or ["-"]:
        try:
            stream = sys.stdin.buffer if name == "-" else open(name, "rb")
        except OSError as error:
            print("hopscope_reader: %s: %s" % (name, error.strerror), file=sys.stderr)
            status = 2
            continue
        try:
            for record in read_stream(stream, name):
                json.dump(record, sys.stdout, indent=options.indent, ensure_ascii=False)
                sys.stdout.write("\n")
                sys.stdout.flush()
                if record["ended"] in ("cut short", "malformed") and status == 0:
                    status = 1
        except OSError as error:
            print("hopscope_reader: %s: %s" % (name, error.strerror), file=sys.stderr)
            status = 2
        finally:
            if stream is not sys.stdin.buffer:
                stream.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
