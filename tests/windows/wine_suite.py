#!/usr/bin/python3
"""Runs the 64-bit Windows build of Tamo Updater under wine64 on a private Xvfb display,
in a Wine prefix of its own, and checks what a user sees in its window.

The window is read from outside by probe.exe (FindWindowW, child windows, GetWindowTextW);
the service "StorSvc" is svc.exe, a real Windows service installed in the prefix with
`sc create`, which logs each of its starts and stops.

    wine_suite.py --exe tamo-updater.exe --probe probe.exe --svc svc.exe --work DIR
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WINE = "/usr/lib/wine/wine64"
TITLE = "Tamo Updater"
FIRMWARE = "TAMO firmware 1.2.fup"
WAITING = "\nWaiting for TAMO connection..."

failures = []


def check(ok, what):
    print(("  ok    " if ok else "  FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def unescape(text):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r", "t": "\t"}.get(m.group(1), m.group(1)), text)


class Wine:
    """A private Xvfb display and Wine prefix, with a persistent wineserver."""

    def __init__(self, work):
        self.work = work
        self.prefix = os.path.join(work, "prefix")
        self.xvfb = None
        self.env = dict(os.environ)

    def start(self):
        os.makedirs(self.work, exist_ok=True)
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                                      "-nolisten", "tcp"], pass_fds=(write_fd,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            display = f.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not report a display")
        self.env.update(DISPLAY=":" + display, WINEPREFIX=self.prefix, WINEARCH="win64",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", WINEDEBUG="-all")
        self.env.pop("WAYLAND_DISPLAY", None)
        t0 = time.monotonic()
        # The prefix is made first and Wine left to shut down, so the persistent server that
        # follows starts from a settled prefix (services of a first boot otherwise keep the
        # service database locked).
        subprocess.run([WINE, "wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=180)
        subprocess.run(["wineserver", "-w"], env=self.env, check=True, timeout=60)
        # Wine ends services a few seconds after its last process; keep it alive throughout.
        subprocess.run(["wineserver", "-p"], env=self.env, check=True, timeout=30)
        print(f"  Wine prefix ready in {time.monotonic() - t0:.1f} s (display :{display})", flush=True)

    def stop(self):
        if "WINEPREFIX" in self.env:
            subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        if self.xvfb:
            self.xvfb.send_signal(signal.SIGTERM)
            self.xvfb.wait(timeout=10)

    def c_drive(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)

    def run(self, *args, cwd=None, timeout=60):
        # Output goes through files, not pipes: a Wine program may start Wine's own
        # long-lived processes (the desktop, services), which inherit its output handles
        # and would keep a pipe open long after the program itself has ended.
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            r = subprocess.run([WINE, *args], env=self.env, cwd=cwd, stdout=out, stderr=err,
                               timeout=timeout)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode, out.read(), err.read())

    def spawn(self, exe, cwd, stderr, winedebug=None):
        env = dict(self.env, WINEDEBUG=winedebug) if winedebug else self.env
        return subprocess.Popen([WINE, exe], env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=stderr)

    # --- the service -------------------------------------------------------------------------
    def service_state(self):
        """STOPPED, RUNNING, ... or None when there is no such service."""
        r = self.run("sc", "query", "StorSvc")
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", r.stdout)
        return m.group(1) if m else None

    def wait_service(self, state, seconds=10):
        deadline = time.monotonic() + seconds
        while True:
            now = self.service_state()
            if now == state or time.monotonic() > deadline:
                return now
            time.sleep(0.2)

    def service_log(self):
        try:
            with open(self.c_drive("tamo", "svc.log")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    # --- the window ----------------------------------------------------------------------------
    def probe(self, command, title):
        try:
            r = self.run("C:\\tamo\\probe.exe", command, title, timeout=30)
        except subprocess.TimeoutExpired:
            raise RuntimeError(f"probe {command} {title!r} did not finish in 30 s")
        if r.returncode == 3:
            return None
        if r.returncode != 0:
            raise RuntimeError(f"probe {command} failed: {r.returncode} {r.stderr.strip()}")
        window = {"children": []}
        for line in r.stdout.splitlines():
            fields = line.split("\t")
            if fields[0] == "window":
                window["visible"] = fields[1] == "1"
            elif fields[0] == "child":
                window["children"].append((unescape(fields[1]), unescape(fields[2])))
        return window

    def wait_window(self, title, until, seconds=60, proc=None):
        """Dumps the window until `until(window)` holds; returns the last dump (or None)."""
        deadline = time.monotonic() + seconds
        window = None
        while time.monotonic() < deadline:
            window = self.probe("dump", title)
            if window is not None and until(window):
                return window
            if proc is not None and proc.poll() is not None:
                break
            time.sleep(0.3)
        return window


def label_of(window):
    texts = [text for cls, text in window["children"] if cls.lower() == "static"]
    return texts[0] if len(texts) == 1 else None


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def wait_exit(proc, seconds):
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


def install_service(wine, state):
    r = wine.run("sc", "create", "StorSvc", "binpath=", "C:\\tamo\\svc.exe C:\\tamo\\svc.log",
                 "type=", "own", "start=", "demand")
    if r.returncode != 0 and wine.service_state() is None:
        raise RuntimeError(f"sc create failed: {r.stdout} {r.stderr}")
    current = wine.service_state()
    if state == "RUNNING" and current != "RUNNING":
        wine.run("sc", "start", "StorSvc")
    elif state == "STOPPED" and current != "STOPPED":
        wine.run("sc", "stop", "StorSvc")
    return wine.wait_service(state)


def startup_case(wine, rundir, case):
    """One run of the program with a firmware file: the status log it shows at start-up,
    what became of the service, and what closing the window does to it."""
    print(f"- {case['name']}", flush=True)
    if case["service"] is not None:
        if not check(install_service(wine, case["service"]) == case["service"],
                     f"service set up {case['service']}"):
            return
    log_before = wine.service_log()
    expected = "File: " + FIRMWARE + "".join(case["lines"]) + WAITING

    stderr_path = os.path.join(wine.work, case["name"].replace(" ", "-") + ".stderr")
    with open(stderr_path, "w") as stderr:
        # Wine's WMI traces every query it is given: that is how the WMI passes are counted.
        proc = wine.spawn("C:\\tamo\\tamo-updater.exe", rundir, stderr,
                          "-all,trace+wbemprox" if case.get("watch_wmi") else None)
        try:
            t0 = time.monotonic()
            window = wine.wait_window(TITLE, lambda w: (label_of(w) or "").endswith(WAITING), proc=proc)
            if not check(window is not None, f"window \"{TITLE}\" found"):
                return
            print(f"  start-up to waiting line: {time.monotonic() - t0:.1f} s", flush=True)
            check(window.get("visible") is True, "window is shown")
            check(len(window["children"]) == 1, f"one child, the status label (got {window['children']})")
            check(label_of(window) == expected, f"status log reads {expected!r} (got {label_of(window)!r})")
            check(wine.service_state() == case["after_start"],
                  f"service {case['after_start']} after start-up (is {wine.service_state()})")

            if case.get("watch_wmi"):
                watch_wmi_passes(wine, proc, stderr_path)

            wine.probe("close", TITLE)
            code = wait_exit(proc, 30)
            check(code == 0, f"closing the window ends the program with status 0 (got {code})")
            check(wine.wait_service(case["after_close"], 5) == case["after_close"],
                  f"service {case['after_close']} after close (is {wine.service_state()})")
            check(wine.service_log() == log_before + case["service_saw"],
                  f"the service saw {case['service_saw']} (log {wine.service_log()[len(log_before):]})")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


DRIVE_QUERY = 'L"SELECT * FROM Win32_DiskDrive"'


BORN = re.compile(r":trace:wbemprox:(\w+) returning iface ([0-9A-Fa-f]+)")
DIED = re.compile(r":trace:wbemprox:\w+ destroying ([0-9A-Fa-f]+)")


def count_drive_queries(trace_path):
    with open(trace_path, errors="replace") as f:
        return sum(line.count(DRIVE_QUERY) for line in f)


def live_wmi_objects(trace_path):
    """The WMI objects (locators, services, enumerators, class objects) that Wine has
    created for the program and not yet destroyed, by the function that created them."""
    live = {}
    with open(trace_path, errors="replace") as f:
        for line in f:
            m = BORN.search(line)
            if m:
                live[m.group(2)] = m.group(1)
                continue
            m = DIED.search(line)
            if m:
                live.pop(m.group(1), None)
    kinds = {}
    for kind in live.values():
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def watch_wmi_passes(wine, proc, trace_path, seconds=10.0, period=0.5):
    """Wine's WMI knows no disk caption, so no device is ever found here, and the detection
    thread keeps querying WMI five times a second. That must neither crash the program
    nor make it grow."""
    queries_before = count_drive_queries(trace_path)
    t0 = time.monotonic()
    samples = []
    t_end = time.monotonic() + seconds
    while time.monotonic() < t_end and proc.poll() is None:
        samples.append(rss_kib(proc.pid))
        time.sleep(period)
    check(proc.poll() is None, f"still running after {seconds:.0f} s of WMI passes")
    passes = count_drive_queries(trace_path) - queries_before
    elapsed = time.monotonic() - t0
    # One pass per 200 ms plus the pass itself; half that rate still shows a live loop.
    check(passes >= elapsed / 0.2 / 2,
          f"the detection thread queries WMI ({passes} drive queries in {elapsed:.1f} s)")
    # Every pass releases what it got from WMI. A pass may be under way right now, so
    # one pass's worth of objects may be alive; a leak shows as one set per pass.
    live = live_wmi_objects(trace_path)
    check(sum(live.values()) <= 8, f"passes release their WMI objects (alive now: {live or 'none'})")
    if len(samples) < 8 or None in samples:
        check(False, f"RSS samples taken ({samples})")
        return
    # A coarse net: the process's resident size catches gross growth only (a pass that
    # leaks its WMI objects adds well under 1 KiB, which the object count above catches).
    # The first seconds load WMI's own code and tables; growth is measured after that.
    settled = samples[len(samples) // 4:]
    head = min(settled[:3])
    tail = min(settled[-3:])
    print(f"  RSS over {seconds:.0f} s of passes: {samples[0]} -> {samples[-1]} KiB "
          f"(settled {head} -> {tail} KiB)", flush=True)
    check(tail - head < 1024, f"RSS does not grow by 1 MiB or more while polling ({head} -> {tail} KiB)")
    check(wine.probe("dump", TITLE) is not None, "window still answers")


def fatal_case(wine, emptydir):
    """No firmware file: a "Fatal Error" box says so, the window never shows, the process
    ends with a failure status and the service is left alone."""
    print("- no firmware file", flush=True)
    state_before = wine.service_state()
    log_before = wine.service_log()
    with open(os.path.join(wine.work, "fatal.stderr"), "w") as stderr:
        proc = wine.spawn("C:\\tamo\\tamo-updater.exe", emptydir, stderr)
        try:
            box = wine.wait_window("Fatal Error", lambda w: True, proc=proc)
            if not check(box is not None, "a \"Fatal Error\" box appears"):
                return
            texts = [text for cls, text in box["children"] if cls.lower() == "static"]
            check("No firmware file!" in texts, f"the box says \"No firmware file!\" (got {texts})")
            main = wine.probe("dump", TITLE)
            check(main is None or not main.get("visible"), "the main window is not shown")
            check(proc.poll() is None, "the program waits for the box to be dismissed")
            wine.probe("close", "Fatal Error")
            code = wait_exit(proc, 30)
            check(code is not None and code != 0, f"the program ends with a failure status (got {code})")
            check(wine.service_state() == state_before and wine.service_log() == log_before,
                  f"the service was not touched ({state_before} -> {wine.service_state()})")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def main():
    # A suite runner that gives up on us sends SIGTERM: leave through `finally`, so Wine
    # and Xvfb are stopped all the same.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--svc", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    wine = Wine(args.work)
    t0 = time.monotonic()
    try:
        wine.start()
        os.makedirs(wine.c_drive("tamo"))
        for f in (args.exe, args.probe, args.svc):
            shutil.copy(f, wine.c_drive("tamo"))
        # The first program in a fresh prefix brings up Wine's desktop and its services;
        # let that happen once, before anything is timed.
        t1 = time.monotonic()
        wine.run("C:\\tamo\\probe.exe", "dump", "no such window", timeout=120)
        wine.run("sc", "query", "StorSvc", timeout=120)
        print(f"  Wine desktop up in {time.monotonic() - t1:.1f} s", flush=True)
        rundir = os.path.join(args.work, "run")
        emptydir = os.path.join(args.work, "empty")
        os.makedirs(rundir)
        os.makedirs(emptydir)
        with open(os.path.join(rundir, FIRMWARE), "wb") as f:
            f.write(os.urandom(4096))
        # Not firmware: must not be chosen.
        with open(os.path.join(rundir, "notes.txt"), "w") as f:
            f.write("x")
        with open(os.path.join(emptydir, "firmware.fup.txt"), "w") as f:
            f.write("x")

        cases = [
            {"name": "no service installed", "service": None, "lines": ["\nNo Service!"],
             "after_start": None, "after_close": None, "service_saw": []},
            {"name": "service running", "service": "RUNNING",
             "lines": ["\nService control initialized!", "\nService is running!", "\nService has been stopped!"],
             "after_start": "STOPPED", "after_close": "RUNNING", "service_saw": ["stop", "start"],
             "watch_wmi": True},
            {"name": "service stopped", "service": "STOPPED",
             "lines": ["\nService control initialized!", "\nService not running!"],
             "after_start": "STOPPED", "after_close": "STOPPED", "service_saw": []},
        ]
        def guarded(step, *a):
            try:
                step(*a)
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                check(False, str(e))

        guarded(startup_case, wine, rundir, cases[0])
        guarded(install_service, wine, "RUNNING")
        guarded(fatal_case, wine, emptydir)
        for case in cases[1:]:
            guarded(startup_case, wine, rundir, case)
    finally:
        wine.stop()
    print(f"Wine suite: {time.monotonic() - t0:.0f} s, {len(failures)} failure(s)", flush=True)
    for f in failures:
        print("  failed: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
