"""The write stream of a stick, as qemu's blklogwrites filter records it, read and replayed.

The log is in the dm-log-writes format (all fields little-endian):
  sector 0            superblock: magic 0x6a736677736872, version 1, nr_entries (u64),
                      sectorsize (u32); rewritten at every flush, so it may count fewer
                      entries than follow it
  then per entry      one sector: sector (u64), nr_sectors (u64), flags (u64), data_len (u64),
                      then nr_sectors sectors of the written data (none for a discard; zeros
                      for a write of zeros); a mark carries data_len bytes of text in its own
                      sector after the header
Flags: FLUSH 1, FUA 2, DISCARD 4, MARK 8. The entries are in the order the writes completed
on the image below the filter, which is the order they reached the stick.

Replaying the first n entries onto a copy of the starting image gives what the stick would
hold had its power gone after the n-th write completed:

    log = WriteLog("stick.log")
    with Replayer(log, "start.img", "state.img", window=(1 << 20, length)) as r:
        r.advance(n)     # state.img now holds the partition after entry n

    python3 write_log.py dump LOG
    python3 write_log.py replay LOG START OUT [N]
"""

import os
import struct
import sys
from dataclasses import dataclass

MAGIC = 0x6A736677736872
VERSION = 1
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
_KNOWN = FLUSH | FUA | DISCARD | MARK


class LogError(Exception):
    pass


@dataclass
class LogEntry:
    index: int           # 0-based position in the log
    sector: int          # in units of the log's sector size
    nr_sectors: int
    flags: int
    data_pos: int        # where its data starts in the log file (-1: no data)
    mark: str = ""
    counted: bool = True  # covered by the superblock's count (written before its last flush)

    @property
    def is_flush(self):
        return bool(self.flags & FLUSH)

    @property
    def is_write(self):
        return not self.flags & (DISCARD | MARK) and self.nr_sectors > 0

    def describe(self, sectorsize=512):
        kinds = [n for f, n in ((FLUSH, "flush"), (FUA, "fua"), (DISCARD, "discard"), (MARK, "mark")) if self.flags & f]
        what = "+".join(kinds) if kinds else "write"
        if self.flags & MARK:
            return "#%d mark %r" % (self.index, self.mark)
        if not self.nr_sectors:
            return "#%d %s" % (self.index, what)
        return "#%d %s sector %d +%d (%d bytes)" % (self.index, what, self.sector, self.nr_sectors,
                                                   self.nr_sectors * sectorsize)


class WriteLog:
    """The entries of a log file. Entries past the superblock's count (written after the
    last flush) are kept, marked `counted=False`; a torn last entry (its data cut short,
    as when qemu is killed mid-write) is dropped and noted in `torn`."""

    def __init__(self, path):
        self.path = path
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            sb = f.read(32)
            if len(sb) < 28:
                raise LogError("%s: too short for a superblock" % path)
            magic, version, count, self.sectorsize = struct.unpack_from("<QQQI", sb)
            if magic != MAGIC:
                raise LogError("%s: not a dm-log-writes log (magic %#x)" % (path, magic))
            if version != VERSION:
                raise LogError("%s: log version %d, not %d" % (path, version, VERSION))
            ss = self.sectorsize
            if ss < 512 or ss & (ss - 1):
                raise LogError("%s: bad sector size %d" % (path, ss))
            self.counted = count
            self.entries, self.torn = [], None
            pos = ss
            while pos + ss <= size:
                f.seek(pos)
                head = f.read(ss)
                sector, nr, flags, data_len = struct.unpack_from("<QQQQ", head)
                index = len(self.entries)
                if flags & ~_KNOWN:
                    if index < count:
                        raise LogError("%s: entry %d has unknown flags %#x" % (path, index, flags))
                    break  # not an entry: the log ends here
                mark = ""
                if flags & MARK:
                    mark = head[32:32 + min(data_len, ss - 32)].decode(errors="replace")
                data_pos, after = -1, pos + ss
                if not flags & (DISCARD | MARK) and nr:
                    data_pos, after = pos + ss, pos + ss + nr * ss
                    if after > size:
                        self.torn = "entry %d: %d of %d data bytes" % (index, size - data_pos, nr * ss)
                        break
                self.entries.append(LogEntry(index, sector, nr, flags, data_pos, mark, index < count))
                pos = after
            if len(self.entries) < count:
                raise LogError("%s: the superblock counts %d entries, the log holds %d"
                               % (path, count, len(self.entries)))

    def data(self, entry):
        if entry.data_pos < 0:
            return b""
        with open(self.path, "rb") as f:
            f.seek(entry.data_pos)
            return f.read(entry.nr_sectors * self.sectorsize)

    def flush_points(self):
        """Numbers of entries n such that the state after the first n entries is the one a
        completed flush made durable (n counts the flush itself)."""
        return [e.index + 1 for e in self.entries if e.is_flush]


class Replayer:
    """Applies a log's entries in order onto a copy of `start`, written at `target`.

    `window` (offset, length) in bytes keeps only that part of the disk in the target (a
    partition, to hand to the filesystem's tools directly); writes outside it are listed in
    `outside`. A discard writes zeros, as the image below the filter does when it honours
    discards (the mounts on the stick ask for none: no `discard` mount option).
    """

    def __init__(self, log, start, target, window=None):
        self.log, self.target = log, target
        offset, length = window if window else (0, os.path.getsize(start))
        self.offset, self.length = offset, length
        with open(start, "rb") as src, open(target, "wb") as dst:
            src.seek(offset)
            left = length
            while left:
                chunk = src.read(min(left, 1 << 20))
                if not chunk:
                    raise LogError("%s is shorter than the window" % start)
                dst.write(chunk)
                left -= len(chunk)
        self.fd = os.open(target, os.O_RDWR)
        self.done = 0
        self.outside = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def advance(self, n):
        """Applies entries up to (not including) index n; n never goes back."""
        if n < self.done:
            raise ValueError("replay cannot go back from %d to %d" % (self.done, n))
        if n > len(self.log.entries):
            raise ValueError("the log has %d entries, not %d" % (len(self.log.entries), n))
        ss = self.log.sectorsize
        for e in self.log.entries[self.done:n]:
            if e.flags & MARK or not e.nr_sectors:
                continue
            if e.flags & DISCARD:
                data = bytes(e.nr_sectors * ss)
            else:
                data = self.log.data(e)
            start, end = e.sector * ss - self.offset, e.sector * ss + len(data) - self.offset
            if start < 0 or end > self.length:
                self.outside.append(e.index)
            lo, hi = max(start, 0), min(end, self.length)
            if lo < hi:
                os.pwrite(self.fd, data[lo - start:hi - start], lo)
        self.done = n


def replay(log, start, out, n=None, window=None):
    """Writes at `out` the state after the first n entries (all by default)."""
    with Replayer(log, start, out, window) as r:
        r.advance(len(log.entries) if n is None else n)
        return r.outside


def main(argv):
    if len(argv) >= 2 and argv[0] == "dump":
        log = WriteLog(argv[1])
        print("sector size %d, %d entries (%d counted by the superblock)%s"
              % (log.sectorsize, len(log.entries), log.counted, ", torn: " + log.torn if log.torn else ""))
        for e in log.entries:
            print(e.describe(log.sectorsize) + ("" if e.counted else "  (after the last flush)"))
        return 0
    if len(argv) in (4, 5) and argv[0] == "replay":
        log = WriteLog(argv[1])
        outside = replay(log, argv[2], argv[3], int(argv[4]) if len(argv) == 5 else None)
        print("replayed onto %s" % argv[3] + (", entries outside: %s" % outside if outside else ""))
        return 0
    print("usage: write_log.py dump LOG | replay LOG START OUT [N]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
