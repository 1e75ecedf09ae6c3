"""Checks of write_log against logs that qemu's own blklogwrites filter writes (driven by
qemu-io, package qemu-utils): the entries read back as the requests that were made, and a
replay of the whole log gives the image qemu itself wrote below the filter.

Plain unittest: /usr/bin/python3 tests/kernel/test_write_log.py
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import write_log as wl  # noqa: E402

DISK = 4 << 20
KIB = 1024

# Request sequences, each as qemu-io commands and what the log must hold for them:
# (kind, byte offset, bytes, fill byte).
CASES = {
    "writes, flushes, zeros": [
        ("write -P 0xab 4096 64k", ("write", 4096, 64 * KIB, 0xAB)),
        ("flush", ("flush", 0, 0, None)),
        ("write -z 8192 4k", ("write", 8192, 4 * KIB, 0x00)),
        ("write -P 0x11 512 512", ("write", 512, 512, 0x11)),
        ("flush", ("flush", 0, 0, None)),
        ("write -P 0x22 1048576 1536", ("write", 1 << 20, 1536, 0x22)),
    ],
    "overwrites of one place": [
        ("write -P 0x01 2048 2048", ("write", 2048, 2048, 0x01)),
        ("write -P 0x02 2560 512", ("write", 2560, 512, 0x02)),
        ("flush", ("flush", 0, 0, None)),
        ("write -P 0x03 0 4096", ("write", 0, 4096, 0x03)),
        ("discard 0 1024", ("discard", 0, 1024, None)),
    ],
}


def _start_image(path):
    with open(path, "wb") as f:
        f.write(bytes((i * 31 + 7) & 0xFF for i in range(256)) * (DISK // 256))


class WriteLogTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("qemu-io") is None:
            self.skipTest("qemu-io (package qemu-utils) missing")
        self.dir = tempfile.mkdtemp(prefix="tamo-wlog-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def record(self, commands, discard="ignore"):
        """Runs the commands through blklogwrites; returns (start image, final image, log).
        `discard` is what the image below does with a discard: "ignore" or "unmap" (zeros)."""
        start, disk, log = (os.path.join(self.dir, n) for n in ("start.img", "disk.img", "disk.log"))
        _start_image(start)
        shutil.copyfile(start, disk)
        open(log, "wb").close()
        args = ["qemu-io", "--image-opts",
                "driver=blklogwrites,discard=%s,file.driver=file,file.filename=%s,log.driver=file,log.filename=%s"
                % (discard, disk, log)]
        for c in commands:
            args += ["-c", c]
        r = subprocess.run(args, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return start, disk, log

    @staticmethod
    def model(start, requests, discard):
        """The disk after the requests, by plain list surgery."""
        with open(start, "rb") as f:
            img = bytearray(f.read())
        for kind, off, n, fill in requests:
            if kind == "write" or kind == "discard" and discard == "unmap":
                img[off:off + n] = bytes([fill or 0]) * n
        return bytes(img)

    def test_entries_and_every_prefix_replay_as_requested(self):
        for (name, case), discard in [(c, d) for c in CASES.items() for d in ("ignore", "unmap")]:
            with self.subTest(case=name, discard=discard):
                start, disk, logfile = self.record([c for c, _ in case], discard)
                log = wl.WriteLog(logfile)
                self.assertEqual(log.sectorsize, 512)
                self.assertIsNone(log.torn)
                # With discard=ignore the block layer drops a discard before the filter sees it.
                wanted = [w for _, w in case if w[0] != "discard" or discard == "unmap"]
                # Align the log to the requests: qemu may log one flush request as several
                # flush entries in a row (seen after a write of zeros), and its close flushes.
                done_after, k = [0], 0
                for e in log.entries:
                    got = "flush" if e.is_flush else "discard" if e.flags & wl.DISCARD else "write"
                    if got == "flush" and (k == len(wanted) or wanted[k][0] != "flush"):
                        self.assertGreater(e.index, 0)
                        self.assertTrue(log.entries[e.index - 1].is_flush or k == len(wanted), e.describe())
                    else:
                        self.assertLess(k, len(wanted), "an entry beyond the requests: " + e.describe())
                        kind, off, n, fill = wanted[k]
                        self.assertEqual((got, e.sector * 512, e.nr_sectors * 512), (kind, off, n), e.describe())
                        if kind == "write":
                            self.assertEqual(log.data(e), bytes([fill]) * n)
                        k += 1
                    done_after.append(k)
                self.assertEqual(k, len(wanted), "every request is in the log")
                self.assertEqual(log.flush_points(), [e.index + 1 for e in log.entries if e.is_flush])
                out = os.path.join(self.dir, "state.img")
                with wl.Replayer(log, start, out) as r:
                    for n in range(len(log.entries) + 1):
                        r.advance(n)
                        with open(out, "rb") as f:
                            self.assertEqual(f.read(), self.model(start, wanted[:done_after[n]], discard),
                                             "after %d entries" % n)
                wl.replay(log, start, out)
                with open(out, "rb") as f, open(disk, "rb") as g:
                    self.assertEqual(f.read(), g.read(), "the whole log replays to what qemu wrote")

    def test_a_window_keeps_one_partition(self):
        case = CASES["writes, flushes, zeros"]
        start, disk, logfile = self.record([c for c, _ in case])
        log = wl.WriteLog(logfile)
        out = os.path.join(self.dir, "part.img")
        outside = wl.replay(log, start, out, window=(1 << 20, 1 << 20))
        with open(disk, "rb") as g:
            g.seek(1 << 20)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), g.read(1 << 20))
        # Every write of that case lies before the window but the last one.
        self.assertEqual(outside, [0, 2, 3])

    def test_a_cut_short_log_and_a_stale_superblock(self):
        case = CASES["overwrites of one place"]
        start, disk, logfile = self.record([c for c, _ in case] + ["write -P 0x44 8192 8192"])
        log = wl.WriteLog(logfile)
        last_write = max(e.index for e in log.entries if e.is_write)
        # The superblock as it stood before the closing flushes: the last write uncounted.
        with open(logfile, "r+b") as f:
            f.seek(16)
            f.write(struct.pack("<Q", last_write))
        stale = wl.WriteLog(logfile)
        self.assertEqual([e.counted for e in stale.entries][last_write - 1:last_write + 1], [True, False])
        self.assertEqual(len(stale.entries), len(log.entries))
        # qemu killed in the middle of logging that write: its data cut short.
        entry = log.entries[last_write]
        with open(logfile, "r+b") as f:
            f.truncate(entry.data_pos + 4096)
        torn = wl.WriteLog(logfile)
        self.assertEqual(len(torn.entries), last_write)
        self.assertIn("entry %d" % last_write, torn.torn)
        # A superblock counting more than the log holds is a broken log, not a short one.
        with open(logfile, "r+b") as f:
            f.seek(16)
            f.write(struct.pack("<Q", last_write + 1))
        with self.assertRaises(wl.LogError):
            wl.WriteLog(logfile)
        with open(logfile, "r+b") as f:
            f.write(b"\0" * 8)
        with self.assertRaises(wl.LogError):
            wl.WriteLog(logfile)

    def test_replay_goes_only_forward(self):
        start, disk, logfile = self.record(["write -P 0x05 0 512"])
        log = wl.WriteLog(logfile)
        with wl.Replayer(log, start, os.path.join(self.dir, "s.img")) as r:
            r.advance(1)
            with self.assertRaises(ValueError):
                r.advance(0)
            with self.assertRaises(ValueError):
                r.advance(len(log.entries) + 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
