#!/usr/bin/python3
"""A whole update to watch: the real tamo-updater against a simulated TAMO device.

The program starts in a folder holding "update.fup", stops the (simulated) storage
service, and waits; a few seconds later the simulated device is plugged in and mounted,
the program copies the firmware onto it, gives the service back and shows its verdict.
On a display the window stays until you close it; without one a private Xvfb is used and
a screenshot is saved.

Usage (root): demo.py --updater PATH [--screenshot FILE] [--xvfb]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path[0:0] = [HERE, os.path.join(TESTS, "tools"), os.path.join(TESTS, "dbus")]

import e2e  # noqa: E402
import tamo_device  # noqa: E402

MOUNT = "/media/demo/TAMO"


def say(text):
    print("demo: " + text, flush=True)


def display_works(display):
    if not display:
        return False
    return subprocess.run(["xdpyinfo"], env=dict(os.environ, DISPLAY=display),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    parser.add_argument("--screenshot", default=os.path.join(TESTS, "artifacts", "demo.png"))
    parser.add_argument("--xvfb", action="store_true", help="use a private Xvfb even when there is a display")
    args = parser.parse_args()
    args.updater = os.path.abspath(args.updater)
    args.screenshot = os.path.abspath(args.screenshot)

    why = e2e.skip_reason(args.updater)
    if why:
        say("cannot run here: " + why)
        return 1
    tamo_device.in_private_namespace()

    from private_system_bus import PrivateSystemBus

    xvfb = None
    display = os.environ.get("DISPLAY", "")
    if args.xvfb or not display_works(display):
        xvfb, display = e2e.start_xvfb()
        say("no display to show the window on: using a private Xvfb (%s); a screenshot follows" % display)
    bus = system = proc = None
    work = tempfile.mkdtemp(prefix="tamo-demo-")
    try:
        bus = PrivateSystemBus(units={e2e.UNIT: "active"}).start()
        system = tamo_device.SimulatedSystem()
        firmware = os.urandom(2 * 1024 * 1024)
        with open(os.path.join(work, "update.fup"), "wb") as f:
            f.write(firmware)
        # Started through sudo, the updater reads the firmware with the rights of sudo's
        # user: the folder and the file are readable by anyone, as a user's own would be.
        os.chmod(work, 0o755)
        os.chmod(os.path.join(work, "update.fup"), 0o644)
        say("firmware: %s (%d bytes); storage service %s: %s"
            % (os.path.join(work, "update.fup"), len(firmware), e2e.UNIT, bus.unit_state(e2e.UNIT)[1]))

        env = dict(os.environ, DISPLAY=display, DBUS_SYSTEM_BUS_ADDRESS=bus.address, GDK_GL="disable",
                   NO_AT_BRIDGE="1")
        proc = subprocess.Popen([args.updater], cwd=work, env=env)
        say("tamo-updater started; it stops the service and waits for the device")
        time.sleep(4)
        say("plugging in the simulated TAMO (vendor \"Ardento\") and mounting it at " + MOUNT)
        disk = system.add_disk(vendor="Ardento", model="TAMO", partitions=(("ext4", 8),))
        disk.partitions[0].mount(MOUNT)

        target = os.path.join(MOUNT, "update.fup")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and e2e.on_device(disk.partitions[0], "update.fup") != firmware:
            time.sleep(0.2)
        if e2e.on_device(disk.partitions[0], "update.fup") == firmware:
            say("the device now holds %s, identical to the firmware, on its own storage" % target)
        else:
            say("the firmware did not arrive on the device")
        time.sleep(1)
        calls = ["%s %s" % (m, " ".join(a)) for m, a in bus.calls() if m in ("StartUnit", "StopUnit")]
        say("requests the service received: " + "; ".join(calls))

        if xvfb is not None:
            import tamo_window as tw
            os.environ["DISPLAY"] = display
            tw.screenshot(args.screenshot)
            say("screenshot of the window: " + args.screenshot)
            tw.request_close(e2e.TITLE)
        else:
            say("close the updater's window to end the demo")
        proc.wait()
        proc = None
        say("window closed; the service is %s" % bus.unit_state(e2e.UNIT)[1])
        return 0
    finally:
        e2e.stop(proc)
        if system is not None:
            system.close()
        if bus is not None:
            bus.stop()
        e2e.stop(xvfb)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
