"""A container that boots this machine's own systemd as its PID 1, for tests.

Debian's systemd (package systemd-container for systemd-nspawn) boots from the host's own
/usr in about a second, whatever runs as PID 1 of the host:

    systemd-nspawn --directory=/ --volatile=yes --boot --register=no --keep-unit ...

--volatile=yes gives the container a tmpfs root with the host's /usr read-only: its /etc,
/var, /run and /tmp are its own and go with it. Two things keep the host clean:
- nspawn is started from a cgroup of this run's own (made in every cgroup hierarchy
  systemd uses here: the unified one, and the named "systemd" one of a hybrid layout);
  --keep-unit makes nspawn put its supervisor and the container's payload below it instead
  of asking a host systemd (there is none) for a scope. The cgroups are removed at the end.
- nspawn runs in a private mount namespace with a tmpfs on /run/systemd, where it would
  otherwise leave its nspawn* folders on the host's /run.
The container has a private network (X's abstract sockets are its own), its own machine
name (a unique one per run), and the folders given bound in at the same paths.

    with Container("tamo-sd-123", binds=[work], binds_ro=[repo], devices=["/dev/fuse"]) as c:
        c.run(["systemctl", "is-system-running"])     # nsenter into all its namespaces

Everything started here is ended by its pid; what is left afterwards is reported by
leftovers().
"""

import os
import shutil
import signal
import subprocess
import time

CGROUP_ROOTS = ("/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd")
# Units a booted container does not need, and that would slow it or reach for the host.
MASKED = ("systemd-firstboot.service", "systemd-networkd.service", "systemd-networkd.socket",
          "systemd-timesyncd.service", "systemd-homed.service", "systemd-userdbd.socket",
          "console-getty.service", "getty@.service", "systemd-machine-id-commit.service",
          "udisks2.service", "postgresql.service", "postgresql@.service", "cron.service",
          "ssh.service", "systemd-resolved.service")


def cgroup_roots():
    """The cgroup hierarchies the container's cgroup must be made in."""
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        return ["/sys/fs/cgroup"]  # the unified hierarchy alone
    return [r for r in CGROUP_ROOTS if os.path.isdir(r)]


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (systemd-nspawn, cgroups, mount namespaces)"
    for tool in ("systemd-nspawn", "unshare", "nsenter"):
        if shutil.which(tool) is None:
            return "missing tool: %s (package systemd-container / util-linux)" % tool
    if not os.path.exists("/lib/systemd/systemd") and not os.path.exists("/usr/lib/systemd/systemd"):
        return "no systemd to boot (package systemd)"
    roots = cgroup_roots()
    if not roots or (roots != ["/sys/fs/cgroup"] and "/sys/fs/cgroup/unified" not in roots):
        return "no cgroup hierarchy systemd can run in (/sys/fs/cgroup/unified or cgroup2)"
    return None


class Container:
    def __init__(self, name, binds=(), binds_ro=(), devices=(), log_path=None):
        self.name = name
        self.binds, self.binds_ro, self.devices = list(binds), list(binds_ro), list(devices)
        self.log_path = log_path or os.devnull
        self.cgroups = [os.path.join(root, name) for root in cgroup_roots()]
        self.proc = None
        self.init_pid = None

    def _join_cgroups(self):
        for cg in self.cgroups:
            with open(os.path.join(cg, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

    def start(self, timeout=60):
        for cg in self.cgroups:
            os.mkdir(cg)
        args = ["systemd-nspawn", "--quiet", "--directory=/", "--volatile=yes", "--boot", "--register=no",
                "--keep-unit", "--machine=" + self.name, "--private-network", "--console=read-only"]
        args += ["--bind=" + b for b in self.binds + self.devices] + ["--bind-ro=" + b for b in self.binds_ro]
        args += ["--", "systemd.firstboot=off"] + ["systemd.mask=" + u for u in MASKED]
        # /run/systemd of the host, if it has one, gets a private tmpfs: nspawn's own
        # folders land there; without it, all of /run does.
        script = ('if [ -d /run/systemd ]; then mount -t tmpfs tamo-nspawn /run/systemd; '
                  'else mount -t tmpfs tamo-nspawn /run; fi && exec "$@"')
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                      script, "sh"] + args, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, preexec_fn=self._join_cgroups)
        log.close()
        deadline = time.monotonic() + timeout
        init_procs = os.path.join(self.cgroups[0], "payload", "init.scope", "cgroup.procs")
        while self.init_pid is None:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the container did not boot (see %s)" % self.log_path)
            try:
                with open(init_procs) as f:
                    pids = f.read().split()
                self.init_pid = int(pids[0]) if pids else None
            except OSError:
                pass
            time.sleep(0.05)
        while True:
            state = self.run(["systemctl", "is-system-running"], check=False).stdout.strip()
            if state in ("running", "degraded"):
                return self
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the container's systemd is %r, not running (see %s)" % (state, self.log_path))
            time.sleep(0.1)

    def command(self, argv):
        """argv run inside all of the container's namespaces."""
        return ["nsenter", "-t", str(self.init_pid), "-a", "--"] + list(argv)

    def run(self, argv, check=True, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        return subprocess.run(self.command(argv), check=check, text=True, **kw)

    def stop(self, timeout=30):
        """Powers the container off (SIGTERM to nspawn), then removes its cgroups."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # Whatever is still in the cgroups (nothing, after an orderly poweroff) is ended by pid.
        deadline = time.monotonic() + 10
        while self._procs() and time.monotonic() < deadline:
            for pid in self._procs():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        for cg in self.cgroups:
            for folder, _, _ in sorted(os.walk(cg), key=lambda w: -w[0].count("/")):
                try:
                    os.rmdir(folder)
                except OSError:
                    pass

    def _procs(self):
        pids = set()
        for cg in self.cgroups:
            for folder, _, files in os.walk(cg):
                if "cgroup.procs" in files:
                    try:
                        with open(os.path.join(folder, "cgroup.procs")) as f:
                            pids.update(int(p) for p in f.read().split())
                    except OSError:
                        pass
        return sorted(pids)

    def leftovers(self):
        """What of the container is still on the host: cgroups, processes, nspawn's folders
        in the host's /run, mounts of its name."""
        left = [cg for cg in self.cgroups if os.path.exists(cg)]
        left += ["process %d" % p for p in self._procs()]
        if os.path.isdir("/run/systemd"):
            left += [os.path.join("/run/systemd", n) for n in os.listdir("/run/systemd") if n.startswith("nspawn")]
        with open("/proc/self/mountinfo") as f:
            left += ["mount " + line.split()[4] for line in f if self.name in line]
        return left

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
