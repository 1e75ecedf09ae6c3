"""Checks of stick_image against tools that read the same images independently: mtools for
FAT, debugfs for ext4, sfdisk for the partition table, and each filesystem's checker (which
for exFAT also checks the entry sets' checksums and name hashes this module writes).

Plain unittest: /usr/bin/python3 tests/kernel/test_stick_image.py
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stick_image as si  # noqa: E402

MIB = 1 << 20


def _pattern(n, seed):
    return bytes((i * 7 + seed + (i >> 9)) & 0xFF for i in range(n))


FILES = {
    "update.fup": _pattern(MIB + 1234, 1),       # lower case: FAT keeps it as case bits of UPDATE.FUP
    "OTHER.FUP": _pattern(5000, 2),              # upper case 8.3: stored as is
    "Release notes 2.txt": b"notes\n",           # a long name
    "empty.bin": b"",
}
HIDDEN = ("Release notes 2.txt",)


def _tool(cmd):
    env = dict(os.environ, MTOOLSRC="/dev/null", MTOOLS_SKIP_CHECK="1", LC_ALL="C")
    return subprocess.run(cmd, env=env, capture_output=True)


class StickImageTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tamo-stick-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def image(self, fs, **kw):
        path = os.path.join(self.dir, fs + ".img")
        files = kw.pop("files", FILES)
        hidden = kw.pop("hidden", () if fs == "ext4" else HIDDEN)
        return path, si.make_stick(path, fs, files, hidden=hidden, **kw)

    def independent_read(self, path, vol, name):
        """The file's bytes as a reader other than ours sees them."""
        if vol.fs == "ext4":
            r = _tool(["debugfs", "-R", 'cat "/%s"' % name, "%s?offset=%d" % (path, vol.offset)])
        elif vol.fs.startswith("fat"):
            r = _tool(["mtype", "-i", "%s@@%d" % (path, vol.offset), "::" + name])
        else:
            return None  # no exFAT reader on this host but ours; fsck.exfat vouches for the layout
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_made_sticks_read_back_as_made(self):
        for fs in si.FILESYSTEMS:
            with self.subTest(fs=fs):
                path, vol = self.image(fs)
                self.assertEqual(vol.fs, fs)
                # The partition where the table says, which is where the stick's volume is.
                dump = _tool(["sfdisk", "-d", path]).stdout.decode()
                self.assertIn("start=        2048", dump)
                self.assertEqual(vol.offset, MIB)
                entries = {e.name: e for e in vol.entries()}
                for name, data in FILES.items():
                    self.assertIn(name, entries, "names as stored, with their letter case")
                    self.assertEqual(entries[name].size, len(data))
                    self.assertEqual(vol.read(name), data)
                    other = self.independent_read(path, vol, name)
                    if other is not None:
                        self.assertEqual(other, data)
                for name in HIDDEN if fs != "ext4" else ():
                    self.assertTrue(entries[name].hidden)
                self.assertFalse(entries["update.fup"].hidden)
                if fs.startswith("fat"):
                    self.assertEqual(entries["update.fup"].short, "UPDATE.FUP")
                    self.assertEqual(entries["OTHER.FUP"].short, "OTHER.FUP")
                self.assertEqual([e.name for e in vol.find("UPDATE.fup")], ["update.fup"])
                self.assertEqual(vol.find("UPDATE.fup", fold_case=False), [])
                with self.assertRaises(KeyError):
                    vol.read("UPDATE.FUP")
                check = vol.check()
                self.assertTrue(check.clean, check.text)
                self.assertFalse(vol.dirty())

    def test_free_space_agrees_with_the_checker_and_a_full_volume_refuses_a_file(self):
        for fs in si.FILESYSTEMS:
            with self.subTest(fs=fs):
                path, vol = self.image(fs, leave_free=200_000)
                free = vol.free_bytes()
                self.assertGreaterEqual(free, 200_000)
                self.assertLess(free, 200_000 + vol.cluster_bytes + (64 << 10 if fs == "ext4" else 0))
                self.assertTrue(vol.check().clean)
                self.assertEqual(vol.read(si.FILLER)[:4], bytes(range(4)))
                if fs.startswith("fat"):
                    # mtools counts free clusters on its own: the same figure, and no room
                    # for a file twice that size.
                    out = _tool(["mdir", "-i", "%s@@%d" % (path, vol.offset), "::"]).stdout.decode()
                    self.assertIn("%s bytes free" % format(free, ",").replace(",", " "), out)
                    src = os.path.join(self.dir, "big")
                    with open(src, "wb") as f:
                        f.write(b"\1" * (2 * free))
                    r = _tool(["mcopy", "-i", "%s@@%d" % (path, vol.offset), src, "::big"])
                    self.assertTrue(r.returncode != 0 or b"full" in (r.stdout + r.stderr).lower(), r)
                if fs == "ext4":
                    stats = _tool(["debugfs", "-R", "stats", "%s?offset=%d" % (path, vol.offset)]).stdout.decode()
                    line = next(x for x in stats.splitlines() if x.startswith("Free blocks:"))
                    self.assertEqual(int(line.split()[-1]) * vol.cluster_bytes, free)

    def test_an_entry_over_freed_clusters_is_unreadable_and_the_checker_says_so(self):
        # What a pull can leave: the folder still names the file, the allocation says free.
        for fs in ("fat32", "fat16", "exfat"):
            with self.subTest(fs=fs):
                path, vol = self.image(fs, files={"update.fup": FILES["update.fup"]}, hidden=())
                entry = vol.find("update.fup")[0]
                impl = vol._impl
                with open(path, "r+b") as f:
                    if fs == "exfat":
                        bit = entry.start + 3 - 2
                        bitmap_pos = vol.offset + impl.cluster_pos(
                            next(struct.unpack_from("<I", d, 20)[0] for d in impl._root_slots() if d[0] == 0x81))
                        f.seek(bitmap_pos + (bit >> 3))
                        byte = f.read(1)[0]
                        f.seek(bitmap_pos + (bit >> 3))
                        f.write(bytes([byte & ~(1 << (bit & 7))]))
                    else:
                        width = 4 if fs == "fat32" else 2
                        f.seek(vol.offset + impl.fat_pos + (entry.start + 3) * width)
                        f.write(bytes(width))
                vol = si.Volume.of_stick(path)
                with self.assertRaises(si.Unreadable):
                    vol.read("update.fup")
                self.assertEqual(vol.find("update.fup")[0].size, len(FILES["update.fup"]))
                check = vol.check()
                self.assertFalse(check.clean, check.text)

    def test_the_dirty_flag_as_a_mounted_volume_leaves_it(self):
        # Linux sets bit 0 of the FAT boot sector's state byte while mounted, exFAT's
        # VolumeDirty flag; ext4 clears the superblock's "cleanly unmounted" bit.
        where = {"fat32": (0x41, 1), "fat16": (0x25, 1), "exfat": (106, 2), "ext4": (1024 + 0x3A, None)}
        for fs, (pos, bit) in where.items():
            with self.subTest(fs=fs):
                path, vol = self.image(fs, files={}, hidden=())
                with open(path, "r+b") as f:
                    f.seek(vol.offset + pos)
                    byte = f.read(1)[0]
                    f.seek(vol.offset + pos)
                    f.write(bytes([byte | bit if bit else byte & ~1]))
                vol = si.Volume.of_stick(path)
                self.assertTrue(vol.dirty())
                check = vol.check()
                if fs != "exfat":  # fsck.exfat -n does not look at the flag
                    self.assertFalse(check.clean, check.text)

    def test_refuses_what_it_cannot_make(self):
        path = os.path.join(self.dir, "x.img")
        with self.assertRaises(ValueError):
            si.make_stick(path, "ntfs", {})
        with self.assertRaises(ValueError):
            si.make_stick(path, "ext4", {"a": b""}, hidden=("a",))
        with self.assertRaises(ValueError):
            si.make_stick(path, "fat32", {"a": b"x" * MIB}, size=40 * MIB, leave_free=60 * MIB)


if __name__ == "__main__":
    unittest.main(verbosity=2)
