#!/usr/bin/python3
"""The real tamo-updater against the real systemd and logind: boots this machine's own
systemd in a container (container.py) and runs the scenarios (inside.py) in it, as a
service of the container's systemd, so that the program is one of its processes.

Usage (root): real_systemd.py --updater PATH [--artifacts DIR] [-k SUBSTRING]...
with TAMO_FAIL_THREAD_SHIM and TAMO_STUCK_SCAN_SHIM naming the libraries to preload.
Exit status: 0 all passed, 1 a scenario failed, 77 skipped (the reason is printed).
"""

import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTS)
sys.path[0:0] = [HERE, os.path.join(TESTS, "tools")]

import container  # noqa: E402
import suite_main  # noqa: E402

# The libraries some scenarios preload into the program (tests/app/fail_wx_thread.c,
# tests/service/stuck_scan.c), by the variables that name them.
PRELOADS = ("TAMO_FAIL_THREAD_SHIM", "TAMO_STUCK_SCAN_SHIM")


def skip_reason(updater):
    why = container.skip_reason() or suite_main.missing(updater, ("Xvfb", "dbus-daemon", "xdotool"))
    if why:
        return why
    for name in PRELOADS:
        if not os.path.isfile(os.environ.get(name, "")):
            return "%s names no library to preload (%r)" % (name, os.environ.get(name))
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse (the simulated device is a FUSE filesystem)"
    probe = "import gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi; import fusepy, Xlib, dbus"
    if subprocess.run(["/usr/bin/python3", "-c", probe], stderr=subprocess.DEVNULL).returncode != 0:
        return "missing Python modules (python3-gi, gir1.2-atspi-2.0, python3-fusepy, python3-xlib, python3-dbus)"
    return None


def main():
    args, updater, status = suite_main.start(suite_main.arguments(os.path.join(TESTS, "artifacts", "systemd")),
                                             "systemd", skip_reason)
    if status is not None:
        return status
    name = "tamo-sd-%d-%s" % (os.getpid(), secrets.token_hex(3))
    work = tempfile.mkdtemp(prefix="tamo-systemd-")
    boot_log = os.path.join(args.artifacts, "container.log")
    # The program, the tests, the libraries some scenarios preload into the program, and the
    # artifacts folder, at the same paths inside.
    preloads = {name: os.path.abspath(os.environ[name]) for name in PRELOADS if os.environ.get(name)}
    binds_ro = sorted({ROOT, os.path.dirname(os.path.dirname(updater))}
                      | {os.path.dirname(path) for path in preloads.values()})
    box = container.Container(name, binds=[work], binds_ro=binds_ro, devices=["/dev/fuse"], log_path=boot_log)
    status = 1
    started = time.monotonic()
    try:
        box.start()
        print("systemd: %s booted in %.1f s" % (name, time.monotonic() - started), flush=True)
        # A service of the container's systemd: the program it starts is one of its processes,
        # which systemd can move into the keeper's scope.
        inner = ["/usr/bin/python3", os.path.join(HERE, "inside.py"), "--updater", updater, "--work", work]
        for k in args.k:
            inner += ["-k", k]
        setenv = ["--setenv=%s=%s" % item for item in sorted(preloads.items())]
        status = subprocess.run(box.command(["systemd-run", "--quiet", "--wait", "--pipe", "--collect",
                                             "--unit=tamo-suite-driver", "--setenv=LANG=C.UTF-8",
                                             "--setenv=PYTHONUNBUFFERED=1"] + setenv + inner),
                                stdin=subprocess.DEVNULL).returncode
        for entry in os.listdir(work):
            if entry.startswith("artifact-"):
                shutil.copy(os.path.join(work, entry), os.path.join(args.artifacts, entry[len("artifact-"):]))
    except Exception as err:
        print("systemd: FAIL: %s" % err, flush=True)
        status = 1
    finally:
        box.stop()
        shutil.rmtree(work, ignore_errors=True)
        left = box.leftovers()
        if left:
            print("systemd: FAIL: left on the host: %s" % ", ".join(left), flush=True)
            status = status or 1
    print("systemd: %s in %.1f s" % ("passed" if status == 0 else "FAILED", time.monotonic() - started))
    return status


if __name__ == "__main__":
    sys.exit(main())
