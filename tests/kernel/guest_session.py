#!/usr/bin/python3
"""The guest's side of the kernel suite's scenarios: the program on a private Xvfb, its
window read through AT-SPI, StorSvc.service laid out for the guest's systemd.

Started once per run in the guest (by the agent, through VM.spawn); it keeps one private
desktop (Xvfb and session bus) for every scenario and answers requests on its standard
input, one JSON object a line, with one JSON object a line on its standard output:

    {"op": "unit", "kind": "plain", "running": true}   StorSvc.service laid out; the journal's cursor
    {"op": "launch", "updater": PATH, "files": {name: host-share path}, "head": TEXT}
                                                 the program started in a fresh folder holding
                                                 those files, its start-up lines read
    {"op": "wait", "expected": TEXT, "timeout": S}   the status log, once it is TEXT or can no
                                                 longer become it
    {"op": "copying", "disk": "sda", "at_least": N}  once a file holding N bytes or more is in
                                                 the disk's mounted folder (the copy under way)
    {"op": "label"}                              the status log now
    {"op": "close"}                              the window closed; the program's exit status
    {"op": "after", "cursor": C}                 the unit's own log and its jobs since C
Each answer is {"ok": ...} or {"error": TEXT}.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path[0:0] = [os.path.join(TESTS, "systemd"), os.path.join(TESTS, "e2e"), os.path.join(TESTS, "tools")]

import e2e  # noqa: E402
from procs import stop  # noqa: E402
import units  # noqa: E402

TITLE = "Tamo Updater"


def mount_point(device):
    with open("/proc/self/mounts") as f:
        for line in f:
            source, target = line.split()[:2]
            if source == device:
                return target.replace("\\040", " ")
    return None


class Session:
    def __init__(self, display, address):
        self.display, self.address = display, address
        self.proc = None
        self.frame = None
        self.folder = None

    def env(self):
        return e2e.desktop_env(self.display, self.address)  # the guest's own system bus

    def op_unit(self, kind, running):
        units.install_unit(kind, running)
        return units.journal_cursor()

    def op_launch(self, updater, files, head):
        import tamo_window as tw
        self.end()
        self.folder = tempfile.mkdtemp(prefix="tamo-run-")
        for name, source in files.items():
            shutil.copyfile(source, os.path.join(self.folder, name))
        self.proc = tw.launch([updater], cwd=self.folder, env=self.env(), stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(self.folder, ".stderr"), "wb"))
        self.frame = tw.wait_window(TITLE, timeout=60)
        return tw.wait_label(self.frame, lambda t: t.startswith(head) or not head.startswith(t), timeout=60)

    def op_wait(self, expected, timeout):
        import tamo_window as tw
        return tw.wait_label(self.frame, lambda t: t == expected or not expected.startswith(t), timeout=timeout)

    def op_picture(self, path):
        """The screen as the technician sees it now, saved at `path` (in the run's share)."""
        import tamo_window as tw
        tw.screenshot(path)
        return os.path.exists(path)

    def op_label(self):
        import tamo_window as tw
        return tw.label_text(self.frame)

    def op_copying(self, disk, at_least, timeout=60):
        """Once a file in the root folder of the disk's first partition holds `at_least`
        bytes: the copy's temporary, or whatever else the program writes to."""
        deadline = time.monotonic() + timeout
        device = "/dev/%s1" % disk
        while time.monotonic() < deadline:
            folder = mount_point(device)
            try:
                for name in os.listdir(folder) if folder else []:
                    size = os.stat(os.path.join(folder, name)).st_size
                    if size >= at_least:
                        return {"name": name, "size": size}
            except OSError:
                pass
            if self.proc.poll() is not None:
                raise RuntimeError("the program ended before its copy was seen")
            time.sleep(0.02)
        raise RuntimeError("no file of %d bytes on %s within %d s" % (at_least, device, timeout))

    def op_close(self, timeout=30):
        import tamo_window as tw
        tw.request_close(TITLE)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise RuntimeError("the program did not end after its window was closed") from None
        finally:
            self.frame = None

    def op_after(self, cursor):
        # Whatever could still come (a second start) has come by then.
        time.sleep(1.0)
        return {"service": units.service_log(), "jobs": units.unit_jobs(cursor), "stderr": self.stderr()}

    def stderr(self):
        try:
            with open(os.path.join(self.folder, ".stderr"), errors="replace") as f:
                return f.read()[-4000:]
        except (OSError, TypeError):
            return ""

    def end(self):
        if self.proc is not None:
            stop(self.proc)
        self.proc = self.frame = None
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
        self.folder = None


def main():
    # The guest's root is the host's, read-only under a tmpfs: the unit's folder is made anew.
    with e2e.private_desktop() as (display, address):
        session = Session(display, address)
        print(json.dumps({"ready": display}), flush=True)
        try:
            for line in sys.stdin:
                if not line.strip():
                    continue
                request = json.loads(line)
                op = request.pop("op")
                try:
                    answer = {"ok": getattr(session, "op_" + op)(**request)}
                except Exception as err:
                    answer = {"error": "%s: %s" % (type(err).__name__, err), "trace": traceback.format_exc()}
                print(json.dumps(answer), flush=True)
        finally:
            session.end()


if __name__ == "__main__":
    main()
