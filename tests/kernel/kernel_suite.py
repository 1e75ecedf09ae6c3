#!/usr/bin/python3
"""The real tamo-updater on a real Linux kernel with real USB disks.

Boots Debian 12's kernel once (vm.py: qemu, the host's root over 9p, the guest's own
systemd, udevd, D-Bus, logind, udisksd on demand) and runs every scenario in it: a fresh
stick image each, plugged into the guest's USB controller through QMP at the scenario's
moment, the real binary as root on a private Xvfb in the guest (guest_session.py), its
status log read through AT-SPI, a StorSvc.service of the suite's for the guest's systemd.
Nothing in the guest mounts a stick but the program's own request to udisksd, except where
a scenario mounts it before the start. Each scenario checks:
- the exact status log;
- the unit's own log of its starts and stops, and systemd's jobs for it;
- the stick's bytes, read on the host from its image after it was pulled
  (stick_image.py: the root folder as stored, files by their cluster chains, fsck).

Usage (root): kernel_suite.py --updater PATH [--artifacts DIR] [--facts DIR] [-k SUBSTRING]...
Exit status: 0 all passed, 1 a scenario failed, 77 skipped (the reason is printed).
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path[0:0] = [HERE, os.path.join(TESTS, "e2e"), os.path.join(TESTS, "tools")]

from e2e import Failure, check, slug  # noqa: E402
import power_cut_scenarios  # noqa: E402
import stick_facts  # noqa: E402
import stick_image  # noqa: E402
import suite_main  # noqa: E402
import sysfs_view  # noqa: E402
import vm  # noqa: E402

FW = "update.fup"
MiB = 1 << 20

# The status lines, as the user reads them (tests/e2e/e2e.py has them all).
WAITING = "\nWaiting for TAMO connection..."
HEAD = "File: " + FW + "\nService control initialized!\nService is running!\nService has been stopped!" + WAITING
COPIED = "\nCopied file to TAMO!"
NOT_COPIED = "\nFailed to copy file to TAMO!"
RESTARTED = "\nService has been restarted!"
DONE = "\nDone!\nIt is safe to close the program.\nPlease wait for TAMO to finish update."
ERROR = "\nError! Please try again!"
SUCCESS = COPIED + RESTARTED + DONE
FAILURE = NOT_COPIED + RESTARTED + ERROR
STOP, START = ["stop", "done"], ["start", "done"]


def pattern(size, seed):
    """`size` bytes that differ from those of any other seed at every 16-byte step."""
    block = hashlib.sha256(seed.encode()).digest() * 2
    out = bytearray()
    i = 0
    while len(out) < size:
        out += block[:16] + i.to_bytes(8, "little") + block[16:24]
        i += 1
    return bytes(out[:size])


class Scenario:
    def __init__(self, name, fs="fat32", files=None, firmware=300 * 1024, plug="later", log=SUCCESS,
                 stick="new firmware", pull="after unmount", other=False, readonly=False, leave_free=None,
                 size=64 * MiB, blank_first=False):
        self.name = name
        self.fs = fs
        self.files = dict(files or {})   # on the stick before: name -> bytes
        self.firmware = firmware         # the new firmware's size
        self.plug = plug                 # "later" (while it waits), "start", "mounted" (both before it)
        self.log = log                   # the status log after the start-up lines
        # What the stick must hold afterwards: "new firmware" (under FW, the only firmware
        # file), "as it was" (every byte of the image), "the same files" (the root folder's
        # files and their bytes), "old or none" (under FW: the old firmware or nothing).
        self.stick = stick
        # "after unmount": unmounted in the guest (a safe removal) once the program is done;
        # "at once": pulled right when the log says "Done!", nothing unmounted;
        # "during the copy": pulled once the copy's temporary holds a few MiB.
        self.pull = pull
        self.other = other               # a USB disk of another maker plugged beside it
        self.readonly = readonly         # the stick's write protection is on
        self.leave_free = leave_free     # a nearly full volume: this many bytes free
        self.size = size
        self.blank_first = blank_first   # while it waits: a stick with no filesystem, pulled, then this one


OLD = pattern(MiB, "old firmware")
SCENARIOS = [
    Scenario("plugged after the start, nothing mounted: mounted through udisksd, copied"),
    Scenario("plugged and mounted before the start: copied onto that mount", plug="mounted"),
    Scenario("plugged before the start, not mounted: mounted through udisksd, copied", plug="start"),
    Scenario("a USB disk of another maker beside it: untouched, never mounted", other=True),
    Scenario("an old firmware UPDATE.FUP on the volume, update.fup in the folder: one firmware file, the new one",
             files={"UPDATE.FUP": OLD}),
    Scenario("a write-protected stick: not copied, nothing changed", readonly=True, files={FW: OLD},
             log=FAILURE, stick="as it was"),
    Scenario("a full volume: not copied, its files as they were", files={"keep.bin": pattern(4096, "keep")},
             leave_free=128 * 1024, firmware=MiB, log=FAILURE, stick="the same files"),
    Scenario("pulled during the copy: not copied, the service back; the name holds the old firmware or none",
             files={FW: OLD}, firmware=64 * MiB, size=160 * MiB, pull="during the copy", log=FAILURE,
             stick="old or none"),
    Scenario("a stick with no filesystem pulled while waiting, plugged again formatted: found on its return",
             blank_first=True),
] + [
    Scenario("%s: the program's mount, copied" % fs, fs=fs) for fs in ("fat16", "exfat", "ext4")
] + [
    Scenario("%s, an old firmware of another size under the name, pulled at once after \"Done!\" without an "
             "unmount: the new firmware, whole" % fs, fs=fs, files={FW: OLD}, firmware=3 * MiB, pull="at once")
    for fs in ("fat32", "fat16", "exfat", "ext4")
]


def image_hash(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MiB), b""):
            h.update(chunk)
    return h.hexdigest()


def as_the_device_reads(image, work):
    """The image as a filesystem driver sees it when it mounts the volume: for ext4 with its
    journal replayed (on a copy), as the device's own driver does at its start; FAT and
    exFAT have nothing to replay."""
    vol = stick_image.Volume.of_stick(image)
    if vol.fs != "ext4":
        return vol
    offset, length = stick_image.partition_of(image)
    part = os.path.join(work, "recovered.img")
    with open(image, "rb") as src, open(part, "wb") as dst:
        src.seek(offset)
        dst.write(src.read(length))
    r = subprocess.run(["e2fsck", "-E", "journal_only", "-y", part], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    check(r.returncode in (0, 1), "e2fsck could not replay the journal: %s" % r.stdout)
    return stick_image.Volume(part)


def files_of(vol):
    """The root folder's files (not folders, not the volume label) and their bytes; a file
    that cannot be read gives the reason instead."""
    out = {}
    for e in vol.entries():
        if e.is_dir or e.attr & stick_image.ATTR_VOLUME:
            continue
        try:
            out[e.name] = vol.read_entry(e)
        except stick_image.Unreadable as err:
            out[e.name] = "unreadable: %s" % err
    return out


def describe(files):
    return {n: (len(b) if isinstance(b, bytes) else b) for n, b in files.items()}


class Session:
    """The guest's side (guest_session.py), one request at a time."""

    def __init__(self, guest):
        self.job = guest.spawn(["/usr/bin/python3", os.path.join(HERE, "guest_session.py")],
                               env={"PYTHONUNBUFFERED": "1", "LANG": "C.UTF-8"})
        first = self._answer(120)
        check("ready" in first, "the guest's session did not start: %r" % first)

    def _answer(self, timeout):
        line = self.job.readline(timeout)
        if line is None:
            raise Failure("the guest's session ended: %r" % self.job.result)
        return json.loads(line)

    def call(self, op, **args):
        self.job.write(json.dumps(dict(args, op=op)) + "\n")
        # The guest's own time limits come first.
        answer = self._answer(args.get("timeout", 60) + 60)
        if "error" in answer:
            raise Failure("in the guest, %s: %s" % (op, answer["error"]))
        return answer["ok"]

    def close(self):
        self.job.close_input()
        try:
            self.job.wait(30)
        except vm.GuestError:
            self.job.signal(15)


class Run:
    def __init__(self, s, guest, session, updater, work, artifacts):
        self.s, self.guest, self.session, self.updater = s, guest, session, updater
        self.work = tempfile.mkdtemp(prefix="run-", dir=work)
        self.artifacts = artifacts
        self.plugged = []
        self.image = os.path.join(self.work, "stick.img")
        self.firmware = pattern(s.firmware, "new firmware " + s.name)
        self.source = os.path.join(guest.share, "firmware-" + os.path.basename(self.work))

    def plug(self, image, id, **kw):
        self.guest.plug(image, id, **kw)
        self.plugged.append(id)
        return self.guest.disk_of(id)

    def pull(self, id):
        self.plugged.remove(id)
        self.guest.pull(id)

    def mounts_of(self, disk):
        out = self.guest.run(["findmnt", "-rn", "-o", "SOURCE,TARGET"]).stdout
        return [line.split(" ", 1)[1] for line in out.splitlines() if line.startswith("/dev/%s" % disk)]

    def wait_udisks(self, disk, seconds=20):
        """Until udisksd has the partition (its object carries the filesystem)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            out = self.guest.run(["udisksctl", "info", "-b", "/dev/%s1" % disk], check=False)
            if out.returncode == 0 and "org.freedesktop.UDisks2.Filesystem:" in out.stdout:
                return
            time.sleep(0.2)
        raise Failure("udisksd does not have /dev/%s1" % disk)

    def run(self):
        s = self.s
        stick_image.make_stick(self.image, s.fs, s.files, size=s.size, leave_free=s.leave_free)
        before_hash, before_files = image_hash(self.image), files_of(stick_image.Volume.of_stick(self.image))
        with open(self.source, "wb") as f:
            f.write(self.firmware)
        other_image = other_hash = other_disk = None
        if s.other:
            other_image = os.path.join(self.work, "other.img")
            stick_image.make_stick(other_image, "fat32", {FW: pattern(200 * 1024, "other's")}, label="OTHER")
            other_hash = image_hash(other_image)
            other_disk = self.plug(other_image, "other", vendor="Otherco", product="Flash Disk", serial="OTHER01")
        cursor = self.session.call("unit", kind="plain", running=True)
        disk = None
        if s.plug in ("start", "mounted"):
            disk = self.plug(self.image, "tamo", serial="TAMO0001", readonly=s.readonly)
            self.wait_udisks(disk)
            if s.plug == "mounted":
                self.guest.run(["udisksctl", "mount", "--no-user-interaction", "-b", "/dev/%s1" % disk])
            else:
                check(not self.mounts_of(disk), "the stick was mounted before the program asked: %r"
                      % self.mounts_of(disk))
        text = self.session.call("launch", updater=self.updater, files={FW: self.source}, head=HEAD)
        check(text == HEAD, "start-up lines: %r, expected %r" % (text, HEAD))
        if s.blank_first:
            blank = os.path.join(self.work, "blank.img")
            stick_image.make_stick(blank, s.fs, size=s.size)
            with open(blank, "r+b") as f:  # the partition's first MiB, its boot sector among it, gone
                f.seek(stick_image.PARTITION_START)
                f.write(bytes(MiB))
            first = self.plug(blank, "tamo", serial="TAMO0001")
            self.wait_for_udisks_to_know(first)
            # udisksd refuses what it cannot mount; the program asks again every 3 s.
            time.sleep(3.5)
            now = self.session.call("label")
            check(now == HEAD, "the log changed with a stick that has no filesystem: %r" % now)
            check(not self.mounts_of(first), "a stick with no filesystem was mounted")
            self.pull("tamo")
        if s.plug == "later":
            time.sleep(0.5)
            check(self.session.call("label") == HEAD, "the log changed before the stick came")
            disk = self.plug(self.image, "tamo", serial="TAMO0001", readonly=s.readonly)
        if s.pull == "during the copy":
            seen = self.session.call("copying", disk=disk, at_least=4 * MiB, timeout=90)
            self.pull("tamo")
            print("      pulled with %d bytes in %s" % (seen["size"], seen["name"]), flush=True)
        expected = HEAD + s.log
        text = self.session.call("wait", expected=expected, timeout=60)
        if s.pull == "at once" and text == expected:
            self.pull("tamo")
        picture = os.path.join(self.guest.share, slug(s.name) + ".png")
        if self.session.call("picture", path=picture):
            shutil.move(picture, os.path.join(self.artifacts, slug(s.name) + ".png"))
        check(text == expected, "status log:\n%r\nexpected:\n%r" % (text, expected))
        if s.other:
            check(not self.mounts_of(other_disk), "the other maker's disk was mounted: %r" % self.mounts_of(other_disk))
        if s.readonly:
            kernel = self.guest.run(["dmesg"]).stdout
            check("[%s] Write Protect is on" % disk in kernel, "the kernel did not see the write protection")
        status = self.session.call("close")
        check(status == 0, "exit status %r" % status)
        after = self.session.call("after", cursor=cursor)
        check(after["service"] == ["stop", "start"], "the unit's own log: %r" % after["service"])
        check(after["jobs"] == [STOP, START], "systemd's jobs for the unit: %r" % after["jobs"])
        if s.pull == "during the copy":
            self.check_replugged()
        if "tamo" in self.plugged:
            if self.mounts_of(disk):
                self.guest.run(["udisksctl", "unmount", "--no-user-interaction", "-b", "/dev/%s1" % disk])
            self.pull("tamo")
        if s.other:
            self.pull("other")
            check(image_hash(other_image) == other_hash, "the other maker's disk was changed")
        self.check_stick(before_hash, before_files)

    def wait_for_udisks_to_know(self, disk, seconds=20):
        deadline = time.monotonic() + seconds
        while self.guest.run(["udisksctl", "info", "-b", "/dev/%s1" % disk], check=False).returncode != 0:
            check(time.monotonic() < deadline, "udisksd does not have /dev/%s1" % disk)
            time.sleep(0.2)

    def check_replugged(self):
        """Plugged in again, the guest's kernel reads the name as the old firmware or nothing."""
        disk = self.plug(self.image, "tamo", serial="TAMO0001")
        self.wait_udisks(disk)
        self.guest.run(["udisksctl", "mount", "--no-user-interaction", "-b", "/dev/%s1" % disk])
        folder = self.mounts_of(disk)[0]
        out = self.guest.run(["/bin/sh", "-c", 'cd "$1" && for f in *; do printf "%s %s\\n" "$f" '
                              '"$(sha256sum < "$f" | cut -c1-64)"; done', "sh", folder]).stdout
        seen = dict(line.rsplit(" ", 1) for line in out.splitlines() if line.strip())
        fups = {n: h for n, h in seen.items() if n.lower().endswith(".fup")}
        check(fups in ({}, {FW: hashlib.sha256(OLD).hexdigest()}),
              "plugged in again, the guest reads %r; expected the old firmware or none" % fups)
        self.guest.run(["udisksctl", "unmount", "--no-user-interaction", "-b", "/dev/%s1" % disk])

    def check_stick(self, before_hash, before_files):
        s = self.s
        if s.stick == "as it was":
            check(image_hash(self.image) == before_hash, "the stick's image changed")
            return
        vol = as_the_device_reads(self.image, self.work)
        files = files_of(vol)
        # The checker sees the volume as it was left, its journal not replayed.
        fsck = stick_image.Volume.of_stick(self.image).check()
        if s.stick == "the same files":
            check(files == before_files, "the stick's files: %r, before: %r" % (describe(files), describe(before_files)))
        elif s.stick == "old or none":
            under = {n: b for n, b in files.items() if n.lower().endswith(".fup")}
            check(under in ({}, {FW: OLD}), "after the pull the stick holds %r, expected the old firmware or none"
                  % describe(under))
        else:
            # FAT and exFAT fold case: a firmware replaced there may keep the old entry's name.
            firmware = [n for n in files if n.lower().endswith(".fup")]
            check(len(firmware) == 1 and (firmware[0] == FW or vol.fs != "ext4" and firmware[0].lower() == FW),
                  "firmware files on the stick: %r (all: %r), expected one, %r" % (firmware, describe(files), FW))
            check(files[firmware[0]] == self.firmware, "the stick's %s: %r, expected the new firmware (%d bytes)"
                  % (firmware[0], describe(files)[firmware[0]], len(self.firmware)))
            extra = {n for n in files if n != firmware[0]} - set(before_files)
            check(not extra, "new files beside the firmware: %r" % sorted(extra))
        if s.pull == "after unmount":
            check(fsck.clean, "%s after a safe removal: %s" % (" ".join(fsck.command), fsck.text.strip()))
        elif not fsck.clean:
            print("      %s: %s" % (" ".join(fsck.command), fsck.text.strip().replace("\n", " | ")[:300]), flush=True)

    def keep(self):
        """The guest's journal and kernel log, and the stick image, for the artifacts."""
        name = slug(self.s.name)
        try:
            journal = self.guest.run(["journalctl", "--no-pager", "-o", "short-monotonic", "-n", "150"],
                                     check=False).stdout
            kernel = self.guest.run(["dmesg"], check=False).stdout
            with open(os.path.join(self.artifacts, name + ".journal"), "w") as f:
                f.write(journal + "\n--- dmesg\n" + kernel[-20000:])
            shutil.copy(self.image, os.path.join(self.artifacts, name + ".img"))
        except Exception as err:
            print("      (artifacts not kept: %s)" % err, flush=True)

    def close(self):
        for id in list(self.plugged):
            try:
                self.pull(id)
            except Exception:
                pass
        try:
            os.unlink(self.source)
        except OSError:
            pass
        shutil.rmtree(self.work, ignore_errors=True)


def skip_reason(updater):
    return vm.skip_reason() or suite_main.missing(updater, (
        "Xvfb", "dbus-daemon", "xdotool", "mcopy", "mkfs.vfat", "mkfs.exfat", "fsck.fat", "sfdisk",
        "/usr/bin/udisksctl", "/usr/libexec/udisks2/udisksd"))


SCENARIOS += power_cut_scenarios.scenarios(Scenario, Run, check, FW, OLD)


class KeptRecordRun:
    """The record of a plugged stick that the e2e's simulated stick is held to
    (tests/e2e/kernel_stick.json) against what this kernel, udev and udisksd make of one
    now: a record gone stale would let the fake drift from the kernel unseen."""

    def __init__(self, s, guest, session, updater, work, artifacts):
        self.guest = guest
        self.work = tempfile.mkdtemp(prefix="run-", dir=work)

    def run(self):
        with open(os.path.join(TESTS, "e2e", "kernel_stick.json")) as f:
            kept = json.load(f)
        now = stick_facts.record(self.guest, self.work)
        diff = sysfs_view.differences(sysfs_view.shape(kept["sysfs"]), sysfs_view.shape(now["sysfs"]))
        check(not diff, "the kept record differs from the kernel's:\n" + "\n".join(
            "  %s: kept %r, the kernel now %r" % d for d in diff))

    def keep(self):
        pass

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


KEPT_RECORD = Scenario("the simulated stick's record (tests/e2e/kernel_stick.json) is what this kernel makes of the stick")
KEPT_RECORD.run_class = KeptRecordRun
SCENARIOS.insert(0, KEPT_RECORD)


def main():
    parser = suite_main.arguments(os.path.join(TESTS, "artifacts", "kernel"))
    parser.add_argument("--keep", action="store_true", help="keep every scenario's journal and image")
    parser.add_argument("--kernel", help="the kernel cache's entry, held by the caller (guest-kernel run)")
    args, updater, status = suite_main.start(parser, "kernel", skip_reason)
    if status is not None:
        return status
    scenarios = [s for s in SCENARIOS if not args.k or any(k in s.name for k in args.k)]
    if args.kernel is None:
        # The entry is made if needed and held (its lock shared) for as long as this runs.
        entry = vm.kernel_entry()
        os.execv(vm.GUEST_KERNEL, [vm.GUEST_KERNEL, "run", entry, "--", sys.executable] + sys.argv + ["--kernel", entry])
    kernel = args.kernel
    # Ended from outside, the run still ends its guest and removes its folders.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda n, _frame: sys.exit(128 + n))
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="tamo-kernel-")
    failed, passed = [], []
    guest = None
    try:
        guest = vm.VM(kernel, work, log_dir=args.artifacts)
        guest.boot()
        state = guest.run(["systemctl", "is-system-running", "--wait"], check=False, timeout=120).stdout.strip()
        print("kernel: %s booted under %s in %.1f s (%s)%s" % (
            guest.release, guest.accel.upper(), guest.boot_seconds, state,
            "; KVM was tried first: %s" % guest.kvm_refused if guest.kvm_refused else ""), flush=True)
        session = Session(guest)
        if os.path.realpath(updater).startswith("/tmp/"):
            # The guest's /tmp is its own: a binary there is run from a copy in the share.
            shutil.copy(updater, os.path.join(guest.share, "tamo-updater"))
            updater = os.path.join(guest.share, "tamo-updater")
        for s in scenarios:
            run = getattr(s, "run_class", Run)(s, guest, session, updater, work, args.artifacts)
            t0 = time.monotonic()
            try:
                run.run()
                passed.append(s.name)
                print("PASS  %s (%.1f s)" % (s.name, time.monotonic() - t0), flush=True)
                if args.keep:
                    run.keep()
            except Exception as err:
                failed.append(s.name)
                print("FAIL  %s (%.1f s): %s" % (s.name, time.monotonic() - t0, err), flush=True)
                if not isinstance(err, Failure):
                    traceback.print_exc()
                run.keep()
                try:
                    session.call("close")
                except Exception:
                    pass
            finally:
                run.close()
        session.close()
    except Exception as err:
        print("kernel: FAIL: %s" % err, flush=True)
        traceback.print_exc()
        failed.append("the guest")
    finally:
        if guest is not None:
            guest.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    left = ([] if guest is None or guest.proc is None or guest.proc.poll() is not None else ["qemu %d" % guest.proc.pid])
    left += [work] if os.path.exists(work) else []
    if left:
        print("kernel: FAIL: left on the host: %s" % ", ".join(left), flush=True)
        failed.append("what was left")
    print("kernel: %d of %d scenarios passed in %.1f s" % (len(passed), len(scenarios), time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
