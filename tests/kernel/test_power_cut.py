"""Checks of power_cut on write logs of known orders: an update done on the host with mtools
step by step (write the temporary, remove the old firmware, rename), each step's changed
sectors written through qemu's blklogwrites filter (qemu-io) in a chosen order and flushed.
The orders differ only where it matters: the removal's folder sector before its FAT
sectors (safe) or after them (the FAT frees the old chain while the folder still names it).

Plain unittest: /usr/bin/python3 tests/kernel/test_power_cut.py
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import power_cut as pc  # noqa: E402
import stick_image as si  # noqa: E402
import write_log as wl  # noqa: E402

MIB = 1 << 20
SECTOR = 512
OLD = bytes((i * 13 + (i >> 9)) & 0xFF for i in range(200_000))
NEW = bytes((i * 29 + 5 + (i >> 9)) & 0xFF for i in range(300_000))
TMP = ".tamo-0001.tmp"


def _mtools(disk, *args):
    env = dict(os.environ, MTOOLSRC="/dev/null", MTOOLS_SKIP_CHECK="1")
    cmd = [args[0], "-i", "%s@@%d" % (disk, si.PARTITION_START)] + list(args[1:])
    r = subprocess.run(cmd, env=env, capture_output=True)
    if r.returncode:
        raise RuntimeError("%s: %s" % (cmd, r.stderr.decode()))


def _runs(a, b):
    """The runs of sectors that differ between two images: [(first sector, bytes)]."""
    out, i, n = [], 0, len(a) // SECTOR
    while i < n:
        if a[i * SECTOR:(i + 1) * SECTOR] == b[i * SECTOR:(i + 1) * SECTOR]:
            i += 1
            continue
        j = i
        while j < n and a[j * SECTOR:(j + 1) * SECTOR] != b[j * SECTOR:(j + 1) * SECTOR]:
            j += 1
        out.append((i, b[i * SECTOR:j * SECTOR]))
        i = j
    return out


class PowerCutTest(unittest.TestCase):
    def setUp(self):
        for tool in ("qemu-io", "mcopy", "mkfs.vfat", "fsck.fat"):
            if shutil.which(tool) is None:
                self.skipTest("missing " + tool)
        self.dir = tempfile.mkdtemp(prefix="tamo-powercut-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def record(self, fs, steps, order):
        """The update done with mtools, step by step, on a stick holding OLD; each step's
        changed sectors written through blklogwrites in `order(step, runs)` (None there: a
        flush) and flushed. Returns (start image, log)."""
        start, disk, log = self.path("start.img"), self.path("disk.img"), self.path("disk.log")
        si.make_stick(start, fs, {pc.FW: OLD}, size=40 * MIB)
        work = self.path("work.img")
        shutil.copyfile(start, work)
        with open(self.path("new.bin"), "wb") as f:
            f.write(NEW)
        with open(start, "rb") as f:
            commands, before = [], f.read()
        for k, step in enumerate(steps):
            _mtools(work, *[a.replace("@new", self.path("new.bin")) for a in step])
            with open(work, "rb") as f:
                after = f.read()
            for i, run in enumerate(order(step, _runs(before, after))):
                if run is None:
                    commands += ["-c", "flush"]
                    continue
                sector, data = run
                src = self.path("w%d-%d" % (k, i))
                with open(src, "wb") as f:
                    f.write(data)
                commands += ["-c", "write -q -s %s %d %d" % (src, sector * SECTOR, len(data))]
            commands += ["-c", "flush"]
            before = after
        shutil.copyfile(start, disk)
        open(log, "wb").close()
        r = subprocess.run(["qemu-io", "-t", "writeback", "--image-opts",
                            "driver=blklogwrites,file.driver=file,file.filename=%s,log.driver=file,log.filename=%s"
                            % (disk, log)] + commands, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(disk, "rb") as f:
            self.assertEqual(f.read(), before, "the log's last state is mtools' result")
        return start, log

    @staticmethod
    def ascending(step, runs):
        return runs

    def folder_first(self, step, runs):
        # The removal's folder sector (below the FAT on FAT16's fixed root, above it on
        # FAT32's root cluster) goes first: the name is gone before its chain is freed.
        if step[0] != "mdel":
            return runs
        vol = si.Volume.of_stick(self.path("start.img"))
        return sorted(runs, key=lambda r: 0 if vol.region(r[0] * SECTOR - si.PARTITION_START)[0] == "root folder" else 1)

    def folder_flushed_first(self, step, runs):
        # As folder_first, with a flush between the folder's sector and the FAT's.
        runs = self.folder_first(step, runs)
        return runs[:1] + [None] + runs[1:] if step[0] == "mdel" else runs

    UPDATE = [("mcopy", "@new", "::" + TMP), ("mdel", "::" + pc.FW), ("mren", "::" + TMP, "::" + pc.FW)]

    def sequence(self, report):
        """The outcomes state after state, repeats collapsed."""
        out = []
        for s in report.states:
            if not out or out[-1] != s.under:
                out.append(s.under)
        return out

    def test_a_safe_order_goes_old_none_new_and_an_unsafe_one_is_caught(self):
        for fs in ("fat32", "fat16"):
            with self.subTest(fs=fs, order="folder, flush, FAT"):
                start, log = self.record(fs, self.UPDATE, self.folder_flushed_first)
                report = pc.analyse(start, log, OLD, NEW)
                self.assertEqual(report.failures + report.reorder_failures, [], report.summary())
                self.assertEqual(self.sequence(report), ["old", "none", "new"], report.summary())
                self.assertEqual(report.states[-1].under, "new")
                self.assertTrue(report.states[-1].clean, report.states[-1].fsck_text)
                self.assertTrue(report.reordered)
            with self.subTest(fs=fs, order="folder first, no flush between"):
                # Written in order, safe; a stick that may write the FAT's sectors before
                # the folder's (both sent since the last flush) is not.
                start, log = self.record(fs, self.UPDATE, self.folder_first)
                report = pc.analyse(start, log, OLD, NEW)
                self.assertEqual(report.failures, [], report.summary())
                self.assertTrue(report.reorder_failures, report.summary())
                for point, chosen, under, detail, others in report.reorder_failures:
                    self.assertEqual(under, "broken")
                    # The FAT's sectors on the stick, the folder's not.
                    touched = [report.regions[i] for i in chosen]
                    self.assertTrue(any(t.startswith("FAT") for t in touched), touched)
                    self.assertFalse(any(t.startswith("root folder") for t in touched), touched)
            with self.subTest(fs=fs, order="ascending"):
                start, log = self.record(fs, self.UPDATE, self.ascending)
                report = pc.analyse(start, log, OLD, NEW)
                failures = report.failures
                self.assertTrue(failures, report.summary())
                for s in failures:
                    self.assertEqual(s.under, "broken")
                    self.assertIn("%d bytes in the entry, unreadable" % len(OLD), s.detail)
                    self.assertFalse(s.clean)
                    self.assertTrue(any("UPDATE.FUP" in f for f in s.findings), s.findings)
                # The writes that led there: the removal's FAT writes, after the last flush.
                described = report.writes_before(failures[0])
                self.assertIn("FAT1", described[-1], described)

    def test_a_part_under_another_fup_name_fails(self):
        steps = [("mcopy", "@new", "::next.fup"), ("mdel", "::" + pc.FW), ("mren", "::next.fup", "::" + pc.FW)]
        start, log = self.record("fat32", steps, self.folder_first)
        report = pc.analyse(start, log, OLD, NEW)
        self.assertTrue(report.failures)
        self.assertTrue(all(s.under in ("old", "none") and s.others for s in report.failures))
        self.assertTrue(any("next.fup" in o for s in report.failures for o in s.others))

    def test_names_that_answer_for_the_firmware(self):
        # The device looks the name up in any letter case and may read only 8.3 names.
        cases = [
            ({"UPDATE.FUP": NEW}, "new", []),
            ({"Update.Fup": OLD}, "old", []),
            ({"readme.txt": b"x"}, "none", []),
            ({pc.FW: NEW, "update.fup.bak": OLD}, "new", []),
            ({pc.FW: NEW, "notes.fupx": b"x"}, "new", ["notes.fupx alias NOTES~1.FUP (1 bytes)"]),
            ({pc.FW: NEW[:-1]}, "broken", []),
        ]
        for files, under, others in cases:
            with self.subTest(files=sorted(files)):
                si.make_stick(self.path("c.img"), "fat32", files, size=40 * MIB)
                got = pc.classify(si.Volume.of_stick(self.path("c.img")), OLD, NEW)
                self.assertEqual((got[0], got[2]), (under, others), got[1])

    def test_the_firmware_sharing_clusters_with_another_entry_is_broken(self):
        for fs in ("fat32", "exfat"):
            with self.subTest(fs=fs):
                img = self.path("x.img")
                vol = si.make_stick(img, fs, {pc.FW: NEW, "x.bin": b"y" * 4096})
                fw, other = (next(e for e in vol.entries() if e.name == n) for n in (pc.FW, "x.bin"))
                self.assertEqual(pc.classify(vol, OLD, NEW)[0], "new")
                # Point the other entry's data at the firmware's first cluster.
                with open(img, "r+b") as f:
                    data = bytearray(f.read())
                    if fs == "exfat":
                        name = data.index("x.bin".encode("utf-16-le"), vol.offset) - 2   # its name entry
                        primary, stream = name - 64, name - 32
                        struct.pack_into("<I", data, stream + 20, fw.start)
                        group = [bytes(data[primary + 32 * k:primary + 32 * k + 32]) for k in range(3)]
                        struct.pack_into("<H", data, primary + 2, si._set_checksum(group))
                    else:
                        entry = data.index(b"X       BIN", vol.offset)
                        struct.pack_into("<H", data, entry + 26, fw.start & 0xFFFF)
                        struct.pack_into("<H", data, entry + 20, fw.start >> 16)
                    f.seek(0)
                    f.write(data)
                vol = si.Volume.of_stick(img)
                under, detail, _ = pc.classify(vol, OLD, NEW)
                self.assertEqual(under, "broken")
                self.assertIn("shared with x.bin", detail)

    def test_states_picked_from_a_long_log(self):
        start, log = self.record("fat32", self.UPDATE, self.ascending)
        entries = wl.WriteLog(log)
        every = pc.candidate_states(entries)
        # One state per write and the start; a flush marks the state before it durable.
        self.assertEqual(len(every), 1 + sum(1 for e in entries.entries if e.is_write))
        flushes = {n for n, d in every if d} - {0}
        self.assertEqual(flushes, {max([0] + [e.index + 1 for e in entries.entries[:f] if e.is_write])
                                   for f in entries.flush_points()} - {0})
        picked = pc.pick(every, 6)
        self.assertLessEqual(len(picked), max(6, len(flushes) + 2))
        self.assertTrue({n for n, d in every if d} <= {n for n, _ in picked})
        self.assertEqual(picked[-1], every[-1])
        self.assertEqual(pc.pick(every, len(every)), every)

    def test_parts_of_a_flush_interval(self):
        start, log = self.record("fat32", self.UPDATE, self.ascending)
        writes = [e for e in wl.WriteLog(log).entries if e.is_write][:5]
        # Few writes: every part but none and all, each in the log's order.
        few = {tuple(w.index for w in s) for s in pc.subsets(writes[:3])}
        a, b, c = (w.index for w in writes[:3])
        self.assertEqual(few, {(a,), (b,), (c,), (a, b), (a, c), (b, c)})
        # Past the limit: the data writes go as one, all or none.
        data = {writes[0].index, writes[1].index, writes[2].index}
        grouped = pc.subsets(writes, limit=8, data=data)
        self.assertEqual(len(grouped), 2 ** 3 - 2)
        for s in grouped:
            self.assertIn(len(data & {w.index for w in s}), (0, 3))
        self.assertLessEqual(len(pc.subsets(writes, limit=4)), 4)


if __name__ == "__main__":
    missing = [t for t in ("qemu-io", "sfdisk", "mkfs.vfat", "mkfs.exfat", "mcopy", "fsck.fat", "fsck.exfat") if shutil.which(t) is None]
    if missing:
        print("skipped: missing %s (scripts/setup test)" % ", ".join(missing))
        sys.exit(77)
    unittest.main(verbosity=2)
