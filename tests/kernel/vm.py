"""A Linux guest in qemu with real USB disks: Debian 12's kernel booted on this machine's
own root filesystem, for tests that need the kernel's USB storage stack, its filesystems,
udev and a real udisksd.

    kernel = vm.kernel_entry()                          # tests/kernel/guest-kernel path
    with vm.VM(kernel, work) as guest:                  # boots; work: the run's own folder
        guest.run(["systemctl", "is-system-running", "--wait"])
        guest.plug(image, "stick1", serial="TAMO0001")  # a USB disk on the guest's xhci
        name = guest.disk_of("stick1")                  # "sda", once the kernel has it
        guest.pull("stick1")                            # the cable pulled: gone at once
    # qemu ended by its pid, the sockets and shares gone with `work`'s subfolder

The guest: q35 under TCG (KVM where it really works), `-nic none`; the host's / read-only
over 9p with a tmpfs over it (tests/kernel/initramfs-init), systemd as PID 1 with udevd,
D-Bus, logind, udisksd on demand. A folder of the run (`VM.share`, a folder of `work`) is
exported writable and mounted at the same path in the guest, for files both sides read.
Commands run in the guest through a control channel of our own: a virtio-serial port to
tests/kernel/agent.py, which a unit of the guest's systemd starts.

A stick is plugged through QMP as a user plugs one: `blockdev-add` of its image,
`device_add` of a usb-bot and its scsi-hd (vendor and product as INQUIRY reports them,
removable), `qom-set` attached=true. `readonly=True` is a write-protected stick; `log=PATH`
puts qemu's `blklogwrites` filter between the image and the device, which logs every write
and flush in dm-log-writes format. `pull` takes it away (device_del, DEVICE_DELETED,
blockdev-del).
"""

import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
AGENT = os.path.join(HERE, "agent.py")
# The source tree: the agent, the scenarios' guest side and the program come from it. Under
# /tmp (a fresh clone there) it is hidden by the guest's own /tmp unless bound above it.
TREE = os.path.dirname(TESTS)
GUEST_KERNEL = os.path.join(HERE, "guest-kernel")
PORT_NAME = "tamo.ctl"
QEMU = "qemu-system-x86_64"
KVM_PROBE = 10  # s: the kernel's first console line under a KVM that can run it comes in ~1 s

# Units of the host's that a guest for tests does not need (or that would reach out of it);
# the getty on the serial console too, which is the boot log here.
MASKED = ("systemd-firstboot.service", "systemd-networkd.service", "systemd-networkd.socket",
          "systemd-timesyncd.service", "systemd-homed.service", "systemd-userdbd.socket",
          "console-getty.service", "getty@.service", "serial-getty@ttyS0.service",
          "systemd-machine-id-commit.service", "postgresql.service", "postgresql@.service",
          "cron.service", "ssh.service", "systemd-resolved.service", "timers.target",
          "networking.service", "apt-daily.service", "apt-daily-upgrade.service", "man-db.service")


class GuestError(RuntimeError):
    pass


def skip_reason():
    """Why a guest cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (the kernel cache, 9p export of / with the host's owners)"
    for tool in (QEMU, "apt-get", "dpkg", "depmod", "modprobe", "cpio", "flock"):
        if shutil.which(tool) is None:
            return "missing tool: %s (packages qemu-system-x86, kmod, cpio)" % tool
    installed = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "busybox-static"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True).stdout
    if installed != "install ok installed":
        return "no static busybox for the initramfs (package busybox-static)"
    if not os.path.exists("/lib/systemd/systemd"):
        return "no systemd to boot (package systemd)"
    return None


def kvm_usable():
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC))
        return True
    except OSError:
        return False


def kernel_entry():
    """The kernel cache's entry (made if needed): its folder."""
    out = subprocess.run([GUEST_KERNEL, "path"], stdout=subprocess.PIPE, text=True)
    if out.returncode != 0 or not out.stdout.strip():
        raise GuestError("the guest kernel could not be had (tests/kernel/guest-kernel path)")
    return out.stdout.strip().splitlines()[-1]


def kernel_release(entry):
    return os.listdir(os.path.join(entry, "modules", "lib", "modules"))[0]


class Result:
    def __init__(self, rc, stdout, stderr):
        self.returncode, self.stdout, self.stderr = rc, stdout, stderr

    def __repr__(self):
        return "Result(rc=%r, stdout=%r, stderr=%r)" % (self.returncode, self.stdout[-400:], self.stderr[-400:])


class Job:
    """A command running in the guest whose output comes line by line."""

    def __init__(self, vm, rid):
        self.vm, self.id = vm, rid
        self.lines = queue.Queue()
        self.result = None

    def readline(self, timeout):
        """Its next line of output; None once it has ended and every line was read."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                item = self.lines.get(timeout=max(0.0, min(1.0, deadline - time.monotonic())))
            except queue.Empty:
                if time.monotonic() >= deadline:
                    raise GuestError("no line from %r within %.0f s" % (self.id, timeout))
                self.vm._check_alive()
                continue
            if isinstance(item, Result):
                self.result = item
                return None
            return item

    def write(self, text):
        self.vm._send({"id": self.id, "write": text})

    def close_input(self):
        self.vm._send({"id": self.id, "close": True})

    def signal(self, number):
        self.vm._send({"id": self.id, "signal": int(number)})

    def wait(self, timeout):
        """Reads what is left; its end (a Result)."""
        deadline = time.monotonic() + timeout
        while self.result is None:
            self.readline(max(0.1, deadline - time.monotonic()))
        return self.result


class VM:
    def __init__(self, kernel, work, cpus=4, memory_mib=2048, accel="auto", log_dir=None, name=None):
        self.kernel = kernel
        self.release = kernel_release(kernel)
        self.folder = tempfile.mkdtemp(prefix="vm-", dir=work)
        # Reached by the guest at the same path.
        self.share = os.path.join(self.folder, "share")
        os.mkdir(self.share)
        self.cpus, self.memory_mib, self.accel = cpus, memory_mib, accel
        self.name = name or os.path.basename(self.folder)
        self.serial_log = os.path.join(log_dir or self.folder, "%s.console.log" % self.name)
        self.qemu_log = os.path.join(log_dir or self.folder, "%s.qemu.log" % self.name)
        self.proc = None
        self.qmp_sock = self.ctl_sock = None
        self._qmp_buffer = b""
        self.events = []
        self._qmp_lock = threading.Lock()
        self._send_lock = threading.Lock()
        self._next_id = 0
        self._waiting = {}
        self._waiting_lock = threading.Lock()
        self.boot_id = None
        self.sticks = {}
        self.boot_seconds = None
        self.kvm_refused = None  # why KVM was not kept, when it was tried

    # -- boot and shutdown ---------------------------------------------------------------

    def _guest_etc(self):
        """Files the initramfs copies into the guest's /etc before systemd starts."""
        etc = os.path.join(self.share, "guest-etc")
        units = os.path.join(etc, "systemd", "system")
        wants = os.path.join(units, "multi-user.target.wants")
        os.makedirs(wants)
        with open(os.path.join(units, "tamo-agent.service"), "w") as f:
            f.write("[Unit]\nDescription=The test host's control channel\nDefaultDependencies=no\n"
                    "After=systemd-udevd.service dbus.service\n\n"
                    "[Service]\nExecStart=/usr/bin/python3 %s %s\nEnvironment=PYTHONUNBUFFERED=1 LANG=C.UTF-8\n"
                    % (AGENT, PORT_NAME))
        os.symlink("../tamo-agent.service", os.path.join(wants, "tamo-agent.service"))
        tmpfiles = os.path.join(etc, "tmpfiles.d")
        os.makedirs(tmpfiles)
        # Debian's tmp.conf empties /tmp at boot (D); the guest's /tmp is a fresh tmpfs anyway.
        with open(os.path.join(tmpfiles, "tmp.conf"), "w") as f:
            f.write("d /tmp 1777 root root -\n")

    def command(self, accel=None):
        accel = accel or self.accel
        append = ["console=ttyS0", "panic=-1", "usb-storage.delay_use=0", "systemd.firstboot=off",
                  "systemd.show_status=0", "tamo.modules=%s/modules/lib/modules/%s" % (self.kernel, self.release),
                  "tamo.share=" + self.share] + ["systemd.mask=" + u for u in MASKED]
        if os.path.realpath(TREE).startswith("/tmp/"):
            append.append("tamo.hostdir=" + os.path.realpath(TREE))
        return [QEMU, "-nodefaults", "-no-user-config", "-name", self.name,
                "-machine", "q35,accel=" + accel, "-cpu", "max" if accel == "tcg" else "host",
                "-smp", str(self.cpus), "-m", str(self.memory_mib),
                "-kernel", os.path.join(self.kernel, "vmlinuz"), "-initrd", os.path.join(self.kernel, "initrd.img"),
                "-append", " ".join(append),
                "-fsdev", "local,id=hostroot,path=/,security_model=passthrough,readonly=on,multidevs=remap",
                "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
                "-fsdev", "local,id=share,path=%s,security_model=passthrough,multidevs=remap" % self.share,
                "-device", "virtio-9p-pci,fsdev=share,mount_tag=share",
                "-nic", "none", "-display", "none", "-vga", "none", "-no-reboot",
                "-serial", "file:" + self.serial_log,
                "-qmp", "unix:%s,server=on,wait=off" % os.path.join(self.folder, "qmp"),
                "-device", "qemu-xhci,id=xhci",
                "-device", "virtio-serial-pci,id=vser",
                "-chardev", "socket,id=ctl,path=%s,server=on,wait=off" % os.path.join(self.folder, "ctl"),
                "-device", "virtserialport,chardev=ctl,name=" + PORT_NAME]

    def boot(self, timeout=180):
        """Starts the guest; returns once its agent answers. With accel "auto", KVM is tried
        first where /dev/kvm can be opened, and kept only if the kernel really runs under it
        (a software nested KVM here leaves Debian's kernel in its decompressor for minutes):
        its first console line within KVM_PROBE s and the agent within the boot's time;
        else the guest boots under TCG. `accel` then says which ran."""
        started = time.monotonic()
        self._guest_etc()
        if self.accel == "auto":
            self.accel = "tcg"
            if kvm_usable():
                try:
                    self._start_qemu("kvm")
                    self._await_agent(started + min(timeout, 60), first_line_within=KVM_PROBE)
                    self.boot_seconds = time.monotonic() - started
                    return self
                except GuestError as err:
                    self.kvm_refused = str(err).split(" (see ")[0]
                    self._stop_qemu()
                    started_tcg = time.monotonic()
                    self._start_qemu("tcg")
                    self._await_agent(started_tcg + timeout)
                    self.boot_seconds = time.monotonic() - started
                    return self
        self._start_qemu(self.accel)
        self._await_agent(started + timeout)
        self.boot_seconds = time.monotonic() - started
        return self

    def _start_qemu(self, accel):
        self.accel = accel
        for name in ("qmp", "ctl"):
            try:
                os.unlink(os.path.join(self.folder, name))
            except FileNotFoundError:
                pass
        open(self.serial_log, "wb").close()
        with open(self.qemu_log, "wb") as log:
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        self._qmp_buffer = b""
        self.qmp_sock = self._connect(os.path.join(self.folder, "qmp"))
        self._qmp_read()  # the greeting
        self.qmp("qmp_capabilities")
        self.ctl_sock = self._connect(os.path.join(self.folder, "ctl"))
        self._hello = queue.Queue()
        threading.Thread(target=self._read_channel, args=(self.ctl_sock,), daemon=True).start()

    def _await_agent(self, deadline, first_line_within=None):
        first_line_by = time.monotonic() + first_line_within if first_line_within else None
        while True:
            try:
                self.boot_id = self._hello.get(timeout=0.5)
                return
            except queue.Empty:
                self._check_alive()
                if first_line_by is not None and time.monotonic() > first_line_by:
                    with open(self.serial_log, "rb") as f:
                        if b"Linux version" not in f.read(65536):
                            raise GuestError("the kernel printed nothing within %d s under %s"
                                             % (first_line_within, self.accel.upper()))
                    first_line_by = None
                if time.monotonic() > deadline:
                    raise GuestError("the guest's agent did not answer under %s (see %s)"
                                     % (self.accel.upper(), self.serial_log))

    def _stop_qemu(self):
        """qemu ended by its pid, its sockets closed."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        for s in (self.qmp_sock, self.ctl_sock):
            if s is not None:
                s.close()
        self.qmp_sock = self.ctl_sock = None

    def _connect(self, path, seconds=20):
        deadline = time.monotonic() + seconds
        while True:
            self._check_alive()
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise GuestError("qemu's socket %s did not come" % path)
                time.sleep(0.05)

    def _check_alive(self):
        if self.proc is None or self.proc.poll() is not None:
            tail = ""
            try:
                with open(self.qemu_log, errors="replace") as f:
                    tail = f.read()[-2000:]
            except OSError:
                pass
            raise GuestError("qemu has ended (status %r): %s" % (self.proc and self.proc.returncode, tail))

    def shutdown(self, timeout=20):
        """Ends the guest (qemu's quit: the sticks' images are flushed) and qemu, by its pid."""
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.qmp("quit")
                self.proc.wait(timeout=timeout)
            except Exception:
                pass
        self._stop_qemu()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.boot()

    def __exit__(self, *exc):
        self.shutdown()

    # -- the control channel -------------------------------------------------------------

    def _send(self, message):
        data = (json.dumps(message) + "\n").encode("utf-8", "surrogateescape")
        with self._send_lock:
            self.ctl_sock.sendall(data)

    def _read_channel(self, sock):
        buffered = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                return
            buffered += chunk
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                try:
                    message = json.loads(line.decode("utf-8", "surrogateescape"))
                except ValueError:
                    continue  # what the port held before the agent (console noise)
                if "hello" in message:
                    self._hello.put(message["hello"])
                    continue
                with self._waiting_lock:
                    job = self._waiting.get(message.get("id"))
                if job is None:
                    continue
                if "line" in message:
                    job.lines.put(message["line"])
                else:
                    if message.get("error"):
                        message["stderr"] = message["error"]
                        message["rc"] = 127
                    job.lines.put(Result(message["rc"], message["stdout"], message["stderr"]))
                    with self._waiting_lock:
                        del self._waiting[message["id"]]

    def _start(self, argv, input=None, env=None, cwd=None, stream=False):
        with self._waiting_lock:
            self._next_id += 1
            job = Job(self, self._next_id)
            self._waiting[job.id] = job
        self._send({"id": job.id, "argv": list(argv), "env": env or {}, "cwd": cwd, "input": input,
                    "stream": stream})
        return job

    def run(self, argv, input=None, env=None, cwd=None, timeout=60, check=True):
        """Runs argv in the guest (as root, in the agent's service); its Result."""
        job = self._start(argv, input=input, env=env, cwd=cwd)
        result = job.wait(timeout)
        if check and result.returncode != 0:
            raise GuestError("%r in the guest: %r" % (argv, result))
        return result

    def sh(self, script, **kw):
        return self.run(["/bin/sh", "-c", script], **kw)

    def spawn(self, argv, env=None, cwd=None):
        """Starts argv in the guest; its output comes through Job.readline, its standard
        input through Job.write."""
        return self._start(argv, env=env, cwd=cwd, stream=True)

    # -- QMP ---------------------------------------------------------------------------

    def _qmp_read(self):
        while b"\n" not in self._qmp_buffer:
            chunk = self.qmp_sock.recv(65536)
            if not chunk:
                raise GuestError("qemu closed its QMP socket")
            self._qmp_buffer += chunk
        line, self._qmp_buffer = self._qmp_buffer.split(b"\n", 1)
        return json.loads(line)

    def qmp(self, command, **arguments):
        """One QMP command; its "return". Events met meanwhile go to `events`."""
        with self._qmp_lock:
            message = {"execute": command}
            if arguments:
                message["arguments"] = arguments
            self.qmp_sock.sendall((json.dumps(message) + "\n").encode())
            while True:
                reply = self._qmp_read()
                if "event" in reply:
                    self.events.append(reply)
                    continue
                if "error" in reply:
                    raise GuestError("QMP %s: %s" % (command, reply["error"].get("desc")))
                return reply.get("return")

    def wait_event(self, name, match=lambda data: True, timeout=10):
        deadline = time.monotonic() + timeout
        with self._qmp_lock:
            while True:
                for i, event in enumerate(self.events):
                    if event["event"] == name and match(event.get("data", {})):
                        return self.events.pop(i)
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise GuestError("no %s event within %.0f s" % (name, timeout))
                self.qmp_sock.settimeout(remaining)
                try:
                    self.events.append(self._qmp_read())
                except socket.timeout:
                    pass
                finally:
                    self.qmp_sock.settimeout(None)

    # -- USB sticks ----------------------------------------------------------------------

    def plug(self, image, id, vendor="Ardento", product="TAMO", serial=None, readonly=False, log=None):
        """Plugs a USB disk whose medium is the raw image file `image`, under the id `id`
        (for pull). `serial` is the USB serial number and the unit's (default: from id)."""
        if id in self.sticks:
            raise GuestError("a stick %r is plugged already" % id)
        serial = serial or ("".join(c for c in id if c.isalnum()).upper() or "STICK")[:20]
        node = "img-" + id
        image_node = {"driver": "file", "filename": os.path.abspath(image), "read-only": bool(readonly)}
        if log is not None:
            open(log, "wb").close()
            self.qmp("blockdev-add", **{"driver": "blklogwrites", "node-name": node,
                                        "read-only": bool(readonly), "file": image_node,
                                        "log": {"driver": "file", "filename": os.path.abspath(log)}})
        else:
            self.qmp("blockdev-add", **{"driver": "raw", "node-name": node, "read-only": bool(readonly),
                                        "file": image_node})
        try:
            self.qmp("device_add", driver="usb-bot", id=id, bus="xhci.0", serial=serial)
            self.qmp("device_add", driver="scsi-hd", id=id + "-unit", bus=id + ".0", lun=0, drive=node,
                     vendor=vendor, product=product, serial=serial, removable=True)
            # A usb-bot added while running waits for its unit, and attaches only when told.
            self.qmp("qom-set", path="/machine/peripheral/" + id, property="attached", value=True)
        except Exception:
            self._unplug(id, node)
            raise
        self.sticks[id] = {"node": node, "serial": serial, "image": image}

    def _unplug(self, id, node):
        try:
            self.qmp("device_del", id=id)
            self.wait_event("DEVICE_DELETED", lambda d: d.get("device") == id)
        except GuestError:
            pass
        self.qmp("blockdev-del", **{"node-name": node})

    def pull(self, id, timeout=10):
        """Takes the stick away at once, as a pulled cable does (nothing is unmounted)."""
        stick = self.sticks.pop(id)
        self.qmp("device_del", id=id)
        self.wait_event("DEVICE_DELETED", lambda d: d.get("device") == id, timeout=timeout)
        self.qmp("blockdev-del", **{"node-name": stick["node"]})

    def disk_of(self, id, timeout=20):
        """The guest's name of the plugged stick's disk ("sda") once the kernel and udev
        have it."""
        serial = self.sticks[id]["serial"]
        script = ('for d in /sys/block/sd*; do [ -e "$d/device" ] || continue; '
                  's=$(udevadm info -q property -p "$d" 2>/dev/null | sed -n "s/^ID_SERIAL_SHORT=//p"); '
                  '[ "$s" = "%s" ] && basename "$d"; done; true' % serial)
        deadline = time.monotonic() + timeout
        while True:
            name = self.sh(script).stdout.strip()
            if name:
                return name.splitlines()[0]
            if time.monotonic() > deadline:
                raise GuestError("the guest has no disk for stick %r" % id)
            time.sleep(0.1)
