#!/usr/bin/python3
"""Runs a Windows build of Tamo Updater under Wine, in a Wine prefix of its own, on an X
display (a private Xvfb of its own unless --display names one), and checks what a user
sees in its window.

The exe is the shipped 32-bit one (in a 64-bit prefix it runs under WoW64, as on 64-bit
Windows; --winearch win32 makes a 32-bit prefix) or the 64-bit build of the same sources.
The helpers in --helpers are built for the exe's bitness: the window is read from outside
by probe.exe (FindWindowW, child windows, GetWindowTextW); the service "StorSvc" is svc.exe,
a real Windows service installed in the prefix with `sc create`, which logs each of its
starts and stops; end_task.exe, end_session.exe and version_probe.exe end the program,
its session and read its version resource; wbemprox.dll is our WMI provider.

    wine_suite.py --exe tamo-updater.exe --helpers DIR --work DIR [--wine LOADER]
                  [--winearch win64|win32] [--display :N] [--name PASS]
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
HELPERS = ("probe.exe", "svc.exe", "end_task.exe", "end_session.exe", "version_probe.exe", "wbemprox.dll")
TITLE = "Tamo Updater"
FIRMWARE = "TAMO firmware 1.2.fup"
WAITING = "\nWaiting for TAMO connection..."

failures = []
# Added to the names of the screen pictures kept in tests/artifacts/windows: the pass's name.
SHOT_TAG = ""


def check(ok, what):
    print(("  ok    " if ok else "  FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def unescape(text):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r", "t": "\t"}.get(m.group(1), m.group(1)), text)


class Wine:
    """A private Xvfb display and Wine prefix, with a persistent wineserver."""

    def __init__(self, work, loader=WINE, winearch="win64", display=None):
        self.work = work
        self.loader = loader
        self.winearch = winearch
        self.display = display
        self.prefix = os.path.join(work, "prefix")
        self.xvfb = None
        self.env = dict(os.environ)

    def start(self):
        os.makedirs(self.work, exist_ok=True)
        display = self.display
        if display is None:
            # Xvfb takes a display number no other server on this machine has (its lock
            # files and its sockets tell).
            read_fd, write_fd = os.pipe()
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                                          "-nolisten", "tcp"], pass_fds=(write_fd,),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_fd)
            with os.fdopen(read_fd) as f:
                display = ":" + f.readline().strip()
            if display == ":":
                raise RuntimeError("Xvfb did not report a display")
        self.env.update(DISPLAY=display, WINEPREFIX=self.prefix, WINEARCH=self.winearch,
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", WINEDEBUG="-all")
        self.env.pop("WAYLAND_DISPLAY", None)
        t0 = time.monotonic()
        # The prefix is made first and Wine left to shut down, so the persistent server that
        # follows starts from a settled prefix (services of a first boot otherwise keep the
        # service database locked).
        subprocess.run([self.loader, "wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=180)
        # A crash must end the program with its exception status (5 for an access
        # violation), not leave Wine's crash dialog waiting for a click.
        subprocess.run([self.loader, "reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog",
                        "/t", "REG_DWORD", "/d", "0", "/f"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=120)
        subprocess.run(["wineserver", "-w"], env=self.env, check=True, timeout=60)
        # Wine ends services a few seconds after its last process; keep it alive throughout.
        subprocess.run(["wineserver", "-p"], env=self.env, check=True, timeout=30)
        print(f"  {self.winearch} Wine prefix ready in {time.monotonic() - t0:.1f} s (display {display})",
              flush=True)

    def stop(self):
        if "WINEPREFIX" in self.env:
            subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        if self.xvfb:
            self.xvfb.send_signal(signal.SIGTERM)
            self.xvfb.wait(timeout=10)

    def c_drive(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)

    def run(self, *args, cwd=None, timeout=60, winedebug=None):
        # Output goes through files, not pipes: a Wine program may start Wine's own
        # long-lived processes (the desktop, services), which inherit its output handles
        # and would keep a pipe open long after the program itself has ended.
        env = dict(self.env, WINEDEBUG=winedebug) if winedebug else self.env
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            r = subprocess.run([self.loader, *args], env=env, cwd=cwd, stdout=out, stderr=err,
                               timeout=timeout)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode, out.read(), err.read())

    def spawn(self, exe, cwd, stderr, winedebug=None, extra_env=None):
        env = dict(self.env, WINEDEBUG=winedebug) if winedebug else dict(self.env)
        env.update(extra_env or {})
        return subprocess.Popen([self.loader, exe], env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=stderr)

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


def no_crash_report(stderr_path):
    """Wine reports an unhandled exception on the program's stderr, whatever WINEDEBUG says."""
    with open(stderr_path, errors="replace") as f:
        report = [line.strip() for line in f if "Unhandled" in line]
    return check(not report, f"no crash report on stderr ({report})" if report else "no crash report on stderr")


def wait_exit(proc, seconds):
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


# Wine's sc prints nothing when a request fails; it says why on its error channel only
# ("failed to open service manager", "failed to create service 1073").
SC_ERRORS = "err+sc"
SERVICE_MANAGER_WAIT = 60.0


def sc(wine, *args):
    return wine.run("sc", *args, winedebug=SC_ERRORS)


def answer(r):
    return f"exit status {r.returncode}, output {r.stdout.strip()!r}, Wine said {r.stderr.strip()!r}"


def service_manager_state(wine, deadline):
    """StorSvc's state once the service manager answers (None: it has no such service).
    Right after Wine's desktop or an ended program, the manager may not take requests
    for a moment; this waits for it until the deadline, then says what Wine answered."""
    while True:
        r = sc(wine, "query", "StorSvc")
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", r.stdout)
        if m:
            return m.group(1)
        if "failed to open service 1060" in r.stderr:  # ERROR_SERVICE_DOES_NOT_EXIST
            return None
        if time.monotonic() > deadline:
            raise RuntimeError(f"the service manager did not answer within {SERVICE_MANAGER_WAIT:.0f} s: "
                               f"sc query StorSvc: {answer(r)}")
        time.sleep(0.5)


def install_service(wine, state):
    """StorSvc installed (once) and brought to `state`; what Wine answered when it cannot be."""
    deadline = time.monotonic() + SERVICE_MANAGER_WAIT
    while (current := service_manager_state(wine, deadline)) is None:
        r = sc(wine, "create", "StorSvc", "binpath=", "C:\\tamo\\svc.exe C:\\tamo\\svc.log",
               "type=", "own", "start=", "demand")
        if r.returncode != 0 and ("failed to open service manager" not in r.stderr
                                  or time.monotonic() > deadline):
            raise RuntimeError(f"sc create failed: {answer(r)}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"StorSvc does not show after sc create: {answer(r)}")
    r = None
    if state == "RUNNING" and current != "RUNNING":
        r = sc(wine, "start", "StorSvc")
    elif state == "STOPPED" and current != "STOPPED":
        r = sc(wine, "stop", "StorSvc")
    reached = wine.wait_service(state)
    if reached != state:
        raise RuntimeError(f"StorSvc is {reached}, not {state}, after sc {'start' if state == 'RUNNING' else 'stop'}: "
                           f"{answer(r) if r else 'nothing asked'}")
    return reached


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


def wait_for_more(count, seconds=30.0):
    """Waits until count() has grown; True when it did. The bound only ends a hung
    program's test: a busy machine slows the polling down, it does not stop it."""
    start = count()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if count() > start:
            return True
        time.sleep(0.1)
    return False


def watch_wmi_passes(wine, proc, trace_path, seconds=10.0):
    """Wine's WMI knows no disk caption, so no device is ever found here, and the detection
    thread keeps querying WMI. That must neither crash the program nor leave WMI's objects
    behind."""
    queries_before = count_drive_queries(trace_path)
    time.sleep(seconds)
    check(proc.poll() is None, f"still running after {seconds:.0f} s of WMI passes")
    passes = count_drive_queries(trace_path) - queries_before
    check(wait_for_more(lambda: count_drive_queries(trace_path)),
          f"the detection thread is still polling WMI ({passes} passes in {seconds:.0f} s)")
    # Every pass releases what it got from WMI. A pass may be under way right now, so
    # one pass's worth of objects may be alive; a leak shows as one set per pass.
    live = live_wmi_objects(trace_path)
    check(sum(live.values()) <= 8, f"passes release their WMI objects (alive now: {live or 'none'})")
    check(wine.probe("dump", TITLE) is not None, "window still answers")


# The fatal log ends the process with abort(), which in the C runtime the program links
# (msvcrt) ends it with status 3. A crash ends it otherwise (an access violation: 5).
FATAL_EXIT = 3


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
            check(code == FATAL_EXIT, f"the program ends through abort(), status {FATAL_EXIT} (got {code})")
            no_crash_report(os.path.join(wine.work, "fatal.stderr"))
            check(wine.service_state() == state_before and wine.service_log() == log_before,
                  f"the service was not touched ({state_before} -> {wine.service_state()})")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


# --- the update, with a device our WMI provider shows -------------------------------------------
#
# Wine's own WMI reports no disk caption and no partitions, so the program would never find a
# device under it. For these scenarios the program loads our provider (wmi_provider/, installed
# in the prefix as wbem\wbemprox.dll and chosen per process with the DLL override wbemprox=n)
# instead; the program itself is the unchanged exe. The device's drive X: is a Linux folder
# mapped in the prefix (dosdevices/x:).

COPIED = "\nCopied file to TAMO!"
COPY_FAILED = "\nFailed to copy file to TAMO!"
RESTARTED = "\nService has been restarted!"
DONE = "\nDone!\nIt is safe to close the program.\nPlease wait for TAMO to finish update."
ERROR = "\nError! Please try again!"
STOPPED_AT_START = ["\nService control initialized!", "\nService is running!", "\nService has been stopped!"]

SYSTEM_DISK = ["drive\tQEMU HARDDISK\t\\\\.\\PHYSICALDRIVE0", "partition\tDisk #0, Partition #0", "logical\tC:"]
ARDENTO_DISK = ["drive\tArdento TAMO USB Device\t\\\\.\\PHYSICALDRIVE1", "partition\tDisk #1, Partition #0"]
ARDENTO_X = ["logical\tX:"]


def in_ci():
    return os.environ.get("CI") == "true"


def windows_path(path):
    """The Linux path as the prefix's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Device:
    """The device's drive X: a Linux folder (or a small tmpfs, for a full device) mapped in
    the prefix, and the machine file our WMI provider describes the disks from."""

    def __init__(self, wine, name, tmpfs_size=None):
        self.wine = wine
        self.root = os.path.join(wine.work, "device-" + name)
        self.machine = os.path.join(wine.work, "machine-" + name + ".txt")
        self.trace = os.path.join(wine.work, "wmi-" + name + ".trace")
        self.mounted = False
        os.makedirs(self.root)
        if tmpfs_size:
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={tmpfs_size},mode=0777", "tmpfs", self.root],
                               capture_output=True, text=True)
            if r.returncode != 0:
                raise OSError(r.stderr.strip() or "mount failed")
            self.mounted = True
        link = os.path.join(wine.prefix, "dosdevices", "x:")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(self.root, link)
        self.plug(None)

    def plug(self, state):
        """None: only the system disk; "no letter": the device's disk and partition, no drive
        letter yet; "X:": the device with its drive letter. Replaced in one rename, so the
        provider never reads half a file."""
        lines = list(SYSTEM_DISK)
        if state is not None:
            lines += ARDENTO_DISK + (ARDENTO_X if state == "X:" else [])
        with open(self.machine + ".new", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(self.machine + ".new", self.machine)

    def env(self):
        return {"TAMO_WMI_MACHINE": windows_path(self.machine), "TAMO_WMI_TRACE": windows_path(self.trace),
                "WINEDLLOVERRIDES": self.wine.env["WINEDLLOVERRIDES"] + ";wbemprox=n"}

    def queries(self, kind=None):
        """The provider's trace: (kind, live WMI objects when the query came) per query."""
        try:
            with open(self.trace) as f:
                rows = [line.split() for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [(k, int(n)) for k, n in rows if kind is None or k == kind]

    def contents(self):
        """Every file and folder on the drive, relative path -> bytes (None for a folder)."""
        found = {}
        for dirpath, dirnames, filenames in os.walk(self.root):
            for d in dirnames:
                found[os.path.relpath(os.path.join(dirpath, d), self.root)] = None
            for name in filenames:
                path = os.path.join(dirpath, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, self.root)] = f.read()
        return found

    def remove(self):
        link = os.path.join(self.wine.prefix, "dosdevices", "x:")
        if os.path.islink(link) and os.readlink(link) == self.root:
            os.remove(link)
        if self.mounted:
            subprocess.run(["umount", self.root], check=False)
        shutil.rmtree(self.root, ignore_errors=True)


def describe(files):
    return {k: (f"{len(v)} bytes" if v is not None else "folder") for k, v in files.items()}


def device_case(wine, case, index):
    """One update: the program waits for the device, finds it through WMI, copies the
    firmware onto its drive, restarts the service and shows the verdict."""
    print(f"- {case['name']}" + (f"  [{case['note']}]" if case.get("note") else ""), flush=True)
    if not check(install_service(wine, "RUNNING") == "RUNNING", "service set up RUNNING"):
        return
    try:
        device = Device(wine, str(index), case.get("tmpfs"))
    except OSError as e:
        if in_ci() or os.geteuid() == 0:
            check(False, f"the device's tmpfs is mounted ({e})")
        else:
            print(f"  skip  needs root to mount a small tmpfs ({e})", flush=True)
        return
    try:
        run_device_case(wine, case, device, index)
    finally:
        device.remove()


def run_device_case(wine, case, device, index):
    firmware = os.urandom(case.get("size", 256 * 1024))
    # The folder the program starts in: beside the device, or a folder on its drive.
    if case.get("cwd_on_device"):
        rundir = os.path.join(device.root, "sub")
    else:
        rundir = os.path.join(wine.work, f"run-{index}")
    os.makedirs(rundir)
    source = os.path.join(rundir, FIRMWARE)
    with open(source, "wb") as f:
        f.write(firmware)
    if case.get("read_only"):
        os.chmod(source, 0o444)
    if case.get("old_file"):
        with open(os.path.join(device.root, FIRMWARE), "wb") as f:
            f.write(case["old_file"])
    before = device.contents()
    device.plug("X:" if case["plug"] == "at start" else None)

    waiting = "File: " + FIRMWARE + "".join(STOPPED_AT_START) + WAITING
    expected = waiting + "".join(case["lines"])
    log_before = wine.service_log()
    stderr_path = os.path.join(wine.work, f"device-{index}.stderr")
    with open(stderr_path, "w") as stderr:
        proc = wine.spawn("C:\\tamo\\tamo-updater.exe", rundir, stderr, extra_env=device.env())
        closer = None
        try:
            if case["close"] == "right after the verdict":
                # Watches from inside the prefix and closes the window the moment the status
                # log reads the expected text in full, milliseconds after the verdict.
                closer = subprocess.Popen([wine.loader, "C:\\tamo\\probe.exe", "close-at", TITLE,
                                           expected.replace("\\", "\\\\").replace("\n", "\\n")],
                                          env=wine.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if case["plug"] != "at start" or case["close"] == "while waiting":
                window = wine.wait_window(TITLE, lambda w: (label_of(w) or "").endswith(WAITING), proc=proc)
                if not check(window is not None, f"window \"{TITLE}\" found"):
                    return
                check(label_of(window) == waiting, f"status log reads {waiting!r} (got {label_of(window)!r})")
                watch_waiting(wine, proc, device, waiting, before)
            if case["plug"] == "later":
                # The disk shows up before Windows has given it a drive letter: nothing to copy to.
                device.plug("no letter")
                check(wait_for_more(lambda: len(device.queries("logicalDisks"))),
                      "the scanner follows the device's partition")
                window = wine.probe("dump", TITLE)
                check(window is not None and label_of(window) == waiting,
                      f"still waiting while the device has no drive letter (log {label_of(window or {'children': []})!r})")
                check(device.contents() == before, "nothing copied before the drive letter came")
                device.plug("X:")

            if case["close"] == "while waiting":
                wine.probe("close", TITLE)
            elif closer is not None:
                check(wait_exit(closer, 90) == 0, f"the status log read {expected!r} and the window "
                                                  f"was closed at once")
            else:
                window = wine.wait_window(TITLE, lambda w: (label_of(w) or "").endswith((DONE, ERROR)), proc=proc)
                label = label_of(window) if window else None
                check(label == expected, f"status log reads {expected!r} (got {label!r})")
            if case["close"] != "while waiting":
                check(wine.wait_service("RUNNING", 10) == "RUNNING", "service RUNNING after the copy")
                check(wine.service_log() == log_before + ["stop", "start"],
                      f"the service was stopped at start and started after the copy "
                      f"(log {wine.service_log()[len(log_before):]})")
                if case["close"] == "after checking":
                    check(proc.poll() is None, "the program stays open after the verdict")
                    wine.probe("close", TITLE)

            code = wait_exit(proc, 30)
            check(code == 0, f"closing the window ends the program with status 0 (got {code})")
            no_crash_report(stderr_path)
            if case["close"] == "while waiting":
                check(wine.wait_service("RUNNING", 10) == "RUNNING", "service RUNNING after close")
                check(wine.service_log() == log_before + ["stop", "start"],
                      f"the service was stopped at start and started at close "
                      f"(log {wine.service_log()[len(log_before):]})")
            else:
                # A start of the service at close would show in its log within moments.
                time.sleep(1.0)
                check(wine.service_log() == log_before + ["stop", "start"],
                      f"no second start at close (log {wine.service_log()[len(log_before):]})")
            want = dict(before)
            want.update(case["files"](firmware))
            got = device.contents()
            check(got == want, f"the drive holds exactly {describe(want)} (holds {describe(got)})")
            drive_queries = device.queries("drives")
            check(drive_queries and all(live == 2 for _, live in drive_queries),
                  f"each pass starts with only its locator and services alive "
                  f"({len(drive_queries)} passes, live counts {sorted(set(n for _, n in drive_queries))})")
        finally:
            for p in (proc, closer):
                if p is not None and p.poll() is None:
                    p.kill()
                    p.wait()


def watch_waiting(wine, proc, device, waiting, before, seconds=2.0):
    """While no device is there: the program polls, shows nothing new, copies nothing."""
    time.sleep(seconds)
    check(proc.poll() is None, "the program waits for the device")
    check(wait_for_more(lambda: len(device.queries("drives"))), "the detection thread is still polling")
    window = wine.probe("dump", TITLE)
    check(window is not None and label_of(window) == waiting,
          f"no new status line while no device is there (log {label_of(window or {'children': []})!r})")
    check(device.contents() == before, "nothing is copied while no device is there")


def firmware_at_root(firmware):
    return {FIRMWARE: firmware}


DEVICE_CASES = [
    {"name": "device present at start", "plug": "at start", "close": "after checking",
     "lines": [COPIED, RESTARTED, DONE], "files": firmware_at_root},
    {"name": "device plugged while the program waits", "plug": "later", "close": "after checking",
     "lines": [COPIED, RESTARTED, DONE], "files": firmware_at_root},
    {"name": "a file of the same name on the device is replaced", "plug": "at start", "close": "after checking",
     "old_file": b"old firmware " * 60000, "lines": [COPIED, RESTARTED, DONE], "files": firmware_at_root},
    # The program starts in X:\sub, so "X:" + name alone would name X:\sub\<name>.
    {"name": "started in a folder on the device's drive (X:\\sub)", "plug": "at start", "close": "after checking",
     "cwd_on_device": True, "note": "needs the Windows copy to join the drive id \"X:\" as \"X:\\\"",
     "lines": [COPIED, RESTARTED, DONE], "files": firmware_at_root},
    {"name": "a read-only firmware file", "plug": "at start", "close": "after checking", "read_only": True,
     "note": "needs the Windows copy to handle a read-only source",
     "lines": [COPIED, RESTARTED, DONE], "files": firmware_at_root},
    {"name": "a full device (1 MiB tmpfs, 3 MiB firmware)", "plug": "at start", "close": "after checking",
     "tmpfs": "1M", "size": 3 * 1024 * 1024,
     "lines": [COPY_FAILED, RESTARTED, ERROR], "files": lambda fw: {}},
    {"name": "the window closed while waiting", "plug": None, "close": "while waiting",
     "lines": [], "files": lambda fw: {}},
    {"name": "the window closed right after the verdict", "plug": "at start", "close": "right after the verdict",
     "lines": [COPIED, RESTARTED, DONE], "files": firmware_at_root},
]


# --- a service that takes its time to stop, and one that the system starts again ------------
#
# svc.exe stops in as many milliseconds as C:\tamo\svc.log.stop-ms says, reporting
# STOP_PENDING with a rising checkpoint meanwhile. Windows (and Wine) refuse a start while a
# service is still stopping, and would leave it stopped for good.

def set_stop_delay(wine, ms):
    path = wine.c_drive("tamo", "svc.log.stop-ms")
    if ms:
        with open(path, "w") as f:
            f.write(str(ms))
    elif os.path.exists(path):
        os.remove(path)


def slow_stop_close_case(wine, index):
    """The window closed at once, while the service the program stopped is still stopping:
    the close waits for the stop (the window still answering), then starts the service."""
    print("- the window closed while the service is still stopping (it takes 5 s)", flush=True)
    if not check(install_service(wine, "RUNNING") == "RUNNING", "service set up RUNNING"):
        return
    set_stop_delay(wine, 5000)
    rundir = os.path.join(wine.work, f"slow-stop-{index}")
    os.makedirs(rundir)
    with open(os.path.join(rundir, FIRMWARE), "wb") as f:
        f.write(os.urandom(4096))
    expected = "File: " + FIRMWARE + "".join(STOPPED_AT_START) + WAITING
    log_before = wine.service_log()
    stderr_path = os.path.join(wine.work, f"slow-stop-{index}.stderr")
    try:
        with open(stderr_path, "w") as stderr:
            proc = wine.spawn("C:\\tamo\\tamo-updater.exe", rundir, stderr)
            try:
                window = wine.wait_window(TITLE, lambda w: (label_of(w) or "").endswith(WAITING), proc=proc)
                if not check(window is not None, f"window \"{TITLE}\" found"):
                    return
                check(label_of(window) == expected, f"status log reads {expected!r} (got {label_of(window)!r})")
                if not check(wine.service_state() == "STOP_PENDING",
                             f"the service is still stopping when the window is closed (is {wine.service_state()})"):
                    return
                wine.probe("close", TITLE)
                time.sleep(0.5)
                # A read of the label's text is served without the program's thread: a
                # message its thread must answer shows that the window still handles events.
                ping = wine.run("C:\\tamo\\probe.exe", "ping", TITLE, timeout=30)
                check(ping.returncode == 0, f"while the close waits for the service the window still answers "
                                            f"(probe ping: {ping.returncode})")
                window = wine.probe("dump", TITLE)
                check(window is not None and label_of(window) == expected,
                      "the window is still there, its log unchanged")
                # A second close meanwhile neither ends the wait early nor starts the service twice.
                wine.probe("close", TITLE)
                check(proc.poll() is None and wine.service_state() == "STOP_PENDING",
                      f"the program waits while the service is stopping (service {wine.service_state()})")
                code = wait_exit(proc, 30)
                check(code == 0, f"the program ends with status 0 once the service is back (got {code})")
                no_crash_report(stderr_path)
                check(wine.wait_service("RUNNING", 10) == "RUNNING", "service RUNNING after the close")
                time.sleep(1.0)
                check(wine.service_log() == log_before + ["stop", "start"],
                      f"the service was stopped at start and started once at close "
                      f"(log {wine.service_log()[len(log_before):]})")
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
    finally:
        set_stop_delay(wine, 0)


def restarted_service_case(wine, index):
    """The service is started again from outside (as Windows does on a device's arrival)
    before the device shows up: the program stops it again, without a line, waits until it
    has stopped (2 s), copies, and gives it back."""
    print("- the service started again from outside before the device appears (it stops in 2 s)", flush=True)
    if not check(install_service(wine, "RUNNING") == "RUNNING", "service set up RUNNING"):
        return
    set_stop_delay(wine, 2000)
    device = Device(wine, f"restarted-{index}")
    rundir = os.path.join(wine.work, f"restarted-{index}")
    os.makedirs(rundir)
    firmware = os.urandom(300 * 1024)
    with open(os.path.join(rundir, FIRMWARE), "wb") as f:
        f.write(firmware)
    waiting = "File: " + FIRMWARE + "".join(STOPPED_AT_START) + WAITING
    expected = waiting + COPIED + RESTARTED + DONE
    log_before = wine.service_log()
    stderr_path = os.path.join(wine.work, f"restarted-{index}.stderr")
    proc = None
    try:
        with open(stderr_path, "w") as stderr:
            proc = wine.spawn("C:\\tamo\\tamo-updater.exe", rundir, stderr, extra_env=device.env())
            window = wine.wait_window(TITLE, lambda w: (label_of(w) or "").endswith(WAITING), proc=proc)
            if not check(window is not None, f"window \"{TITLE}\" found"):
                return
            check(wine.wait_service("STOPPED", 10) == "STOPPED", "the start-up stop is over")
            wine.run("sc", "start", "StorSvc")
            check(wine.wait_service("RUNNING", 10) == "RUNNING", "the service was started again from outside")
            device.plug("X:")
            window = wine.wait_window(TITLE, lambda w: (label_of(w) or "").endswith((DONE, ERROR)), proc=proc)
            label = label_of(window) if window else None
            check(label == expected, f"status log reads {expected!r} (got {label!r})")
            check(wine.wait_service("RUNNING", 10) == "RUNNING", "service RUNNING after the copy")
            check(wine.service_log() == log_before + ["stop", "start", "stop", "start"],
                  f"stopped at start, started from outside, stopped again before the copy, started after it "
                  f"(log {wine.service_log()[len(log_before):]})")
            check(device.contents() == {FIRMWARE: firmware}, f"the drive holds the firmware "
                                                             f"(holds {describe(device.contents())})")
            wine.probe("close", TITLE)
            code = wait_exit(proc, 30)
            check(code == 0, f"closing the window ends the program with status 0 (got {code})")
            no_crash_report(stderr_path)
            time.sleep(1.0)
            check(wine.service_log() == log_before + ["stop", "start", "stop", "start"],
                  f"nothing more at close (log {wine.service_log()[len(log_before):]})")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        set_stop_delay(wine, 0)
        device.remove()

SERVICE_TIMING_CASES = [
    ("the window closed while the service is still stopping", slow_stop_close_case),
    ("the service started again from outside before the device appears", restarted_service_case),
]



# --- the keeper: ends the program never sees ---------------------------------------------------
# "End process" (TerminateProcess, by end_task.exe) leaves the program no line to run: the
# companion process it started before its stop starts the service again. A program that
# settled (its close gave the service back) leaves no companion behind, and two updaters at
# once each keep only their own debt.
END_TASK = "C:\\tamo\\end_task.exe"
FAULTY_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "faulty_fs.py")


def updater_processes(wine):
    """Linux pids of this prefix's tamo-updater.exe processes (programs and companions). Every
    run of the suite in the Wine root has its prefix at the same path there, each in a mount
    namespace of its own: a process of another run beside this one is not this prefix's."""
    mark = ("WINEPREFIX=" + wine.prefix).encode() + b"\0"
    ours = os.readlink("/proc/self/ns/mnt")
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/ns/mnt") != ours:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read()
            with open(f"/proc/{entry}/stat") as f:
                zombie = f.read().rpartition(")")[2].split()[0] == "Z"
        except OSError:
            continue
        if b"tamo-updater.exe" in cmdline and mark in environ and not zombie:
            found.append(int(entry))
    return sorted(found)


def wait_processes(wine, count, seconds=5.0):
    deadline = time.monotonic() + seconds
    while len(updater_processes(wine)) != count and time.monotonic() < deadline:
        time.sleep(0.1)
    return updater_processes(wine)


def service_set_up_running(wine):
    # Right after a case whose companion started the service, Wine's manager may still be
    # busy with it and answer the set-up's first query with nothing: asked once more.
    for attempt in range(2):
        try:
            if install_service(wine, "RUNNING") == "RUNNING":
                return check(True, "service set up RUNNING")
        except RuntimeError:
            if attempt:
                raise
        time.sleep(1.0)
    return check(False, "service set up RUNNING")


def window_pids(wine):
    r = wine.run(END_TASK, "pids", TITLE, timeout=30)
    return [int(line) for line in r.stdout.split()]


def end_process(wine, pid):
    return wine.run(END_TASK, "end", str(pid), timeout=30).returncode


def start_waiting(wine, rundir, name, extra_env=None, lines=STOPPED_AT_START):
    os.makedirs(rundir, exist_ok=True)
    with open(os.path.join(rundir, FIRMWARE), "wb") as f:
        f.write(os.urandom(4096))
    stderr = open(os.path.join(wine.work, name + ".stderr"), "w")
    proc = wine.spawn("C:\\tamo\\tamo-updater.exe", rundir, stderr, extra_env=extra_env)
    stderr.close()
    expected = "File: " + FIRMWARE + "".join(lines) + WAITING
    window = wine.wait_window(TITLE, lambda w: label_of(w) == expected, proc=proc)
    check(window is not None and label_of(window) == expected, f"{name}: the program waits with {expected!r}")
    return proc


def check_given_back_by_companion(wine, proc, log_before, ended_at):
    # (Wine's loader process does not hand on the status TerminateProcess gave.)
    code = wait_exit(proc, 15)
    check(code is not None, "the program is gone after TerminateProcess")
    check(wine.wait_service("RUNNING", 10) == "RUNNING", "the companion started the service again")
    took = time.monotonic() - ended_at
    check(took < 5, f"within a few seconds of the end ({took:.1f} s, Wine's service manager included)")
    time.sleep(1.0)
    check(wine.service_log() == log_before + ["stop", "start"],
          f"stopped by the program, started once by its companion (log {wine.service_log()[len(log_before):]})")
    left = wait_processes(wine, 0)
    check(not left, f"the companion ended after its start (left: {left})")


def keeper_waiting_case(wine, index, ending):
    """The program waits for the device, owing the service, and is ended by TerminateProcess
    (its companion gives the service back) or by its window's close (it gives the service
    back itself, and its companion ends with it, starting nothing)."""
    if not service_set_up_running(wine):
        return
    log_before = wine.service_log()
    proc = start_waiting(wine, os.path.join(wine.work, f"keeper-{index}"), f"keeper-{index}")
    try:
        check(wine.service_state() == "STOPPED", f"the program stopped the service (is {wine.service_state()})")
        running = wait_processes(wine, 2)
        check(len(running) == 2, f"the program and its companion run ({running})")
        if ending == "close":
            wine.probe("close", TITLE)
            code = wait_exit(proc, 30)
            check(code == 0, f"the close ends the program with status 0 (got {code})")
            left = wait_processes(wine, 0, seconds=2.0)
            check(not left, f"the companion ended with the program (left: {left})")
            check(wine.wait_service("RUNNING", 10) == "RUNNING", "service RUNNING after the close")
            time.sleep(1.0)
            check(wine.service_log() == log_before + ["stop", "start"],
                  f"started once, by the program's close (log {wine.service_log()[len(log_before):]})")
            return
        pids = window_pids(wine)
        if not check(len(pids) == 1, f"one updater window (pids {pids})"):
            return
        ended_at = time.monotonic()
        check(end_process(wine, pids[0]) == 0, "TerminateProcess ended the program")
        check_given_back_by_companion(wine, proc, log_before, ended_at)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def keeper_terminated_copying_case(wine, index):
    if not service_set_up_running(wine):
        return
    device = Device(wine, f"keeper-{index}")
    backing = device.root + "-backing"
    os.makedirs(backing)
    fuse = subprocess.Popen(["/usr/bin/python3", FAULTY_FS, backing, device.root, "--bandwidth", "1000000"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc = None
    try:
        parent = os.stat(os.path.dirname(device.root)).st_dev
        deadline = time.monotonic() + 10
        while os.stat(device.root).st_dev == parent and fuse.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if not check(os.stat(device.root).st_dev != parent, "the slow device is mounted"):
            return
        rundir = os.path.join(wine.work, f"keeper-{index}")
        os.makedirs(rundir)
        with open(os.path.join(rundir, FIRMWARE), "wb") as f:
            f.write(os.urandom(4 * 1024 * 1024))
        log_before = wine.service_log()
        device.plug("X:")
        with open(os.path.join(wine.work, f"keeper-{index}.stderr"), "w") as stderr:
            proc = wine.spawn("C:\\tamo\\tamo-updater.exe", rundir, stderr, extra_env=device.env())
        deadline = time.monotonic() + 60
        def copying():
            return any(n.startswith(".tamo-") for n in os.listdir(backing))
        while not copying() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if not check(copying() and proc.poll() is None, "the copy began"):
            return
        pids = window_pids(wine)
        if not check(len(pids) == 1, f"one updater window (pids {pids})"):
            return
        check(wine.service_state() == "STOPPED", "the service is stopped during the copy")
        ended_at = time.monotonic()
        check(end_process(wine, pids[0]) == 0, "TerminateProcess ended the program in the middle of the copy")
        check_given_back_by_companion(wine, proc, log_before, ended_at)
        check(not any(n == FIRMWARE for n in os.listdir(backing)), "nothing under the firmware's name")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        subprocess.run(["umount", "-l", device.root], stderr=subprocess.DEVNULL)
        if fuse.poll() is None:
            fuse.terminate()
            fuse.wait(timeout=10)
        device.remove()
        shutil.rmtree(backing, ignore_errors=True)


def keeper_two_updaters_case(wine, index):
    """The first stops the service and owes it; the second finds it stopped and owes nothing.
    Ending the second starts nothing; ending the first gives the service back once."""
    if not service_set_up_running(wine):
        return
    log_before = wine.service_log()
    first = start_waiting(wine, os.path.join(wine.work, f"keeper-{index}-a"), f"keeper-{index}-a")
    second = None
    try:
        first_pids = window_pids(wine)
        with open(os.path.join(wine.work, f"keeper-{index}-b.stderr"), "w") as stderr:
            rundir = os.path.join(wine.work, f"keeper-{index}-b")
            os.makedirs(rundir)
            with open(os.path.join(rundir, FIRMWARE), "wb") as f:
                f.write(os.urandom(4096))
            second = wine.spawn("C:\\tamo\\tamo-updater.exe", rundir, stderr)
        deadline = time.monotonic() + 60
        while len(window_pids(wine)) < 2 and time.monotonic() < deadline:
            time.sleep(0.3)
        new = [p for p in window_pids(wine) if p not in first_pids]
        if not check(len(first_pids) == 1 and len(new) == 1, f"two updater windows ({first_pids} and {new})"):
            return
        time.sleep(1.0)
        check(len(wait_processes(wine, 3)) == 3,
              "the first program with its companion, the second without one (it stopped nothing)")
        check(end_process(wine, new[0]) == 0, "TerminateProcess ended the second program")
        check(wait_exit(second, 15) is not None, "the second program is gone")
        time.sleep(2.0)
        check(wine.service_state() == "STOPPED" and first.poll() is None,
              f"the second's end started nothing; the first still waits (service {wine.service_state()})")
        ended_at = time.monotonic()
        check(end_process(wine, first_pids[0]) == 0, "TerminateProcess ended the first program")
        check_given_back_by_companion(wine, first, log_before, ended_at)
    finally:
        for p in (first, second):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()


KEEPER_CASES = [
    ("keeper: TerminateProcess while waiting", lambda wine, index: keeper_waiting_case(wine, index, "terminate")),
    ("keeper: TerminateProcess during a slow copy", keeper_terminated_copying_case),
    ("keeper: a normal close, the companion ends with the program",
     lambda wine, index: keeper_waiting_case(wine, index, "close")),
    ("keeper: two updaters at once", keeper_two_updaters_case),
]


# --- the end of the Windows session, and stops the service refuses ---------------------------
#
# end_session.exe (built here) sends a window what Windows sends a program at a logoff: first
# WM_QUERYENDSESSION, then WM_ENDSESSION, TRUE when the session ends (the user signs out
# anyway), FALSE when the logoff was called off. Windows ends the process once WM_ENDSESSION
# (TRUE) has been handled: the service must be back by then. Wine's own
# `wineboot --end-session` asks the same way and ends the session only when every window
# agrees. Wine 8's ShutdownBlockReasonCreate is a stub that keeps nothing, so the reason the
# program gives Windows cannot be read back here.

SERVICE_FAILED = "\nService failed to restart!"
STOP_FAILED = "\nFailed to stop service!"


def end_session(wine, command):
    """{"query": (answer "1"/"0"/"-", ms), "end": ms} as end_session.exe saw it."""
    r = wine.run("C:\\tamo\\end_session.exe", command, TITLE, timeout=180)
    seen = {"status": r.returncode}
    for line in r.stdout.splitlines():
        fields = line.split("\t")
        if fields[0] == "query":
            seen["query"] = (fields[1], int(fields[2]))
        elif fields[0] == "end":
            seen["end"] = int(fields[1])
    return seen


def set_refuse_stop(wine, refuse):
    path = wine.c_drive("tamo", "svc.log.refuse-stop")
    if refuse:
        open(path, "w").close()
    elif os.path.exists(path):
        os.remove(path)


class SlowDevice(Device):
    """The device's drive as a FUSE drive that takes BANDWIDTH bytes a second
    (tests/tools/faulty_fs.py), so that a copy of a few megabytes lasts seconds."""

    BANDWIDTH = 400000

    def __init__(self, wine, name):
        super().__init__(wine, name)
        self.backing = self.root + "-backing"
        os.makedirs(self.backing)
        tool = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "faulty_fs.py")
        self.fuse = subprocess.Popen(["/usr/bin/python3", tool, self.backing, self.root,
                                      "--bandwidth", str(self.BANDWIDTH)])
        deadline = time.monotonic() + 10
        while not os.path.ismount(self.root):
            if self.fuse.poll() is not None or time.monotonic() > deadline:
                self.remove()
                raise OSError("faulty_fs.py did not mount")
            time.sleep(0.05)

    def contents(self):
        # Read behind the slow drive, where the bytes it stored are.
        files = {}
        for dirpath, _, filenames in os.walk(self.backing):
            for name in filenames:
                path = os.path.join(dirpath, name)
                with open(path, "rb") as f:
                    files[os.path.relpath(path, self.backing)] = f.read()
        return files

    def remove(self):
        if os.path.ismount(self.root):
            subprocess.run(["fusermount", "-u", self.root], check=False)
        if self.fuse.poll() is None:
            self.fuse.terminate()
        try:
            self.fuse.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.fuse.kill()
            self.fuse.wait()
        super().remove()
        shutil.rmtree(self.backing, ignore_errors=True)


def start_with_device(wine, name, device, size):
    """The program started beside a firmware of `size` bytes with the device present."""
    rundir = os.path.join(wine.work, name)
    os.makedirs(rundir)
    firmware = os.urandom(size)
    with open(os.path.join(rundir, FIRMWARE), "wb") as f:
        f.write(firmware)
    device.plug("X:")
    stderr = open(os.path.join(wine.work, name + ".stderr"), "w")
    proc = wine.spawn("C:\\tamo\\tamo-updater.exe", rundir, stderr, extra_env=device.env())
    stderr.close()
    return proc, firmware


def service_back_at_exit(wine, proc, log_before, seconds):
    """Waits for the process to end; True when the service was started before it ended (its
    start is in the log at that moment, and it runs)."""
    code = wait_exit(proc, seconds)
    # Read at once: the program's companion starts a service still owed only after the
    # program has ended, and a start through Wine's service manager takes longer than this.
    log = wine.service_log()[len(log_before):]
    check(code is not None, f"the process ends within {seconds} s (exit status {code})")
    check(log[-1:] == ["start"], f"the service was started again before the process ended (log {log})")
    check(wine.service_state() == "RUNNING", f"service RUNNING (is {wine.service_state()})")


def slow_device(wine, name):
    """The slow drive, or None (having said why) when it cannot be mounted here."""
    try:
        return SlowDevice(wine, name)
    except OSError as e:
        check(not (in_ci() or os.geteuid() == 0), f"the slow drive is mounted ({e})")
        return None


def copy_under_way(device, proc):
    """Waits (up to 30 s) for the copy's first file on the drive, which says it is under way,
    while the program still runs."""
    deadline = time.monotonic() + 30
    while not os.listdir(device.backing) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    return bool(os.listdir(device.backing)) and proc.poll() is None


PROGRESS_LINE = "Copying " + FIRMWARE + " to TAMO: "
# The labels' text size (the log's, and the progress line's, which takes the log's font).
LABEL_POINTS = 12


def controls(wine):
    """The window's client area and its controls as the probe's layout gives them: (client
    (left, top, right, bottom), [{"class", "rect" (left, top, right, bottom), "extent"
    (width, height), "text"}]), or None when the window or a control's font cannot be read."""
    r = wine.run("C:\\tamo\\probe.exe", "layout", TITLE, str(LABEL_POINTS), timeout=30)
    if r.returncode != 0:
        return None
    client, found = None, []
    for line in r.stdout.splitlines():
        fields = line.split("\t")
        if fields[0] == "client":
            left, top, width, height = (int(v) for v in fields[1:5])
            client = (left, top, left + width, top + height)
        elif fields[0] == "control":
            left, top, width, height, text_w, text_h = (int(v) for v in fields[2:8])
            found.append({"class": fields[1], "rect": (left, top, left + width, top + height),
                          "extent": (text_w, text_h), "text": unescape(fields[8])})
    return client, found


def progress_line_seen(wine, proc):
    """The technician sees the copy move: the line stands under the log, inside the window,
    whole, and what the screen shows there changes as the copy goes on. Two pictures of the
    screen, seconds apart, are kept with the suite's artifacts."""
    window = wine.wait_window(TITLE, lambda w: any(cls.lower() == "static" and text.startswith(PROGRESS_LINE)
                                                   for cls, text in w["children"]), seconds=10, proc=proc)
    texts = [text for cls, text in window["children"]] if window else []
    check(window is not None and any(t.startswith(PROGRESS_LINE) and t.endswith(" MB") for t in texts),
          f"the progress line is there during the copy ({texts[1:]})")
    shots = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "artifacts", "windows")
    os.makedirs(shots, exist_ok=True)
    first = screen_picture(wine, os.path.join(shots, f"progress-during-copy{SHOT_TAG}-1.png"))
    seen = controls(wine)
    if not check(seen is not None, "the probe reads the window's layout and its controls' fonts"):
        return
    client, found = seen
    log = [c for c in found if c["text"].startswith("File: ")]
    line = [c for c in found if c["text"].startswith(PROGRESS_LINE)]
    if not check(len(log) == 1 and len(line) == 1, f"the status label and the progress line ({found})"):
        return
    log, line = log[0]["rect"], line[0]
    rect, extent = line["rect"], line["extent"]
    check(rect[1] >= log[3], f"the progress line {rect} lies below the status label {log}")
    check(client[0] <= rect[0] and client[1] <= rect[1] and rect[2] <= client[2] and rect[3] <= client[3],
          f"the progress line {rect} lies inside the window's client area {client}")
    check(extent[0] <= rect[2] - rect[0] and extent[1] <= rect[3] - rect[1],
          f"the progress line's text ({extent[0]}x{extent[1]} in its font) fits its rectangle "
          f"({rect[2] - rect[0]}x{rect[3] - rect[1]}): {line['text']!r}")
    time.sleep(3.0)
    second = screen_picture(wine, os.path.join(shots, f"progress-during-copy{SHOT_TAG}-2.png"))
    later = wine.probe("dump", TITLE)
    now = [t for c, t in later["children"] if t.startswith(PROGRESS_LINE)] if later else []
    check(now and now[0] != line["text"], f"the line's text moved on meanwhile ({line['text']!r} -> {now})")
    width = first[0]
    left, top, right, bottom = (max(0, rect[0]), max(0, rect[1]), min(width, rect[2]), min(first[1], rect[3]))
    changed = sum(1 for y in range(top, bottom) for x in range(left, right)
                  if first[2][y * width + x] != second[2][y * width + x])
    check(changed > 0, f"the screen changed where the line is, 3 s apart ({changed} pixels of {rect})")
    # The probe measures in a font it makes as the program makes its labels' (it cannot read
    # another process's): the line's text on the screen must end where that measure says.
    lit = [x for y in range(top, bottom) for x in range(left, right) if first[2][y * width + x] > 100]
    drawn = max(lit) + 1 - rect[0] if lit else 0
    check(extent[0] - 4 <= drawn <= extent[0],
          f"the line's text on the screen is as wide as the probe measured it ({drawn} and {extent[0]} px)")


def logoff_during_copy_case(wine, index):
    """A logoff while the copy runs: the question is refused at once and the copy goes on;
    when the session ends all the same, the copy gets its verdict and the service comes back
    before the process ends."""
    print("- a logoff during the copy (a slow drive)", flush=True)
    if not check(install_service(wine, "RUNNING") == "RUNNING", "service set up RUNNING"):
        return
    device = slow_device(wine, f"logoff-{index}")
    if device is None:
        return
    proc = None
    try:
        log_before = wine.service_log()
        proc, firmware = start_with_device(wine, f"logoff-{index}", device, 4 * 1000 * 1000)
        if not check(copy_under_way(device, proc) and wine.probe("dump", TITLE) is not None,
                     "the copy is under way"):
            return
        progress_line_seen(wine, proc)
        seen = end_session(wine, "query")
        check(seen.get("query", ("-", 0))[0] == "0" and seen["query"][1] < 1000,
              f"the logoff is refused at once while the copy runs (answer, ms: {seen.get('query')})")
        if not check(wait_exit(proc, 1) is None and device.contents() != {FIRMWARE: firmware},
                     "the copy goes on after the refusal"):
            return
        seen = end_session(wine, "end")
        check(seen.get("query", ("-", 0))[0] == "0", f"asked again, still refused ({seen.get('query')})")
        service_back_at_exit(wine, proc, log_before, 60)
        check(device.contents() == {FIRMWARE: firmware},
              f"the copy ended before the process did (the drive holds {describe(device.contents())})")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        device.remove()


def wineboot_during_copy_case(wine, index):
    """Wine's own end of the session (wineboot --end-session, which asks every window and
    ends the session only when all agree): refused while the copy runs, the copy going on;
    agreed to after the verdict, the program then ending with the service running."""
    print("- wineboot --end-session during the copy and after it (a slow drive)", flush=True)
    if not check(install_service(wine, "RUNNING") == "RUNNING", "service set up RUNNING"):
        return
    device = slow_device(wine, f"wineboot-{index}")
    if device is None:
        return
    proc = None
    try:
        log_before = wine.service_log()
        proc, firmware = start_with_device(wine, f"wineboot-{index}", device, 2 * 1000 * 1000)
        if not check(copy_under_way(device, proc), "the copy is under way"):
            return
        r = wine.run("wineboot", "--end-session", timeout=60)
        check(r.returncode != 0, f"wineboot --end-session is refused while the copy runs (exit status {r.returncode})")
        check(wait_exit(proc, 1) is None and device.contents() != {FIRMWARE: firmware}, "the copy goes on")
        expected = "File: " + FIRMWARE + "".join(STOPPED_AT_START) + WAITING + COPIED + RESTARTED + DONE
        window = wine.wait_window(TITLE, lambda w: (label_of(w) or "").endswith((DONE, ERROR)), proc=proc)
        check(window is not None and label_of(window) == expected,
              f"status log reads {expected!r} (got {label_of(window) if window else None!r})")
        r = wine.run("wineboot", "--end-session", timeout=60)
        check(r.returncode == 0, f"after the verdict the session may end (wineboot exit status {r.returncode})")
        check(wait_exit(proc, 30) is not None, "the program ends with the session")
        check(wine.service_state() == "RUNNING" and wine.service_log()[len(log_before):] == ["stop", "start"],
              f"the service runs, started once after the copy (log {wine.service_log()[len(log_before):]})")
        check(device.contents() == {FIRMWARE: firmware}, "the drive holds the firmware")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        device.remove()


def session_end_while_stopping_case(wine, index):
    """The service still stopping (5 s): a logoff question is answered at once, and the
    program goes on when the logoff is called off; a session that ends while a close waits
    for the service gets the service back before the process ends."""
    print("- the session ends while the service is still stopping (it takes 5 s)", flush=True)
    if not check(install_service(wine, "RUNNING") == "RUNNING", "service set up RUNNING"):
        return
    rundir = os.path.join(wine.work, f"session-stopping-{index}")
    os.makedirs(rundir)
    with open(os.path.join(rundir, FIRMWARE), "wb") as f:
        f.write(os.urandom(4096))
    log_before = wine.service_log()
    proc = None
    try:
        for round, step in enumerate(("query", "close, then end")):
            set_stop_delay(wine, 5000)
            with open(os.path.join(wine.work, f"session-stopping-{index}-{round}.stderr"), "w") as stderr:
                proc = wine.spawn("C:\\tamo\\tamo-updater.exe", rundir, stderr)
            log_before = wine.service_log()
            window = wine.wait_window(TITLE, lambda w: (label_of(w) or "").endswith(WAITING), proc=proc)
            if not check(window is not None, f"window \"{TITLE}\" found"):
                return
            if not check(wine.service_state() == "STOP_PENDING",
                         f"the service is still stopping (is {wine.service_state()})"):
                return
            if step == "query":
                seen = end_session(wine, "query")
                check(seen.get("query", ("-", 0))[0] == "1" and seen["query"][1] < 1000,
                      f"the logoff question is answered within a second, may end (answer, ms: {seen.get('query')})")
                check(wait_exit(proc, 2) is None and wine.probe("dump", TITLE) is not None,
                      "the logoff called off, the program goes on")
                wine.probe("close", TITLE)
                check(wait_exit(proc, 30) == 0, "closing it then ends it with status 0")
                check(wine.wait_service("RUNNING", 10) == "RUNNING" and wine.service_log()[-1:] == ["start"],
                      f"service RUNNING after the close (log {wine.service_log()[len(log_before):]})")
            else:
                wine.probe("close", TITLE)
                time.sleep(0.5)
                check(proc.poll() is None, "the close waits for the service")
                seen = end_session(wine, "end")
                check(seen.get("query", ("-", 0))[1] < 1000,
                      f"the question is answered within a second during the close's wait ({seen.get('query')})")
                service_back_at_exit(wine, proc, log_before, 40)
                check(wine.service_log()[len(log_before):] == ["stop", "start"],
                      f"one stop, one start (log {wine.service_log()[len(log_before):]})")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        set_stop_delay(wine, 0)
        # A stop left under way would refuse the next case's start.
        if wine.service_state() == "STOP_PENDING":
            wine.wait_service("STOPPED", 15)


def refused_stop_case(wine, index, when):
    """A stop the service refuses: the log says so before the copy, and after the copy it
    never claims a restart of a service that never stopped."""
    if not check(install_service(wine, "RUNNING") == "RUNNING", "service set up RUNNING"):
        return
    device = Device(wine, f"refused-{index}")
    proc = None
    try:
        log_before = wine.service_log()
        if when == "at start-up":
            set_refuse_stop(wine, True)
            time.sleep(0.5)  # the running service has looked at its file
            at_start = ["\nService control initialized!", "\nService is running!", STOP_FAILED]
            saw = []
        else:
            at_start = STOPPED_AT_START
            saw = ["stop", "start"]
        rundir = os.path.join(wine.work, f"refused-{index}")
        os.makedirs(rundir)
        firmware = os.urandom(64 * 1024)
        with open(os.path.join(rundir, FIRMWARE), "wb") as f:
            f.write(firmware)
        waiting = "File: " + FIRMWARE + "".join(at_start) + WAITING
        with open(os.path.join(wine.work, f"refused-{index}.stderr"), "w") as stderr:
            proc = wine.spawn("C:\\tamo\\tamo-updater.exe", rundir, stderr, extra_env=device.env())
        window = wine.wait_window(TITLE, lambda w: (label_of(w) or "").endswith(WAITING), proc=proc)
        check(window is not None and label_of(window) == waiting,
              f"status log reads {waiting!r} (got {label_of(window) if window else None!r})")
        if when == "before the copy":
            check(wine.wait_service("STOPPED", 10) == "STOPPED", "the start-up stop is over")
            set_refuse_stop(wine, True)
            wine.run("sc", "start", "StorSvc")
            check(wine.wait_service("RUNNING", 10) == "RUNNING", "the service was started again from outside")
        device.plug("X:")
        expected = waiting + STOP_FAILED + COPIED + SERVICE_FAILED + DONE
        window = wine.wait_window(TITLE, lambda w: (label_of(w) or "").endswith((DONE, ERROR)), proc=proc)
        label = label_of(window) if window else None
        check(label == expected, f"status log reads {expected!r} (got {label!r})")
        check(device.contents() == {FIRMWARE: firmware}, "the drive holds the firmware")
        wine.probe("close", TITLE)
        check(wait_exit(proc, 30) == 0, "closing the window ends the program with status 0")
        check(wine.service_state() == "RUNNING", f"the service still runs (is {wine.service_state()})")
        check(wine.service_log()[len(log_before):] == saw,
              f"the service saw {saw} (log {wine.service_log()[len(log_before):]})")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        set_refuse_stop(wine, False)
        device.remove()


def close_and_time(wine, proc):
    """Closes the window and pings it until the process ends: (seconds from the close to the
    end, the times after the close at which a ping went unanswered, exit status)."""
    wine.probe("close", TITLE)
    closed = time.monotonic()
    unanswered = []
    while proc.poll() is None and time.monotonic() - closed < 60:
        ping = wine.run("C:\\tamo\\probe.exe", "ping", TITLE, timeout=30)
        if ping.returncode == 4 and proc.poll() is None:
            unanswered.append(round(time.monotonic() - closed, 1))
        time.sleep(0.2)
    code = wait_exit(proc, 5)
    return time.monotonic() - closed, unanswered, code


def never_stopping_close_case(wine, index):
    """The window closed while the service the program stopped does not finish stopping
    (it takes 40 s): the close waits 30 s for it, answering its window all the while, tries
    the start, and the program then ends as quickly as after a plain close. Its start was
    refused (the service still stopped), so it ends owing it: its companion waits on while
    the service stops and starts it once it has stopped (the table of endings in
    docs/service.md: what the keeper does after a close whose own start was refused).

    The window's end itself takes about 2 s under Wine here, the same after any close:
    Wine waits that long for a window manager to confirm that the window is withdrawn
    (its "wait_for_withdrawn_state ... wait timed out"), and the suite's Xvfb has none.
    A ping meanwhile goes unanswered; the plain close measures that share."""
    print("- the window closed while the service does not finish stopping (40 s)", flush=True)
    rundir = os.path.join(wine.work, f"never-stops-{index}")
    os.makedirs(rundir)
    with open(os.path.join(rundir, FIRMWARE), "wb") as f:
        f.write(os.urandom(4096))
    proc = None
    timed = {}
    try:
        for delay in (0, 40000):
            if not check(install_service(wine, "RUNNING") == "RUNNING", "service set up RUNNING"):
                return
            set_stop_delay(wine, delay)
            log_before = wine.service_log()
            with open(os.path.join(wine.work, f"never-stops-{index}-{delay}.stderr"), "w") as stderr:
                proc = wine.spawn("C:\\tamo\\tamo-updater.exe", rundir, stderr)
            window = wine.wait_window(TITLE, lambda w: (label_of(w) or "").endswith(WAITING), proc=proc)
            want = "STOPPED" if delay == 0 else "STOP_PENDING"
            if not check(window is not None and wine.wait_service(want, 10) == want,
                         f"the service is {want} when the window is closed (is {wine.service_state()})"):
                return
            timed[delay] = ended, unanswered, code = close_and_time(wine, proc)
            print(f"  the program ended {ended:.1f} s after the close (service stop {delay / 1000:.0f} s; "
                  f"pings unanswered at {unanswered} s)", flush=True)
            check(code == 0, f"the program ends with status 0 (got {code})")
            if delay:
                early = [t for t in unanswered if t < 30]
                check(not early, f"the window answers while the close waits for the service (not at {early} s)")
                plain = timed[0][0]
                check(ended - 30 < plain + 1.0,
                      f"after the 30 s given to the service the program ends as fast as after a plain close "
                      f"({ended - 30:.1f} s, plain close {plain:.1f} s)")
                check(wine.service_state() == "STOP_PENDING" and wine.service_log()[len(log_before):] == [],
                      f"the program ended with the service still stopping (is {wine.service_state()}, "
                      f"log {wine.service_log()[len(log_before):]})")
                check(wine.wait_service("RUNNING", 30) == "RUNNING",
                      f"the companion started the service once it had stopped (is {wine.service_state()})")
                time.sleep(1.0)
                check(wine.service_log()[len(log_before):] == ["stop", "start"],
                      f"stopped once, started once, by the companion (log {wine.service_log()[len(log_before):]})")
                left = wait_processes(wine, 0)
                check(not left, f"the companion ended after its start (left: {left})")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        set_stop_delay(wine, 0)
        # A stop left under way would refuse the next case's start.
        if wine.service_state() == "STOP_PENDING":
            wine.wait_service("STOPPED", 30)


SESSION_END_CASES = [
    ("a logoff during the copy", logoff_during_copy_case),
    ("wineboot --end-session during the copy", wineboot_during_copy_case),
    ("the session ends while the service is still stopping", session_end_while_stopping_case),
    ("the service refuses the stop before the copy",
     lambda wine, index: refused_stop_case(wine, index, "before the copy")),
    ("the service refuses the stop at start-up", lambda wine, index: refused_stop_case(wine, index, "at start-up")),
    ("the window closed while the service does not finish stopping", never_stopping_close_case),
]


# --- the version resource --------------------------------------------------------------------
# What Windows shows of the exe in its Properties and in the elevation prompt's details, read
# through GetFileVersionInfoW and VerQueryValueW by version_probe.exe, against the project's
# version and the maker and copyright of packaging/copyright.
def version_resource_case(wine):
    print("- the version resource", flush=True)
    root = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    out = wine.run("C:\\tamo\\version_probe.exe", "C:\\tamo\\tamo-updater.exe")
    fixed, translations, strings = None, [], {}
    for line in out.stdout.splitlines():
        kind, _, rest = line.partition("\t")
        if kind == "fixed":
            fixed = tuple(rest.split("\t"))
        elif kind == "translation":
            translations.append(tuple(rest.split("\t")))
        elif kind == "string":
            name, _, value = rest.partition("\t")
            strings[name] = value
    with open(os.path.join(root, "CMakeLists.txt")) as f:
        version = re.search(r"project\s*\(\s*TamoUpdater\s+VERSION\s+([0-9.]+)", f.read()).group(1)
    four = ".".join((version.split(".") + ["0"] * 4)[:4])
    with open(os.path.join(root, "packaging", "copyright")) as f:
        years, holder = re.search(r"^Copyright: ([0-9][0-9, -]*[0-9]) (.+)$", f.read(), re.M).groups()
    check(out.returncode == 0 and fixed == (four, four),
          f"file and product version {four} (exit {out.returncode}, found {fixed})")
    check(translations == [("0409", "1200")], f"one translation: English (US), UTF-16 (found {translations})")
    expected = {"CompanyName": holder, "FileDescription": "Tamo Updater", "FileVersion": four,
                "InternalName": "tamo-updater",
                "LegalCopyright": f"Copyright \u00a9 {years} {holder}. All rights reserved.",
                "OriginalFilename": f"tamo-updater-{version}.exe", "ProductName": "Tamo Updater",
                "ProductVersion": four}
    for name, value in expected.items():
        check(strings.get(name) == value, f"{name} {value!r} (found {strings.get(name)!r})")


# --- the whole log in the window, with large system text ----------------------------------------
#
# Windows' text size is the system DPI, the prefix's LogPixels, which a program reads when it
# starts. At 144 (150 %) a DPI-aware program draws its 12-point text 24 pixels high; the window
# must still show every line of a finished update, the long firmware name included. What the
# user sees is read from the screen itself: the rows and columns of the window's client area
# that hold light (text) pixels on its black background.

LARGE_DPI = 144
LONG_FIRMWARE = "TAMO firmware 2026-12-15 release candidate build 0042 signed.fup"


def set_dpi(wine, dpi):
    for key in ("HKCU\\Control Panel\\Desktop", "HKCC\\Software\\Fonts"):
        wine.run("reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f")


def window_geometry(wine, title):
    """{"client": (left, top, right, bottom) on the screen, "dpi": n} of the window, or None."""
    r = wine.run("C:\\tamo\\probe.exe", "geometry", title, timeout=30)
    if r.returncode != 0:
        return None
    found = {}
    for line in r.stdout.splitlines():
        fields = line.split("\t")
        if fields[0] == "client":
            left, top, width, height = (int(v) for v in fields[1:5])
            found["client"] = (left, top, left + width, top + height)
        elif fields[0] == "dpi":
            found["dpi"] = int(fields[1])
    return found


def screen_picture(wine, png):
    """A picture of the whole screen, kept as `png`: (width, height, one grey byte a pixel)."""
    subprocess.run(["import", "-window", "root", png], env=wine.env, check=True, timeout=60)
    size = subprocess.run(["xdpyinfo"], env=wine.env, capture_output=True, text=True, check=True).stdout
    width, height = (int(v) for v in re.search(r"dimensions:\s+(\d+)x(\d+) pixels", size).groups())
    pixels = subprocess.run(["convert", png, "-colorspace", "gray", "-depth", "8", "gray:-"], check=True,
                            capture_output=True, timeout=60).stdout
    if len(pixels) != width * height:
        raise RuntimeError(f"screen shot of {len(pixels)} bytes for a {width}x{height} screen")
    return width, height, pixels


def text_on_screen(wine, area):
    """The screen's (width, height), and within area (left, top, right, bottom) the bands of
    rows holding light pixels as (top, bottom) and the column after the rightmost light pixel."""
    width, height, pixels = screen_picture(wine, os.path.join(wine.work, "whole-log.png"))
    left, top, right, bottom = (max(0, area[0]), max(0, area[1]), min(width, area[2]), min(height, area[3]))
    bands, right_end, start = [], left, None
    for y in range(top, bottom):
        row = pixels[y * width + left:y * width + right]
        lit = [x for x, v in enumerate(row) if v > 100]
        if lit:
            right_end = max(right_end, left + lit[-1] + 1)
            if start is None:
                start = y
        elif start is not None:
            bands.append((start, y))
            start = None
    if start is not None:
        bands.append((start, bottom))
    return (width, height), bands, right_end


def whole_log_case(wine, index):
    """A finished update at 150 % text with a long firmware name: every line in the window."""
    print(f"- the whole log in the window: {LARGE_DPI} DPI, a firmware name of {len(LONG_FIRMWARE)} "
          f"characters", flush=True)
    if not check(install_service(wine, "RUNNING") == "RUNNING", "service set up RUNNING"):
        return
    device = Device(wine, str(index))
    set_dpi(wine, LARGE_DPI)
    proc = None
    try:
        rundir = os.path.join(wine.work, f"run-{index}")
        os.makedirs(rundir)
        with open(os.path.join(rundir, LONG_FIRMWARE), "wb") as f:
            f.write(os.urandom(64 * 1024))
        device.plug("X:")
        expected = "File: " + LONG_FIRMWARE + "".join(STOPPED_AT_START) + WAITING + COPIED + RESTARTED + DONE
        stderr_path = os.path.join(wine.work, f"whole-log-{index}.stderr")
        with open(stderr_path, "w") as stderr:
            proc = wine.spawn("C:\\tamo\\tamo-updater.exe", rundir, stderr, extra_env=device.env())
        window = wine.wait_window(TITLE, lambda w: (label_of(w) or "").endswith((DONE, ERROR)), proc=proc)
        if not check(window is not None and label_of(window) == expected,
                     f"status log reads {expected!r} (got {label_of(window) if window else None!r})"):
            return
        # The window is drawn; give its last resize a moment to reach the screen.
        time.sleep(1.0)
        geometry = window_geometry(wine, TITLE)
        if not check(geometry is not None and "client" in geometry, f"the window's client area ({geometry})"):
            return
        # Wine takes every program for per-monitor DPI aware, whatever its manifest says, so
        # this shows only that the setting took; the manifest is checked in the exe itself.
        check(geometry.get("dpi") == LARGE_DPI,
              f"the prefix's {LARGE_DPI} DPI reaches the window (got {geometry.get('dpi')})")
        client = geometry["client"]
        screen, bands, right_end = text_on_screen(wine, client)
        check(0 <= client[0] and 0 <= client[1] and client[2] <= screen[0] and client[3] <= screen[1],
              f"the window's client area {client} is on the {screen[0]}x{screen[1]} screen")
        lines = expected.count("\n") + 1
        check(len(bands) == lines, f"{lines} lines of text in the window (found {len(bands)}: {bands})")
        check(bands and bands[-1][1] < client[3] - 1,
              f"the last line ends above the window's bottom edge {client[3]} (text rows {bands[-1:]})")
        check(right_end < client[2] - 1,
              f"the text ends left of the window's right edge {client[2]} (text up to {right_end})")
        wine.probe("close", TITLE)
        check(wait_exit(proc, 30) == 0, "closing the window ends the program with status 0")
        no_crash_report(stderr_path)
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        set_dpi(wine, 96)
        device.remove()


def pe_bits(path):
    """32 or 64: the machine a PE file is built for (its COFF header's first field)."""
    with open(path, "rb") as f:
        head = f.read(4096)
    at = int.from_bytes(head[0x3C:0x40], "little")
    if head[:2] != b"MZ" or head[at:at + 4] != b"PE\0\0":
        raise SystemExit(f"{path} is not a PE file")
    machine = int.from_bytes(head[at + 4:at + 6], "little")
    return {0x14C: 32, 0x8664: 64}[machine]


def main():
    # A suite runner that gives up on us sends SIGTERM: leave through `finally`, so Wine
    # and Xvfb are stopped all the same.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--helpers", required=True,
                    help="a folder with " + ", ".join(HELPERS) + ", built for the exe's bitness")
    ap.add_argument("--work", required=True)
    ap.add_argument("--wine", default=WINE, help="the Wine loader (default %(default)s)")
    ap.add_argument("--winearch", choices=("win64", "win32"), default="win64")
    ap.add_argument("--display", help="an X display to use (default: a private Xvfb)")
    ap.add_argument("--name", default="", help="the pass's name, in the names of its screen pictures")
    ap.add_argument("--only", action="append",
                    help="run only the scenarios whose name contains this text (repeatable)")
    args = ap.parse_args()

    global SHOT_TAG
    SHOT_TAG = "-" + args.name if args.name else ""
    bits = pe_bits(args.exe)
    if bits == 64 and args.winearch == "win32":
        raise SystemExit("a 64-bit exe does not run in a 32-bit prefix")
    wine = Wine(args.work, args.wine, args.winearch, args.display)
    t0 = time.monotonic()
    try:
        wine.start()
        os.makedirs(wine.c_drive("tamo"))
        shutil.copy(args.exe, wine.c_drive("tamo", "tamo-updater.exe"))
        for name in HELPERS[:-1]:
            shutil.copy(os.path.join(args.helpers, name), wine.c_drive("tamo"))
        # Our WMI goes where the prefix's registry says the locator's server is
        # (HKCR\CLSID\{4590F811-...}\InprocServer32 = C:\windows\system32\wbem\wbemprox.dll).
        # A 32-bit process in a 64-bit prefix has system32 redirected to syswow64, so it
        # loads syswow64's. Wine loads ours there only for a process whose DLL override says
        # wbemprox=n; every other process, the start-up cases included, keeps Wine's own.
        system = "syswow64" if bits == 32 and args.winearch == "win64" else "system32"
        shutil.copy(os.path.join(args.helpers, "wbemprox.dll"), wine.c_drive("windows", system, "wbem", "wbemprox.dll"))
        print(f"  {bits}-bit exe {args.exe}; our WMI in C:\\windows\\{system}\\wbem", flush=True)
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

        def wanted(name):
            return not args.only or any(text in name for text in args.only)

        # The first case needs a prefix where no StorSvc was ever installed.
        if wanted(cases[0]["name"]):
            guarded(startup_case, wine, rundir, cases[0])
        if wanted("no firmware file"):
            # The fatal case checks that the service is left alone: it must be there and running.
            guarded(lambda: check(install_service(wine, "RUNNING") == "RUNNING", "service set up RUNNING")
                    and fatal_case(wine, emptydir))
        for case in cases[1:]:
            if wanted(case["name"]):
                guarded(startup_case, wine, rundir, case)
        for index, case in enumerate(DEVICE_CASES):
            if wanted(case["name"]):
                guarded(device_case, wine, case, index)
        if wanted("version resource"):
            guarded(version_resource_case, wine)
        if wanted("whole log"):
            guarded(whole_log_case, wine, len(DEVICE_CASES))
        for index, (name, step) in enumerate(SERVICE_TIMING_CASES):
            if wanted(name):
                guarded(step, wine, index)
        for index, (name, step) in enumerate(KEEPER_CASES):
            if wanted(name):
                print(f"- {name}", flush=True)
                guarded(step, wine, index)
        # Last: after wineboot --end-session, a text size set in the prefix no longer
        # reaches a new window (the whole-log case then sees 96 DPI).
        for index, (name, step) in enumerate(SESSION_END_CASES):
            if wanted(name):
                guarded(step, wine, index)
    finally:
        wine.stop()
    print(f"Wine suite: {time.monotonic() - t0:.0f} s, {len(failures)} failure(s)", flush=True)
    for f in failures:
        print("  failed: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
