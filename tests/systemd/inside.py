#!/usr/bin/python3
"""The scenarios against the real systemd and logind, run inside the container that
real_systemd.py boots, as a service of its systemd.

Each scenario lays out "StorSvc.service" (a unit of our own that logs each start and stop
to a file), runs the real tamo-updater as root on a private Xvfb in a folder holding the
firmware, reads its status log through AT-SPI, ends it its way, and checks:
- the exact status log;
- the unit's own log of its starts and stops;
- what the journal says systemd did with the unit: its start and stop jobs and their
  results, in order;
- that the keeper's units (tamo-updater-*) are collected once the program has ended.
The device is the e2e's simulated one (tests/e2e/tamo_device.py) in a private mount
namespace of this driver: a sysfs-shaped tree bound over /sys's block folders, its
partition our FUSE filesystem (tests/tools/faulty_fs.py, /dev/fuse bound into the
container), whose anonymous device number the fake partition carries.
"""

import argparse
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path[0:0] = [HERE, os.path.join(TESTS, "e2e"), os.path.join(TESTS, "tools")]

import e2e  # noqa: E402
from e2e import run_scenario  # noqa: E402
import tamo_device  # noqa: E402
from procs import dump_stacks, stop  # noqa: E402
from units import (UNIT, Failure, check, give_backs, install_unit, journal_cursor, unit_jobs,  # noqa: E402
                   keeper_units, restart_quickly, service_log, systemctl, wait_for)

TITLE = "Tamo Updater"
FW = "update.fup"
WAITING = e2e.WAITING
PREP = e2e.PREP
COPIED, RESTARTED, NOT_RESTARTED, DONE = e2e.COPIED, e2e.RESTARTED, e2e.NOT_RESTARTED, e2e.DONE
INHIBITOR = ("shutdown:sleep", "Tamo Updater", "Installing the TAMO firmware update", "block")
KILL_GROUP = "SIGKILL to its process group"
KEEPER_ENDS = ("SIGKILL", KILL_GROUP, "SIGSEGV", "SIGABRT")
STOP, START = ("stop", "done"), ("start", "done")
START_FAILED = ("start", "failed")
MARKERS = "/run/tamo-updater"  # the keeper's debts (the container's own /run)
# The libraries a scenario preloads into the program, by the variables that name them.
PRELOADS = {"thread": "TAMO_FAIL_THREAD_SHIM", "scan": "TAMO_STUCK_SCAN_SHIM"}


class Scenario:
    def __init__(self, name, unit="plain", running=True, device=None, end_by="close", end_when="waiting",
                 log="", service=(), jobs=(), outside_start=False, logind=False, firmware_size=200 * 1024,
                 exit_status=0, close_waits=False, restarts=0, keeper=None, preload=None, stop_refused=False):
        self.name = name
        self.unit = unit              # StorSvc.service's kind (units.UNIT_FILES), None: no such unit
        self.running = running        # started before the program
        self.device = device          # None, or the FUSE device's faulty_fs.py options
        # "close" (its window), "SIGTERM", "display" (its own X server ends), "fatal" (the
        # OK of its "Fatal Error" box), or one of KEEPER_ENDS.
        self.end_by = end_by
        self.end_when = end_when      # "waiting" (no device yet), "copying", "verdict"
        self.log = log                # the status log after "File: <name>" and the start-up lines
        self.service = list(service)  # the unit's own log after the program started: "start"/"stop"
        self.jobs = list(jobs)        # (job type, result) of the unit's jobs, as the journal says
        self.outside_start = outside_start  # the unit started from outside before the device comes
        self.logind = logind          # the shutdown lock looked at during the copy
        self.firmware_size = firmware_size
        self.exit_status = exit_status
        self.close_waits = close_waits  # the close waits for a stop still under way
        self.restarts = restarts      # restarts just before the program, counted by the start limit
        # What the keeper's give-back did after the end, as the journal says: it ran after an
        # end that left the start owed, was skipped after one that had given the unit back,
        # and there is none when nothing was stopped.
        if keeper is None:
            keeper = [] if not (unit and running) else ["ran"] if end_by in KEEPER_ENDS else ["skipped"]
        self.keeper = keeper
        # Preloaded into the program: "thread" (its detection thread cannot be created) or
        # "scan" (its detection thread's scan never returns).
        self.preload = preload
        self.stop_refused = stop_refused  # the start-up stop is refused ("Failed to stop service!")


SLOW = ["--bandwidth", "1000000"]  # 1 MB/s: a 4 MiB copy takes seconds
SCENARIOS = [
    Scenario("running at start, closed while waiting: stopped, started once at close",
             service=["stop", "start"], jobs=[STOP, START]),
    Scenario("restarted 4 times just before (5 starts): the program's stop and start are not refused, "
             "its stop job starts the start limit's count anew", restarts=4, service=["stop", "start"],
             jobs=[STOP, START]),
    Scenario("not running at start, closed while waiting: nothing started",
             running=False, service=[], jobs=[]),
    Scenario("running at start, copied: stopped, started once after the copy",
             device=[], end_when="verdict", log=COPIED + RESTARTED + DONE, service=["stop", "start"],
             jobs=[STOP, START]),
    Scenario("a stop that takes 3 s, closed at once: the close waits while it deactivates, answering, "
             "then starts it once", unit="slow stop", service=["stop", "start"], jobs=[STOP, START],
             close_waits=True),
    Scenario("started again from outside before the device comes: stopped again before the copy",
             device=[], end_when="verdict", outside_start=True, log=COPIED + RESTARTED + DONE,
             service=["stop", "start", "stop", "start"], jobs=[STOP, START, STOP, START]),
    Scenario("a start that fails: \"Service failed to restart!\", asked once more at close, and by the keeper",
             unit="failing start", device=[], end_when="verdict", log=COPIED + NOT_RESTARTED + DONE,
             service=["stop", "start", "start", "start"], jobs=[STOP, START_FAILED, START_FAILED, START_FAILED],
             keeper=["ran"]),
    Scenario("no such unit: \"No Service!\", the copy as ever", unit=None, device=[], end_when="verdict",
             log=COPIED + DONE, service=[], jobs=[]),
] + [
    Scenario("%s while waiting: the keeper starts the unit once" % how, end_by=how,
             service=["stop", "start"], jobs=[STOP, START],
             exit_status=-getattr(signal, how.split()[0]))
    for how in KEEPER_ENDS
] + [
    Scenario("%s during a slow copy: the keeper starts the unit once" % how, end_by=how, end_when="copying",
             device=SLOW, firmware_size=4 * 1024 * 1024, service=["stop", "start"], jobs=[STOP, START],
             exit_status=-getattr(signal, how.split()[0]))
    for how in KEEPER_ENDS
] + [
    Scenario("SIGTERM while waiting (a close): the program's own start, the keeper starts nothing",
             end_by="SIGTERM", service=["stop", "start"], jobs=[STOP, START]),
    Scenario("SIGKILL while waiting, not running at start: nothing started, no keeper",
             running=False, end_by="SIGKILL", service=[], jobs=[], exit_status=-signal.SIGKILL),
    Scenario("logind's shutdown lock held during a slow copy, gone after the verdict",
             device=SLOW, firmware_size=2 * 1024 * 1024, end_when="verdict", logind=True,
             log=COPIED + RESTARTED + DONE, service=["stop", "start"], jobs=[STOP, START]),
] + [
    # The table of endings (docs/service.md): whatever the ending, the keeper starts the unit
    # after it exactly when the program ended still owing the start. A unit that refuses the
    # program's start (and not the keeper's, which comes after the program has gone).
    Scenario("%s, its own start refused: the keeper starts the unit once it has gone" % how,
             unit="refuses one start", end_by=end_by, service=["stop", "start", "start"],
             jobs=[STOP, START_FAILED, START], keeper=["ran"], exit_status=status, preload=preload)
    for how, end_by, status, preload in (
        ("closed", "close", 0, None), ("SIGTERM", "SIGTERM", 0, None), ("the display lost", "display", 1, None),
        ("closed while its detection thread is stuck", "close", 1, "scan"),
        ("\"Could not create thread!\" after the stop", "fatal", -signal.SIGABRT, "thread"))
] + [
    Scenario("the display lost: the program's own start, the keeper starts nothing", end_by="display",
             service=["stop", "start"], jobs=[STOP, START], exit_status=1),
    # systemd refuses the stop (RefuseManualStop=): the debt stays held in case it takes effect
    # after all; the keeper's start of the running unit then changes nothing.
    Scenario("the stop refused, SIGKILL while waiting: the keeper's give-back runs, the unit runs on",
             unit="refuses the stop", stop_refused=True, end_by="SIGKILL", service=[], jobs=[],
             exit_status=-signal.SIGKILL),
]


def inhibitors():
    """logind's block and delay locks: (what, who, why, mode, pid)."""
    import dbus
    bus = dbus.SystemBus()
    try:
        manager = dbus.Interface(bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                                 "org.freedesktop.login1.Manager")
        return [(str(w), str(who), str(why), str(mode), int(pid))
                for w, who, why, mode, _uid, pid in manager.ListInhibitors()]
    finally:
        bus.close()


class Run:
    def __init__(self, s, updater, display, session_address, work):
        self.s, self.updater, self.display, self.session_address = s, updater, display, session_address
        self.work = tempfile.mkdtemp(prefix="tamo-run-", dir=work)
        self.system = None
        self.proc = None
        self.disk = None
        self.xvfb = None

    def env(self):
        display = self.display
        if self.s.end_by == "display":
            self.xvfb, display = e2e.start_xvfb()
        env = e2e.desktop_env(display, self.session_address)  # the container's own system bus
        if self.s.preload:
            env["LD_PRELOAD"] = os.environ[PRELOADS[self.s.preload]]
        return env

    def plug(self):
        self.disk = self.system.add_disk(partitions=(("faulty", 8, self.s.device),), hidden=True)
        self.disk.partitions[0].mount("/media/tamo/TAMO")
        self.system.show(self.disk)

    def run(self):
        import tamo_window as tw
        s = self.s
        self.first_start = time.monotonic()
        install_unit(s.unit, s.running)
        if s.restarts:
            restart_quickly(s.restarts)
        cursor = journal_cursor()
        self.system = tamo_device.SimulatedSystem()
        firmware = os.urandom(s.firmware_size)
        with open(os.path.join(self.work, FW), "wb") as f:
            f.write(firmware)
        head = "File: " + FW + PREP["active" if s.running and s.unit else "inactive" if s.unit else None]
        if s.stop_refused:
            head = head.replace("Service has been stopped!", "Failed to stop service!")

        self.proc = tw.launch([self.updater], cwd=self.work, env=self.env(), stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(self.work, "stderr"), "wb"),
                              start_new_session=s.end_by == KILL_GROUP,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        frame = tw.wait_window(TITLE)
        text = tw.wait_label(frame, lambda t: t.startswith(head) or not head.startswith(t))
        check(text == head, "start-up lines: %r, expected %r" % (text, head))

        if s.close_waits:
            self.close_while_stopping(frame)
            return self.after_end(cursor)
        if s.outside_start:
            wait_for(lambda: systemctl("is-active", UNIT) == "inactive", 10, "the unit to stop")
            systemctl("start", UNIT)
        if s.device is not None:
            time.sleep(0.5)
            check(tw.label_text(frame) == head, "the log changed before the device came: %r" % tw.label_text(frame))
            self.plug()
        if s.end_when == "copying" or s.logind:
            backing = self.disk.partitions[0].backing
            wait_for(lambda: any(n.startswith(".tamo-") for n in os.listdir(backing)), 20, "the copy to begin")
            check(tw.label_text(frame) == head, "the copy ended before it could be looked at")
        if s.logind:
            locks = [l for l in inhibitors() if l[4] == self.proc.pid]
            check(tw.label_text(frame) == head, "the copy ended before its lock was looked at")
            check([l[:4] for l in locks] == [INHIBITOR], "locks during the copy: %r, expected %r"
                  % (locks, [INHIBITOR]))
        if s.end_when == "verdict":
            expected = head + s.log
            text = tw.wait_label(frame, lambda t: t == expected or not expected.startswith(t), timeout=60)
            check(text == expected, "status log:\n%r\nexpected:\n%r" % (text, expected))
            if s.logind:
                wait_for(lambda: not [l for l in inhibitors() if l[4] == self.proc.pid], 5, "the lock to go")
            time.sleep(0.5)
            check(tw.label_text(frame) == expected, "the log changed afterwards: %r" % tw.label_text(frame))
            if s.device is not None:
                stored = os.path.join(self.disk.partitions[0].backing, FW)
                check(os.path.exists(stored) and open(stored, "rb").read() == firmware,
                      "the device does not hold the firmware")
        elif s.end_when == "waiting":
            time.sleep(0.3)
            check(tw.label_text(frame) == head, "the log changed while waiting: %r" % tw.label_text(frame))
        self.end()
        return self.after_end(cursor)

    def end(self):
        import tamo_window as tw
        how = self.s.end_by
        if how == "close":
            tw.request_close(TITLE)
        elif how == "display":
            stop(self.xvfb)
        elif how == "fatal":
            box = next((acc for _, role, _, acc in tw.windows() if role == "alert"), None)
            check(box is not None and [t for t in tw.texts(box) if t] == ["Could not create thread!"],
                  "no \"Could not create thread!\" box")
            tw.press(box, "OK")
        elif how == KILL_GROUP:
            os.killpg(self.proc.pid, signal.SIGKILL)
        else:
            self.proc.send_signal(getattr(signal, how))

    def close_while_stopping(self, frame):
        """Closes at once, while the unit is still stopping: the window still answers and the
        unit is not started before its stop has ended."""
        import tamo_window as tw
        check(systemctl("is-active", UNIT) == "deactivating", "the unit is %s, not stopping"
              % systemctl("is-active", UNIT))
        tw.request_close(TITLE)
        time.sleep(0.5)
        check(self.proc.poll() is None, "the program ended before the unit had stopped")
        started = time.monotonic()
        check(tw.label_text(frame).startswith("File: "), "the window does not answer")
        check(time.monotonic() - started < 2, "the window took %.1f s to answer" % (time.monotonic() - started))
        check(systemctl("is-active", UNIT) == "deactivating", "the unit is %s, still expected stopping"
              % systemctl("is-active", UNIT))

    def after_end(self, cursor):
        s = self.s
        try:
            status = self.proc.wait(timeout=20 if s.close_waits else 15)
        except subprocess.TimeoutExpired:
            import tamo_window as tw
            dump_stacks(self.proc.pid, os.path.join(os.path.dirname(self.work), "artifact-%s.stacks" % e2e.slug(s.name)))
            shown = tw.x_window_ids(TITLE)
            woke = tw.wakes_on_input(self.proc)
            raise Failure("the program did not end after %s (its window %s; %s)"
                          % (s.end_by, "still mapped" if shown else "gone", woke))
        ended = time.monotonic()
        check(status == s.exit_status, "exit status %r, expected %r" % (status, s.exit_status))
        if s.restarts:
            # The program's start came within the start limit's 10 s, or proved nothing.
            check(ended - self.first_start < 10, "the program ended %.1f s after the first start"
                  % (ended - self.first_start))
        if s.keeper == ["ran"] and s.jobs[-1:] == [START]:
            wait_for(lambda: systemctl("is-active", UNIT) == "active", 3, "the unit to run again")
            check(time.monotonic() - ended < 3, "the unit ran again only %.1f s after the end"
                  % (time.monotonic() - ended))
        # Whatever could still come (a second start) has come by then.
        time.sleep(1.5)
        check(service_log() == s.service, "the unit's own log: %r, expected %r" % (service_log(), s.service))
        jobs = unit_jobs(cursor)
        check(jobs == s.jobs, "systemd's jobs for the unit: %r, expected %r" % (jobs, s.jobs))
        check(give_backs(cursor) == s.keeper, "the keeper's give-back: %r, expected %r"
              % (give_backs(cursor), s.keeper))
        # The keeper's units are gone once it has done its part.
        wait_for(lambda: not keeper_units(), 5, "the keeper's units to be collected", lambda: keeper_units())
        if s.running and s.jobs[-1:] == [START]:
            check(systemctl("is-active", UNIT) == "active", "the unit is %s at the end" % systemctl("is-active", UNIT))
        left = os.listdir(MARKERS) if os.path.isdir(MARKERS) else []
        check(not left, "the keeper's markers left: %r" % left)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            stop(self.proc)
        stop(self.xvfb)
        if self.system is not None:
            self.system.close()
        shutil.rmtree(self.work, ignore_errors=True)


def keep_journal(s, work):
    """What systemd said last, about the unit and the keeper, for the artifacts."""
    dump = subprocess.run(["journalctl", "--no-pager", "-o", "short-monotonic", "-n", "80"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    with open(os.path.join(work, "artifact-%s.journal" % e2e.slug(s.name)), "w") as f:
        f.write(dump)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("-k", action="append", default=[])
    args = parser.parse_args()
    # The container's root is a tmpfs of its own: the folder the device's mounts go under
    # is made here (the simulated system puts a private tmpfs on it).
    os.makedirs(tamo_device.MEDIA, exist_ok=True)
    # Its /etc starts empty: the FUSE device's library is found through the linker's cache.
    subprocess.run(["ldconfig"], check=True)
    tamo_device.in_private_namespace()
    scenarios = [s for s in SCENARIOS if not args.k or any(k in s.name for k in args.k)]
    failed = []
    with e2e.private_desktop() as (display, address):
        for s in scenarios:
            run = Run(s, args.updater, display, address, args.work)
            run_scenario(s.name, run, failed, lambda s=s: keep_journal(s, args.work))
    print("systemd: %d of %d scenarios passed" % (len(scenarios) - len(failed), len(scenarios)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
