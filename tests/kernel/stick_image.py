"""Disk images of a TAMO stick, made and read on the host.

A stick is an MBR disk image with one partition at 1 MiB holding FAT32, FAT16, exFAT or
ext4, the filesystems such devices carry. This machine's kernel has no vfat or exfat
driver, and loop devices are shared by every run on the machine, so nothing here mounts
anything: the partition is made as a separate image file (mkfs.vfat, mkfs.exfat,
mkfs.ext4) and written into the disk image at 1 MiB; files go into FAT with mtools, into
ext4 with `mkfs.ext4 -d` and debugfs, into exFAT by writing the directory entries here.

Reading goes by the on-disk structures, so that a volume left half-written by a pulled
cable reads as what it holds: the root folder's entries as stored (hidden ones too, with
their sizes and where their data starts), a file's bytes by following its cluster chain
(a chain that runs into a free cluster, or clusters the allocation bitmap calls free, is
reported, not read through), the dirty flag, the free space, and the filesystem's own
checker (fsck.fat -n, fsck.exfat -n, e2fsck -fn) on the partition copied out.

    make_stick(path, "fat32", {"update.fup": old})
    vol = Volume.of_stick(path)
    vol.entries()             -> [Entry(name="update.fup", size=..., ...)]
    vol.read("update.fup")    -> bytes, or raises Unreadable
    vol.check()               -> Check(clean=..., code=..., text=...)
"""

import os
import shutil
import struct
import subprocess
import tempfile
from dataclasses import dataclass, field

SECTOR = 512
PARTITION_START = 1 << 20
FILESYSTEMS = ("fat32", "fat16", "exfat", "ext4")
# MBR partition types a stick of each kind carries.
_MBR_TYPE = {"fat32": 0x0C, "fat16": 0x0E, "exfat": 0x07, "ext4": 0x83}
# Fixed identities, so that two images made from the same files are the same bytes
# (apart from the times mtools and mkfs.ext4 stamp).
_VOLUME_ID = "54414d4f"
_DISK_ID = "0x54414d4f"
_EXT4_UUID = "54414d4f-0000-4000-8000-000000000001"
# 2024-01-01 12:00:00 in the FAT/exFAT date-and-time encoding.
_STAMP = ((2024 - 1980) << 25) | (1 << 21) | (1 << 16) | (12 << 11)

ATTR_READONLY, ATTR_HIDDEN, ATTR_SYSTEM, ATTR_VOLUME, ATTR_DIR, ATTR_ARCHIVE = 1, 2, 4, 8, 0x10, 0x20


class Unreadable(Exception):
    """A file whose entry exists but whose data cannot be read back as the entry says."""


@dataclass
class Entry:
    name: str            # as a driver shows it: the long name, else the short one with its case bits
    size: int
    attr: int = 0        # FAT/exFAT attribute bits; for ext4 ATTR_DIR or 0
    start: int = 0       # first cluster (FAT, exFAT) or inode number (ext4)
    short: str = ""      # FAT: the 8.3 name as stored ("UPDATE  FUP" shown as "UPDATE.FUP")
    problem: str = ""    # exFAT: why a driver would not take this entry set

    @property
    def hidden(self):
        return bool(self.attr & ATTR_HIDDEN)

    @property
    def is_dir(self):
        return bool(self.attr & ATTR_DIR)


@dataclass
class Check:
    clean: bool          # the checker found nothing to mend
    code: int            # its exit status
    text: str            # what it printed
    command: list = field(default_factory=list)


def _run(cmd, **kw):
    env = dict(os.environ, MTOOLSRC="/dev/null", MTOOLS_SKIP_CHECK="1", LC_ALL="C")
    return subprocess.run(cmd, env=env, capture_output=True, **kw)


def _must(cmd, **kw):
    r = _run(cmd, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode,
                                                    (r.stderr or r.stdout).decode(errors="replace").strip()))
    return r


# ---------------------------------------------------------------------------------------
# Making
# ---------------------------------------------------------------------------------------

def make_stick(path, fs, files=None, size=64 << 20, leave_free=None, hidden=(), label="TAMO"):
    """Writes a stick image at `path`: an MBR, one partition of `fs` from 1 MiB to the end.

    `files` maps root-folder names to their bytes, made in that order. `hidden` names
    files among them to mark hidden (FAT and exFAT only). With `leave_free` set, a file
    "filler.bin" then takes the volume's free space down to at least `leave_free` bytes
    and less than `leave_free` plus one cluster (ext4: plus 64 KiB), for a nearly full
    volume. Returns the Volume of the new partition.
    """
    if fs not in FILESYSTEMS:
        raise ValueError("unknown filesystem %r (one of %s)" % (fs, ", ".join(FILESYSTEMS)))
    files = dict(files or {})
    if hidden and fs == "ext4":
        raise ValueError("ext4 has no hidden attribute")
    for name in hidden:
        if name not in files:
            raise ValueError("hidden file %r is not among the files" % name)
    work = tempfile.mkdtemp(prefix="tamo-stick-")
    try:
        part = os.path.join(work, "part.img")
        with open(part, "wb") as f:
            f.truncate(size - PARTITION_START)
        _MAKERS[fs](part, files, set(hidden), label, work)
        if leave_free is not None:
            _fill(part, fs, leave_free, work)
        with open(path, "wb") as f:
            f.truncate(size)
        _must(["sfdisk", "--no-reread", "--no-tell-kernel", "-q", path],
              input=("label: dos\nlabel-id: %s\nstart=%d, type=%x\n"
                     % (_DISK_ID, PARTITION_START // SECTOR, _MBR_TYPE[fs])).encode())
        with open(part, "rb") as src, open(path, "r+b") as dst:
            dst.seek(PARTITION_START)
            shutil.copyfileobj(src, dst, 1 << 20)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return Volume.of_stick(path)


def _host_file(work, data):
    p = os.path.join(work, "data")
    with open(p, "wb") as f:
        f.write(data)
    return p


def _make_fat(bits):
    def make(part, files, hidden, label, work):
        _must(["mkfs.vfat", "-F", str(bits), "-S", str(SECTOR), "-i", _VOLUME_ID, "-n", label, part])
        for name, data in files.items():
            _must(["mcopy", "-i", part, "-D", "o", _host_file(work, data), "::" + name])
            if name in hidden:
                _must(["mattrib", "-i", part, "+h", "::" + name])
    return make


def _make_ext4(part, files, hidden, label, work):
    tree = os.path.join(work, "tree")
    os.mkdir(tree)
    for name, data in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    # No blocks reserved for root: the updater runs as root, and "full" must mean full to it.
    _must(["mkfs.ext4", "-q", "-F", "-m", "0", "-L", label, "-U", _EXT4_UUID,
           "-E", "root_owner=0:0", "-d", tree, part])


def _make_exfat(part, files, hidden, label, work):
    _must(["mkfs.exfat", "-L", label, part])
    if files:
        writer = _ExfatWriter(part)
        for name, data in files.items():
            writer.add(name, data, ATTR_ARCHIVE | (ATTR_HIDDEN if name in hidden else 0))


_MAKERS = {"fat32": _make_fat(32), "fat16": _make_fat(16), "exfat": _make_exfat, "ext4": _make_ext4}

FILLER = "filler.bin"


def _fill(part, fs, leave_free, work):
    vol = Volume(part)
    unit = vol.cluster_bytes
    slack = 64 << 10 if fs == "ext4" else 0   # the extent tree's own blocks
    want = (vol.free_bytes() - leave_free - slack) // unit * unit
    if want <= 0:
        raise ValueError("only %d bytes free, cannot leave %d" % (vol.free_bytes(), leave_free))
    # Not zeros: a tool may keep a run of zeros as a hole, which would fill nothing.
    src = os.path.join(work, FILLER)
    with open(src, "wb") as f:
        chunk = bytes(range(256)) * 4096
        left = want
        while left:
            f.write(chunk[:left])
            left -= min(left, len(chunk))
    if fs in ("fat32", "fat16"):
        _must(["mcopy", "-i", part, src, "::" + FILLER])
    elif fs == "ext4":
        _must(["debugfs", "-w", "-R", "write %s %s" % (src, FILLER), part])
    else:
        with open(src, "rb") as data:
            _ExfatWriter(part).add(FILLER, data.read(), ATTR_ARCHIVE)
    free = Volume(part).free_bytes()
    if not leave_free <= free < leave_free + unit + slack:
        raise RuntimeError("the filler left %d bytes free, not about %d" % (free, leave_free))


# ---------------------------------------------------------------------------------------
# Reading
# ---------------------------------------------------------------------------------------

def partition_of(image):
    """(offset, length) in bytes of the first MBR partition of a disk image."""
    with open(image, "rb") as f:
        mbr = f.read(SECTOR)
    if len(mbr) < SECTOR or mbr[510:512] != b"\x55\xaa":
        raise ValueError("%s has no MBR" % image)
    kind, lba, count = mbr[446 + 4], *struct.unpack_from("<II", mbr, 446 + 8)
    if kind == 0 or count == 0:
        raise ValueError("%s has no first partition" % image)
    return lba * SECTOR, count * SECTOR


class Volume:
    """A filesystem at `offset` in an image file (a partition image: offset 0)."""

    def __init__(self, path, offset=0, length=None):
        self.path, self.offset = path, offset
        self.length = length if length is not None else os.path.getsize(path) - offset
        boot = self._read(0, 4096)
        if boot[3:11] == b"EXFAT   ":
            self.fs, self._impl = "exfat", _Exfat(self, boot)
        elif boot[1024 + 56:1024 + 58] == b"\x53\xef":
            self.fs, self._impl = "ext4", _Ext4(self, boot)
        elif boot[510:512] == b"\x55\xaa" and struct.unpack_from("<H", boot, 11)[0] in (512, 1024, 2048, 4096):
            self._impl = _Fat(self, boot)
            self.fs = self._impl.kind
        else:
            raise ValueError("no FAT, exFAT or ext4 filesystem at %d in %s" % (offset, path))

    @classmethod
    def of_stick(cls, image):
        return cls(image, *partition_of(image))

    def _read(self, pos, n):
        with open(self.path, "rb") as f:
            f.seek(self.offset + pos)
            return f.read(n)

    @property
    def cluster_bytes(self):
        return self._impl.cluster

    def entries(self):
        """The root folder's entries, in the order they are stored."""
        return self._impl.entries()

    def find(self, name, fold_case=True):
        """The root entries named `name` (in any letter case unless fold_case is false)."""
        key = (lambda s: s.casefold()) if fold_case else (lambda s: s)
        return [e for e in self.entries() if key(e.name) == key(name)]

    def read(self, name):
        """The bytes of the root file stored exactly as `name`; raises Unreadable or KeyError."""
        for e in self.entries():
            if e.name == name and not e.is_dir:
                return self._impl.read(e)
        raise KeyError(name)

    def read_entry(self, entry):
        return self._impl.read(entry)

    def clusters(self, entry):
        """The clusters holding the entry's data, in order (FAT, exFAT); raises Unreadable
        where read_entry would. Two entries sharing a cluster are cross-linked: freeing one
        (removing a leftover) frees part of the other."""
        if self.fs == "ext4":
            raise ValueError("ext4 has no clusters to compare here")
        return self._impl.clusters(entry)

    def free_bytes(self):
        return self._impl.free_bytes()

    def region(self, pos):
        """What the volume keeps at byte `pos` of it: (name, number), the number being the
        FAT entry for the FAT ("FAT1", "FAT2", exFAT's "FAT"), the cluster for the data
        area ("data", "root folder", "allocation bitmap"...), else None. ext4: ("block", n)."""
        return self._impl.region(pos)

    def dirty(self):
        """True when the volume says it was not cleanly unmounted."""
        return self._impl.dirty()

    def check(self):
        """The filesystem's own checker, read-only, on the partition copied out."""
        work = tempfile.mkdtemp(prefix="tamo-fsck-")
        try:
            part = self.path
            if self.offset or self.length != os.path.getsize(self.path):
                part = os.path.join(work, "part.img")
                with open(self.path, "rb") as src, open(part, "wb") as dst:
                    src.seek(self.offset)
                    left = self.length
                    while left:
                        chunk = src.read(min(left, 1 << 20))
                        if not chunk:
                            break
                        dst.write(chunk)
                        left -= len(chunk)
            cmd = {"exfat": ["fsck.exfat", "-n"], "ext4": ["e2fsck", "-f", "-n"]}.get(self.fs, ["fsck.fat", "-n"])
            r = _run(cmd + [part])
            text = (r.stdout + r.stderr).decode(errors="replace").replace(part, "PART")
            return Check(clean=r.returncode == 0, code=r.returncode, text=text, command=cmd)
        finally:
            shutil.rmtree(work, ignore_errors=True)


class _Fat:
    def __init__(self, vol, boot):
        self.vol = vol
        bps, self.spc, reserved, nfats, root_entries, total16, _, fat16 = struct.unpack_from("<HBHBHHBH", boot, 11)
        total = total16 or struct.unpack_from("<I", boot, 32)[0]
        fat_sectors = fat16 or struct.unpack_from("<I", boot, 36)[0]
        root_sectors = (root_entries * 32 + bps - 1) // bps
        self.bps, self.cluster = bps, bps * self.spc
        self.fat_pos = reserved * bps
        self.nfats, self.fat_bytes = nfats, fat_sectors * bps
        self.root_pos = (reserved + nfats * fat_sectors) * bps
        self.root_entries = root_entries
        self.data_pos = self.root_pos + root_sectors * bps
        self.count = (total - reserved - nfats * fat_sectors - root_sectors) // self.spc
        if self.count < 4085:
            raise ValueError("FAT12 volumes are not read here")
        self.kind = "fat16" if self.count < 65525 else "fat32"
        self.boot = boot[:bps]
        self.fat = vol._read(self.fat_pos, fat_sectors * bps)
        if self.kind == "fat32":
            self.root_cluster = struct.unpack_from("<I", boot, 44)[0]
            self.eoc, self.bad = 0x0FFFFFF8, 0x0FFFFFF7
        else:
            self.eoc, self.bad = 0xFFF8, 0xFFF7

    def next(self, c):
        if self.kind == "fat32":
            return struct.unpack_from("<I", self.fat, c * 4)[0] & 0x0FFFFFFF
        return struct.unpack_from("<H", self.fat, c * 2)[0]

    def cluster_data(self, c):
        return self.vol._read(self.data_pos + (c - 2) * self.cluster, self.cluster)

    def chain(self, first, limit):
        """Up to `limit` clusters from `first`; raises Unreadable where the chain breaks."""
        out, seen, c = [], set(), first
        while len(out) < limit:
            if not 2 <= c < self.count + 2:
                raise Unreadable("cluster %d out of range after %d clusters" % (c, len(out)))
            if c in seen:
                raise Unreadable("the chain loops at cluster %d" % c)
            out.append(c)
            seen.add(c)
            n = self.next(c)
            if n == 0:
                raise Unreadable("cluster %d of the chain is free" % c)
            if n == self.bad:
                raise Unreadable("cluster %d of the chain is marked bad" % c)
            if n >= self.eoc:
                if len(out) < limit:
                    raise Unreadable("the chain ends after %d of %d clusters" % (len(out), limit))
                break
            c = n
        return out

    def _root_bytes(self):
        if self.kind == "fat16":
            return self.vol._read(self.root_pos, self.root_entries * 32)
        # The root folder's length is its chain's: read it until its end.
        out, c, seen = [], self.root_cluster, set()
        while 2 <= c < self.count + 2 and c not in seen:
            seen.add(c)
            out.append(self.cluster_data(c))
            c = self.next(c)
        return b"".join(out)

    def entries(self):
        raw, result, lfn = self._root_bytes(), [], {}
        for pos in range(0, len(raw) - 31, 32):
            d = raw[pos:pos + 32]
            if d[0] == 0:
                break
            if d[0] == 0xE5:
                lfn = {}
                continue
            attr = d[11]
            if attr & 0x3F == 0x0F:
                lfn[d[0] & 0x1F] = (d[13], d[1:11] + d[14:26] + d[28:32])
                continue
            if attr & ATTR_VOLUME:
                lfn = {}
                continue
            base, ext = bytearray(d[0:8]), d[8:11]
            if base[0] == 0x05:
                base[0] = 0xE5
            csum = 0
            for b in d[0:11]:
                csum = (((csum & 1) << 7) + (csum >> 1) + b) & 0xFF
            name = self._long_name(lfn, csum)
            lfn = {}
            b_txt = bytes(base).decode("cp437").rstrip()
            e_txt = ext.decode("cp437").rstrip()
            short = b_txt + ("." + e_txt if e_txt else "")
            if name is None:
                shown_b = b_txt.lower() if d[12] & 0x08 else b_txt
                shown_e = e_txt.lower() if d[12] & 0x10 else e_txt
                name = shown_b + ("." + shown_e if shown_e else "")
            if name in (".", ".."):
                continue
            first = (struct.unpack_from("<H", d, 20)[0] << 16 if self.kind == "fat32" else 0) | struct.unpack_from("<H", d, 26)[0]
            result.append(Entry(name=name, size=struct.unpack_from("<I", d, 28)[0], attr=attr, start=first, short=short))
        return result

    @staticmethod
    def _long_name(parts, csum):
        if not parts or any(c != csum for c, _ in parts.values()) or sorted(parts) != list(range(1, len(parts) + 1)):
            return None
        units = b"".join(parts[i][1] for i in sorted(parts)).decode("utf-16-le", errors="replace")
        return units.split("\x00", 1)[0]

    def clusters(self, e):
        if e.size == 0:
            return []
        if e.start == 0:
            raise Unreadable("%d bytes but no first cluster" % e.size)
        return self.chain(e.start, -(-e.size // self.cluster))

    def read(self, e):
        clusters = self.clusters(e)
        return _read_runs(self.vol, clusters, lambda c: self.data_pos + (c - 2) * self.cluster, self.cluster)[:e.size]

    def free_bytes(self):
        return sum(1 for c in range(2, self.count + 2) if self.next(c) == 0) * self.cluster

    def region(self, pos):
        if pos < self.fat_pos:
            sector = pos // self.bps
            if sector == 0:
                return "boot sector", None
            if self.kind == "fat32":
                info, backup = struct.unpack_from("<HH", self.boot, 48)
                if sector == info:
                    return "FSInfo (free count)", None
                if backup <= sector < backup + 3:
                    return "backup boot sector", None
            return "reserved sectors", None
        if pos < self.root_pos:
            i, at = divmod(pos - self.fat_pos, self.fat_bytes)
            width = 4 if self.kind == "fat32" else 2
            return "FAT%d" % (i + 1), at // width
        if pos < self.data_pos:
            return "root folder", None
        c = (pos - self.data_pos) // self.cluster + 2
        if self.kind == "fat32" and c in self._root_chain():
            return "root folder", c
        return "data", c

    def _root_chain(self):
        out, c = [], self.root_cluster
        while 2 <= c < self.count + 2 and c not in out:
            out.append(c)
            c = self.next(c)
        return out

    def dirty(self):
        # Linux marks a mounted volume in the boot sector's state byte; Windows clears the
        # clean-shutdown bit of FAT entry 1.
        state = self.boot[0x41 if self.kind == "fat32" else 0x25]
        clean_bit = 0x08000000 if self.kind == "fat32" else 0x8000
        return bool(state & 1) or not self.next(1) & clean_bit


def _read_runs(vol, clusters, pos_of, size):
    """The clusters' bytes in order, read a run of adjacent clusters at a time."""
    out, i = [], 0
    while i < len(clusters):
        j = i + 1
        while j < len(clusters) and clusters[j] == clusters[j - 1] + 1:
            j += 1
        out.append(vol._read(pos_of(clusters[i]), (j - i) * size))
        i = j
    return b"".join(out)


class _Exfat:
    def __init__(self, vol, boot):
        self.vol = vol
        (self.fat_off, self.fat_len, self.heap_off, self.count, self.root_cluster) = struct.unpack_from("<IIIII", boot, 80)
        self.flags = struct.unpack_from("<H", boot, 106)[0]
        self.bps = 1 << boot[108]
        self.cluster = self.bps << boot[109]
        self.fat = vol._read(self.fat_off * self.bps, self.fat_len * self.bps)
        self.bitmap, self.upcase = None, None
        for d in self._root_slots():
            if d[0] == 0x81:
                first, length = struct.unpack_from("<IQ", d, 20)
                self.bitmap = self._clusters_bytes(self._fat_chain(first), length)
            elif d[0] == 0x82:
                first, length = struct.unpack_from("<IQ", d, 20)
                self.upcase = _expand_upcase(self._clusters_bytes(self._fat_chain(first), length))
        if self.bitmap is None:
            raise ValueError("exFAT volume without an allocation bitmap")

    def next(self, c):
        return struct.unpack_from("<I", self.fat, c * 4)[0]

    def _fat_chain(self, first):
        out, seen, c = [], set(), first
        while 2 <= c < self.count + 2 and c not in seen:
            out.append(c)
            seen.add(c)
            c = self.next(c)
        return out

    def cluster_pos(self, c):
        return self.heap_off * self.bps + (c - 2) * self.cluster

    def _clusters_bytes(self, clusters, length):
        return _read_runs(self.vol, clusters, self.cluster_pos, self.cluster)[:length]

    def allocated(self, c):
        i = c - 2
        return bool(self.bitmap[i >> 3] >> (i & 7) & 1)

    def _root_slots(self):
        raw = self._clusters_bytes(self._fat_chain(self.root_cluster), 1 << 62)
        return [raw[p:p + 32] for p in range(0, len(raw) - 31, 32)]

    def entries(self):
        slots, result, i = self._root_slots(), [], 0
        while i < len(slots):
            d = slots[i]
            if d[0] == 0:
                break
            if d[0] != 0x85:
                i += 1
                continue
            count = d[1]
            group = slots[i:i + 1 + count]
            i += 1 + count
            problem = ""
            if len(group) < 1 + count or count < 2 or group[1][0] != 0xC0 or any(g[0] != 0xC1 for g in group[2:]):
                problem = "incomplete entry set"
                result.append(Entry(name="", size=0, attr=struct.unpack_from("<H", d, 4)[0], problem=problem))
                continue
            if _set_checksum(group) != struct.unpack_from("<H", d, 2)[0]:
                problem = "entry set checksum mismatch"
            stream = group[1]
            name_len = stream[3]
            name = b"".join(g[2:32] for g in group[2:]).decode("utf-16-le", errors="replace")[:name_len]
            first, size = struct.unpack_from("<IQ", stream, 20)
            e = Entry(name=name, size=size, attr=struct.unpack_from("<H", d, 4)[0], start=first, problem=problem)
            e.contiguous = bool(stream[1] & 2)
            e.valid = struct.unpack_from("<Q", stream, 8)[0]
            result.append(e)
        return result

    def clusters(self, e):
        if e.problem:
            raise Unreadable(e.problem)
        if e.size == 0:
            return []
        n = -(-e.size // self.cluster)
        if not 2 <= e.start < self.count + 2:
            raise Unreadable("first cluster %d out of range" % e.start)
        if e.contiguous:
            if e.start + n > self.count + 2:
                raise Unreadable("runs past the end of the volume")
            clusters = list(range(e.start, e.start + n))
        else:
            clusters, seen, c = [], set(), e.start
            while len(clusters) < n:
                if not 2 <= c < self.count + 2 or c in seen:
                    raise Unreadable("the chain breaks after %d of %d clusters" % (len(clusters), n))
                clusters.append(c)
                seen.add(c)
                c = self.next(c)
        for c in clusters:
            if not self.allocated(c):
                raise Unreadable("cluster %d is free in the allocation bitmap" % c)
        return clusters

    def read(self, e):
        clusters = self.clusters(e)
        data = self._clusters_bytes(clusters, e.size)
        return data[:e.valid] + bytes(e.size - min(e.valid, e.size))

    def region(self, pos):
        sector = pos // self.bps
        if sector < 12:
            return "boot region", None
        if sector < 24:
            return "backup boot region", None
        if self.fat_off <= sector < self.fat_off + self.fat_len:
            return "FAT", (pos - self.fat_off * self.bps) // 4
        if sector < self.heap_off:
            return "reserved sectors", None
        c = (pos - self.heap_off * self.bps) // self.cluster + 2
        for d in self._root_slots():
            if d[0] in (0x81, 0x82) and c in self._fat_chain(struct.unpack_from("<I", d, 20)[0]):
                return ("allocation bitmap" if d[0] == 0x81 else "up-case table"), c
        if c in self._fat_chain(self.root_cluster):
            return "root folder", c
        return "data", c

    def free_bytes(self):
        used = sum(bin(b).count("1") for b in self.bitmap[: (self.count + 7) // 8])
        return (self.count - used) * self.cluster

    def dirty(self):
        return bool(self.flags & 2)


def _set_checksum(group):
    s = 0
    for k, g in enumerate(group):
        for j, b in enumerate(g):
            if k == 0 and j in (2, 3):
                continue
            s = (((s << 15) | (s >> 1)) + b) & 0xFFFF
    return s


def _expand_upcase(table):
    """The up-case table as a mapping for the first 64 Ki characters (its compressed form:
    0xFFFF followed by a count means that many characters map to themselves)."""
    units = struct.unpack("<%dH" % (len(table) // 2), table[: len(table) // 2 * 2])
    out, i = [], 0
    while i < len(units) and len(out) < 0x10000:
        if units[i] == 0xFFFF and i + 1 < len(units):
            out.extend(range(len(out), len(out) + units[i + 1]))
            i += 2
        else:
            out.append(units[i])
            i += 1
    return out


class _ExfatWriter:
    """Writes root-folder files into a fresh exFAT volume, as one contiguous run of clusters
    each (no FAT chain), the way Windows lays out a file copied in one go."""

    def __init__(self, path):
        self.path = path
        self.ex = Volume(path)._impl
        for d in self.ex._root_slots():
            if d[0] == 0x81:
                self.bitmap_cluster = struct.unpack_from("<I", d, 20)[0]

    def _write(self, pos, data):
        with open(self.path, "r+b") as f:
            f.seek(pos)
            f.write(data)

    def add(self, name, data, attr):
        ex = self.ex
        units = name.encode("utf-16-le")
        chars = len(units) // 2
        if not 0 < chars <= 255:
            raise ValueError("bad exFAT name %r" % name)
        n = -(-len(data) // ex.cluster)
        first = self._allocate(n) if n else 0
        if n:
            self._write(ex.cluster_pos(first), data)
        hashed = 0
        for (c,) in struct.iter_unpack("<H", units):
            u = ex.upcase[c] if ex.upcase and c < len(ex.upcase) else c
            for b in (u & 0xFF, u >> 8):
                hashed = (((hashed << 15) | (hashed >> 1)) + b) & 0xFFFF
        parts = [units[i:i + 30].ljust(30, b"\0") for i in range(0, len(units), 30)]
        primary = bytearray(32)
        primary[0], primary[1] = 0x85, 1 + len(parts)
        struct.pack_into("<HIII", primary, 4, attr, _STAMP, _STAMP, _STAMP)
        stream = bytearray(32)
        stream[0], stream[1], stream[3] = 0xC0, 0x01 | (0x02 if n else 0), chars
        struct.pack_into("<H", stream, 4, hashed)
        struct.pack_into("<Q", stream, 8, len(data))
        struct.pack_into("<IQ", stream, 20, first, len(data))
        group = [primary, stream] + [bytes([0xC1, 0]) + p for p in parts]
        struct.pack_into("<H", primary, 2, _set_checksum(group))
        self._place(b"".join(bytes(g) for g in group))

    def _allocate(self, n):
        ex, run = self.ex, 0
        for c in range(2, ex.count + 2):
            run = 0 if ex.allocated(c) else run + 1
            if run == n:
                start = c - n + 1
                bitmap = bytearray(ex.bitmap)
                for k in range(start - 2, start - 2 + n):
                    bitmap[k >> 3] |= 1 << (k & 7)
                ex.bitmap = bytes(bitmap)
                self._write(ex.cluster_pos(self.bitmap_cluster), ex.bitmap)
                return start
        raise ValueError("no run of %d free clusters" % n)

    def _place(self, blob):
        ex = self.ex
        root = ex._fat_chain(ex.root_cluster)
        slots = ex._root_slots()
        need, per = len(blob) // 32, ex.cluster // 32
        for i, d in enumerate(slots):
            if d[0] == 0:
                if i + need > len(slots):
                    break
                for k in range(need):
                    self._write(ex.cluster_pos(root[(i + k) // per]) + (i + k) % per * 32, blob[k * 32:(k + 1) * 32])
                return
        raise ValueError("the root folder is full (this writer does not grow it)")


class _Ext4:
    def __init__(self, vol, boot):
        self.vol = vol
        sb = boot[1024:2048]
        self.cluster = 1024 << struct.unpack_from("<I", sb, 0x18)[0]
        self.sb = sb

    def _debugfs(self, request):
        # debugfs opens an image at an offset through its "?offset=" device option.
        dev = self.vol.path if not self.vol.offset else "%s?offset=%d" % (self.vol.path, self.vol.offset)
        r = _run(["debugfs", "-R", request, dev])
        if r.returncode != 0:
            raise RuntimeError("debugfs %s: %s" % (request, r.stderr.decode(errors="replace")))
        return r

    def entries(self):
        out = []
        for line in self._debugfs("ls -p /").stdout.decode(errors="surrogateescape").splitlines():
            # /inode/mode/uid/gid/name/size/
            parts = line.split("/")
            if len(parts) < 7 or parts[0] != "":
                continue
            inode, mode, name, size = int(parts[1]), int(parts[2], 8), "/".join(parts[5:-2]), parts[-2]
            if name in (".", "..") or inode == 0:
                continue
            is_dir = mode & 0o170000 == 0o040000
            out.append(Entry(name=name, size=int(size) if size else 0, attr=ATTR_DIR if is_dir else 0, start=inode))
        return out

    def read(self, e):
        data = self._debugfs('cat "<%d>"' % e.start).stdout
        if len(data) != e.size:
            raise Unreadable("read %d of %d bytes" % (len(data), e.size))
        return data

    def region(self, pos):
        return "block", pos // self.cluster

    def free_bytes(self):
        lo = struct.unpack_from("<I", self.sb, 0x0C)[0]
        hi = struct.unpack_from("<I", self.sb, 0x158)[0] if struct.unpack_from("<I", self.sb, 0x60)[0] & 0x80 else 0
        return (hi << 32 | lo) * self.cluster

    def dirty(self):
        # Not cleanly unmounted: the state field's "valid" bit clear, or a journal to replay.
        state = struct.unpack_from("<H", self.sb, 0x3A)[0]
        incompat = struct.unpack_from("<I", self.sb, 0x60)[0]
        return not state & 1 or bool(incompat & 0x4)
