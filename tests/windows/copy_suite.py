#!/usr/bin/python3
"""The Windows firmware copy (copy/Firmware_Copy.cpp over copy/Copy_Primitives_msw.cpp) under Wine.

Builds tests/windows/copy_test.cpp with the MinGW-w64 compiler of --arch (i686, the shipped
program's, or x86_64) against the cached static wxMSW, runs each of its cases in a Wine
prefix of its own (--winearch win64, where a 32-bit test runs under WoW64, or win32) with
drive X: mapped to an
empty folder here, and checks that folder from the Linux side afterwards: it must hold
exactly what the case says (no temporary, no stray copy). For the cases that need it, the
source is changed from the Linux side while the copy runs (Windows itself lets no writer
in while the copy has the file open); Wine's trace of the file opens shows that the copy
is read back without the system cache; X: is a 1 MiB filesystem; or X: is a drive that
stores altered bytes (tests/tools/faulty_fs.py --corrupt --no-cache). Both are mounted in a mount namespace of the suite's
own, so they go away with it; they need root.

    copy_suite.py --root ROOT --work DIR [--arch ARCH] [--wine LOADER] [--winearch win64|win32]
                  [--wx-prefix DIR] [--copy-source FILE... | --exe EXE | --build-only] [CASE...]

--wx-prefix defaults to the wxMSW that ROOT/build-win32 (i686) or ROOT/build-win64 (x86_64)
was configured with (scripts/build-windows); --copy-source builds the test against other
source files that implement copyFirmware (an older one, to see the tests fail on it);
--build-only builds --exe and stops (for a run where no compiler is, such as the root with
32-bit Wine).
"""
import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

WINE = "/usr/lib/wine/wine64"
BUILD_DIRS = {"i686": "build-win32", "x86_64": "build-win64"}


def wx_prefix_of(root, arch):
    cache = os.path.join(root, BUILD_DIRS[arch], "CMakeCache.txt")
    with open(cache) as f:
        for line in f:
            if line.startswith("TAMO_WXMSW_PREFIX:"):
                return line.split("=", 1)[1].strip()
    raise RuntimeError(f"no TAMO_WXMSW_PREFIX in {cache}: run scripts/build-windows {arch} first")


def build(root, arch, wx_prefix, copy_sources, exe):
    host = arch + "-w64-mingw32"
    configs = glob.glob(os.path.join(wx_prefix, "lib", "wx", "config", host + "-*"))
    if len(configs) != 1:
        raise RuntimeError(f"expected one wxMSW configuration under {wx_prefix}, found {configs}")

    def wx_config(*args):
        return subprocess.run([configs[0], "--prefix=" + wx_prefix, *args], check=True,
                              capture_output=True, text=True).stdout.split()

    # The library's headers are not ours: their warnings are not errors here.
    cxxflags = ["-isystem" + f[2:] if f.startswith("-I") else f for f in wx_config("--cxxflags")]
    cmd = [host + "-g++-posix", "-std=c++17", "-municode", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
           *cxxflags, "-I", root, os.path.join(root, "tests", "windows", "copy_test.cpp"), *copy_sources,
           "-o", exe, *wx_config("--libs", "base"), "-static", "-static-libgcc", "-static-libstdc++"]
    subprocess.run(cmd, check=True)


class Wine:
    """A Wine prefix of its own with a persistent wineserver, and drive X: mapped to `device`."""

    def __init__(self, work, loader, winearch):
        self.loader = loader
        self.prefix = os.path.join(work, "prefix")
        self.device = os.path.join(work, "device")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEARCH=winearch, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        # A console program: no display is needed, and none of anybody else's is touched.
        for var in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(var, None)
        self.started = False

    def start(self):
        os.makedirs(self.device, exist_ok=True)
        t0 = time.monotonic()
        subprocess.run([self.loader, "wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=180)
        self.started = True
        subprocess.run(["wineserver", "-w"], env=self.env, check=True, timeout=60)
        subprocess.run(["wineserver", "-p"], env=self.env, check=True, timeout=30)
        self.map_x(self.device)
        os.makedirs(self.c_drive("copytest"), exist_ok=True)
        print(f"  Wine prefix ready in {time.monotonic() - t0:.1f} s; X: is {self.device}", flush=True)

    def map_x(self, folder):
        link = os.path.join(self.prefix, "dosdevices", "x:")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(folder, link)

    def stop(self):
        if self.started:
            subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)

    def c_drive(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)

    def run(self, *args, timeout=120, winedebug=None):
        env = dict(self.env, WINEDEBUG=winedebug) if winedebug else self.env
        # Output through files, not pipes: Wine's own long-lived processes inherit the handles.
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+", errors="replace") as err:
            r = subprocess.run([self.loader, *args], env=env, stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return r.returncode, out.read(), err.read()


class SourceChanger:
    """Changes a file from the Linux side, every millisecond, until stopped."""

    def __init__(self, path, how):
        self.path, self.how = path, how
        self.size = 16 * 1024 * 1024
        with open(path, "wb") as f:
            f.write(os.urandom(self.size))
        self.stopping = threading.Event()
        self.changes = 0
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        while self.changes < 5:
            time.sleep(0.01)

    def run(self):
        with open(self.path, "r+b") as f:
            while not self.stopping.is_set():
                if self.how == "grow":
                    f.seek(0, os.SEEK_END)
                    f.write(b"x")
                    f.flush()
                elif self.how == "rewrite":
                    # Same size, new bytes and a new write time, as a download rewriting in place.
                    f.seek(self.changes % self.size)
                    f.write(os.urandom(1))
                    f.flush()
                    now = time.time_ns()
                    os.utime(self.path, ns=(now, now))
                elif self.how == "shrink":
                    f.truncate(self.size - 1 - self.changes)
                self.changes += 1
                time.sleep(0.001)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        os.remove(self.path)


def listing(folder):
    found = set()
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(top, name), folder).replace(os.sep, "/"))
    return found


def clear(folder):
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


# NtCreateFile as Wine traces it: the access mask, the name, the create disposition and
# the options.
TRACE_OPEN = re.compile(r'NtCreateFile .*access=([0-9a-f]+) name=L"([^"]*)".* disp=(\d+) options=([0-9a-f]+)')
GENERIC_READ = 0x80000000
FILE_CREATE = 2
FILE_NO_INTERMEDIATE_BUFFERING = 0x8


def check_read_back(trace):
    """The temporary, once created, is opened again for reading without the system cache."""
    created = set()
    for line in trace.splitlines():
        m = TRACE_OPEN.search(line)
        if not m:
            continue
        access, name, disp, options = int(m[1], 16), m[2], int(m[3]), int(m[4], 16)
        temporary = re.search(r"\\\.tamo-[0-9a-f]{8}\.tmp$", name)
        if temporary and disp == FILE_CREATE:
            created.add(name)
        elif name in created and access & GENERIC_READ and options & FILE_NO_INTERMEDIATE_BUFFERING:
            return True
    return False


def under_ci():
    return os.environ.get("CI") == "true" and os.geteuid() == 0 and shutil.which("apt-get") is not None


def run_case(wine, exe, name, helper, devices):
    device = wine.device
    if helper in ("small-device", "lying-device"):
        if devices.get(helper) is None:
            # Under CI (root, apt) the suite has everything it needs: a missing device is a fault.
            if under_ci():
                print(f"  FAIL  {name}: no {helper} here, under CI (root and FUSE were expected)", flush=True)
                return False
            print(f"  SKIP  {name}: no {helper} here (the suite must run as root, with FUSE)", flush=True)
            return True
        device = devices[helper]
        wine.map_x(device)
    clear(device)
    changer = None
    fifo = wine.c_drive("copytest", "fifo.fup")
    if helper == "fifo" and not os.path.exists(fifo):
        os.mkfifo(fifo)
    if helper in ("grow", "rewrite", "shrink"):
        changer = SourceChanger(wine.c_drive("copytest", "changing.fup"), helper)
    try:
        status, out, err = wine.run(exe, name, winedebug="trace+file" if helper == "trace" else None)
    except subprocess.TimeoutExpired:
        status, out, err = None, "", "timed out"
    finally:
        if changer:
            changer.stop()
        if device != wine.device:
            wine.map_x(wine.device)
    expected = set()
    for line in out.splitlines():
        if line.startswith("left\t"):
            expected.add(line.split("\t", 1)[1])
        else:
            print("    " + line, flush=True)
    ok = status == 0
    if status != 0:
        tail = "" if helper == "trace" else err.strip()[-400:]
        print(f"    exit status {status}" + (f"; stderr: {tail}" if tail else ""), flush=True)
    if helper == "trace":
        seen = check_read_back(err)
        ok = ok and seen
        print(("    ok    " if seen else "    FAIL  ")
              + "Wine's trace: the temporary was opened again for reading with FILE_NO_INTERMEDIATE_BUFFERING",
              flush=True)
    on_disk = listing(device)
    if on_disk != expected:
        ok = False
        print(f"    FAIL  seen from Linux, X: holds {sorted(on_disk)}, expected {sorted(expected)}", flush=True)
    else:
        print(f"    ok    seen from Linux, X: holds {sorted(on_disk)}", flush=True)
    print(("  ok    " if ok else "  FAIL  ") + name, flush=True)
    return ok


def small_device(work):
    """A 1 MiB tmpfs, in the mount namespace the suite runs in; None where none can be had."""
    if os.environ.get("TAMO_COPY_SUITE_NAMESPACE") != "1":
        return None
    path = os.path.join(work, "small")
    os.makedirs(path, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tamo-copy-test", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        print(f"  no 1 MiB filesystem: mount failed: {r.stderr.strip()}", flush=True)
        return None
    return path


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


class LyingDevice:
    """A FUSE drive over a backing folder that stores altered bytes and has no cache (every read
    reaches it), mounted in the suite's mount namespace."""

    def __init__(self, work):
        self.backing = os.path.join(work, "lying-backing")
        self.path = os.path.join(work, "lying")
        self.proc = None

    def start(self):
        if os.environ.get("TAMO_COPY_SUITE_NAMESPACE") != "1" or not os.path.exists("/dev/fuse"):
            return None
        os.makedirs(self.backing, exist_ok=True)
        os.makedirs(self.path, exist_ok=True)
        tool = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "faulty_fs.py")
        self.proc = subprocess.Popen(["/usr/bin/python3", tool, self.backing, self.path, "--corrupt", "--no-cache"])
        deadline = time.monotonic() + 10
        while not mounted(self.path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                print("  no lying device: faulty_fs.py did not mount", flush=True)
                self.stop()
                return None
            time.sleep(0.05)
        return self.path

    def stop(self):
        if self.proc is None:
            return
        if mounted(self.path):
            subprocess.run(["fusermount", "-u", self.path])
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None


def main():
    # Root gets a mount namespace of its own, private, so that the small device mounted
    # below goes away with the suite however it ends. unshare execs: the process stays the
    # same, and so do its signals.
    if (os.geteuid() == 0 and os.environ.get("TAMO_COPY_SUITE_NAMESPACE") is None
            and shutil.which("unshare")):
        env = dict(os.environ, TAMO_COPY_SUITE_NAMESPACE="1")
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), *sys.argv[1:]], env)
    # Stopped from outside: the finally below still stops Wine and unmounts.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--arch", choices=sorted(BUILD_DIRS), default="x86_64")
    ap.add_argument("--wine", default=WINE, help="the Wine loader (default %(default)s)")
    ap.add_argument("--winearch", choices=("win64", "win32"), default="win64")
    ap.add_argument("--wx-prefix")
    ap.add_argument("--copy-source", nargs="+")
    ap.add_argument("--exe", help="a copy_test.exe already built: no build (with --build-only: where to build it)")
    ap.add_argument("--build-only", action="store_true")
    ap.add_argument("cases", nargs="*")
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)

    exe = os.path.abspath(args.exe) if args.exe else os.path.join(work, "copy_test.exe")
    if args.build_only or not args.exe:
        copy_sources = [os.path.abspath(f) for f in args.copy_source or [
            os.path.join(root, "copy", name) for name in
            ("Firmware_Copy.cpp", "Copy_Names.cpp", "Copy_Primitives_msw.cpp", "Copy_Names_msw.cpp")]
            + [os.path.join(root, "detect", "Volume_Identity_msw.cpp")]]
        print(f"- building copy_test.exe with {' '.join(copy_sources)}", flush=True)
        build(root, args.arch, args.wx_prefix or wx_prefix_of(root, args.arch), copy_sources, exe)
        if args.build_only:
            return 0

    wine = Wine(work, args.wine, args.winearch)
    failed = []
    small = None
    lying = LyingDevice(work)
    try:
        small = small_device(work)
        devices = {"small-device": small, "lying-device": lying.start()}
        wine.start()
        _, out, _ = wine.run(exe, "--list")
        cases = [line.split("\t") for line in out.splitlines() if "\t" in line]
        if not cases:
            raise RuntimeError("copy_test.exe --list gave no cases")
        for name, helper in cases:
            if args.cases and name not in args.cases:
                continue
            what = {"grow": " (the source grows meanwhile, from Linux)",
                    "rewrite": " (the source is rewritten in place meanwhile, from Linux)",
                    "shrink": " (the source shrinks meanwhile, from Linux)",
                    "trace": " (with Wine's trace of the file opens)",
                    "fifo": " (C:\\copytest\\fifo.fup is a FIFO)",
                    "small-device": " (X: is a 1 MiB filesystem)",
                    "lying-device": " (X: stores altered bytes, reports success, has no cache)"}.get(helper, "")
            print(f"- {name}{what}", flush=True)
            if not run_case(wine, exe, name, helper, devices):
                failed.append(name)
    finally:
        wine.stop()
        lying.stop()
        if small:
            subprocess.run(["umount", small])
    print(f"copy tests: {len(failed)} failed" + (": " + ", ".join(failed) if failed else ""), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
