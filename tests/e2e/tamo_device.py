"""A simulated TAMO device for running the real tamo-updater binary on Linux.

The updater finds the device the way the Linux storage backend looks at any disk: a
/sys/block/<name> entry with a `device` link (vendor and model under it), partitions as
<name>N children whose `dev` file holds "major:minor", and mounts in /proc/self/mountinfo
matched by that major:minor. This module builds such a tree on a tmpfs and bind-mounts it
over the block-device folders of /sys, and gives every partition a real loop device over a
small filesystem image (ext4, or exFAT through exfat-fuse), so the copy lands on a real
mounted filesystem and the partition's `dev` is what the mount table shows. A partition can
also be our misbehaving FUSE device (tests/tools/faulty_fs.py) over a backing folder: its
`dev` is then the FUSE mount's anonymous 0:N number, which is what the mount table shows
for it.

All of it only works inside a private mount namespace, as root:
    unshare -m --propagation private /usr/bin/python3 script.py
`in_private_namespace()` re-executes the calling script that way. Nothing here touches the
host's view: /media is a private tmpfs, the bind mounts vanish with the namespace, and every
loop device and FUSE daemon started here is ended here, by its own id.
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

# The block-device folders of sysfs that the fixture replaces.
SYS_BLOCK = "/sys/block"
SYS_CLASS_BLOCK = "/sys/class/block"
SYS_DEV_BLOCK = "/sys/dev/block"
# Where the fake USB devices hang in /sys/devices. A bind mount needs an existing folder,
# and sysfs lets nobody create one, so the fixture takes over the PCI root (whose real
# content nothing in the updater's process reads once /sys/block is replaced).
DEVICE_ROOTS = ("/sys/devices/pci0000:00", "/sys/devices/platform")
MEDIA = "/media"
# The USB controller the fake disks are plugged into, and the bus number of its root hub
# they hang on, as a PC's xHCI controller shows them.
CONTROLLER = "0000:00:14.0"
USB_BUS = 2
# The kernel numbers SCSI hosts from 0 and gives each the lowest number free; a PC's SATA
# ports take the first ones. A disk's own sequence number (diskseq) is never given again
# while the system runs; the fake's start where a PC's loop devices and disks leave off.
FIRST_USB_HOST = 6
FIRST_DISKSEQ = 17

FAULTY_FS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "faulty_fs.py")

_NAMESPACE_MARK = "TAMO_E2E_PRIVATE_NS"
_BASE_DIR = "TAMO_E2E_RUN_DIR"


def skip_reason():
    """Why the simulated device cannot run here, or None when it can."""
    if os.geteuid() != 0:
        return "needs root (mount namespaces, loop devices, bind mounts over /sys)"
    if not os.path.exists("/dev/loop-control") and not os.path.exists("/dev/loop0"):
        return "no loop devices (/dev/loop-control missing)"
    for tool in ("unshare", "losetup", "mount", "umount", "mkfs.ext4"):
        if shutil.which(tool) is None:
            return "missing tool: " + tool
    if not any(os.path.isdir(r) for r in DEVICE_ROOTS):
        return "no folder under /sys/devices to hang the fake device on"
    return None


def exfat_available():
    return (shutil.which("mount.exfat-fuse") is not None and shutil.which("mkfs.exfat") is not None
            and os.path.exists("/dev/fuse"))


def faulty_fs_available():
    if not os.path.exists("/dev/fuse") or not os.path.exists(FAULTY_FS):
        return False
    return subprocess.run(["/usr/bin/python3", "-c", "import fusepy"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def in_private_namespace(argv=None):
    """Re-execute this script inside a private mount namespace unless it already runs in one.

    Returns only inside the namespace; the outer process exits with the inner one's status.
    SIGTERM, like SIGINT, ends the inner script through its cleanup (it raises
    KeyboardInterrupt there). Should the inner process die without cleaning up, the outer
    one detaches the loop devices whose images lie in the run's folder. Anything of the
    run still there after that (a loop device, the folder) is reported, and the run fails.
    """
    if os.environ.get(_NAMESPACE_MARK) == str(os.getpid()):
        signal.signal(signal.SIGTERM, _interrupt)
        return
    argv = argv if argv is not None else [sys.executable] + sys.argv
    base = tempfile.mkdtemp(prefix="tamo-device-run-")
    env = dict(os.environ, **{_BASE_DIR: base})
    # unshare execs the shell in the same process and the shell execs python, so the mark
    # carries the pid that the inner script will see.
    proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "--",
                             "/bin/sh", "-c", 'export %s=$$; exec "$@"' % _NAMESPACE_MARK, "sh"]
                            + argv, env=env)
    signal.signal(signal.SIGTERM, lambda signum, frame: proc.send_signal(signum))
    status = 1
    try:
        while True:
            try:
                status = proc.wait()
                break
            except KeyboardInterrupt:
                # The inner script got the same SIGINT from the terminal, or gets it now.
                proc.send_signal(signal.SIGINT)
    finally:
        _detach_loops_under(base)
        shutil.rmtree(base, ignore_errors=True)
        left = _left_behind(base)
        if left:
            sys.stderr.write("tamo_device: left behind by this run: %s\n" % ", ".join(left))
            status = status or 1
    sys.exit(128 - status if status < 0 else status)  # killed by a signal: 128 + its number


def _interrupt(signum, frame):
    raise KeyboardInterrupt("signal %d" % signum)


def _left_behind(base):
    """The loop devices over images in `base`, and `base` itself, still there. A loop
    device whose last mount went with the namespace is freed a moment later."""
    deadline = time.monotonic() + 3
    while True:
        left = [name for name, _ in _loops_under(base)]
        if os.path.lexists(base):
            left.append(base)
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


def _loops_under(folder):
    listing = subprocess.run(["losetup", "--list", "--noheadings", "--raw", "--output", "NAME,BACK-FILE"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    for line in listing.splitlines():
        name, _, back = line.partition(" ")
        if back.startswith(folder + "/"):
            yield name, back


def _detach_loops_under(folder):
    for name, _ in list(_loops_under(folder)):
        subprocess.run(["losetup", "--detach", name], stderr=subprocess.DEVNULL)


def _die_with_parent():
    # A FUSE daemon outliving its test would keep the namespace and the loop device.
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kw)


def _write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class Partition:
    """One partition of a fake disk: a loop device over an image, mounted when asked."""

    def __init__(self, system, disk, number, image, fs, size_mib, faults=()):
        self.system = system
        self.faults = list(faults)  # faulty_fs.py options, for fs "faulty"
        self.backing = None         # fs "faulty": the folder that holds what the device stored
        self._staging = None
        self.disk = disk
        self.number = number
        self.image = image
        self.fs = fs
        self.size_mib = size_mib
        self.loop = None
        self.rdev = None
        self.mount_point = None
        self.fuse = None        # the exfat-fuse daemon, run in the foreground as our child
        self.read_only = False
        self.start = self.sectors = None  # where it lies on its disk, in 512-byte sectors

    @property
    def name(self):
        return "%s%d" % (self.disk.name, self.number)

    @property
    def major_minor(self):
        return "%d:%d" % (os.major(self.rdev), os.minor(self.rdev))

    def attach(self):
        if self.fs == "faulty":
            self._start_faulty()
            return
        self.loop = _run(["losetup", "--find", "--show", self.image]).stdout.strip()
        self.rdev = os.stat(self.loop).st_rdev

    def _start_faulty(self):
        """Starts the FUSE device at a staging folder: its device number is known only once
        it is mounted, and the disk's sysfs branch needs it. mount() moves it into place."""
        self.backing = os.path.join(self.system.workdir, "%s-stored" % self.name)
        self._staging = os.path.join(self.system.workdir, "%s-staging" % self.name)
        os.makedirs(self.backing)
        os.makedirs(self._staging)
        log = open(os.path.join(self.system.workdir, "faulty-%s.log" % self.name), "w")
        self.fuse = subprocess.Popen(["/usr/bin/python3", FAULTY_FS, self.backing, self._staging] + self.faults,
                                     stdout=log, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        log.close()
        parent = os.stat(self.system.workdir).st_dev
        deadline = time.monotonic() + 10
        while os.stat(self._staging).st_dev == parent:
            if self.fuse.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("faulty_fs did not mount at %s" % self._staging)
            time.sleep(0.02)
        self.rdev = os.stat(self._staging).st_dev

    def mount(self, mount_point, read_only=False):
        """Mount the partition's filesystem at mount_point (created on the private /media)."""
        os.makedirs(mount_point, exist_ok=True)
        self.read_only = read_only
        if self.fs == "faulty":
            # One mount only, at its place: the staging mount goes once bound there (the
            # daemon serves on as long as a mount of its filesystem remains).
            if self._staging is None:
                raise RuntimeError("a faulty_fs partition is mounted once")
            _run(["mount", "--bind"] + (["-o", "ro"] if read_only else []) + [self._staging, mount_point])
            _run(["umount", self._staging])
            self._staging = None
        elif self.fs == "exfat":
            opts = ["-o", "ro"] if read_only else []
            log = open(os.path.join(self.system.workdir, "exfat-%s.log" % self.name), "w")
            # -d keeps the daemon in the foreground, so it stays our child and is ended by pid.
            self.fuse = subprocess.Popen(["mount.exfat-fuse", "-d"] + opts + [self.loop, mount_point],
                                         stdout=log, stderr=subprocess.STDOUT,
                                         preexec_fn=_die_with_parent)
            log.close()
            deadline = time.monotonic() + 10
            while not self._mounted(mount_point):
                if self.fuse.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("exfat-fuse did not mount %s" % self.loop)
                time.sleep(0.02)
        else:
            _run(["mount", "-t", self.fs, "-o", "ro" if read_only else "rw", self.loop, mount_point])
        self.mount_point = mount_point

    def _mounted(self, mount_point):
        with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                fields = line.split(" ")
                if fields[2] == self.major_minor and _unescape(fields[4]) == mount_point:
                    return True
        return False

    def unmount(self):
        if self.mount_point is None and self._staging is None:
            return
        if self.fs == "faulty" and self.fuse is not None and self.fuse.poll() is None:
            # A device stalled on purpose answers again, so that it can end.
            self.fuse.send_signal(signal.SIGUSR1)
        for target in (self.mount_point, self._staging):
            if target is not None and subprocess.run(["umount", target], stderr=subprocess.DEVNULL).returncode != 0:
                # A FUSE device whose daemon is gone leaves a dead mount.
                subprocess.run(["umount", "-l", target], stderr=subprocess.DEVNULL)
        self._staging = None
        if self.fuse is not None:
            try:
                self.fuse.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.fuse.kill()
                self.fuse.wait()
            self.fuse = None
        self.mount_point = None

    def detach(self):
        if self.loop is not None:
            subprocess.run(["losetup", "--detach", self.loop], stderr=subprocess.DEVNULL)
            self.loop = None


def _unescape(field):
    out, i = [], 0
    raw = field.encode("utf-8", "surrogateescape")
    while i < len(raw):
        if raw[i] == 0x5C and i + 3 < len(raw) and all(48 <= c <= 55 for c in raw[i + 1:i + 4]):
            out.append(int(raw[i + 1:i + 4], 8))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return bytes(out).decode("utf-8", "surrogateescape")


class Disk:
    """A fake USB disk in sysfs: vendor, model, partitions, and where it hangs: a USB port
    of the controller's second root hub, the SCSI host the mass-storage driver made for it."""

    def __init__(self, system, name, vendor, model, major_minor, host, scsi_type=0, port=1, diskseq=0):
        self.system = system
        self.scsi_type = scsi_type  # SCSI peripheral type: 0 a disk, 5 an optical unit
        self.name = name
        self.vendor = vendor
        self.model = model
        self.major_minor = major_minor
        self.host = host
        self.port = port
        self.diskseq = diskseq
        # The USB serial number, which UDisks2 names the drive by.
        self.serial = "%s%04d" % ("".join(c for c in model if c.isalnum())[:4].upper() or "DISK",
                                  diskseq - FIRST_DISKSEQ + 1)
        self.partitions = []

    @property
    def size(self):
        """The disk's size in bytes."""
        return (sum(p.size_mib for p in self.partitions) + 1) << 20

    @property
    def scsi_dir(self):
        h = self.host
        return os.path.join(self.interface_dir, "host%d" % h, "target%d:0:0" % h, "%d:0:0:0" % h)

    @property
    def interface_dir(self):
        return os.path.join(self.usb_dir, "%d-%d:1.0" % (USB_BUS, self.port))

    @property
    def usb_dir(self):
        return os.path.join(self.system.root_hub_dir, "%d-%d" % (USB_BUS, self.port))

    @property
    def block_dir(self):
        return os.path.join(self.scsi_dir, "block", self.name)


class SimulatedSystem:
    """The fake block-device view of /sys, the private /media, and the disks plugged into it."""

    def __init__(self, workdir=None):
        if os.environ.get(_NAMESPACE_MARK) is None:
            raise RuntimeError("SimulatedSystem must run inside in_private_namespace()")
        self.workdir = workdir or tempfile.mkdtemp(prefix="tamo-device-", dir=os.environ.get(_BASE_DIR))
        self.fixture = os.path.join(self.workdir, "sys")
        self.device_root = next(r for r in DEVICE_ROOTS if os.path.isdir(r))
        self.disks = []
        self._mounted = []      # our own mounts, in the order made
        self._next_diskseq = FIRST_DISKSEQ
        os.makedirs(self.fixture, exist_ok=True)
        try:
            self._mount(["-t", "tmpfs", "-o", "mode=755", "tamo-sysfs", self.fixture])
            for sub in ("block", "class/block", "dev/block", "devices"):
                os.makedirs(os.path.join(self.fixture, sub))
            self._bind(os.path.join(self.fixture, "block"), SYS_BLOCK)
            self._bind(os.path.join(self.fixture, "class/block"), SYS_CLASS_BLOCK)
            self._bind(os.path.join(self.fixture, "dev/block"), SYS_DEV_BLOCK)
            self._bind(os.path.join(self.fixture, "devices"), self.device_root)
            self._build_controller()
            # Mount points live on a private tmpfs: any name can be made, none lands on the host.
            self._mount(["-t", "tmpfs", "-o", "mode=755", "tamo-media", MEDIA])
        except BaseException:
            self.close()
            raise

    # -- mounts of the fixture itself -------------------------------------------------------

    def _mount(self, args):
        _run(["mount"] + args)
        self._mounted.append(args[-1])

    def _bind(self, src, dst):
        self._mount(["--bind", src, dst])

    # -- disks ------------------------------------------------------------------------------

    def add_disk(self, vendor="Ardento", model="TAMO", partitions=(("ext4", 8),), name=None,
                 images=None, hidden=False, scsi_type=0):
        """Plug in a disk: builds its sysfs branch, then links it into /sys/block last.

        partitions: (filesystem, size in MiB[, faults]) per partition; filesystem "ext4",
        "exfat", or "faulty" (faulty_fs.py with the given options over a backing folder;
        its size is not enforced).
        The disk appears to the updater at once (with hidden, only at show()); its
        partitions have no mount until Partition.mount() is called. A faulty partition
        is mounted at a staging folder from the start: hide its disk until it is mounted
        in place, or the updater may find it there.
        scsi_type 5 makes it an optical unit (a USB gadget's driver CD): "sr<n>", block
        major 11, its one filesystem on the whole unit (no partition table). Every other
        type is a unit the disk driver took ("sd<x>"): 0 direct-access, 14 a reduced-block-
        commands (RBC) unit, as some cheap USB sticks report themselves.
        """
        # Numbers and names as the kernel hands them out: the lowest free one (a disk's
        # letter and minor numbers, its SCSI host, the USB port the next stick goes into),
        # except diskseq, which only grows. The machine's own disk is "sda".
        host = _lowest_free(FIRST_USB_HOST, (d.host for d in self.disks))
        port = _lowest_free(1, (d.port for d in self.disks))
        diskseq = self._next_diskseq
        self._next_diskseq += 1
        if scsi_type == 5:
            number = _lowest_free(0, (int(d.name[2:]) for d in self.disks if d.scsi_type == 5))
            name = name or "sr%d" % number
            disk = Disk(self, name, vendor, model, "11:%d" % number, host, scsi_type, port, diskseq)
        else:
            index = _disk_index(name) if name else -1
            if index < 1:
                index = _lowest_free(1, (_disk_index(d.name) for d in self.disks if d.scsi_type != 5))
            name = name or "sd" + _disk_letters(index)
            disk = Disk(self, name, vendor, model, "8:%d" % (16 * index), host, scsi_type, port, diskseq)
        for n, layout in enumerate(partitions, start=1):
            fs, size_mib = layout[:2]
            image = None
            if fs != "faulty":
                image = os.path.join(self.workdir, "%s%d.img" % (name, n))
                make_image(image, fs, size_mib)
            part = Partition(self, disk, n, image, fs, size_mib, faults=layout[2] if len(layout) > 2 else ())
            part.attach()
            disk.partitions.append(part)
        if scsi_type == 5:
            # The medium's filesystem is the whole unit: the unit's own number is the one the
            # mount table shows.
            disk.major_minor = disk.partitions[0].major_minor
        self._build_sysfs(disk)
        self.disks.append(disk)
        if not hidden:
            self.show(disk)
        return disk

    def show(self, disk):
        """Links a disk built hidden into /sys/block: a scan sees it from now on."""
        rel_devices = os.path.relpath(disk.block_dir, os.path.join(self.fixture, "devices"))
        os.symlink(os.path.join("..", os.path.relpath(self.device_root, "/sys"), rel_devices),
                   os.path.join(self.fixture, "block", disk.name))

    def _at_sys(self, path):
        """Where a path under the fixture's devices/ shows in /sys."""
        return os.path.normpath(os.path.join(self.device_root,
                                             os.path.relpath(path, os.path.join(self.fixture, "devices"))))

    def _sys_link(self, folder, name, target):
        """A link `name` in the fixture's `folder` to the /sys path `target`, written as the
        kernel writes its links: relative, from where the folder shows in /sys."""
        os.symlink(os.path.relpath(target, self._at_sys(folder)), os.path.join(folder, name))

    def _kernel_object(self, folder, bus, driver=None, uevent=""):
        """A device of the kernel's: its folder, its bus and driver links, its uevent."""
        os.makedirs(folder, exist_ok=True)
        self._sys_link(folder, "subsystem", os.path.join("/sys/bus", bus))
        if driver is not None:
            self._sys_link(folder, "driver", os.path.join("/sys/bus", bus, "drivers", driver))
        _write(os.path.join(folder, "uevent"), uevent)

    @property
    def root_hub_dir(self):
        return os.path.join(self.fixture, "devices", CONTROLLER, "usb%d" % USB_BUS)

    def _build_controller(self):
        """The xHCI controller on the PCI bus and its root hub, there before any stick."""
        self._kernel_object(os.path.dirname(self.root_hub_dir), "pci", "xhci_hcd", "DRIVER=xhci_hcd\n")
        self._kernel_object(self.root_hub_dir, "usb", "usb", "DEVTYPE=usb_device\nDRIVER=usb\n")

    def _build_sysfs(self, disk):
        optical = disk.scsi_type == 5
        driver = "sr" if optical else "sd"
        # The USB device, its mass-storage interface (class 8, SCSI commands, bulk-only
        # transport), which the usb-storage driver took and made a SCSI host of, with one
        # target and one unit.
        self._kernel_object(disk.usb_dir, "usb", "usb", "DEVTYPE=usb_device\nDRIVER=usb\n")
        self._kernel_object(disk.interface_dir, "usb", "usb-storage",
                            "DEVTYPE=usb_interface\nDRIVER=usb-storage\nINTERFACE=8/6/80\n")
        scsi = disk.scsi_dir
        self._kernel_object(os.path.dirname(os.path.dirname(scsi)), "scsi", uevent="DEVTYPE=scsi_host\n")
        self._kernel_object(os.path.dirname(scsi), "scsi", uevent="DEVTYPE=scsi_target\n")
        # The kernel driver that took the unit: the CD driver an optical unit, the disk
        # driver anything else that has a block device here.
        self._kernel_object(scsi, "scsi", driver, "DEVTYPE=scsi_device\nDRIVER=%s\nMODALIAS=scsi:t-0x%02x\n"
                            % (driver, disk.scsi_type))
        os.makedirs(os.path.join(scsi, "block"))
        # SCSI inquiry fields come padded with blanks to their fixed widths.
        _write(os.path.join(scsi, "vendor"), disk.vendor.ljust(8) + "\n")
        _write(os.path.join(scsi, "model"), disk.model.ljust(16) + "\n")
        _write(os.path.join(scsi, "rev"), "1.00\n")
        _write(os.path.join(scsi, "type"), "%d\n" % disk.scsi_type)
        bdir = disk.block_dir
        os.makedirs(bdir)
        major, minor = disk.major_minor.split(":")
        _write(os.path.join(bdir, "dev"), disk.major_minor + "\n")
        _write(os.path.join(bdir, "size"), "%d\n" % (disk.size // 512))
        _write(os.path.join(bdir, "removable"), "1\n")
        _write(os.path.join(bdir, "ro"), "0\n")
        _write(os.path.join(bdir, "diskseq"), "%d\n" % disk.diskseq)
        _write(os.path.join(bdir, "uevent"), "MAJOR=%s\nMINOR=%s\nDEVNAME=%s\nDEVTYPE=disk\nDISKSEQ=%d\n"
               % (major, minor, disk.name, disk.diskseq))
        self._sys_link(bdir, "subsystem", "/sys/class/block")
        os.symlink("../../../%d:0:0:0" % disk.host, os.path.join(bdir, "device"))
        rel_devices = os.path.relpath(bdir, os.path.join(self.fixture, "devices"))
        start = 2048
        for part in (disk.partitions if not optical else ()):
            pdir = os.path.join(bdir, part.name)
            os.makedirs(pdir)
            sectors = part.size_mib * 2048
            part.start, part.sectors = start, sectors
            _write(os.path.join(pdir, "dev"), part.major_minor + "\n")
            _write(os.path.join(pdir, "partition"), "%d\n" % part.number)
            _write(os.path.join(pdir, "start"), "%d\n" % start)
            _write(os.path.join(pdir, "size"), "%d\n" % sectors)
            _write(os.path.join(pdir, "ro"), "0\n")
            _write(os.path.join(pdir, "uevent"), "MAJOR=%d\nMINOR=%d\nDEVNAME=%s\nDEVTYPE=partition\n"
                   "DISKSEQ=%d\nPARTN=%d\n" % (os.major(part.rdev), os.minor(part.rdev), part.name,
                                                disk.diskseq, part.number))
            self._sys_link(pdir, "subsystem", "/sys/class/block")
            start += sectors
            self._link_class(os.path.join(rel_devices, part.name), part.name, part.major_minor)
        self._link_class(rel_devices, disk.name, disk.major_minor)
        # The disk becomes visible to a scan only once its whole branch is there (show()).

    def _link_class(self, rel_devices_path, name, major_minor):
        target = os.path.join(os.path.relpath(self.device_root, "/sys"), rel_devices_path)
        os.symlink(os.path.join("../..", target), os.path.join(self.fixture, "class/block", name))
        os.symlink(os.path.join("../..", target), os.path.join(self.fixture, "dev/block", major_minor))

    def remove_disk(self, disk):
        """Unplug a disk: unmount and detach its partitions, take it out of sysfs."""
        if os.path.lexists(os.path.join(self.fixture, "block", disk.name)):
            os.unlink(os.path.join(self.fixture, "block", disk.name))
        for part in disk.partitions:
            part.unmount()
            part.detach()
            for link in (os.path.join(self.fixture, "class/block", part.name),
                         os.path.join(self.fixture, "dev/block", part.major_minor)):
                if os.path.lexists(link):
                    os.unlink(link)
        for link in (os.path.join(self.fixture, "class/block", disk.name),
                     os.path.join(self.fixture, "dev/block", disk.major_minor)):
            if os.path.lexists(link):
                os.unlink(link)
        shutil.rmtree(disk.usb_dir)
        self.disks.remove(disk)

    def close(self):
        """Unmount and detach everything this system made, the newest first."""
        for disk in list(self.disks):
            for part in disk.partitions:
                part.unmount()
                part.detach()
        self.disks = []
        for target in reversed(self._mounted):
            subprocess.run(["umount", target], stderr=subprocess.DEVNULL)
        self._mounted = []
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _lowest_free(first, taken):
    taken = set(taken)
    n = first
    while n in taken:
        n += 1
    return n


def _disk_letters(index):
    """The disk driver's name letters for its index-th disk: a..z, aa..az, ..."""
    letters = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        letters = chr(ord("a") + rest) + letters
    return letters


def _disk_index(name):
    index = 0
    for c in name[2:]:
        if not "a" <= c <= "z":
            return -1  # a name given by the caller
        index = index * 26 + ord(c) - ord("a") + 1
    return index - 1


def make_image(path, fs, size_mib):
    """A fresh filesystem image of size_mib MiB."""
    with open(path, "wb") as f:
        f.truncate(size_mib * 1024 * 1024)
    if fs == "ext4":
        # No journal: a small image keeps its space for data, so "full" is easy to reach.
        _run(["mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-m", "0", "-L", "TAMO", path])
    elif fs == "exfat":
        _run(["mkfs.exfat", "-b", "4096", "-L", "TAMO", path])
    else:
        raise ValueError("unknown filesystem " + fs)


def read_image_file(part, name):
    """The bytes of a file on a partition's filesystem as the device would read them.

    The partition is read through its own mount when it has one; otherwise it is mounted
    read-only at a private folder for the read. A faulty_fs partition is read from its
    backing folder: what the device stored. None when the file does not exist.
    """
    if part.fs == "faulty":
        return _read_if_file(os.path.join(part.backing, name))
    if part.mount_point is not None:
        path = os.path.join(part.mount_point, name)
        return _read_if_file(path)
    probe = tempfile.mkdtemp(prefix="tamo-probe-", dir=part.system.workdir)
    try:
        part.mount(probe, read_only=True)
        return _read_if_file(os.path.join(probe, name))
    finally:
        part.unmount()
        os.rmdir(probe)


def _read_if_file(path):
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(st.st_mode):
        return ("not a file", st.st_mode)
    with open(path, "rb") as f:
        return f.read()
