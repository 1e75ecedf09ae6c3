#!/usr/bin/python3
"""The table of endings (docs/service.md, "Every ending, and what the keeper does after it")
row by row, against the real binary and the systemd double on a private system bus.

Each row ends the program its way while it waits for the device: its window closed, a signal,
its display gone, its detection thread stuck when the window goes, a fatal report, a kill or a
crash; with the program's own start accepted or refused by the double. It then checks what the
program asked systemd for, how the process ended, and what the keeper did once it had gone: its
give-back ran (and started the unit) exactly when the program ended still owing the start. The
double's give-back is not a request of the program's, so a start refused to the program is not
refused to the keeper, as systemd itself (root) starts a unit that the program was refused.

    with-display with-session-bus /usr/bin/python3 ending_table_test.py BINARY ROW

One row per run, each with a fresh display, session bus and system bus. The keeper needs root
(its marker lives in /run): run as another user, the test says so and is skipped.
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[0:0] = [os.path.join(HERE, "..", "tools"), os.path.join(HERE, "..", "dbus"), os.path.join(HERE, "..", "e2e")]

import tamo_window as tw  # noqa: E402
from e2e import ACCESS_DENIED, PREP, START, STOP, TITLE, UNIT, WAITING, start_xvfb  # noqa: E402
from firmware_folder import firmware_folder  # noqa: E402
from private_system_bus import PrivateSystemBus  # noqa: E402

BINARY = None
SKIP = 77


class Row:
    def __init__(self, name, ending, start="accepted", unit="active", stop="accepted", calls=(STOP, START),
                 keeper="skipped", status=0):
        self.name = name
        # "close" (its window's close button), "SIGTERM", "SIGHUP", "SIGINT", "SIGKILL",
        # "SIGSEGV", "display" (its X server ends), "stuck detection" (a close while the
        # detection thread is stuck in a scan), "fatal" ("Could not create thread!").
        self.ending = ending
        self.start = start      # how the double answers the program's start: "accepted", "refused"
        self.unit = unit        # the unit when the program starts
        self.stop = stop        # how the double answers the program's stop
        self.calls = list(calls)  # the program's StopUnit/StartUnit, in order
        # What the keeper's give-back did after the end: "ran" (it started the unit),
        # "skipped" (nothing owed), None (no keeper: nothing was stopped).
        self.keeper = keeper
        self.status = status    # the exit status (negative: the signal that ended it)


ROWS = [
    Row("closed", "close"),
    Row("closed_start_refused", "close", start="refused", keeper="ran"),
] + [
    Row("%s_start_refused" % sig.lower(), sig, start="refused", keeper="ran") for sig in ("SIGTERM", "SIGHUP", "SIGINT")
] + [
    Row("display_lost", "display", status=1),
    Row("display_lost_start_refused", "display", start="refused", keeper="ran", status=1),
    Row("detection_stuck", "stuck detection", status=1),
    Row("detection_stuck_start_refused", "stuck detection", start="refused", keeper="ran", status=1),
    Row("fatal_report", "fatal", status=-signal.SIGABRT),
    Row("fatal_report_start_refused", "fatal", start="refused", keeper="ran", status=-signal.SIGABRT),
    Row("killed", "SIGKILL", calls=[STOP], keeper="ran", status=-signal.SIGKILL),
    Row("crashed", "SIGSEGV", calls=[STOP], keeper="ran", status=-signal.SIGSEGV),
    # A stop refused at start-up: the debt stays with the keeper, which starts the unit only if
    # it stops (it runs: the start changes nothing); the close finds it running and settles.
    Row("stop_refused_killed", "SIGKILL", stop="refused", calls=[STOP], keeper="ran", status=-signal.SIGKILL),
    Row("stop_refused_closed", "close", stop="refused", calls=[STOP]),
    # Nothing stopped: no keeper at all, whatever the end.
    Row("not_running_killed", "SIGKILL", unit="inactive", calls=[], keeper=None, status=-signal.SIGKILL),
]


class EndingTable(unittest.TestCase):
    row = None

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the keeper's marker lives in /run, where only root may write")
        self.bus = PrivateSystemBus(units={UNIT: self.row.unit}).start()
        self.folder = firmware_folder("tamo-ending-")
        self.proc = None
        self.xvfb = None

    def tearDown(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.xvfb is not None and self.xvfb.poll() is None:
            self.xvfb.kill()
            self.xvfb.wait()
        self.bus.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
        # A row that failed before the keeper had acted leaves the program's marker behind:
        # it is this run's, named after the program's process.
        if self.proc is not None:
            for marker in glob.glob("/run/tamo-updater/owed-%d-*" % self.proc.pid):
                os.unlink(marker)

    def env(self):
        env = self.bus.env()
        shim = None
        if self.row.ending == "fatal":
            shim = os.environ["TAMO_FAIL_THREAD_SHIM"]
        elif self.row.ending == "stuck detection":
            shim = os.environ["TAMO_STUCK_SCAN_SHIM"]
        if shim:
            env.update(LD_PRELOAD=shim, ASAN_OPTIONS=env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        if self.row.ending == "SIGSEGV":
            # A crash, not a sanitizer's report of it (a sanitized build would end with status 1).
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":handle_segv=0"
        if self.row.ending == "display":
            self.xvfb, env["DISPLAY"] = start_xvfb()
        return env

    def program_calls(self):
        return [c for c in self.bus.calls() if c[0] in ("StartUnit", "StopUnit")]

    def end_the_fatal_way(self):
        """The "Fatal Error" box comes after the stop and the give-back; its OK ends the
        program through abort()."""
        deadline = time.monotonic() + tw.DEFAULT_TIMEOUT
        box = None
        while box is None:
            self.assertLess(time.monotonic(), deadline, "no \"Fatal Error\" box")
            self.assertIsNone(self.proc.poll(), "the program ended before its box was answered")
            box = next((acc for _, role, _, acc in tw.windows() if role == "alert"), None)
            time.sleep(0.1)
        self.assertEqual([t for t in tw.texts(box) if t], ["Could not create thread!"])
        tw.press(box, "OK")

    def keeper_events(self):
        """What the keeper's units did once the program had gone (waits for its give-back to
        run or be skipped); [] when the program made none."""
        scopes = [c[1][0] for c in self.bus.calls() if c[0] == "StartTransientUnit"]
        if not scopes:
            return []
        self.assertEqual(len(scopes), 1, scopes)
        give_back = scopes[0][:-len(".scope")] + "-give-back.service"
        deadline = time.monotonic() + 5
        while True:
            events = self.bus.keeper_events()
            done = [what for what, unit in events if unit == give_back and what in ("ran", "skipped")]
            if done:
                return events
            self.assertLess(time.monotonic(), deadline, "the keeper did not act: %r" % events)
            time.sleep(0.05)

    def test_row(self):
        row = self.row
        if row.stop == "refused":
            self.bus.set_error("StopUnit", ACCESS_DENIED)
        if row.start == "refused" and row.ending == "fatal":
            self.bus.set_error("StartUnit", ACCESS_DENIED)
        env = self.env()
        with open(os.path.join(self.folder, "output.log"), "wb") as log:
            self.proc = tw.launch([BINARY], cwd=self.folder, env=env, stdout=log, stderr=subprocess.STDOUT)

        if row.ending == "fatal":
            self.end_the_fatal_way()
        else:
            frame = tw.wait_window(TITLE)
            head = "File: update.fup" + PREP[row.unit]
            if row.stop == "refused":
                head = head.replace("Service has been stopped!", "Failed to stop service!")
            self.assertEqual(tw.wait_label(frame, lambda t: t.endswith(WAITING)), head)
            if row.start == "refused":
                self.bus.set_error("StartUnit", ACCESS_DENIED)
            if row.ending in ("close", "stuck detection"):
                tw.request_close(TITLE)
            elif row.ending == "display":
                self.xvfb.terminate()
                self.xvfb.wait()
            else:
                self.proc.send_signal(getattr(signal, row.ending))
        try:
            status = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end after its %s" % row.ending) from None
        with open(os.path.join(self.folder, "output.log"), errors="replace") as f:
            output = f.read()
        self.assertEqual(status, row.status, output[-3000:])
        self.assertEqual(self.program_calls(), row.calls)

        events = self.keeper_events()
        give_backs = [what for what, unit in events if unit.endswith("-give-back.service")
                      and what in ("ran", "skipped")]
        self.assertEqual(give_backs, [row.keeper] if row.keeper else [], events)
        self.assertEqual(events.count(("start", UNIT)), 1 if row.keeper == "ran" else 0, events)
        # Whoever started it, the unit runs after every ending of a program that stopped it
        # (or found it running); one that was not running is left so.
        self.assertEqual(self.bus.unit_state(UNIT)[1], row.unit)


if __name__ == "__main__":
    names = [r.name for r in ROWS]
    if len(sys.argv) != 3 or sys.argv[2] not in names:
        sys.exit("usage: ending_table_test.py BINARY {%s}" % ",".join(names))
    BINARY = os.path.abspath(sys.argv[1])
    EndingTable.row = next(r for r in ROWS if r.name == sys.argv[2])
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    if result.skipped and not (result.failures or result.errors):
        sys.exit(SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)
