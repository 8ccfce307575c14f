"""What the benchmark reads and computes, without any network or process.

Both tools' output is parsed into the same shape, a list of hops:

    {"hop": 1, "address": "10.0.1.1", "name": None,
     "ms": [0.045, 0.020, None], "notes": ["", "", ""]}

``ms`` holds one entry a probe, None for a probe without an answer.
"""

import math
import os
import re
import subprocess
import xml.etree.ElementTree as ElementTree

# ---- hopscope: one XML document per host -------------------------------------

_DOCUMENT_START = re.compile(r"<\?xml\b")


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def _child_text(element, name):
    for child in element:
        if _local(child.tag) == name:
            return child.text if child.text is not None else ""
    return None


def parse_hopscope(text):
    """Splits hopscope's standard output into documents.

    Returns a list of {"target": str or None, "hops": [...], "error": bool}.
    A document closed early by a failed probe has its last hop's address
    "error", error True, and the failed probe as a None time.  Raises ValueError on output that is not a
    sequence of well-formed documents.
    """
    starts = [m.start() for m in _DOCUMENT_START.finditer(text)]
    if not starts:
        if text.strip():
            raise ValueError("hopscope output has no XML document")
        return []
    if text[: starts[0]].strip():
        raise ValueError("text before the first XML document")
    documents = []
    for begin, end in zip(starts, starts[1:] + [len(text)]):
        chunk = text[begin:end]
        try:
            root = ElementTree.fromstring(chunk.encode("utf-8"))
        except ElementTree.ParseError as error:
            raise ValueError("malformed hopscope document: %s" % error) from None
        documents.append(_read_document(root))
    return documents


def _read_document(root):
    trace = None
    for element in root.iter():
        if _local(element.tag) == "traceroute":
            trace = element
            break
    if trace is None:
        raise ValueError("hopscope document without <traceroute>")
    document = {"target": _child_text(trace, "target"), "hops": [], "error": False}
    for hop in trace:
        if _local(hop.tag) != "hop":
            continue
        count = _child_text(hop, "count")
        times = [float(child.text) for child in hop if _local(child.tag) == "ms"]
        address = _child_text(hop, "ip")
        name = _child_text(hop, "hostname")
        if name == "!Unknown!":
            name = None
        document["hops"].append({
            "hop": int(count) if count is not None else None,
            "address": address,
            "name": name,
            "ms": times,
            "notes": [""] * len(times),
        })
        if address == "error":
            # The probe that failed: hopscope closes the document at once.
            document["error"] = True
            document["hops"][-1]["ms"].append(None)
            document["hops"][-1]["notes"].append("")
    return document


# ---- traceroute: one text line per hop -----------------------------------------

_HOP_LINE = re.compile(r"^\s*(\d+)\s+(.*)$")
_DOTTED = re.compile(r"^\d{1,3}(?:\.\d{1,3}){3}$")
_IPV6 = re.compile(r"^[0-9a-f]*:[0-9a-f:]*(?:\d{1,3}(?:\.\d{1,3}){3})?$")
_NUMBER = re.compile(r"^\d+(?:\.\d+)?$")


def parse_traceroute(text):
    """Reads the hop lines of traceroute's output, e.g.

        " 1  10.0.1.1  0.045 ms  0.020 ms  0.019 ms"
        " 5  host.example (10.0.5.1)  0.1 ms * 10.0.6.1  0.2 ms !H"
        " 2  fd00:5:2::1  0.051 ms  0.024 ms  0.022 ms"             (traceroute -6)

    Other lines (the "traceroute to ..." header) are skipped.  A probe's
    address is the last one printed before it on its line; the hop's
    address is its first answered probe's.
    """
    hops = []
    for line in text.splitlines():
        match = _HOP_LINE.match(line)
        if not match:
            continue
        tokens = match.group(2).split()
        hop = {"hop": int(match.group(1)), "address": None, "name": None,
               "ms": [], "notes": []}
        current_address = None
        current_name = None
        i = 0
        while i < len(tokens):
            token = tokens[i]
            if token == "*":
                hop["ms"].append(None)
                hop["notes"].append("")
            elif _NUMBER.match(token) and i + 1 < len(tokens) and tokens[i + 1] == "ms":
                hop["ms"].append(float(token))
                hop["notes"].append("")
                if hop["address"] is None:
                    hop["address"] = current_address
                    hop["name"] = current_name
                i += 1
            elif token.startswith("!"):
                if hop["notes"]:
                    hop["notes"][-1] = token
            elif token.startswith("(") and token.endswith(")"):
                current_address = token[1:-1]
            elif _DOTTED.match(token) or _IPV6.match(token):
                current_address = token
                current_name = None
            elif token.startswith("<") and token.endswith(">"):
                pass  # an ICMP extension (-e)
            else:
                current_name = token
                current_address = None
            i += 1
        hops.append(hop)
    return hops


# ---- bench/floor.c: "HOP ADDRESS US US US" ---------------------------------------


def parse_floor(text):
    """Reads floor's lines: hop, address (or *), then microseconds or *."""
    hops = []
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 2 or not fields[0].isdigit():
            continue
        times = [None if f == "*" else int(f) / 1000.0 for f in fields[2:]]
        hops.append({"hop": int(fields[0]), "address": None if fields[1] == "*" else fields[1],
                     "name": None, "ms": times, "notes": [""] * len(times)})
    return hops


# ---- checks and statistics ------------------------------------------------------


def trace_summary(hops, destination):
    """How complete one trace is: hops listed, probes lost, destination reached."""
    lost = sum(1 for hop in hops for ms in hop["ms"] if ms is None)
    answered = sum(1 for hop in hops for ms in hop["ms"] if ms is not None)
    reached = bool(hops) and hops[-1]["address"] == destination
    return {"hops": len(hops), "answered": answered, "lost": lost, "reached": reached}


def least_paced_seconds(errors, burst=6, interval_s=1.0):
    """The least time in which one router that rations as Linux does (burst
    errors at once, then one an interval) can send this many errors."""
    return max(0, errors - burst) * interval_s


def unanswered(hops):
    """Probes without an answer over a trace's hops (traceroute's `*`,
    hopscope's error close)."""
    return sum(1 for hop in hops for ms in hop["ms"] if ms is None)


def hop_times(hops, hop_number):
    """The answered probe times of one hop, [] when the hop is absent."""
    for hop in hops:
        if hop["hop"] == hop_number:
            return [ms for ms in hop["ms"] if ms is not None]
    return []


def first_probe_excess_us(times):
    """How much longer the first probe of a hop took than the median of the
    others, in microseconds, from one run's times of that hop (ms, None for
    a probe without an answer); None unless all of at least two answered."""
    if len(times) < 2 or None in times:
        return None
    return (times[0] - median(times[1:])) * 1000


def quantile(values, q):
    """Linear interpolation between closest ranks (numpy's default)."""
    if not values:
        return math.nan
    ordered = sorted(values)
    position = (len(ordered) - 1) * q
    low = math.floor(position)
    high = math.ceil(position)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def median(values):
    return quantile(values, 0.5)


def describe(values):
    return {"n": len(values), "median": median(values), "p10": quantile(values, 0.1),
            "p90": quantile(values, 0.9),
            "min": min(values) if values else math.nan,
            "max": max(values) if values else math.nan}


def ratio(numerator, denominator):
    if denominator == 0 or math.isnan(denominator) or math.isnan(numerator):
        return math.nan
    return numerator / denominator


def linear_fit(xs, ys):
    """Least-squares line through the points: (slope, intercept)."""
    if len(xs) != len(ys) or len(xs) < 2:
        raise ValueError("a line needs at least two points")
    n = len(xs)
    mean_x = sum(xs) / n
    mean_y = sum(ys) / n
    sxx = sum((x - mean_x) ** 2 for x in xs)
    if sxx == 0:
        raise ValueError("all points at one x")
    slope = sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / sxx
    return slope, mean_y - slope * mean_x


# ---- instruction and system-call counts --------------------------------------

_CALLGRIND_TOTAL = re.compile(r"^(?:summary|totals):\s+(\d+)", re.MULTILINE)
_STRACE_TOTAL = re.compile(r"^\s*100\.00\s+\S+\s+(?:\S+\s+)?(\d+)\s+(?:\d+\s+)?total\s*$",
                           re.MULTILINE)


def callgrind_instructions(text):
    """Instructions (Ir) of a whole run from a callgrind output file's text:
    its "summary:" line (or "totals:"); every part of a run that forked is
    summed.  Raises ValueError when there is none."""
    found = [int(m.group(1)) for m in _CALLGRIND_TOTAL.finditer(text)
             if m.group(0).startswith("summary")]
    if not found:
        found = [int(m.group(1)) for m in _CALLGRIND_TOTAL.finditer(text)]
    if not found:
        raise ValueError("no summary line in callgrind output")
    return sum(found)


def strace_calls(text):
    """System calls of a run from `strace -c` output: the calls column of
    its total line.  Raises ValueError when there is none."""
    match = _STRACE_TOTAL.search(text)
    if match is None:
        raise ValueError("no total line in strace -c output")
    return int(match.group(1))


def per_added_probe(fewer, more, probes_fewer, probes_more, hops):
    """Instructions of one added probe: the difference of two runs over the
    same hops, divided by the probes added."""
    return (more - fewer) / ((probes_more - probes_fewer) * hops)


def write_section(path, lines, begin, end, heading):
    """Puts the block of lines (from begin to end) in the document at path in
    place of the one there, or appends it under heading; prints it."""
    with open(path) as doc:
        text = doc.read()
    block = "\n".join(lines)
    if begin in text:
        text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
    else:
        text = text.rstrip("\n") + "\n\n## " + heading + "\n\n" + block + "\n"
    with open(path, "w") as doc:
        doc.write(text)
    print(block)


def namespace_bench_tool(repo):
    """The binary a namespace benchmark measures ($HOPSCOPE, or a release
    build of the checkout in build-bench) and the checkout's short commit."""
    if "HOPSCOPE" in os.environ:
        tool = os.path.abspath(os.environ["HOPSCOPE"])
    else:
        folder = os.path.join(repo, "build-bench")
        subprocess.run(["cmake", "-S", repo, "-B", folder, "-DCMAKE_BUILD_TYPE=Release",
                        "-DHOPSCOPE_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", folder, "-j", str(os.cpu_count())], check=True,
                       stdout=subprocess.DEVNULL)
        tool = os.path.join(folder, "hopscope")
    commit = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"],
                            stdout=subprocess.PIPE).stdout.decode().strip()
    return tool, commit
