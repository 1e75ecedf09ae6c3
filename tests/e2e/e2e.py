#!/usr/bin/python3
"""The real tamo-updater binary, unchanged, against a simulated TAMO device.

Every scenario runs the program in a working folder holding the firmware, on a private
Xvfb, with a private session bus (the window's label is read through AT-SPI) and a private
system bus whose systemd double plays "StorSvc.service". The device is a fake USB disk in a
sysfs-shaped fixture, its partition a loop-mounted ext4 or exFAT image, or our FUSE device
that misbehaves on purpose (tamo_device.py, tests/tools/faulty_fs.py).
Each scenario checks the whole status log, the file on the image byte for byte (for ext4
read from the image itself, past the page cache, so an unflushed copy fails), and the
start and stop requests the systemd double received, also after the window was closed.

Usage (root): e2e.py --updater PATH [--artifacts DIR] [-k SUBSTRING]...
Exit status: 0 all passed, 1 a scenario failed, 77 skipped (the reason is printed).
"""

import argparse
import contextlib
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path[0:0] = [HERE, os.path.join(TESTS, "tools"), os.path.join(TESTS, "dbus")]

import tamo_device  # noqa: E402
from procs import dump_stacks, stop  # noqa: E402

SKIP = 77
UNIT = "StorSvc.service"
TITLE = "Tamo Updater"

# The status lines, as the user reads them.
WAITING = "\nWaiting for TAMO connection..."
PREP = {
    # unit state at start -> lines after "File: <name>"
    "active": "\nService control initialized!\nService is running!\nService has been stopped!" + WAITING,
    "inactive": "\nService control initialized!\nService not running!" + WAITING,
    None: "\nNo Service!" + WAITING,
}
COPIED = "\nCopied file to TAMO!"
NOT_COPIED = "\nFailed to copy file to TAMO!"
RESTARTED = "\nService has been restarted!"
NOT_RESTARTED = "\nService failed to restart!"
DONE = "\nDone!\nIt is safe to close the program.\nPlease wait for TAMO to finish update."
ERROR = "\nError! Please try again!"

STOP = ("StopUnit", [UNIT, "replace"])
START = ("StartUnit", [UNIT, "replace"])
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# -- the scenarios ------------------------------------------------------------------------
#
# Each row: the unit's state at start (None: no such unit), the firmware, the disks and
# when they appear, and what must follow. `steps` drive the device while the program runs.

class Device:
    """A disk to plug in: vendor, filesystem, size, where it is mounted, and when."""

    def __init__(self, vendor="Ardento", model="TAMO", fs="ext4", size_mib=8,
                 mount="/media/tamo/TAMO", read_only=False, existing=None, plug="start",
                 mount_at="plug", scsi_type=0, faults=(), leftovers=None, covered=False,
                 stacked=None, keeps_existing=False):
        self.vendor, self.model, self.fs, self.size_mib = vendor, model, fs, size_mib
        self.scsi_type = scsi_type  # 5: an optical unit (sr), not a disk; 14: an RBC unit, a disk
        self.mount, self.read_only, self.existing = mount, read_only, existing
        self.plug = plug            # "start": before the program; "later": after it waits
        self.mount_at = mount_at    # "plug": with the disk; "later": a while after it;
                                    # "udisks": left to UDisks2 (its double) when asked
        self.faults = list(faults)  # fs "faulty": how the device misbehaves (faulty_fs.py)
        self.leftovers = dict(leftovers or {})  # other files on the device: name -> bytes
        # The mount table still lists the device, but its mount folder has become a plain
        # folder on the host (what a copy meets when the device went away after it was
        # found): a tmpfs, standing for the host's disk, covers the mount's parent.
        self.covered = covered
        # A tmpfs mounted over the device's mount point (standing for a second stick or an
        # automounter's mount): "mounted" right after the device's own mount, "on copy" once
        # the program opens the firmware (after the scan found the device, before the copy
        # opens the mount folder; the working folder is then a slow FUSE folder).
        self.stacked = stacked
        self.keeps_existing = keeps_existing  # the file `existing` must stay as it was
        self.disk = None

    @property
    def vanishes(self):
        return "--vanish-after" in self.faults

    @property
    def part(self):
        return self.disk.partitions[0]


class Scenario:
    def __init__(self, name, unit="active", firmware=("update.fup", 300 * 1024), devices=(),
                 log="", calls=(), copied_to=None, start_error_after_stop=False,
                 close_calls=(), unit_after_close=None, lands_on_one_of=False,
                 clear_start_error_before_close=False, settle=0.0, locale="C.UTF-8",
                 udisks=None, mount_calls=None, writer=False, env=None, source_faults=(),
                 unit_restarts=None, job_delay=0, window_at=None,
                 also=(), shown_name=None, end_by=None, end_when="verdict", exit_status=0,
                 release=None, verdict_within=20.0, leaves_temporary=False, signals=1, end_within=None,
                 progress=False, keeper_starts=0):
        self.name = name
        # Starts of the unit the keeper (systemd, after the program's end) must queue.
        self.keeper_starts = keeper_starts
        # Added to the program's environment: who started it (SUDO_UID, ...), a desktop's
        # text size.
        self.env = dict(env or {})
        # The working folder is a faulty_fs.py folder with these options (e.g. slow opens).
        self.source_faults = list(source_faults)
        # The system starts the unit again by itself: "before the device" (after the
        # start-up stop, before the device comes) or "during the copy".
        self.unit_restarts = unit_restarts
        self.job_delay = job_delay      # ms the double's start and stop jobs take
        # Where the window is moved while it waits ("bottom-right": into the screen's
        # corner, so the lines of the verdict make it grow past the edge).
        self.window_at = window_at
        # Other *.fup entries in the working folder beside the firmware (which is the one
        # the program must take): names, each made a file of other bytes.
        self.also = list(also)
        self.shown_name = shown_name    # the name as the "File:" line shows it, if not as it is
        # How the program is ended: None by its window's close button; "SIGTERM", "SIGHUP",
        # "SIGINT" by that signal; "display" by the end of its X server (its own Xvfb).
        self.end_by = end_by
        self.end_when = end_when        # "verdict": once the log is checked; "copying": mid-copy
        self.signals = signals          # how many times the signal is sent (2 s apart)
        self.end_within = end_within    # seconds the program may take to end after that
        # The line under the log while the copy runs is read (and a screenshot taken).
        self.progress = progress
        self.exit_status = exit_status
        # A device that stalls (faulty_fs --stall-after): when it answers again (SIGUSR1),
        # "before_close" (after the verdict, the program still running) or "after_end".
        self.release = release
        self.verdict_within = verdict_within  # seconds the verdict may take
        # The program ended with its copy stuck: its temporary may stay on the device (the
        # next run removes it).
        self.leaves_temporary = leaves_temporary
        # A program (a download) still has the firmware open for writing, and adds to it
        # while the updater waits for the device.
        self.writer = writer
        self.locale = locale            # the program's LANG and LC_ALL
        self.unit = unit
        self.firmware = firmware        # (name, size in bytes), size None: a folder, "fifo": a FIFO,
                                        # or a link: see Run.lay_out_link
        self.devices = list(devices)
        self.log = log                  # after "File: <name>" and the start-up lines
        self.calls = list(calls)        # start/stop requests up to the verdict
        self.close_calls = list(close_calls)  # and the ones closing the window adds
        self.copied_to = copied_to      # index of the device that must hold the file
        self.lands_on_one_of = lands_on_one_of
        self.start_error_after_stop = start_error_after_stop
        self.clear_start_error_before_close = clear_start_error_before_close
        self.unit_after_close = unit_after_close
        self.settle = settle            # seconds to watch that nothing more happens
        self.udisks = udisks            # None: no UDisks2 on the bus; else {"error": name,
                                        # "fs_type": what it says the filesystem is}
        self.mount_calls = mount_calls  # (least, most) Mount requests the double may see


FW = "update.fup"

SCENARIOS = [
    # The six outcomes of a transfer.
    Scenario("copied, service restarted (device present at start)",
             devices=[Device()], log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0,
             unit_after_close="active"),
    Scenario("copied, restart refused after the copy; the start at close is accepted",
             devices=[Device(plug="later")], start_error_after_stop=True,
             clear_start_error_before_close=True,
             log=COPIED + NOT_RESTARTED + DONE, calls=[STOP, START], close_calls=[START], copied_to=0,
             unit_after_close="active"),
    # The unit comes back by itself (as StorSvc does on Windows when a device arrives). Found
    # running when the device comes, it is stopped again without a line, and the copy waits
    # for its slow stop; running again after the copy, it counts as restarted, and nothing
    # is owed at close.
    Scenario("the unit runs again when the device comes: stopped again before the copy",
             devices=[Device(plug="later")], unit_restarts="before the device", job_delay=1000, settle=1.0,
             log=COPIED + RESTARTED + DONE, calls=[STOP, STOP, START], copied_to=0,
             unit_after_close="active"),
    Scenario("the unit runs again after the copy: counted as restarted, nothing owed at close",
             firmware=(FW, 1024 * 1024),
             devices=[Device(fs="faulty", faults=["--bandwidth", "400000"], plug="later")],
             unit_restarts="during the copy",
             log=COPIED + RESTARTED + DONE, calls=[STOP], copied_to=0, unit_after_close="active"),
    Scenario("copied, service was not running",
             unit="inactive", devices=[Device(fs="exfat", plug="later")], log=COPIED + DONE, calls=[],
             copied_to=0, unit_after_close="inactive"),
    Scenario("device full: not copied, service restarted, no partial file",
             firmware=(FW, 3 * 1024 * 1024), devices=[Device(size_mib=2)],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    # The start refused at close too: the program ends owing it, and its keeper starts the unit.
    Scenario("read-only mount: not copied, restart refused; start again at close, refused; the keeper's",
             devices=[Device(read_only=True, plug="later")], start_error_after_stop=True,
             log=NOT_COPIED + NOT_RESTARTED + ERROR, calls=[STOP, START], close_calls=[START],
             unit_after_close="active", keeper_starts=1),
    Scenario("firmware name is a folder, no service",
             unit=None, firmware=(FW, None), devices=[Device()], log=NOT_COPIED + ERROR, calls=[],
             unit_after_close=None),

    # How the device shows up.
    Scenario("device mounted a few seconds after start (exFAT)",
             devices=[Device(fs="exfat", plug="later")], log=COPIED + RESTARTED + DONE,
             calls=[STOP, START], copied_to=0, unit_after_close="active"),
    Scenario("partition mounted only later",
             devices=[Device(mount_at="later")], log=COPIED + RESTARTED + DONE, calls=[STOP, START],
             copied_to=0, unit_after_close="active"),
    Scenario("two matching devices: the file lands on one of them",
             devices=[Device(mount="/media/tamo/TAMO"), Device(mount="/media/tamo/TAMO1")],
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], lands_on_one_of=True,
             unit_after_close="active"),
    Scenario("only a foreign disk and one whose vendor differs in case: still waiting",
             devices=[Device(vendor="Kingston", model="DataTraveler", mount="/media/tamo/KINGSTON"),
                      Device(vendor="ARDENTO", mount="/media/tamo/UPPER"),
                      Device(vendor="ardento", mount="/media/tamo/lower", plug="later")],
             log="", calls=[STOP], close_calls=[START], settle=2.0, unit_after_close="active"),
    Scenario("a disk and an optical unit of the same maker: the file lands on the disk",
             devices=[Device(mount="/media/tamo/TAMO"),
                      Device(model="TAMO CD", scsi_type=5, read_only=True, mount="/media/tamo/TAMO CD")],
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active"),
    Scenario("mount point holding a byte that is not UTF-8 (Latin-1 name)",
             devices=[Device(mount="/media/J\udcfcrgen/TAMO\udcff")],
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active"),
    Scenario("the same mount point with the program in the C locale",
             devices=[Device(mount="/media/J\udcfcrgen/TAMO\udcff", plug="later")], locale="C",
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active"),
    # Nothing mounts the device but UDisks2, when the program asks (no automounting desktop).
    Scenario("partition not mounted: UDisks2 mounts it on request",
             devices=[Device(mount="/media/root/TAMO", mount_at="udisks")], udisks={},
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active",
             mount_calls=(1, 1)),
    Scenario("partition not mounted, plugged later: UDisks2 mounts it",
             devices=[Device(mount="/media/root/TAMO", mount_at="udisks", plug="later")],
             udisks={}, log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0,
             unit_after_close="active", mount_calls=(1, 1)),
    Scenario("UDisks2 not authorised: still waiting, asked again only every few seconds",
             devices=[Device(mount="/media/root/TAMO", mount_at="udisks")],
             udisks={"error": "org.freedesktop.UDisks2.Error.NotAuthorized"}, log="", calls=[STOP],
             close_calls=[START], settle=4.0, unit_after_close="active", mount_calls=(2, 4)),
    Scenario("UDisks2 mount fails: still waiting",
             devices=[Device(mount="/media/root/TAMO", mount_at="udisks")],
             udisks={"fs_type": "vfat"}, log="", calls=[STOP], close_calls=[START], settle=2.0,
             unit_after_close="active", mount_calls=(1, 3)),
    Scenario("UDisks2 knows no filesystem on it: never asked to mount, still waiting",
             devices=[Device(mount="/media/root/TAMO", mount_at="udisks")],
             udisks={"fs_type": ""}, log="", calls=[STOP], close_calls=[START], settle=2.0,
             unit_after_close="active", mount_calls=(0, 0)),
    Scenario("UDisks2 silent (stopped) while asked to mount: still waiting, the window closes",
             devices=[Device(mount="/media/root/TAMO", mount_at="udisks")], udisks={"silent": True},
             log="", calls=[STOP], close_calls=[START], settle=2.0, unit_after_close="active"),
    # The real udisksd (Debian's udisks2) on the private bus, no udevd here: see RealUdisks.
    Scenario("partition not mounted: the real udisksd mounts it on request",
             devices=[Device(mount="/media/root/TAMO", mount_at="udisks")], udisks={"real": True},
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active"),
    Scenario("a file of the same name on the device is replaced",
             devices=[Device(existing=os.urandom(700 * 1024))], log=COPIED + RESTARTED + DONE,
             calls=[STOP, START], copied_to=0, unit_after_close="active"),
    Scenario("mount point and file name with spaces, &, quotes, non-ASCII (ext4)",
             firmware=("Fw 2 & \"Grün\" 'x'.fup", 200 * 1024),
             devices=[Device(mount="/media/Zoë & \"Kai's\" TAMO")],
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active"),
    Scenario("the same names with the program in the C locale",
             firmware=("Fw 2 & \"Grün\" 'x'.fup", 200 * 1024),
             devices=[Device(mount="/media/Zoë & \"Kai's\" TAMO", plug="later")], locale="C",
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active"),
    Scenario("mount point and file name with spaces, &, apostrophe, non-ASCII (exFAT)",
             firmware=("Fw 2 & Grüße 'x'.fup", 200 * 1024),
             devices=[Device(fs="exfat", mount="/media/Zoë & Kai's TAMO", plug="later")],
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active"),

    # A device that fails, lies or is slow (faulty_fs.py): nothing under the firmware's name
    # unless what the device stored was read back whole.
    Scenario("device fails writes with EIO: not copied, nothing under the name",
             firmware=(FW, 1024 * 1024), devices=[Device(fs="faulty", faults=["--eio-after", "300000"])],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    Scenario("device fails the flush with EIO: not copied",
             devices=[Device(fs="faulty", faults=["--fsync-eio"], plug="later")],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    Scenario("device runs out of space: not copied",
             firmware=(FW, 1024 * 1024), devices=[Device(fs="faulty", faults=["--enospc-after", "300000"])],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    Scenario("device stores other bytes than it was given: the read-back fails the copy",
             devices=[Device(fs="faulty", faults=["--corrupt"], plug="later")],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    Scenario("device vanishes mid-copy: not copied",
             firmware=(FW, 1024 * 1024), devices=[Device(fs="faulty", faults=["--vanish-after", "300000"])],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    Scenario("slow device (4 MB/s, USB 2.0): copied and verified",
             firmware=(FW, 4 * 1024 * 1024),
             devices=[Device(fs="faulty", faults=["--bandwidth", "4000000"], plug="later")],
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active"),

    # Firmware files that must not be copied, and names that must.
    Scenario("firmware still open for writing and growing while waiting: not copied",
             writer=True, devices=[Device(plug="later")],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    Scenario("empty firmware file (a download's placeholder): not copied",
             firmware=(FW, 0), devices=[Device(plug="later")],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    Scenario("firmware is a FIFO: not copied, the window still closes",
             firmware=(FW, "fifo"), devices=[Device(plug="later")],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    Scenario("firmware name of 250 bytes: copied",
             firmware=("F" * 246 + ".fup", 200 * 1024), devices=[Device(plug="later")],
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active"),
    Scenario("a killed run's temporary on a device with room for one firmware: removed, copied",
             firmware=(FW, 1200 * 1024),
             devices=[Device(size_mib=2, leftovers={".tamo-5eed0123.tmp": os.urandom(1200 * 1024)})],
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active"),
    # The mount table still lists the device under a folder a later mount covers: the scan
    # passes it over (a copy that meets the mount folder as a plain folder is a failed one:
    # the copy's own tests show it).
    Scenario("device's mount folder is a plain folder under a later mount: still waiting, nothing on the host",
             devices=[Device(covered=True)], log="", calls=[STOP], close_calls=[START], settle=2.0,
             unit_after_close="active"),
    # Only the device's own filesystem gets the firmware, read with its user's rights.
    Scenario("a tmpfs mounted over the device's mount point: still waiting, nothing on either",
             devices=[Device(stacked="mounted")], log="", calls=[STOP], close_calls=[START], settle=2.0,
             unit_after_close="active"),
    Scenario("a tmpfs mounted over the device's mount point between scan and copy: not copied",
             source_faults=["--slow-open", "2"], devices=[Device(plug="later", stacked="on copy")],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    Scenario("started through sudo, the firmware a link to a file only root may read: not copied",
             firmware=(FW, "link to root-only"), env={"SUDO_UID": "65534"}, devices=[Device(plug="later")],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    Scenario("started through pkexec, the firmware a link to one its user can read: copied",
             firmware=("current.fup", "link to readable"), env={"PKEXEC_UID": "65534"},
             devices=[Device(plug="later")], log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0,
             unit_after_close="active"),
    Scenario("the firmware a link to a FIFO whose writer waits: never opened, not copied",
             firmware=(FW, "link to waiting FIFO"), devices=[Device(plug="later")],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    Scenario("full device, the old firmware too small to make room: the old firmware stays",
             firmware=(FW, 3 * 1024 * 1024),
             devices=[Device(size_mib=2, existing=os.urandom(1024 * 1024), keeps_existing=True)],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    Scenario("a device that reports itself as an RBC unit (SCSI type 14): copied",
             devices=[Device(scsi_type=14, plug="later")], log=COPIED + RESTARTED + DONE, calls=[STOP, START],
             copied_to=0, unit_after_close="active"),

    # Large desktop text: every line of the log stays in the window, up to the last one.
    Scenario("large desktop text (GDK_DPI_SCALE=1.6): the whole log is in the window",
             devices=[Device(plug="later")], env={"GDK_DPI_SCALE": "1.6"},
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active"),
    Scenario("large text, window in the screen's corner: it grows back into the screen",
             devices=[Device(plug="later")], env={"GDK_DPI_SCALE": "1.6"}, window_at="bottom-right",
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active"),

    # Closing the window.
    Scenario("window closed before any device: service started again",
             devices=[], log="", calls=[STOP], close_calls=[START], settle=1.0, unit_after_close="active"),
    Scenario("window closed before any device, service was not running: left alone",
             unit="inactive", devices=[], log="", calls=[], close_calls=[], settle=1.0,
             unit_after_close="inactive"),

    # Ended from outside: a signal or the loss of the display takes the close path, so the
    # service comes back; a copy under way gets its verdict first.
] + [
    Scenario("%s while waiting: service started again, the program ends" % sig,
             devices=[], log="", calls=[STOP], close_calls=[START], settle=1.0, unit_after_close="active",
             end_by=sig)
    for sig in ("SIGTERM", "SIGHUP", "SIGINT")
] + [
    Scenario("SIGTERM during a slow copy: the copy ends and is verified first, then the service",
             firmware=(FW, 4 * 1024 * 1024),
             devices=[Device(fs="faulty", faults=["--bandwidth", "1000000"])],
             calls=[STOP, START], copied_to=0, unit_after_close="active", end_by="SIGTERM",
             end_when="copying"),
    Scenario("display lost while waiting: service started again, the program ends",
             devices=[], log="", calls=[STOP], close_calls=[START], settle=1.0, unit_after_close="active",
             end_by="display", exit_status=1),
    Scenario("display lost during a slow copy: the copy ends and is verified first, then the service",
             firmware=(FW, 4 * 1024 * 1024),
             devices=[Device(fs="faulty", faults=["--bandwidth", "1000000"])],
             calls=[STOP, START], copied_to=0, unit_after_close="active", end_by="display",
             end_when="copying", exit_status=1),
    # A device that stops answering mid-copy: the verdict comes after 30 s without progress.
    # Given up, the copy touches the device no more, not even to remove its temporary (the
    # next run's clean-up does).
    Scenario("device stops answering: failed after 30 s, service back; its late answer names nothing",
             firmware=(FW, 1024 * 1024), devices=[Device(fs="faulty", faults=["--stall-after", "300000"])],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active",
             release="before_close", verdict_within=45.0, leaves_temporary=True),
    Scenario("device stops answering, closed after the verdict: the program ends, nothing named later",
             firmware=(FW, 1024 * 1024), devices=[Device(fs="faulty", faults=["--stall-after", "300000"])],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active",
             release="after_end", verdict_within=45.0, exit_status=1, leaves_temporary=True),
    # The table of endings' stuck copy with the program's starts refused: it ends still owing
    # the start, and the keeper gives the unit back.
    Scenario("device stops answering, restart refused, closed after the verdict: the keeper starts the unit",
             firmware=(FW, 1024 * 1024), devices=[Device(fs="faulty", faults=["--stall-after", "300000"])],
             start_error_after_stop=True, log=NOT_COPIED + NOT_RESTARTED + ERROR, calls=[STOP, START],
             close_calls=[START], unit_after_close="active", release="after_end", verdict_within=45.0,
             exit_status=1, leaves_temporary=True, keeper_starts=1),
    Scenario("device stops answering, closed mid-copy: held until the verdict, then the program ends",
             firmware=(FW, 1024 * 1024), devices=[Device(fs="faulty", faults=["--stall-after", "300000"])],
             calls=[STOP, START], unit_after_close="active", end_when="copying", release="after_end",
             verdict_within=45.0, exit_status=1, leaves_temporary=True),
    Scenario("device stops answering, SIGTERM mid-copy: held until the verdict, then the program ends",
             firmware=(FW, 1024 * 1024), devices=[Device(fs="faulty", faults=["--stall-after", "300000"])],
             calls=[STOP, START], unit_after_close="active", end_by="SIGTERM", end_when="copying",
             release="after_end", verdict_within=45.0, exit_status=1, leaves_temporary=True),
    # Names and choice of the firmware.
    Scenario("firmware name with a newline and other controls: shown with marks, copied by its name",
             firmware=("fw\nService has been restarted!\t\x7f.fup", 200 * 1024),
             shown_name="fw\u240aService has been restarted!\u2409\u2421.fup",
             # Read back from the FUSE device's backing folder: debugfs lists names by lines.
             devices=[Device(fs="faulty", plug="later")], log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0,
             unit_after_close="active"),
    # A device that hangs while the file is named or its folder flushed, or that answers
    # nothing at all once it hangs (a close's flush included): the stall rule gives the
    # verdict there too, the service comes back, and an ending from outside ends the program
    # within the stall limit and a few seconds, without waiting on the device. A rename the
    # device held completes once it answers again: the verified firmware is then under the
    # name, which is what "either the old file or the new verified one" allows.
] + [
    Scenario("device hangs while the file is named, %s mid-copy: the service back, the program ends" % how,
             firmware=(FW, 1024 * 1024), devices=[Device(fs="faulty", faults=["--hang-on", "rename"])],
             calls=[STOP, START], unit_after_close="active", end_by=how, end_when="copying",
             release="after_end", verdict_within=45.0, exit_status=1, leaves_temporary=True, copied_to=0)
    for how in ("SIGTERM", "SIGINT", "display")
] + [
    Scenario("device hangs while its folder is flushed: failed after 30 s, the service back",
             firmware=(FW, 1024 * 1024), devices=[Device(fs="faulty", faults=["--hang-on", "fsyncdir"])],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active",
             release="after_end", verdict_within=45.0, exit_status=1, leaves_temporary=True, copied_to=0),
    Scenario("device answers nothing once it hangs, closed after the verdict: the window goes, the program ends",
             firmware=(FW, 1024 * 1024),
             devices=[Device(fs="faulty", faults=["--stall-after", "300000", "--hang-on", "write"])],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active",
             release="after_end", verdict_within=45.0, exit_status=1, leaves_temporary=True),
    # A stop job that never ends: the close waits for it once (at most 30 s) and starts the
    # unit once, however many signals come meanwhile.
    Scenario("three SIGTERMs while the close waits for a stop that never ends: one wait, one start",
             devices=[], log="", calls=[STOP], close_calls=[START], job_delay=-1, settle=1.0,
             end_by="SIGTERM", signals=3, end_within=45.0),
    # What the technician sees during a slow copy: a line under the log, read through AT-SPI.
    Scenario("slow device: the copy's progress is shown under the log until the verdict",
             firmware=(FW, 4 * 1024 * 1024),
             devices=[Device(fs="faulty", faults=["--bandwidth", "400000"], plug="later")], progress=True,
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active",
             verdict_within=60.0),
    Scenario("firmware name with a byte that is not UTF-8: shown as U+FFFD, copied by its name",
             firmware=("fw-\udcff.fup", 200 * 1024), shown_name="fw-\ufffd.fup",
             # ext4: fusepy (the FUSE device) takes only UTF-8 names.
             devices=[Device(plug="later")], log=COPIED + RESTARTED + DONE, calls=[STOP, START],
             copied_to=0, unit_after_close="active"),
] + [
    Scenario("several firmware files: the one NTFS lists first (case-insensitive) is taken",
             firmware=("A.fup", 200 * 1024), also=["b.fup", "_x.fup", "a2.fup", "B2.fup", "[1].fup", "c.fup"],
             devices=[Device(plug="later")], log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0,
             unit_after_close="active"),
    # The extension in capitals, as FAT sticks often spell it: firmware as on Windows, whose
    # listing matches "*.fup" without regard to case.
    Scenario("only UPDATE.FUP in the folder: taken and copied",
             firmware=("UPDATE.FUP", 200 * 1024), devices=[Device(plug="later")], log=COPIED + RESTARTED + DONE,
             calls=[STOP, START], copied_to=0, unit_after_close="active"),
    Scenario("A.FUP and b.fup: A.FUP is taken, as on Windows",
             firmware=("A.FUP", 200 * 1024), also=["b.fup"], devices=[Device(plug="later")],
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active"),
]

# -- ends the program never sees: the keeper ---------------------------------------------
# Killed or crashed, the program runs no line of its own: systemd (the scope it put itself
# in before the stop) starts the unit again. A run that ends normally, or never stopped the
# unit, leaves it to the program.
KILL_GROUP = "SIGKILL to its process group"
KILLS = ("SIGKILL", "SIGSEGV", KILL_GROUP)
KEEPER_MARKERS = "/run/tamo-updater"
SIGNALLED = {"SIGKILL": -signal.SIGKILL, "SIGSEGV": -signal.SIGSEGV, KILL_GROUP: -signal.SIGKILL}
SCENARIOS += [
    Scenario("%s while waiting: the keeper starts the service again" % how,
             devices=[], log="", calls=[STOP], close_calls=[], settle=0.5, unit_after_close="active",
             end_by=how, exit_status=SIGNALLED[how], keeper_starts=1)
    for how in KILLS
] + [
    Scenario("SIGKILL during a slow copy: the keeper starts the service again",
             firmware=(FW, 4 * 1024 * 1024), devices=[Device(fs="faulty", faults=["--bandwidth", "1000000"])],
             calls=[STOP], close_calls=[], unit_after_close="active", end_by="SIGKILL", end_when="copying",
             exit_status=-signal.SIGKILL, leaves_temporary=True, keeper_starts=1),
    Scenario("SIGKILL after the service was given back: the keeper starts nothing",
             devices=[Device(plug="later")], log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0,
             unit_after_close="active", end_by="SIGKILL", exit_status=-signal.SIGKILL),
    # The detection thread cannot be created (tests/app/fail_wx_thread.c preloaded): the
    # "Fatal Error" box comes after the stop, and its OK ends the program through abort().
    Scenario("\"Could not create thread!\" after the stop: the service comes back once after abort()",
             devices=[], calls=[STOP], unit_after_close="active", exit_status=-signal.SIGABRT,
             env={"LD_PRELOAD": "thread shim"}),
    Scenario("SIGKILL while waiting, the service not running at start: never started",
             unit="inactive", devices=[], log="", calls=[], close_calls=[], settle=0.5,
             unit_after_close="inactive", end_by="SIGKILL", exit_status=-signal.SIGKILL),
]



# -- the copy measured at the device ------------------------------------------------------
#
# Progress is what the device took, so a slow device is not called stuck; the read-back
# reads the device itself, also under exfat-fuse (its loop device's read counter must rise
# by the firmware's size); a device that says "no room" while it reports room keeps its old
# firmware; plain root reads the firmware as the owner of the folder it was started in.

def _reads_from_device(scenario):
    scenario.reads_from_device = True
    return scenario


def _with_nodes(device):
    """Device nodes and a FIFO named like the copy's leftovers on the device (ext4, mounted
    without nodev); the copy must open none of them."""
    import stat
    device.nodes = {".tamo-00000000.tmp": (stat.S_IFCHR | 0o666, os.makedev(1, 3)),   # as /dev/null
                    ".tamo-00000001.tmp": (stat.S_IFCHR | 0o666, os.makedev(1, 5)),   # as /dev/zero
                    ".tamo-00000002.part": (stat.S_IFIFO | 0o644, 0)}
    return device


IN_OPEN = 0x20


def watch_opens(folder):
    """An inotify descriptor that sees every open of an entry of `folder`."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(folder), IN_OPEN) < 0:
        raise OSError(ctypes.get_errno(), "inotify on " + folder)
    return fd


def opened_names(fd):
    """The names of the entries opened since the watch began; ends the watch."""
    import struct
    names, data = set(), b""
    try:
        while True:
            data += os.read(fd, 65536)
    except BlockingIOError:
        pass
    os.close(fd)
    while len(data) >= 16:
        _, _, _, length = struct.unpack("iIII", data[:16])
        if length:
            names.add(data[16:16 + length].rstrip(b"\0").decode(errors="replace"))
        data = data[16 + length:]
    return names


def _on_slow_store(device, bandwidth):
    """The device's image lies on a store that takes `bandwidth` bytes a second (the FUSE
    device of the tests), under its loop device: a slow stick with a real filesystem."""
    device.store_bandwidth = bandwidth
    return device


class SlowStore:
    """A faulty_fs.py store at a bandwidth; images made while it is in use go onto it, each
    bound over the path the simulated system gave it. Both mounts go when the system closes."""

    def __init__(self, system, bandwidth):
        self.system = system
        self.folder = os.path.join(system.workdir, "slow-store")
        self.backing = self.folder + "-stored"
        os.makedirs(self.folder)
        os.makedirs(self.backing)
        self.proc = subprocess.Popen(["/usr/bin/python3", tamo_device.FAULTY_FS, self.backing, self.folder,
                                      "--bandwidth", str(bandwidth)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=tamo_device._die_with_parent)
        deadline = time.monotonic() + 10
        while os.stat(self.folder).st_dev == os.stat(system.workdir).st_dev:
            check(self.proc.poll() is None and time.monotonic() < deadline, "the slow store did not mount")
            time.sleep(0.02)
        system._mounted.append(self.folder)

    def make_image(self, path, fs, size_mib):
        name = os.path.basename(path)
        SlowStore.real_make_image(os.path.join(self.backing, name), fs, size_mib)
        open(path, "wb").close()
        subprocess.run(["mount", "--bind", os.path.join(self.folder, name), path], check=True)
        self.system._mounted.append(path)

    real_make_image = staticmethod(tamo_device.make_image)

    @staticmethod
    @contextlib.contextmanager
    def under(system, bandwidth):
        if not bandwidth:
            yield
            return
        tamo_device.make_image = SlowStore(system, bandwidth).make_image
        try:
            yield
        finally:
            tamo_device.make_image = SlowStore.real_make_image


SCENARIOS += [
    Scenario("slow ext4 device (its image on a 100 kB/s store), 4 MiB: copied, not called stuck",
             firmware=(FW, 4 * 1024 * 1024), devices=[_on_slow_store(Device(size_mib=16), 100000)],
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active",
             verdict_within=150.0),
    Scenario("slow FUSE device taking 128 KiB every 4.4 s: copied, not called stuck",
             firmware=(FW, 1024 * 1024), devices=[Device(fs="faulty", faults=["--bandwidth", "29789"])],
             log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active",
             verdict_within=120.0),
    _reads_from_device(Scenario(
        "exFAT through exfat-fuse: the read-back reads the device, not the block device's cache",
        firmware=(FW, 2 * 1024 * 1024), devices=[Device(fs="exfat", size_mib=16)],
        log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0, unit_after_close="active")),
    Scenario("device says no room while it reports room for the whole file: the old firmware stays",
             firmware=(FW, 1024 * 1024),
             devices=[Device(fs="faulty", faults=["--enospc-after", "300000"], existing=os.urandom(100 * 1024),
                             keeps_existing=True)],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
    Scenario("device nodes and a FIFO named like the copy's leftovers: never opened, left alone; copied",
             devices=[_with_nodes(Device(plug="later"))], log=COPIED + RESTARTED + DONE, calls=[STOP, START],
             copied_to=0, unit_after_close="active"),
    Scenario("started as plain root in a user's folder, the firmware a link to a file only root may read: "
             "not copied",
             firmware=(FW, "link to root-only, in a user's folder"), devices=[Device(plug="later")],
             log=NOT_COPIED + RESTARTED + ERROR, calls=[STOP, START], unit_after_close="active"),
]


def sectors_read(loop):
    """Sectors read from the loop device `loop` (/dev/loopN) so far: its sysfs stat, field 3,
    from the real sysfs branch (the simulated tree covers /sys/block and /sys/dev/block)."""
    with open("/sys/devices/virtual/block/%s/stat" % os.path.basename(loop)) as f:
        return int(f.read().split()[2])


# -- shutdown and sleep held off while the copy runs (a logind double) ---------------------
#
# With logind on the system bus the program takes a "block" inhibitor lock for shutdown and
# sleep when the copy starts and lets go of it with the verdict; without logind the update
# goes on exactly as ever. Scenario.logind: True (the double runs), False (no logind on the
# bus, checked), unset (no logind, not looked at).

INHIBITOR = ("shutdown:sleep", "Tamo Updater", "Installing the TAMO firmware update", "block")


def with_logind(scenario, present):
    scenario.logind = present
    return scenario


SCENARIOS += [
    with_logind(Scenario("logind: shutdown and sleep blocked while the copy runs, let go with the verdict",
                         firmware=(FW, 2 * 1024 * 1024),
                         devices=[Device(fs="faulty", faults=["--bandwidth", "400000"], plug="later")],
                         log=COPIED + RESTARTED + DONE, calls=[STOP, START], copied_to=0,
                         unit_after_close="active", verdict_within=60.0), True),
    with_logind(Scenario("no logind on the system bus: the update as ever",
                         devices=[Device(plug="later")], log=COPIED + RESTARTED + DONE, calls=[STOP, START],
                         copied_to=0, unit_after_close="active"), False),
]


def logind_during_copy(run, frame, head):
    import tamo_window as tw
    if not run.s.logind:
        import dbus
        owned = run.bus._bus().get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").NameHasOwner(
            "org.freedesktop.login1", dbus_interface="org.freedesktop.DBus")
        check(not owned, "a logind answers on the system bus")
        return
    check(run.bus.logind_locks() == [], "a lock before the copy: %r" % run.bus.logind_locks())
    deadline = time.monotonic() + 20
    while tw.progress_text(frame) is None:
        check(time.monotonic() < deadline, "the copy never showed its progress")
        time.sleep(0.05)
    locks = run.bus.logind_locks()
    check(tw.label_text(frame) == head, "the copy ended before its lock was looked at")
    check(locks == [INHIBITOR + (True,)], "locks during the copy: %r, expected %r" % (locks, [INHIBITOR + (True,)]))


def logind_after_verdict(run):
    if not run.s.logind:
        return
    # logind sees the lock go when the program's descriptor is closed.
    deadline = time.monotonic() + 5
    while run.bus.logind_locks() != [INHIBITOR + (False,)] and time.monotonic() < deadline:
        time.sleep(0.05)
    locks = run.bus.logind_locks()
    check(locks == [INHIBITOR + (False,)], "locks after the verdict: %r, expected the one let go" % locks)
    calls = run.bus.logind_calls()
    check(calls == [("Inhibit", list(INHIBITOR))], "logind was asked: %r" % calls)


# -- running one scenario -----------------------------------------------------------------

def show_to_udisks(bus, part, fs_type):
    """The UDisks2 double learns of a simulated partition as UDisks2 learns of a stick's
    from udev: under its device number, with its place on the disk and the disk's drive.
    Its object is named after the kernel's device behind it (here the loop device)."""
    disk = part.disk
    bus.udisks_add_block(os.path.basename(part.loop), part.rdev, part.loop, fs_type, "TAMO",
                         {"Vendor": disk.vendor, "Model": disk.model, "Serial": disk.serial, "Size": disk.size},
                         {"Number": part.number, "Offset": part.start * 512, "Size": part.sectors * 512})


def thread_shim(updater):
    """The preload that refuses the GUI library's threads, built beside the program."""
    build = os.path.dirname(os.path.dirname(updater))
    return os.path.join(build, "tests", "app", "libtamo_fail_wx_thread.so")


class Run:
    @staticmethod
    def of(scenario, *args):
        return (FatalRun if scenario.env.get("LD_PRELOAD") == "thread shim" else Run)(scenario, *args)

    def __init__(self, scenario, updater, display, session_bus, artifacts, wrap=()):
        self.s = scenario
        self.wrap = list(wrap)
        self.updater = updater
        self.display = display
        self.session_bus = session_bus
        self.artifacts = artifacts
        self.proc = None
        self.system = None
        self.bus = None
        self.work = None
        self.firmware_bytes = None
        self.silent = None
        self.real_udisks = None
        self.writer = None
        self.covers = []
        self.source_fs = None     # the faulty_fs daemon serving the working folder
        self.fifo_writer = None   # a writer waiting in its open of the firmware's FIFO
        self.xvfb = None        # the scenario's own X server, when it ends by losing it
        self.own_display = None

    def env(self):
        env = dict(os.environ)
        env.pop("NO_AT_BRIDGE", None)
        env.update(DISPLAY=self.own_display or self.display, DBUS_SESSION_BUS_ADDRESS=self.session_bus,
                   DBUS_SYSTEM_BUS_ADDRESS=self.bus.address, GDK_GL="disable", LANG=self.s.locale,
                   LC_ALL=self.s.locale)
        # Whose rights the program reads the firmware with is the scenario's to say, not
        # whether this suite was started through sudo.
        for starter in ("SUDO_UID", "PKEXEC_UID"):
            env.pop(starter, None)
        env.update(self.s.env)
        return env

    def plug(self, dev):
        # The FUSE device is mounted at a staging folder until mounted in place: its disk
        # shows only then.
        faulty = dev.fs == "faulty"
        if faulty and dev.mount_at != "plug":
            raise ValueError("a faulty device is mounted as it is plugged")
        with SlowStore.under(self.system, getattr(dev, "store_bandwidth", None)):
            dev.disk = self.system.add_disk(vendor=dev.vendor, model=dev.model,
                                            partitions=((dev.fs, dev.size_mib, dev.faults),), hidden=faulty,
                                            scsi_type=dev.scsi_type)
        if self.real_udisks is not None:
            self.real_udisks.start(dev.part, self.bus)
            return
        if dev.mount_at == "plug":
            self.mount(dev)
            if faulty:
                self.system.show(dev.disk)
        elif dev.mount_at == "udisks":
            # UDisks2 sees the partition under its device number, as the mount table will, and
            # names it after the kernel's device behind it (here the loop device): only the
            # number ties the two together.
            show_to_udisks(self.bus, dev.part, self.s.udisks.get("fs_type", dev.fs))
            if self.s.udisks.get("silent"):
                # Its last process is the UDisks2 double: it stops answering, the bus goes on.
                self.silent = self.bus.pids[-1]
                os.kill(self.silent, signal.SIGSTOP)
        else:
            # The empty folder the device will be mounted on is there already, as a desktop
            # prepares it: a copy into it now would land on the host's disk.
            os.makedirs(dev.mount, exist_ok=True)

    def mount(self, dev):
        files = dict(dev.leftovers)
        if dev.existing is not None:
            files[self.s.firmware[0]] = dev.existing
        if files and dev.fs == "faulty":
            for name, content in files.items():
                with open(os.path.join(dev.part.backing, name), "wb") as f:
                    f.write(content)
        elif files:
            dev.part.mount(dev.mount)
            for name, content in files.items():
                with open(os.path.join(dev.mount, name), "wb") as f:
                    f.write(content)
            dev.part.unmount()
        dev.part.mount(dev.mount, read_only=dev.read_only)
        if getattr(self.s, "reads_from_device", False):
            dev.reads_at_mount = sectors_read(dev.part.loop)
        for node, (mode, number) in getattr(dev, "nodes", {}).items():
            os.mknod(os.path.join(dev.mount, node), mode, number)
        if getattr(dev, "nodes", None):
            dev.open_watch = watch_opens(dev.mount)
        if dev.stacked == "mounted":
            self.stack(dev)
        if dev.covered:
            parent = os.path.dirname(dev.mount)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tamo-host", parent], check=True)
            self.covers.append(parent)
            os.makedirs(dev.mount)

    def stack(self, dev):
        """Mounts a tmpfs over the device's mount point: the device's mount is out of sight."""
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tamo-on-top", dev.mount], check=True)
        self.covers.append(dev.mount)

    def stack_on_copy(self, dev):
        """Stacks a tmpfs over the device's mount point once the program opens the firmware
        (its open waits in the slow working folder): the scan found the device's own mount,
        the copy opens its folder after this."""
        log = os.path.join(self.source_fs.backing, "..", "faulty.log")
        deadline = time.monotonic() + 20
        while "opening /" + self.s.firmware[0] not in open(log, errors="replace").read():
            check(time.monotonic() < deadline, "the program never opened the firmware")
            time.sleep(0.02)
        self.stack(dev)

    def serve_work_slowly(self):
        """The working folder as a faulty_fs.py folder (its content in a backing folder)."""
        base = tempfile.mkdtemp(prefix="tamo-e2e-source-")
        backing = os.path.join(base, "backing")
        os.mkdir(backing)
        log = open(os.path.join(base, "faulty.log"), "w")
        proc = subprocess.Popen(["/usr/bin/python3", tamo_device.FAULTY_FS, backing, self.work] + self.s.source_faults,
                                stdout=log, stderr=subprocess.STDOUT, preexec_fn=tamo_device._die_with_parent)
        log.close()
        proc.backing, proc.base = backing, base
        self.source_fs = proc
        parent = os.stat(os.path.dirname(self.work)).st_dev
        deadline = time.monotonic() + 10
        while os.stat(self.work).st_dev == parent:
            check(proc.poll() is None and time.monotonic() < deadline, "faulty_fs did not mount the working folder")
            time.sleep(0.02)

    def lay_out_link(self, path, kind):
        """The firmware's name as a link in the working folder, which any user may enter:
        "link to root-only": to a file only root may read (as /etc/shadow);
        "link to readable": to a firmware anyone may read (latest.fup -> fw-1.2.fup);
        "link to waiting FIFO": to a FIFO whose writer waits in its open, which returns as
        soon as anyone opens the FIFO to read."""
        os.chmod(self.work, 0o755)
        if kind == "link to waiting FIFO":
            os.mkfifo(os.path.join(self.work, "pipe"))
            os.symlink("pipe", path)
            self.fifo_writer = subprocess.Popen(["/usr/bin/python3", "-c", "import sys; open(sys.argv[1], 'wb').close()",
                                                 os.path.join(self.work, "pipe")])
            return
        if kind == "link to root-only, in a user's folder":
            # Plain root started there: the folder's owner is whose rights count.
            os.chown(self.work, 65534, 65534)
            kind = "link to root-only"
        target = {"link to root-only": "shadow", "link to readable": "fw-1.2.bin"}[kind]
        self.firmware_bytes = os.urandom(200 * 1024)
        with open(os.path.join(self.work, target), "wb") as f:
            f.write(self.firmware_bytes)
        os.chmod(os.path.join(self.work, target), 0o600 if kind == "link to root-only" else 0o644)
        os.symlink(target, path)

    def run(self):
        import tamo_window as tw
        from private_system_bus import PrivateSystemBus

        s = self.s
        units = {UNIT: s.unit} if s.unit else {}
        if s.udisks and s.udisks.get("real"):
            self.real_udisks = RealUdisks(self.artifacts, slug(s.name))
            s = self.s = _without_double(s)
        # UDisks2 also knows the machine's own disk, which nobody may ask it to mount.
        system_disk = ["sda2", os.makedev(8, 2), "/dev/null", "ext4", "ROOT",
                       {"Vendor": "", "Model": "Samsung SSD 870 EVO 1TB", "Serial": "S6PNNS0T123456A",
                        "Size": 1000204886016, "ConnectionBus": "", "Removable": False},
                       {"Number": 2, "Offset": 538968064, "Size": 999664680960}]
        self.bus = PrivateSystemBus(units=units, udisks=None if s.udisks is None else [system_disk],
                                    logind=getattr(s, "logind", None) is True).start()
        if s.job_delay:
            self.bus.set_job_delay(s.job_delay)
        if s.udisks and s.udisks.get("error"):
            self.bus.udisks_set_mount_error(s.udisks["error"])
        self.system = tamo_device.SimulatedSystem()
        self.work = tempfile.mkdtemp(prefix="tamo-e2e-work-")
        if s.source_faults:
            self.serve_work_slowly()
        name, size = s.firmware
        path = os.path.join(self.work, name)
        if size is None:
            os.mkdir(path)
        elif size == "fifo":
            os.mkfifo(path)
        elif isinstance(size, str):
            self.lay_out_link(path, size)
        else:
            self.firmware_bytes = os.urandom(size)
            with open(path, "wb") as f:
                f.write(self.firmware_bytes)
        if s.writer:
            self.writer = open(path, "ab")
        for other in s.also:
            with open(os.path.join(self.work, other), "wb") as f:
                f.write(os.urandom(1000))
        if s.end_by == "display":
            self.xvfb, self.own_display = start_xvfb()

        for dev in s.devices:
            if dev.plug == "start":
                self.plug(dev)

        head = "File: " + (s.shown_name or name) + PREP[s.unit]
        stderr = open(os.path.join(self.artifacts, slug(s.name) + ".stderr"), "wb")
        self.proc = tw.launch(self.wrap + [self.updater], cwd=self.work, env=self.env(), stderr=stderr,
                              stdout=stderr, start_new_session=s.end_by == KILL_GROUP)
        stderr.close()
        frame = tw.wait_window(TITLE)
        text = tw.wait_label(frame, lambda t: t.startswith(head) or not head.startswith(t))
        check(text.startswith(head), "start-up lines: %r, expected %r" % (text, head))
        # The requests are read before the label: a device there from the start may be found
        # and copied to at any moment, and the program shows the copy's line before it
        # restarts the service, so a label still at the start-up lines after this read
        # proves the requests read were those of the start-up alone.
        calls = self.bus.calls_of_interest()
        if tw.label_text(frame) == head:
            # Still waiting for the device: only the start-up step has spoken to the service.
            before = [STOP] if s.unit == "active" else []
            check(calls == before, "requests at start-up: %r, expected %r" % (calls, before))
        if s.start_error_after_stop:
            check(tw.label_text(frame) == head, "the scenario needs the program still waiting here")
            self.bus.set_error("StartUnit", ACCESS_DENIED)

        if self.writer is not None:
            # The download goes on while the program waits; it has not closed the file.
            self.writer.write(os.urandom(64 * 1024))
            self.writer.flush()

        if s.unit_restarts == "before the device":
            self.wait_unit("inactive")
            self.bus.set_unit(UNIT, "active")
        if s.window_at == "bottom-right":
            self.move_to_corner(frame)

        later = [d for d in s.devices if d.plug == "later" or d.mount_at == "later"]
        if later:
            # The program is waiting; nothing has been copied yet.
            time.sleep(1.0)
            check(tw.label_text(frame) == head, "log before the device came: %r" % tw.label_text(frame))
            for dev in later:
                if dev.plug == "later":
                    self.plug(dev)
                if dev.stacked == "on copy":
                    self.stack_on_copy(dev)
                if dev.mount_at == "later":
                    check(tw.label_text(frame) == head, "copied before the partition was mounted")
                    time.sleep(1.0)
                    self.mount(dev)

        if s.unit_restarts == "during the copy":
            # The copy's temporary on the device: the copy is under way.
            backing = s.devices[0].part.backing
            deadline = time.monotonic() + 20
            while not [n for n in os.listdir(backing) if n.startswith(".tamo-")]:
                check(time.monotonic() < deadline, "the copy never began")
                time.sleep(0.02)
            check(COPIED not in tw.label_text(frame), "the copy ended before the unit could be started")
            self.bus.set_unit(UNIT, "active")

        if getattr(s, "logind", None) is not None:
            logind_during_copy(self, frame, head)
        if s.progress:
            self.check_progress_shown(frame, head)

        if s.end_when == "copying":
            self.end_mid_copy()
            return

        expected = head + s.log
        if s.log:
            text = tw.wait_label(frame, lambda t: t == expected or not expected.startswith(t),
                                 timeout=s.verdict_within)
        else:
            time.sleep(s.settle)
            text = tw.label_text(frame)
        check(text == expected, "status log:\n%r\nexpected:\n%r" % (text, expected))
        if getattr(s, "logind", None) is not None:
            logind_after_verdict(self)
        time.sleep(s.settle)
        check(tw.label_text(frame) == expected, "the log changed afterwards: %r" % tw.label_text(frame))
        if s.env or s.window_at:
            self.check_whole_log_shown(frame)
        tw.screenshot(os.path.join(self.artifacts, slug(s.name) + ".png"))

        # The file on the device, as the device would read it now (a stalled device still
        # holds the copy's temporary: it is looked at once it answers again, below).
        if s.release != "before_close":
            self.check_files()
        if self.fifo_writer is not None:
            check(self.fifo_writer.poll() is None, "the FIFO behind the firmware's name was opened")
        if s.mount_calls is not None:
            mounts = self.bus.udisks_mount_calls()
            least, most = s.mount_calls
            check(least <= len(mounts) <= most,
                  "%d Mount requests to UDisks2, expected %d to %d" % (len(mounts), least, most))
            for path, options in mounts:
                check(path.endswith("/block_devices/" + os.path.basename(s.devices[0].part.loop)),
                      "Mount asked of %s, not of the device's partition" % path)
                check(options.get("auth.no_user_interaction") is not None
                      and bool(options["auth.no_user_interaction"]),
                      "Mount of %s without auth.no_user_interaction: %r" % (path, options))
        check(self.bus.calls_of_interest() == s.calls,
              "requests up to the verdict: %r, expected %r" % (self.bus.calls_of_interest(), s.calls))

        if s.release == "before_close":
            # The device answers again: the copy given up finishes what it was doing, and
            # must name nothing; the log stays as it was.
            self.release_stall()
            deadline = time.monotonic() + 15
            while True:
                time.sleep(0.5)
                try:
                    self.check_files()
                    break
                except Failure:
                    # The worker may still be finishing its copy: its temporary goes last.
                    if time.monotonic() > deadline:
                        raise
            check(tw.label_text(frame) == expected, "the log changed after the device answered again: %r"
                  % tw.label_text(frame))

        if s.clear_start_error_before_close:
            self.bus.set_error("StartUnit", "")
        self.end()
        self.wait_for_end(s.end_within or (5 if s.end_by is not None else 10))
        self.check_after_end()

    def end(self):
        """Ends the program the scenario's way."""
        how = self.s.end_by
        if how is None:
            import tamo_window as tw
            tw.request_close(TITLE)
        elif how == "display":
            stop(self.xvfb)
        elif how == KILL_GROUP:
            os.killpg(self.proc.pid, signal.SIGKILL)
        else:
            for i in range(self.s.signals):
                if i:
                    time.sleep(2.0)
                self.proc.send_signal(getattr(signal, how))

    def check_progress_shown(self, frame, head):
        """While the copy runs, a line under the log says how far it is, and the log itself
        stays as it was; the line goes with the verdict."""
        import re
        import tamo_window as tw
        size = self.s.firmware[1]
        line = re.compile(r"^Copying %s to TAMO: (\d+\.\d) of %.1f MB$" % (re.escape(self.s.firmware[0]), size / 1e6))
        deadline = time.monotonic() + 20
        seen = None
        while True:
            seen = tw.progress_text(frame)
            match = line.match(seen or "")
            if match and float(match.group(1)) > 0:
                break
            check(time.monotonic() < deadline, "no progress line during the copy; last seen %r" % seen)
            time.sleep(0.1)
        check(tw.label_text(frame) == head, "the log changed during the copy: %r" % tw.label_text(frame))
        log_box, line_box = tw.layout(frame, 0), tw.layout(frame, 1)
        check(line_box["text"][1] >= log_box["text"][3], "the progress line %r is not under the log %r"
              % (line_box["text"], log_box["text"]))
        check(tw.inside(line_box["text"], line_box["frame"]), "the progress line %r reaches out of the window %r"
              % (line_box["text"], line_box["frame"]))
        tw.screenshot(os.path.join(self.artifacts, slug(self.s.name) + "-copying.png"))
        tw.wait_label(frame, lambda t: t != head, timeout=self.s.verdict_within)
        check(tw.progress_text(frame) is None, "the progress line stayed after the verdict: %r"
              % tw.progress_text(frame))

    def release_stall(self):
        for dev in self.s.devices:
            if dev.disk is not None and dev.part.fuse is not None:
                dev.part.fuse.send_signal(signal.SIGUSR1)

    def end_mid_copy(self):
        """Ends the program once its copy is under way (its temporary is on the device), and
        checks it is held until the copy's verdict: still there, the service untouched."""
        s = self.s
        dev = s.devices[0]
        deadline = time.monotonic() + 20
        while not any(n.startswith(".tamo-") for n in os.listdir(dev.part.backing)):
            check(time.monotonic() < deadline, "the copy never began")
            time.sleep(0.05)
        self.end()
        if s.end_by in KILLS:
            # Nothing of the program's runs after this: the keeper alone gives the service back.
            self.wait_for_end(10)
            self.check_after_end()
            return
        time.sleep(0.5)
        check(self.proc.poll() is None, "the program ended in the middle of the copy")
        check(self.bus.calls_of_interest() == [STOP], "the service was touched in the middle of the copy: %r"
              % self.bus.calls_of_interest())
        self.wait_for_end(s.verdict_within + 5)
        self.check_after_end()

    def main_thread_gone(self):
        """Whether the program has ended as far as it can: exited, or only kept by the kernel
        for a thread whose write the stalled device still holds (then not even SIGKILL ends
        it before the device answers). Its window is gone then too."""
        if self.proc.poll() is not None:
            return True
        try:
            with open("/proc/%d/stat" % self.proc.pid) as f:
                state = f.read().rpartition(")")[2].split()[0]
        except OSError:
            return True
        import tamo_window as tw
        return state == "Z" and not tw.x_window_ids(TITLE)

    def wait_for_end(self, timeout):
        import tamo_window as tw
        s = self.s
        try:
            if s.release == "after_end":
                deadline = time.monotonic() + timeout
                while not self.main_thread_gone():
                    if time.monotonic() > deadline:
                        raise subprocess.TimeoutExpired(self.proc.args, timeout)
                    time.sleep(0.1)
                # The device answers again: only now can the kernel let the process go.
                self.release_stall()
                timeout = 10
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.dump_stacks()
            shown = tw.x_window_ids(TITLE)
            woke = tw.wakes_on_input(self.proc)
            raise Failure("the program did not end within %s s after %s (window %s; %s; close calls %r)"
                          % (timeout, s.end_by or "its window was closed",
                             "still mapped: %r" % shown if shown else "gone", woke,
                             self.bus.calls_of_interest()[len(s.calls):]))
        check(status == s.exit_status, "exit status %r after the end, expected %r" % (status, s.exit_status))

    def check_after_end(self):
        s = self.s
        if s.release == "after_end":
            time.sleep(1.0)  # what the device does with the writes it held
        self.check_keeper()
        strangers = [c for c in self.bus.calls()
                     if (not c[1] or c[1][0] != UNIT) and c[0] != "StartTransientUnit"]
        check(not strangers, "requests about other units: %r" % strangers)
        got = self.bus.calls_of_interest()
        check(got == s.calls + s.close_calls,
              "requests after close: %r, expected %r" % (got, s.calls + s.close_calls))
        if s.unit_after_close is not None:
            state = self.bus.unit_state(UNIT)[1]
            check(state == s.unit_after_close, "unit %s after close, expected %s" % (state, s.unit_after_close))
        # The copy must survive the program: once more, after it ended.
        self.check_files()

    def check_keeper(self):
        """What the keeper did once the program had ended: a program that stopped the unit
        handed the debt to a scope of its own before the stop; the scope ends with the
        program, and the unit is started again by it exactly when the program did not
        settle the debt itself, within a couple of seconds of the end."""
        s = self.s
        ended_at = time.monotonic()
        if s.keeper_starts:
            self.wait_unit("active", seconds=3)
            check(time.monotonic() - ended_at < 3, "the unit came back only %.1f s after the end"
                  % (time.monotonic() - ended_at))
        calls = self.bus.calls()
        scopes = [c for c in calls if c[0] == "StartTransientUnit"]
        if STOP not in calls:
            check(not scopes, "a keeper set up by a program that stopped nothing: %r" % scopes)
            check(s.keeper_starts == 0, "the scenario expects a keeper, but nothing was stopped")
            return
        check(len(scopes) == 1 and scopes[0][1][1] == "fail"
              and scopes[0][1][0].startswith("tamo-updater-%d-" % self.proc.pid)
              and scopes[0][1][0].endswith(".scope"),
              "the program's keeper: %r, expected one scope of its own" % scopes)
        check(calls.index(scopes[0]) < calls.index(STOP), "the keeper was set up after the stop: %r" % calls)
        scope = scopes[0][1][0]
        give_back = scope[:-len(".scope")] + "-give-back.service"
        deadline = time.monotonic() + 5
        while True:
            events = self.bus.keeper_events()
            if ("ended", scope) in events and (("skipped", give_back) in events or ("ran", give_back) in events):
                break
            check(time.monotonic() < deadline, "the keeper did not act on the program's end: %r" % events)
            time.sleep(0.05)
        starts = events.count(("start", UNIT))
        check(starts == s.keeper_starts, "the keeper started the unit %d times, expected %d (%r)"
              % (starts, s.keeper_starts, events))
        mine = "owed-%d-" % self.proc.pid
        left = [n for n in (os.listdir(KEEPER_MARKERS) if os.path.isdir(KEEPER_MARKERS) else [])
                if n.startswith(mine)]
        check(not left, "the keeper's marker was left behind: %r" % left)

    def wait_unit(self, state, seconds=10):
        deadline = time.monotonic() + seconds
        while self.bus.unit_state(UNIT)[1] != state:
            check(time.monotonic() < deadline, "unit %s, expected %s" % (self.bus.unit_state(UNIT)[1], state))
            time.sleep(0.05)

    def move_to_corner(self, frame):
        """Moves the window so that its bottom-right corner is the screen's."""
        import tamo_window as tw
        width, height = tw.screen_size()
        left, top, right, bottom = tw.layout(frame)["frame"]
        for wid in tw.x_window_ids(TITLE):
            subprocess.run(["xdotool", "windowmove", str(wid), str(width - (right - left)),
                            str(height - (bottom - top))], check=True)
        deadline = time.monotonic() + 5
        while tw.layout(frame)["frame"][2:] != (width, height) and time.monotonic() < deadline:
            time.sleep(0.1)
        check(tw.layout(frame)["frame"][2:] == (width, height),
              "window not moved into the corner: %r" % (tw.layout(frame)["frame"],))

    def check_whole_log_shown(self, frame):
        """Every line of the log lies inside the window, and the window on the screen."""
        import tamo_window as tw
        screen = (0, 0) + tw.screen_size()
        box = tw.layout(frame)
        deadline = time.monotonic() + 5
        while not (tw.inside(box["text"], box["frame"]) and tw.inside(box["frame"], screen)) \
                and time.monotonic() < deadline:
            time.sleep(0.1)
            box = tw.layout(frame)
        check(tw.inside(box["text"], box["frame"]), "the log %r reaches out of the window %r"
              % (box["text"], box["frame"]))
        check(tw.inside(box["frame"], screen), "the window %r reaches out of the screen %r"
              % (box["frame"], screen))

    def dump_stacks(self):
        """Where the program's threads stand, into the scenario's artifacts."""
        dump_stacks(self.proc.pid, os.path.join(self.artifacts, slug(self.s.name) + ".stacks"))

    def check_files(self):
        name = self.s.firmware[0]
        if getattr(self.s, "reads_from_device", False):
            # Before anything here reads the device: only the copy has read it since it was
            # mounted (writing reads no data).
            for i, dev in enumerate(self.s.devices):
                read = sectors_read(dev.part.loop) - dev.reads_at_mount
                check(read * 512 >= len(self.firmware_bytes),
                      "device %d: %d sectors read back, the firmware has %d bytes"
                      % (i, read, len(self.firmware_bytes)))
        holders = []
        for i, dev in enumerate(self.s.devices):
            if dev.disk is None:
                continue
            found = on_device(dev.part, name)
            # Besides the firmware (and ext4's own lost+found) nothing may be left: no
            # temporary file from the copy, no leftover of an earlier run. A device that
            # vanished mid-copy could not be told to remove the temporary. A device left to
            # UDisks2 that it never mounted has no mount folder.
            if dev.fs == "faulty":
                listed = os.listdir(dev.part.backing)
            else:
                listed = os.listdir(dev.mount) if os.path.isdir(dev.mount) else []
            extra = sorted(set(listed) - {name, "lost+found"} - set(getattr(dev, "nodes", {})))
            if getattr(dev, "nodes", None):
                if not hasattr(dev, "opened"):  # the files are checked more than once
                    dev.opened = opened_names(dev.open_watch)
                opened = dev.opened & set(dev.nodes)
                check(not opened, "device %d: the copy opened %r" % (i, sorted(opened)))
                check(set(dev.nodes) <= set(listed), "device %d: nodes removed" % i)
            if dev.vanishes or self.s.leaves_temporary:
                extra = [e for e in extra if not (e.startswith(".") and not e.endswith(".fup"))]
            check(not extra, "left on device %d: %r" % (i, extra))
            if dev.keeps_existing:
                check(found == dev.existing, "the old firmware on device %d was not kept" % i)
            if found is None:
                continue
            if found == self.firmware_bytes:
                holders.append(i)
            elif dev.existing is not None and found == dev.existing and self.s.copied_to is None:
                continue
            else:
                raise Failure("device %d holds a different %r (%d bytes, firmware %s bytes)"
                              % (i, name, len(found), len(self.firmware_bytes or b"")))
        if self.s.lands_on_one_of:
            check(len(holders) == 1, "firmware on devices %r, expected on exactly one" % holders)
        else:
            want = [] if self.s.copied_to is None else [self.s.copied_to]
            check(holders == want, "firmware on devices %r, expected %r" % (holders, want))

    def close(self):
        if self.writer is not None:
            self.writer.close()
        for cover in reversed(self.covers):
            subprocess.run(["umount", cover], stderr=subprocess.DEVNULL)
        # A device still stalled would hold its unmount (and a program stuck on it).
        if any(d.disk is not None and ("--stall-after" in d.faults or "--hang-on" in d.faults)
               for d in self.s.devices):
            self.release_stall()
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.silent is not None:
            os.kill(self.silent, signal.SIGCONT)
        if self.real_udisks is not None:
            self.real_udisks.stop()
        if self.fifo_writer is not None:
            stop(self.fifo_writer)
        if self.source_fs is not None:
            subprocess.run(["umount", "-l", self.work], stderr=subprocess.DEVNULL)
            stop(self.source_fs)
            shutil.rmtree(self.source_fs.base, ignore_errors=True)
        unmount_under(MEDIA_ROOT)
        if self.system is not None:
            self.system.close()
        if self.bus is not None:
            self.bus.stop()
        if self.work is not None:
            shutil.rmtree(self.work, ignore_errors=True)
        stop(self.xvfb)


class FatalRun(Run):
    """A run that ends in the "Could not create thread!" box: the box is answered with OK,
    the program ends through abort(), and the service comes back exactly once, by the
    program's own start before the box or else by the keeper after the end."""

    def env(self):
        env = super().env()
        shim = thread_shim(self.updater)
        check(os.path.exists(shim), "no thread-refusing preload at %s (build tamo_fail_wx_thread)" % shim)
        env["LD_PRELOAD"] = shim
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        return env

    def run(self):
        import tamo_window as tw
        from private_system_bus import PrivateSystemBus

        s = self.s
        self.bus = PrivateSystemBus(units={UNIT: s.unit}).start()
        self.system = tamo_device.SimulatedSystem()
        self.work = tempfile.mkdtemp(prefix="tamo-e2e-work-")
        with open(os.path.join(self.work, FW), "wb") as f:
            f.write(os.urandom(1024))
        stderr = open(os.path.join(self.artifacts, slug(s.name) + ".stderr"), "wb")
        self.proc = tw.launch([self.updater], cwd=self.work, env=self.env(), stderr=stderr, stdout=stderr)
        stderr.close()
        deadline = time.monotonic() + 20
        box = None
        while box is None:
            check(time.monotonic() < deadline and self.proc.poll() is None, "no \"Fatal Error\" box appeared")
            box = next((acc for _, role, _, acc in tw.windows() if role == "alert"), None)
            time.sleep(0.1)
        check([t for t in tw.texts(box) if t] == ["Could not create thread!"],
              "the box says %r" % tw.texts(box))
        check(self.proc.poll() is None, "the program ended before the box was answered")
        tw.press(box, "OK")
        self.wait_for_end(10)
        self.s.keeper_starts = 0 if START in self.bus.calls_of_interest() else 1
        given_back = [STOP, START] if self.s.keeper_starts == 0 else [STOP]
        check(self.bus.calls_of_interest() == given_back,
              "requests: %r, expected the stop and at most one start" % self.bus.calls_of_interest())
        self.check_keeper()
        check(self.bus.unit_state(UNIT)[1] == "active", "unit %s after the end" % self.bus.unit_state(UNIT)[1])


def _without_double(s):
    """The scenario as run with the real udisksd: no UDisks2 double on the bus."""
    import copy
    s = copy.copy(s)
    s.udisks = None
    return s


class RealUdisks:
    """Debian's udisksd on the private system bus, in the run's mount namespace.

    There is no udevd here, and udisksd only takes block devices that udev has initialised,
    with the filesystem udev's probe found: /run gets a private tmpfs holding a udev
    database record for the partition's device number (ID_FS_*). udisksd sees the loop
    device behind the simulated partition (same device number) and mounts it at once, but
    answers only after waiting ~20 s for a udev event that never comes; the program's
    request has given up by then (a refusal to it), and finds the mount in the mount table.
    """

    DAEMON = "/usr/libexec/udisks2/udisksd"

    def __init__(self, artifacts, name):
        self.log_path = os.path.join(artifacts, name + ".udisksd.log")
        self.proc = None
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tamo-run", "/run"], check=True)
        os.makedirs("/run/udev/data")

    @staticmethod
    def skip_reason():
        return None if os.access(RealUdisks.DAEMON, os.X_OK) else "udisksd not installed"

    def start(self, part, bus):
        with open("/run/udev/data/b%d:%d" % (os.major(part.rdev), os.minor(part.rdev)), "w") as f:
            f.write("I:1000000\nE:ID_FS_USAGE=filesystem\nE:ID_FS_TYPE=%s\nE:ID_FS_LABEL=TAMO\n"
                    "E:ID_FS_LABEL_ENC=TAMO\n" % part.fs)
        # udisksd runs in a mount namespace of its own under this one, where the simulated
        # sysfs is taken away again: it sees the loop device as the kernel has it, under the
        # partition's device number. /media is shared with it, so its mount shows here.
        subprocess.run(["mount", "--make-shared", tamo_device.MEDIA], check=True)
        hidden = [tamo_device.SYS_BLOCK, tamo_device.SYS_CLASS_BLOCK, tamo_device.SYS_DEV_BLOCK,
                  part.system.device_root]
        script = "for m in \"$@\"; do umount -l \"$m\"; done; exec %s" % self.DAEMON
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(["unshare", "-m", "--propagation", "unchanged", "--",
                                          "/bin/sh", "-c", script, "sh"] + hidden,
                                         env=bus.env(), stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while not bus._bus().name_has_owner("org.freedesktop.UDisks2"):
            check(self.proc.poll() is None and time.monotonic() < deadline, "udisksd did not start")
            time.sleep(0.1)

    def stop(self):
        stop(self.proc)
        unmount_under(MEDIA_ROOT)
        subprocess.run(["umount", "/run"], stderr=subprocess.DEVNULL)


# Where the UDisks2 double mounts (as UDisks2 does for root), on the private /media.
MEDIA_ROOT = "/media/root"


def unmount_under(folder):
    """Unmounts what was mounted below folder in this namespace (by the UDisks2 double)."""
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
        points = [tamo_device._unescape(line.split(" ")[4]) for line in f]
    for point in reversed(points):
        if point.startswith(folder + "/"):
            subprocess.run(["umount", point], stderr=subprocess.DEVNULL)


def on_device(part, name):
    """The file as it stands on the device. For ext4 it is read from the image itself
    with debugfs, past the mount and its page cache: a copy that was not flushed is not
    there yet. exFAT has no such reader; it is read through its mount. The FUSE device is
    read from its backing folder, what it stored."""
    if part.fs != "ext4":
        return tamo_device.read_image_file(part, name)
    # -c: the allocation bitmaps are not read; a device still writing them back (a slow
    # one) would otherwise have its image refused as inconsistent.
    listing = subprocess.run(["debugfs", "-c", "-R", "ls -p /", part.image], capture_output=True).stdout
    for line in listing.split(b"\n"):
        fields = line.split(b"/")
        # /inode/mode/uid/gid/name/size/
        if len(fields) >= 7 and fields[5] == name.encode("utf-8", "surrogateescape"):
            if not fields[2].startswith(b"10"):
                return ("not a file", fields[2])
            out = subprocess.run(["debugfs", "-c", "-R", "cat <%s>" % fields[1].decode(), part.image],
                                 capture_output=True)
            return out.stdout
    return None


def slug(name):
    return "".join(c if c.isalnum() else "-" for c in name.lower()).strip("-")[:60]


def calls_of_interest(bus):
    """The requests that change the unit's state, in order."""
    return [c for c in bus.calls() if c[0] in ("StartUnit", "StopUnit")]


# -- the private display and session bus ------------------------------------------------

def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip():
        proc.kill()
        proc.wait()
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number.strip().decode()


def start_session_bus(folder):
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                             "--address=unix:path=" + os.path.join(folder, "session_bus_socket")],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = proc.stdout.readline().decode().strip()
    proc.stdout.close()
    if not address:
        proc.kill()
        proc.wait()
        raise RuntimeError("session dbus-daemon did not start")
    return proc, address


def started_for_bus(address):
    """Processes the session bus started on demand for the program (the accessibility bus
    launcher and registry). They detach from the bus daemon, so they are found by the
    bus address in their environment: a socket in this run's own folder."""
    mark = ("DBUS_SESSION_BUS_ADDRESS=" + address).encode() + b"\0"
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if mark in f.read():
                        out.append(int(entry))
            except OSError:
                pass
    return out


def desktop_env(display, session_address):
    """The program's environment on the private desktop where the system bus is the
    machine's own (a container's, a guest's): the display, the session bus (for AT-SPI),
    no GL, the C.UTF-8 locale."""
    env = dict(os.environ)
    env.pop("NO_AT_BRIDGE", None)
    env.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
    env.update(DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=session_address, GDK_GL="disable",
               LANG="C.UTF-8", LC_ALL="C.UTF-8")
    return env


@contextlib.contextmanager
def private_desktop():
    """A private Xvfb and session bus for the program, and this process set to read its
    window through them: yields (display, session bus address); ends both, and what the
    session bus started for the program, afterwards."""
    folder = tempfile.mkdtemp(prefix="tamo-desktop-")
    xvfb = session = address = None
    try:
        xvfb, display = start_xvfb()
        # The accessibility bus the session bus starts for the program puts its socket in the
        # runtime folder (~/.cache/at-spi/bus without one, where another run would replace it).
        runtime = os.path.join(folder, "runtime")
        os.mkdir(runtime, 0o700)
        os.environ["XDG_RUNTIME_DIR"] = runtime
        session, address = start_session_bus(folder)
        os.environ.update(DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address, GDK_GL="disable")
        os.environ.pop("NO_AT_BRIDGE", None)
        yield display, address
    finally:
        # The session bus started the accessibility bus for the program; it goes first.
        if session is not None:
            for pid in started_for_bus(address):
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        stop(session)
        stop(xvfb)
        shutil.rmtree(folder, ignore_errors=True)


def run_scenario(name, run, failed, on_failure=None):
    """Runs one scenario's run and says how it went; its name goes into `failed` when it
    failed, after `on_failure()` (what to keep for the artifacts). The run is closed."""
    started = time.monotonic()
    try:
        run.run()
        print("PASS  %s (%.1f s)" % (name, time.monotonic() - started), flush=True)
    except Exception as err:
        failed.append(name)
        print("FAIL  %s: %s" % (name, err), flush=True)
        if not isinstance(err, Failure):
            traceback.print_exc()
        if on_failure is not None:
            on_failure()
    finally:
        run.close()


def under_ci():
    """CI (CI=true, as root, with apt-get to install what is missing) runs every scenario."""
    return os.environ.get("CI") == "true" and os.geteuid() == 0 and shutil.which("apt-get") is not None


def skip_reason(updater):
    why = tamo_device.skip_reason()
    if why:
        return why
    if not updater or not os.access(updater, os.X_OK):
        return "no tamo-updater binary at %r" % updater
    for tool in ("Xvfb", "dbus-daemon", "debugfs", "xdotool", "import"):
        if shutil.which(tool) is None:
            return "missing tool: " + tool
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi  # noqa: F401
        import dbusmock  # noqa: F401
        import Xlib  # noqa: F401
    except (ImportError, ValueError) as err:
        return "missing Python module: %s" % err
    if not os.path.exists(os.path.join(TESTS, "dbus", "private_system_bus.py")):
        return "the private system bus launcher (tests/dbus) is not there"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    parser.add_argument("--artifacts", default=os.path.join(os.path.dirname(TESTS), "tests", "artifacts", "e2e"))
    parser.add_argument("--wrap", default="", help="command to run the program under, e.g. valgrind")
    parser.add_argument("--repeat", type=int, default=1, help="run each scenario this many times")
    parser.add_argument("-k", action="append", default=[], help="run only scenarios whose name has this")
    args = parser.parse_args()
    args.updater = os.path.abspath(args.updater)

    why = skip_reason(args.updater)
    if why:
        print("e2e: skipped: " + why)
        return SKIP
    tamo_device.in_private_namespace()

    # Calls of the double, filtered to start and stop requests.
    import private_system_bus
    private_system_bus.PrivateSystemBus.calls_of_interest = calls_of_interest

    os.makedirs(args.artifacts, exist_ok=True)
    scenarios = [s for s in SCENARIOS if not args.k or any(k in s.name for k in args.k)]
    if not tamo_device.exfat_available():
        if under_ci():
            print("e2e: FAIL: the exFAT scenarios cannot run (exfat-fuse, mkfs.exfat or /dev/fuse "
                  "missing), and CI runs every scenario")
            return 1
        print("e2e: exFAT scenarios left out: exfat-fuse, mkfs.exfat or /dev/fuse missing")
        scenarios = [s for s in scenarios if all(d.fs != "exfat" for d in s.devices)]
    if RealUdisks.skip_reason():
        print("e2e: real-udisksd scenario left out: " + RealUdisks.skip_reason())
        scenarios = [s for s in scenarios if not (s.udisks or {}).get("real")]
    if not tamo_device.faulty_fs_available():
        print("e2e: misbehaving-device scenarios left out: no /dev/fuse or python3-fusepy")
        scenarios = [s for s in scenarios if all(d.fs != "faulty" for d in s.devices)]

    failed = []
    runs = 0
    with private_desktop() as (display, session_address):
        for s in [s for s in scenarios for _ in range(args.repeat)]:
            runs += 1
            run = Run.of(s, args.updater, display, session_address, args.artifacts, shlex.split(args.wrap))
            run_scenario(s.name, run, failed)
    print("e2e: %d of %d scenario runs passed" % (runs - len(failed), runs))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
