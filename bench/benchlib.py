"""Helpers shared by the benchmarks in bench/: statistics, a private X display, the moment
a window is mapped, a process's CPU time and memory, and the check that a benchmark left
nothing of its own behind."""
import ctypes
import ctypes.util
import os
import select
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
from procs import stop  # noqa: E402,F401  (bench scripts call benchlib.stop)

# Started through sudo (as bench/run is), the updater reads the firmware with the rights of
# the user who ran sudo. The benchmarks lay their firmware out in folders made for root and
# measure the copy itself: the programs they start read it as root.
for _starter in ("SUDO_UID", "PKEXEC_UID"):
    os.environ.pop(_starter, None)


def quantile(values, q):
    """Nearest rank: the smallest value with at least a share q of the values at or below it."""
    ordered = sorted(values)
    rank = max(1, min(len(ordered), int(-(-q * len(ordered) // 1))))
    return ordered[rank - 1]


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2


def timed_run(cmd, **kw):
    """(wall seconds, CPU seconds) of one run of a command, its output thrown away; the CPU
    time is the process's and its children's, user and system. It must succeed."""
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, cmd)
    return wall, usage.ru_utime + usage.ru_stime


def careful_copy(source, target, block_device=None):
    """What a careful user runs to copy a file onto a device and verify it: `cp`, `sync -f`,
    (with `block_device`, `blockdev --flushbufs` of it: a FUSE daemon reading the device
    through its buffer cache), `dd iflag=nocache count=0` (GNU dd's way to drop a whole
    file's cached pages, so the comparison reads what the device stored), `cmp`.
    (seconds to the flush, seconds in all); every step must succeed."""
    t0 = time.monotonic()
    subprocess.run(["cp", source, target], check=True)
    subprocess.run(["sync", "-f", target], check=True)
    synced = time.monotonic() - t0
    if block_device is not None:
        subprocess.run(["blockdev", "--flushbufs", block_device], check=True)
    subprocess.run(["dd", "if=" + target, "iflag=nocache", "count=0", "status=none"], check=True)
    subprocess.run(["cmp", "-s", source, target], check=True)
    return synced, time.monotonic() - t0


# -- processes --------------------------------------------------------------------------

def status_kib(pid, key):
    """A size from /proc/<pid>/status (VmRSS, VmHWM) in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def cpu_seconds(pid):
    """CPU time (user + system) a process has used so far, all its threads together.

    The scheduler's nanosecond count per thread (/proc/<pid>/task/*/schedstat) when the
    kernel keeps it: a clock tick (10 ms) is too coarse for a program that idles. Falls
    back to the ticks of /proc/<pid>/stat."""
    total, seen = 0, False
    task_dir = "/proc/%d/task" % pid
    try:
        for tid in os.listdir(task_dir):
            try:
                with open(os.path.join(task_dir, tid, "schedstat")) as f:
                    total += int(f.read().split()[0])
                    seen = True
            except (FileNotFoundError, ProcessLookupError):
                pass  # a thread that just ended
    except FileNotFoundError:
        pass
    if seen:
        return total / 1e9
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# -- X ----------------------------------------------------------------------------------

def start_xvfb():
    """A private Xvfb; returns (process, display name)."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    # Xvfb writes the number and the newline apart, and gives up if the newline finds
    # the pipe closed: read up to the newline.
    got = b""
    deadline = time.monotonic() + 20
    try:
        while not got.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(read_end, 64) if ready else b""
            if not chunk:
                break
            got += chunk
    finally:
        os.close(read_end)
    number = got.decode().strip() if got.endswith(b"\n") else ""
    if not number:
        stop(proc)
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number


class _XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmap", _XMapEvent), ("pad", ctypes.c_long * 24)]


class MapWatcher:
    """Tells the moment a top-level window is mapped on a display, from the X server's own
    MapNotify event (no polling, no tool started per look)."""

    _MAP_NOTIFY = 19
    _SUBSTRUCTURE_NOTIFY_MASK = 1 << 19

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XDefaultRootWindow", "XConnectionNumber", "XPending", "XCloseDisplay"):
            getattr(self.x, name).argtypes = [ctypes.c_void_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)
        self.x.XSelectInput(self.dpy, self.x.XDefaultRootWindow(self.dpy), self._SUBSTRUCTURE_NOTIFY_MASK)
        self.x.XSync(self.dpy, 1)

    def drain(self):
        self.x.XSync(self.dpy, 0)
        event = _XEvent()
        while self.x.XPending(self.dpy):
            self.x.XNextEvent(self.dpy, ctypes.byref(event))

    def wait_mapped(self, proc, timeout=30):
        """The time.monotonic() at which the next top-level window was mapped."""
        event = _XEvent()
        fd = self.x.XConnectionNumber(self.dpy)
        deadline = time.monotonic() + timeout
        while True:
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, ctypes.byref(event))
                if event.type == self._MAP_NOTIFY and not event.xmap.override_redirect:
                    return time.monotonic()
            if proc.poll() is not None:
                raise RuntimeError("%s ended before it mapped a window" % proc.args[0])
            if time.monotonic() > deadline:
                raise RuntimeError("%s mapped no window within %d s" % (proc.args[0], timeout))
            select.select([fd], [], [], 0.05)

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None


# -- leaving nothing behind -------------------------------------------------------------

def loops_over(folder):
    """Loop devices whose backing file lies in `folder`."""
    if shutil.which("losetup") is None:
        return []
    listing = subprocess.run(["losetup", "--list", "--noheadings", "--raw", "--output", "NAME,BACK-FILE"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return [line.split(" ", 1)[0] for line in listing.splitlines()
            if line.partition(" ")[2].startswith(folder + "/")]


def mounts_under(folder):
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
        points = [line.split(" ")[4] for line in f]
    return [p for p in points if p == folder or p.startswith(folder + "/")]


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


def left_behind(folder):
    """What a run whose every file went into `folder` left: loop devices over images in it,
    mounts in it, entries in it, and live child processes of this one. A loop device freed
    as its namespace goes gets a moment to go."""
    deadline = time.monotonic() + 3
    while True:
        left = ["loop device %s" % name for name in loops_over(folder)]
        left += ["mount %s" % point for point in mounts_under(folder)]
        if os.path.isdir(folder):
            left += ["file %s" % os.path.join(folder, name) for name in sorted(os.listdir(folder))]
        left += ["process %d" % pid for pid in children_of(os.getpid())]
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)
