#!/usr/bin/python3
"""The guest's end of the control channel: runs what the host asks, in the guest.

Started by a unit of the guest's systemd (tamo-agent.service) on the virtio-serial port
named on its command line. One JSON object a line each way:

    host  -> guest  {"id": 1, "argv": [...], "env": {...}, "cwd": "/", "input": "text",
                     "stream": false}
                    {"id": 1, "write": "text"}     more standard input of a streamed command
                    {"id": 1, "close": true}       its standard input ends
                    {"id": 1, "signal": 15}        to its process
    guest -> host   {"hello": "<boot id>"}         once, when the agent is up
                    {"id": 1, "line": "text"}      each line of a streamed command's output
                    {"id": 1, "rc": 0, "stdout": "...", "stderr": "..."}   at its end
                                                   (rc < 0: ended by that signal;
                                                    "error": could not be started)

Commands run at once, each in a thread of its own, so a streamed one (a long scenario
step) and short ones can overlap. Text is UTF-8; bytes that are not come through
escaped (surrogateescape), as Python reads file names.
"""

import json
import os
import subprocess
import sys
import threading
import time

PORTS = "/sys/class/virtio-ports"


def find_port(name, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for port in os.listdir(PORTS) if os.path.isdir(PORTS) else []:
            try:
                with open(os.path.join(PORTS, port, "name")) as f:
                    if f.read().strip() == name:
                        return "/dev/" + port
            except OSError:
                pass
        time.sleep(0.1)
    raise SystemExit("no virtio port named %r" % name)


class Agent:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR)
        self.out_lock = threading.Lock()
        self.procs = {}
        self.procs_lock = threading.Lock()

    def send(self, message):
        data = (json.dumps(message) + "\n").encode("utf-8", "surrogateescape")
        with self.out_lock:
            while data:
                data = data[os.write(self.fd, data):]

    def serve(self):
        with open("/proc/sys/kernel/random/boot_id") as f:
            self.send({"hello": f.read().strip()})
        buffered = b""
        while True:
            chunk = os.read(self.fd, 65536)
            if not chunk:
                # The host's end is not connected (yet, or any more): wait for it.
                time.sleep(0.1)
                continue
            buffered += chunk
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                if line.strip():
                    self.handle(json.loads(line.decode("utf-8", "surrogateescape")))

    def handle(self, request):
        rid = request["id"]
        if "argv" in request:
            threading.Thread(target=self.run, args=(request,), daemon=True).start()
            return
        with self.procs_lock:
            proc = self.procs.get(rid)
        if proc is None:
            return
        try:
            if "write" in request:
                proc.stdin.write(request["write"].encode("utf-8", "surrogateescape"))
                proc.stdin.flush()
            if request.get("close"):
                proc.stdin.close()
            if "signal" in request:
                proc.send_signal(request["signal"])
        except (OSError, ValueError):
            pass  # it has ended meanwhile

    def run(self, request):
        rid = request["id"]
        env = dict(os.environ)
        env.update(request.get("env") or {})
        stream = request.get("stream", False)
        text = request.get("input")
        try:
            proc = subprocess.Popen(request["argv"], cwd=request.get("cwd") or "/", env=env,
                                    stdin=subprocess.PIPE if stream or text is not None else subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        except OSError as err:
            self.send({"id": rid, "rc": None, "error": str(err), "stdout": "", "stderr": ""})
            return
        with self.procs_lock:
            self.procs[rid] = proc
        errors = []
        reader = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
        reader.start()
        out = b""
        if stream:
            for line in proc.stdout:
                self.send({"id": rid, "line": line.rstrip(b"\n").decode("utf-8", "surrogateescape")})
        else:
            if text is not None:
                try:
                    proc.stdin.write(text.encode("utf-8", "surrogateescape"))
                    proc.stdin.close()
                except OSError:
                    pass
            out = proc.stdout.read()
        rc = proc.wait()
        reader.join()
        with self.procs_lock:
            del self.procs[rid]
        self.send({"id": rid, "rc": rc, "stdout": out.decode("utf-8", "surrogateescape"),
                   "stderr": b"".join(errors).decode("utf-8", "surrogateescape")})


if __name__ == "__main__":
    Agent(find_port(sys.argv[1])).serve()
