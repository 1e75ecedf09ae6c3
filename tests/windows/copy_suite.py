#!/usr/bin/python3
"""The Windows firmware copy (copy/FirmwareCopy_msw.cpp) under wine64.

Builds tests/windows/copy_test.cpp with the 64-bit MinGW-w64 compiler against the cached
static wxMSW, runs each of its cases in a Wine prefix of its own with drive X: mapped to an
empty folder here, and checks that folder from the Linux side afterwards: it must hold
exactly what the case says (no temporary, no stray copy). For the cases that need it, the
source is changed from the Linux side while the copy runs (Windows itself lets no writer
in while the copy has the file open).

    copy_suite.py --root ROOT --work DIR [--wx-prefix DIR] [--copy-source FILE | --exe EXE] [CASE...]

--wx-prefix defaults to the wxMSW that ROOT/build-win64 was configured with (scripts/
build-windows x86_64); --copy-source builds the test against another implementation of
copyFirmware (an older one, to see the tests fail on it).
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

WINE = "/usr/lib/wine/wine64"
CXX = "x86_64-w64-mingw32-g++-posix"
HOST = "x86_64-w64-mingw32"


def wx_prefix_of(root):
    cache = os.path.join(root, "build-win64", "CMakeCache.txt")
    with open(cache) as f:
        for line in f:
            if line.startswith("TAMO_WXMSW_PREFIX:"):
                return line.split("=", 1)[1].strip()
    raise RuntimeError(f"no TAMO_WXMSW_PREFIX in {cache}: run scripts/build-windows x86_64 first")


def build(root, wx_prefix, copy_source, exe):
    configs = glob.glob(os.path.join(wx_prefix, "lib", "wx", "config", HOST + "-*"))
    if len(configs) != 1:
        raise RuntimeError(f"expected one wxMSW configuration under {wx_prefix}, found {configs}")

    def wx_config(*args):
        return subprocess.run([configs[0], "--prefix=" + wx_prefix, *args], check=True,
                              capture_output=True, text=True).stdout.split()

    # The library's headers are not ours: their warnings are not errors here.
    cxxflags = ["-isystem" + f[2:] if f.startswith("-I") else f for f in wx_config("--cxxflags")]
    cmd = [CXX, "-std=c++17", "-municode", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
           *cxxflags, "-I", root, os.path.join(root, "tests", "windows", "copy_test.cpp"), copy_source,
           "-o", exe, *wx_config("--libs", "base"), "-static", "-static-libgcc", "-static-libstdc++"]
    subprocess.run(cmd, check=True)


class Wine:
    """A Wine prefix of its own with a persistent wineserver, and drive X: mapped to `device`."""

    def __init__(self, work):
        self.prefix = os.path.join(work, "prefix")
        self.device = os.path.join(work, "device")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEARCH="win64", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        # A console program: no display is needed, and none of anybody else's is touched.
        for var in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(var, None)
        self.started = False

    def start(self):
        os.makedirs(self.device, exist_ok=True)
        t0 = time.monotonic()
        subprocess.run([WINE, "wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=180)
        self.started = True
        subprocess.run(["wineserver", "-w"], env=self.env, check=True, timeout=60)
        subprocess.run(["wineserver", "-p"], env=self.env, check=True, timeout=30)
        link = os.path.join(self.prefix, "dosdevices", "x:")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(self.device, link)
        os.makedirs(self.c_drive("copytest"), exist_ok=True)
        print(f"  Wine prefix ready in {time.monotonic() - t0:.1f} s; X: is {self.device}", flush=True)

    def stop(self):
        if self.started:
            subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)

    def c_drive(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)

    def run(self, *args, timeout=120):
        # Output through files, not pipes: Wine's own long-lived processes inherit the handles.
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            r = subprocess.run([WINE, *args], env=self.env, stdout=out, stderr=err, timeout=timeout)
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


def run_case(wine, exe, name, helper):
    clear(wine.device)
    changer = SourceChanger(wine.c_drive("copytest", "changing.fup"), helper) if helper != "none" else None
    try:
        status, out, err = wine.run(exe, name)
    except subprocess.TimeoutExpired:
        status, out, err = None, "", "timed out"
    finally:
        if changer:
            changer.stop()
    expected = set()
    for line in out.splitlines():
        if line.startswith("left\t"):
            expected.add(line.split("\t", 1)[1])
        else:
            print("    " + line, flush=True)
    on_disk = listing(wine.device)
    ok = status == 0
    if status != 0:
        print(f"    exit status {status}" + (f"; stderr: {err.strip()[-400:]}" if err.strip() else ""), flush=True)
    if on_disk != expected:
        ok = False
        print(f"    FAIL  seen from Linux, X: holds {sorted(on_disk)}, expected {sorted(expected)}", flush=True)
    else:
        print(f"    ok    seen from Linux, X: holds {sorted(on_disk)}", flush=True)
    print(("  ok    " if ok else "  FAIL  ") + name, flush=True)
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--wx-prefix")
    ap.add_argument("--copy-source")
    ap.add_argument("--exe", help="a copy_test.exe already built: no build")
    ap.add_argument("cases", nargs="*")
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)

    exe = os.path.abspath(args.exe) if args.exe else os.path.join(work, "copy_test.exe")
    if not args.exe:
        copy_source = os.path.abspath(args.copy_source or os.path.join(root, "copy", "FirmwareCopy_msw.cpp"))
        print(f"- building copy_test.exe with {copy_source}", flush=True)
        build(root, args.wx_prefix or wx_prefix_of(root), copy_source, exe)

    wine = Wine(work)
    failed = []
    try:
        wine.start()
        _, out, _ = wine.run(exe, "--list")
        cases = [line.split("\t") for line in out.splitlines() if "\t" in line]
        if not cases:
            raise RuntimeError("copy_test.exe --list gave no cases")
        for name, helper in cases:
            if args.cases and name not in args.cases:
                continue
            print(f"- {name}" + (f" (source changed from Linux: {helper})" if helper != "none" else ""), flush=True)
            if not run_case(wine, exe, name, helper):
                failed.append(name)
    finally:
        wine.stop()
    print(f"copy tests: {len(failed)} failed" + (": " + ", ".join(failed) if failed else ""), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
