"""What a power cut leaves on the stick, at every moment of an update.

The stick's write stream during a real update (qemu's blklogwrites filter under the USB
disk, write_log.py) is replayed onto the image the stick started from, up to every flush and
every write in between; each such state is what the stick holds had its power gone right
after that write reached it. (Writes are taken in the order they completed; a stick that
reorders writes between two flushes could leave more states than these.)

At each state the device's view is checked, as the device reads its own storage when it
installs (stick_image.py reads the volume by its on-disk structures):
- under the firmware's name (any letter case): the old firmware, none, or the new one, whole:
  byte for byte, its clusters allocated and claimed by no other entry (a cluster two entries
  share is freed with the other one: removing a leftover temporary would break the firmware);
- no other "*.fup" name, which the device could take for a firmware;
- what the filesystem's checker says (recorded, counted by finding, not a failure: a dirty
  flag, a stale free count or clusters no entry claims are what any cut leaves, and none of
  them changes what the device reads under the name).
A state fails on the first two: the name holding anything but old, nothing or new whole, or
another *.fup.

    report = analyse(start_image, log_path, old=OLD, new=NEW)
    print(report.summary())
    report.failures          # the failing states, each with the writes that led to it

    python3 power_cut.py START LOG OLD NEW [--name update.fup] [--budget N]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections import Counter
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stick_image  # noqa: E402
import write_log  # noqa: E402

FW = "update.fup"
OUTCOMES = ("old", "none", "new", "broken")
# States checked at most per log: every flush point, then writes evenly spread.
BUDGET = 400


@dataclass
class State:
    n: int                     # entries of the log applied
    durable: bool              # what a completed flush made durable (or the start)
    under: str                 # one of OUTCOMES: what the firmware's name holds
    detail: str = ""           # why "broken"
    others: list = field(default_factory=list)   # other *.fup names, with what they hold
    clean: bool = True         # the checker found nothing
    findings: list = field(default_factory=list)  # the checker's findings, numbers blanked
    fsck_text: str = ""

    @property
    def failed(self):
        return self.under == "broken" or bool(self.others)


@dataclass
class Report:
    fs: str
    entries: int               # of the log
    candidates: int            # distinct states the log has
    states: list
    log: object = None
    regions: dict = field(default_factory=dict)   # entry index -> what it wrote

    @property
    def failures(self):
        return [s for s in self.states if s.failed]

    def counts(self):
        return Counter(s.under for s in self.states)

    def summary(self):
        c = self.counts()
        lines = ["%s: %d states checked (of %d in a log of %d entries; %d after a flush): %s"
                 % (self.fs, len(self.states), self.candidates, self.entries, sum(s.durable for s in self.states),
                    ", ".join("%s %d" % (o, c.get(o, 0)) for o in OUTCOMES)),
                 "  other *.fup names: %d states" % sum(1 for s in self.states if s.others),
                 "  checker: clean %d, findings in %d" % (sum(s.clean for s in self.states),
                                                          sum(not s.clean for s in self.states))]
        for finding, k in sorted(Counter(f for s in self.states for f in set(s.findings)).items(),
                                 key=lambda x: -x[1]):
            lines.append("    %4d  %s" % (k, finding))
        for s in self.failures:
            lines.append("  FAILED at %d entries%s: %s%s" % (s.n, " (after a flush)" if s.durable else "",
                                                             s.under + (" (%s)" % s.detail if s.detail else ""),
                                                             "; other: %s" % s.others if s.others else ""))
        return "\n".join(lines)

    def writes_before(self, state, flushes=2):
        """The log's entries from the `flushes`-th last flush before the state up to it,
        described by what they wrote: the order of writes that produced the state."""
        entries = self.log.entries[:state.n]
        start, seen = 0, 0
        for e in reversed(entries):
            if e.is_flush:
                seen += 1
                if seen == flushes:
                    start = e.index
                    break
        return ["%s: %s" % (e.describe(self.log.sectorsize), self.regions.get(e.index, ""))
                for e in entries[start:]]


def candidate_states(log):
    """(n, durable) for every distinct state of the log: n entries applied. A flush makes
    the state of the write before it durable; it is listed once, as durable."""
    states = {0: True}
    last = 0
    for e in log.entries:
        if e.is_flush:
            states[last] = True
        elif e.nr_sectors and not e.flags & write_log.MARK:
            last = e.index + 1
            states.setdefault(last, False)
    return sorted(states.items())


def pick(candidates, budget):
    """All of them if they fit; else every durable one, the last one, and the rest evenly
    spread over what is left of the budget."""
    if len(candidates) <= budget:
        return candidates
    keep = {n for n, durable in candidates if durable} | {candidates[-1][0]}
    rest = [c for c in candidates if c[0] not in keep]
    room = max(budget - len(keep), 0)
    if room and rest:
        step = len(rest) / room
        keep |= {rest[int(i * step)][0] for i in range(min(room, len(rest)))}
    return [c for c in candidates if c[0] in keep]


_NUMBER = re.compile(r"\d+")
_TEMPORARY = re.compile(r"\.tamo-[0-9A-Za-z]+")
_FSCK_NOISE = re.compile(r"^(fsck\.fat |exfatprogs version|e2fsck |Pass \d|PART: |Leaving filesystem|Fix\? no|"
                         r"Clear\? no|Ignore\? yes|Delete \(y/N\)|\s*$|\*\*\*\*|Checking|Starting check|"
                         r"\s+(Auto-correcting|Automatically|Not automatically|Truncating|Setting|Leaving|Removing|\d+:\d+/\d+)|"
                         r"This is mostly harmless|Perform changes|"
                         r"Salvage\? no|Recreate\? no|Relocate\? no)")


def findings(text):
    """The checker's findings, one a line, with numbers blanked so that equal findings count
    together: "Free cluster summary wrong (N vs. really N)"."""
    out, path = [], ""
    for line in text.splitlines():
        if _FSCK_NOISE.match(line):
            continue
        if line.startswith("/") and not line.startswith("/ "):
            path = _TEMPORARY.sub(".tamo-*", line.strip())
            continue
        text = _NUMBER.sub("N", _TEMPORARY.sub(".tamo-*", line.strip()))
        text = re.sub(r"0xN[0-9a-f]*", "0xN", text)
        out.append(("%s: %s" % (path, text)) if line.startswith(" ") and path else text)
        if not line.startswith(" "):
            path = ""
    return out


def classify(vol, old, new, name=FW):
    """(under, detail, others) for one volume."""
    try:
        entries = vol.entries()
    except Exception as err:  # a state whose folder cannot be read at all
        return "broken", "the root folder cannot be read: %s" % err, []
    # A FAT entry answers to its short name too: a reader of 8.3 names sees only that.
    def names(e):
        return {e.name.casefold(), e.short.casefold()} - {""}
    under = [e for e in entries if name.casefold() in names(e)]
    others = []
    for e in entries:
        if e not in under and not e.is_dir and any(n.endswith(".fup") for n in names(e)):
            others.append("%s%s (%d bytes)" % (e.name, " alias " + e.short if e.short and e.short != e.name else "",
                                               e.size))
    if not under:
        return "none", "", others
    if len(under) > 1:
        return "broken", "%d entries under the name" % len(under), others
    e = under[0]
    if e.is_dir:
        return "broken", "a folder under the name", others
    try:
        data = vol.read_entry(e)
    except stick_image.Unreadable as err:
        return "broken", "%d bytes in the entry, unreadable: %s" % (e.size, err), others
    what = "old" if data == old else "new" if data == new else None
    if what is None:
        return "broken", "%d bytes, neither the old firmware nor the new" % len(data), others
    if vol.fs != "ext4" and data:
        mine = set(vol.clusters(e))
        for other in entries:
            if other is e or other.is_dir:
                continue
            try:
                shared = mine & set(vol.clusters(other))
            except stick_image.Unreadable:
                continue
            if shared:
                return "broken", "%s, its clusters shared with %s (%d)" % (what, other.name, len(shared)), others
    return what, "", others


def _journal_replayed(part, work):
    """ext4: the state as the next mount sees it, its journal replayed (on a copy)."""
    copy = os.path.join(work, "recovered.img")
    shutil.copyfile(part, copy)
    subprocess.run(["e2fsck", "-E", "journal_only", "-y", copy], capture_output=True)
    return copy


def analyse(start_image, log_path, old, new, name=FW, budget=BUDGET, progress=None):
    """Replays the log onto a copy of the start image's first partition and checks every
    state picked (see pick()); returns a Report."""
    log = write_log.WriteLog(log_path)
    offset, length = stick_image.partition_of(start_image)
    candidates = candidate_states(log)
    chosen = pick(candidates, budget)
    work = tempfile.mkdtemp(prefix="tamo-powercut-")
    states = []
    try:
        part = os.path.join(work, "part.img")
        report = Report(fs="", entries=len(log.entries), candidates=len(candidates), states=states, log=log)
        with write_log.Replayer(log, start_image, part, window=(offset, length)) as r:
            report.fs = stick_image.Volume(part).fs
            for i, (n, durable) in enumerate(chosen):
                r.advance(n)
                path = _journal_replayed(part, work) if report.fs == "ext4" else part
                vol = stick_image.Volume(path)
                under, detail, others = classify(vol, old, new, name)
                check = vol.check()
                states.append(State(n, durable, under, detail, others, check.clean,
                                    [] if check.clean else findings(check.text), check.text))
                if progress and i % 50 == 49:
                    progress("%s: %d of %d states" % (report.fs, i + 1, len(chosen)))
        report.regions = describe_writes(log, start_image, part, offset, length, name)
        return report
    finally:
        shutil.rmtree(work, ignore_errors=True)


def describe_writes(log, start_image, final_part, offset, length, name):
    """For each write of the log, what it touched: the regions of the volume, and for data
    clusters the file that holds them at the start or at the end."""
    before = stick_image.Volume(start_image, offset, length)
    after = stick_image.Volume(final_part)
    owners = {}
    if before.fs != "ext4":
        for vol, when in ((before, "before"), (after, "after")):
            for e in vol.entries():
                try:
                    for c in vol.clusters(e):
                        owners.setdefault(c, "%s's data (%s)" % (e.name, when))
                except stick_image.Unreadable:
                    pass
    out = {}
    ss = log.sectorsize
    for e in log.entries:
        if not e.is_write:
            continue
        lo, hi = e.sector * ss - offset, (e.sector + e.nr_sectors) * ss - offset
        if hi <= 0 or lo >= length:
            out[e.index] = "outside the partition (the partition table)"
            continue
        parts, seen = [], set()
        for pos in range(max(lo, 0), min(hi, length), ss):
            kind, number = after.region(pos)
            if kind == "data" and number in owners:
                label = owners[number]
            elif kind.startswith("FAT") and number is not None:
                label = kind
            else:
                label = kind
            if label not in seen:
                seen.add(label)
                parts.append(label)
        first_kind, first_number = after.region(max(lo, 0))
        where = ("entry %d" % first_number if first_kind.startswith("FAT") else
                 "cluster %d" % first_number if first_number is not None else "")
        out[e.index] = ", ".join(parts) + (" from %s" % where if where else "")
    return out


def main(argv):
    p = argparse.ArgumentParser(description="Every power-cut state of a recorded update")
    p.add_argument("start", help="the stick's image before the update")
    p.add_argument("log", help="the write log recorded under the stick")
    p.add_argument("old", help="the old firmware's bytes (a file)")
    p.add_argument("new", help="the new firmware's bytes (a file)")
    p.add_argument("--name", default=FW)
    p.add_argument("--budget", type=int, default=BUDGET)
    p.add_argument("--writes", action="store_true", help="list every write with what it touched")
    a = p.parse_args(argv)
    with open(a.old, "rb") as f:
        old = f.read()
    with open(a.new, "rb") as f:
        new = f.read()
    report = analyse(a.start, a.log, old, new, a.name, a.budget)
    print(report.summary())
    if a.writes:
        for e in report.log.entries:
            print("  " + e.describe(report.log.sectorsize) + ": " + report.regions.get(e.index, ""))
    for s in report.failures[:3]:
        print("writes up to the state at %d entries:" % s.n)
        for line in report.writes_before(s):
            print("  " + line)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
