#!/usr/bin/python3
"""The real updater binary against a private system bus with the systemd double on it.

Reads the status log from outside through AT-SPI and closes the window the way a
window manager does, then checks what the double saw. Run it on an X display inside a
session bus of its own:

    with-display with-session-bus /usr/bin/python3 binary_service_test.py BINARY CASE

One case per run: each run gets a fresh display, session bus and system bus, so no
window or accessibility state of one case is seen by the next.
"""
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[0:0] = [os.path.join(HERE, "..", "tools"), os.path.join(HERE, "..", "dbus")]

import tamo_window as tw  # noqa: E402
from firmware_folder import firmware_folder  # noqa: E402
from private_system_bus import PrivateSystemBus  # noqa: E402

BINARY = None
TITLE = "Tamo Updater"
UNIT = "StorSvc.service"
WAITING = "\nWaiting for TAMO connection..."
STOP = ("StopUnit", [UNIT, "replace"])
START = ("StartUnit", [UNIT, "replace"])
LOAD = ("LoadUnit", [UNIT])

# name, unit at start (None: no such unit; "no-bus": no bus at all), refused method,
# lines after "File: update.fup", manager calls at start-up, further calls at close,
# the unit's ActiveState after close
CASES = [
    ("running_and_stopped", "active", None,
     ["\nService control initialized!", "\nService is running!", "\nService has been stopped!"],
     [LOAD, STOP], [START], "active"),
    ("stop_refused", "active", "StopUnit",
     ["\nService control initialized!", "\nService is running!", "\nFailed to stop service!"],
     [LOAD, STOP], [], "active"),
    ("not_running", "inactive", None,
     ["\nService control initialized!", "\nService not running!"],
     [LOAD], [], "inactive"),
    ("no_service", None, None, ["\nNo Service!"], [LOAD], [], None),
    ("no_bus", "no-bus", None, ["\nService control failed to initialize!"], None, None, None),
    # systemd stops answering (the double is stopped with SIGSTOP): before the start, so
    # opening the service runs out of time; or after the start-up stopped the service, so
    # the close's query and start run out of time: the program ends still owing the start,
    # and its keeper gives the service back once systemd answers again.
    ("silent_at_start", "active", None, ["\nService control failed to initialize!"], None, None, None),
    ("silent_at_close", "active", None,
     ["\nService control initialized!", "\nService is running!", "\nService has been stopped!"],
     [LOAD, STOP], [], "active"),
]

# Each service operation ends within a few seconds when systemd is silent. A hang
# detector, not a speed goal: the window shows its start-up lines, and closes, within
# this ceiling, well under what sd-bus's own 25 s a call would take.
SILENT_CEILING = 15


class ServiceBinary(unittest.TestCase):
    case = None

    def setUp(self):
        self.bus = PrivateSystemBus().start()
        self.folder = firmware_folder("tamo-svc-bin-")
        self.proc = None
        self.silent = None

    def silence(self):
        """Stops the systemd double: the bus still runs, systemd's name answers nothing."""
        self.silent = self.bus.pids[-1]
        os.kill(self.silent, signal.SIGSTOP)

    def speak(self):
        if self.silent is not None:
            os.kill(self.silent, signal.SIGCONT)
            self.silent = None

    def tearDown(self):
        self.speak()
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.bus.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def service_calls(self):
        """The calls about the service itself: the keeper's scope (an extra call to the
        manager, not a request about the unit) is checked on its own."""
        return [c for c in self.bus.calls() if c[0] != "StartTransientUnit"]

    def check_keeper(self, stopped):
        """A program that asked for the stop handed the debt to a scope of its own first."""
        calls = self.bus.calls()
        scopes = [i for i, c in enumerate(calls) if c[0] == "StartTransientUnit"]
        if not stopped:
            self.assertEqual(scopes, [])
            return
        self.assertEqual(len(scopes), 1, calls)
        self.assertLess(scopes[0], calls.index(STOP), calls)
        self.assertTrue(calls[scopes[0]][1][0].startswith("tamo-updater-%d-" % self.proc.pid), calls)

    def wait_for_the_keeper(self):
        """Once the program has ended, its scope's give-back runs or is skipped at once; what
        it does to the unit is looked at after that."""
        scopes = [c[1][0] for c in self.bus.calls() if c[0] == "StartTransientUnit"]
        if not scopes:
            return
        give_back = scopes[0][:-len(".scope")] + "-give-back.service"
        deadline = time.monotonic() + 5
        while not {("ran", give_back), ("skipped", give_back)} & set(self.bus.keeper_events()):
            self.assertLess(time.monotonic(), deadline, "the keeper did not act: %r" % self.bus.keeper_events())
            time.sleep(0.05)

    def test_case(self):
        _, unit, refused, lines, startup_calls, close_calls, after = self.case
        env = self.bus.env()
        if unit == "no-bus":
            env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.folder, "no-bus")
        elif unit is not None:
            self.bus.set_unit(UNIT, unit)
        if refused:
            self.bus.set_error(refused, "org.freedesktop.DBus.Error.AccessDenied")
        name = self.case[0]
        if name == "silent_at_start":
            self.silence()

        started = time.monotonic()
        with open(os.path.join(self.folder, "output.log"), "wb") as log:
            self.proc = tw.launch([BINARY], cwd=self.folder, env=env, stdout=log,
                                  stderr=subprocess.STDOUT)
        try:
            frame = tw.wait_window(TITLE)
        except TimeoutError:
            with open(os.path.join(self.folder, "output.log"), errors="replace") as f:
                output = f.read()
            raise AssertionError("no window: running=%s, X windows=%s, AT-SPI windows=%s, output=%r"
                                 % (self.proc.poll() is None, tw.x_window_ids(TITLE),
                                    [w[:3] for w in tw.windows()], output[-2000:]))
        text = tw.wait_label(frame, lambda t: t.endswith(WAITING))
        self.assertEqual(text, "File: update.fup" + "".join(lines) + WAITING)
        if name.startswith("silent"):
            self.assertLess(time.monotonic() - started, SILENT_CEILING, "start-up lines came too late")
        if startup_calls is not None:
            self.assertEqual(self.service_calls(), startup_calls)
            self.check_keeper(STOP in startup_calls)
        if refused:
            self.bus.set_error(refused, "")

        if name == "silent_at_close":
            self.silence()
        tw.request_close(TITLE)
        closing = time.monotonic()
        try:
            status = self.proc.wait(timeout=SILENT_CEILING if name.startswith("silent") else 30)
        except subprocess.TimeoutExpired:
            where = ""
            if shutil.which("gdb"):
                where = subprocess.run(["gdb", "-p", str(self.proc.pid), "-batch", "-ex",
                                        "thread apply all bt 15"],
                                       capture_output=True, text=True).stdout[-6000:]
            raise AssertionError("still running after the close request\n" + where) from None
        with open(os.path.join(self.folder, "output.log"), errors="replace") as f:
            output = f.read()
        self.assertEqual(status, 0, output)
        if name.startswith("silent"):
            self.assertLess(time.monotonic() - closing, SILENT_CEILING, "the close took too long")
            self.speak()
        if close_calls is not None:
            self.assertEqual(self.service_calls(), startup_calls + close_calls)
        if after is not None:
            self.wait_for_the_keeper()
            self.assertEqual(self.bus.unit_state(UNIT)[1], after)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in [c[0] for c in CASES]:
        sys.exit("usage: binary_service_test.py BINARY {%s}" % ",".join(c[0] for c in CASES))
    BINARY = os.path.abspath(sys.argv[1])
    ServiceBinary.case = next(c for c in CASES if c[0] == sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
