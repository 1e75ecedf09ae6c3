#!/usr/bin/python3
"""What a USB disk looks like to the updater's Linux backend, as one comparable record.

The same reader runs on a real kernel's /sys (in the kernel suite's guest) and on the e2e's
simulated tree (bind-mounted over /sys in its private namespace), so the two can be laid
side by side:

    disk_view("sdb")         every attribute and link of /sys/block/sdb that the backend
                             reads, and those that give the device its shape: the disk's
                             and its partitions' attributes and uevent files, the `device`
                             link and the SCSI unit behind it, each parent up to the USB
                             controller with its bus and driver, the class and dev links
    udisks_view(devnum)      what UDisks2 on the system bus says of the block device with
                             that number and of its drive
    shape(view)              the record with what differs from one plug to the next (the
                             disk's and partitions' names, device numbers, diskseq, the
                             controller's PCI address) put as placeholders
    differences(a, b)        [(key, a's value, b's value)] where two shapes differ

From a shell: sysfs_view.py disk NAME | sysfs_view.py udisks MAJOR:MINOR  (JSON out).
"""

import json
import os
import re
import sys

# A disk's own attributes, and each partition's.
DISK_FILES = ("dev", "size", "removable", "ro", "diskseq", "uevent")
PARTITION_FILES = ("partition", "start", "size", "dev", "ro", "uevent")
# Of the SCSI unit behind the disk's `device` link; `rev` is left out: it is the unit's
# firmware revision (qemu's own version under qemu), which nothing reads.
UNIT_FILES = ("vendor", "model", "type", "uevent")
UNIT_LINKS = ("subsystem", "driver")
# Of each parent between the unit and the USB controller, the uevent lines that say what
# it is (the USB ids and descriptors are the device maker's, and qemu's under qemu).
PARENT_KEYS = ("DEVTYPE", "DRIVER", "INTERFACE")


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "surrogateescape")
    except OSError:
        return None


def _link(path):
    try:
        return "-> " + os.readlink(path)
    except OSError:
        return None


def _link_name(path):
    try:
        return os.path.basename(os.readlink(path))
    except OSError:
        return None


def _uevent_keys(path, keys):
    text = _read(path)
    if text is None:
        return None
    return "".join(line + "\n" for line in text.splitlines() if line.split("=", 1)[0] in keys)


def disk_view(name, sys_root="/sys"):
    """The record of /sys/block/<name>: {key: file content, or "-> link text"; None when absent}."""
    block = os.path.join(sys_root, "block", name)
    view = {"block/<disk>": _link(block)}
    for attr in DISK_FILES:
        view[attr] = _read(os.path.join(block, attr))
    view["subsystem"] = _link(os.path.join(block, "subsystem"))
    device = os.path.join(block, "device")
    view["device"] = _link(device)
    for attr in UNIT_FILES:
        view["device/" + attr] = _read(os.path.join(device, attr))
    for attr in UNIT_LINKS:
        view["device/" + attr] = _link(os.path.join(device, attr))
    # The parents, from the unit's up: their names, buses and drivers, up to and without
    # the USB controller (a PCI device).
    here = os.path.realpath(device)
    devices = os.path.join(os.path.realpath(sys_root), "devices")
    level = 0
    while True:
        parent = os.path.dirname(here)
        if parent == here or not parent.startswith(devices + "/"):
            break
        level += 1
        bus = _link_name(os.path.join(parent, "subsystem"))
        key = "device/" + "../" * level
        view[key + "(name)"] = os.path.basename(parent)
        view[key + "subsystem"] = bus
        view[key + "driver"] = _link_name(os.path.join(parent, "driver"))
        view[key + "uevent"] = _uevent_keys(os.path.join(parent, "uevent"), PARENT_KEYS)
        if bus == "pci" or bus is None:
            break
        here = parent
    view["device (resolved)"] = os.path.relpath(os.path.realpath(device), os.path.realpath(sys_root))
    partitions = sorted((child for child in os.listdir(block)
                         if child.startswith(name) and os.path.exists(os.path.join(block, child, "partition"))),
                        key=lambda child: (len(child), child))
    view["partitions"] = " ".join(partitions)
    for i, child in enumerate(partitions, start=1):
        key = "<part%d>" % i
        for attr in PARTITION_FILES:
            view[key + "/" + attr] = _read(os.path.join(block, child, attr))
        view[key + "/subsystem"] = _link(os.path.join(block, child, "subsystem"))
        view["class/block/" + key] = _link(os.path.join(sys_root, "class", "block", child))
        dev = (view[key + "/dev"] or "").strip()
        view["dev/block/<dev of %s>" % key] = _link(os.path.join(sys_root, "dev", "block", dev)) if dev else None
    view["class/block/<disk>"] = _link(os.path.join(sys_root, "class", "block", name))
    dev = (view["dev"] or "").strip()
    view["dev/block/<disk's dev>"] = _link(os.path.join(sys_root, "dev", "block", dev)) if dev else None
    return view


def udisks_view(major_minor):
    """What UDisks2 on the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the system's) says of
    the block device `major_minor` and its drive."""
    import dbus
    major, minor = (int(n) for n in major_minor.split(":"))
    number = os.makedev(major, minor)
    manager = dbus.Interface(dbus.SystemBus().get_object("org.freedesktop.UDisks2", "/org/freedesktop/UDisks2"),
                             "org.freedesktop.DBus.ObjectManager")
    objects = manager.GetManagedObjects()
    view = {}
    for path, interfaces in objects.items():
        block = interfaces.get("org.freedesktop.UDisks2.Block")
        if block is None or int(block["DeviceNumber"]) != number:
            continue
        view["block path"] = str(path)
        for iface, props in interfaces.items():
            short = iface.rsplit(".", 1)[1]
            for key, value in props.items():
                view["%s.%s" % (short, key)] = _plain(value)
        drive = objects.get(block["Drive"], {}).get("org.freedesktop.UDisks2.Drive", {})
        for key, value in drive.items():
            view["Drive.%s" % key] = _plain(value)
    return view


def _plain(value):
    """A D-Bus value as JSON-able Python: byte strings as text (without the final NUL)."""
    import dbus
    if isinstance(value, dbus.Array) and value.signature == "y":
        return bytes(value).rstrip(b"\0").decode("utf-8", "surrogateescape")
    if isinstance(value, dbus.Array):
        return [_plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (int, float)):
        return int(value) if not isinstance(value, float) else float(value)
    return str(value)


_PCI = re.compile(r"\b[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-9a-f]\b")


def shape(view):
    """The record with each plug's own numbers and names as placeholders: <disk>, <part1>...,
    <dev> (the disk's major:minor), <dev1>... (its partitions'), <seq> (diskseq), <n>
    (MAJOR and MINOR in uevents), <pci> (the controller's address)."""
    disk = (view.get("block/<disk>") or "").rsplit("/", 1)[-1]
    parts = (view.get("partitions") or "").split()
    numbers = [(view.get(k) or "").strip() for k in ["dev"] + ["<part%d>/dev" % i for i in range(1, len(parts) + 1)]]
    seq = (view.get("diskseq") or "").strip()

    def put(key, text):
        if not isinstance(text, str):
            return text
        if key == "diskseq" and seq:
            return text.replace(seq, "<seq>")
        if key == "partitions":
            return " ".join("<part%d>" % i for i in range(1, len(parts) + 1))
        text = _PCI.sub("<pci>", text)
        for i, p in sorted(enumerate(parts, start=1), key=lambda ip: -len(ip[1])):
            text = re.sub(r"\b%s\b" % re.escape(p), "<part%d>" % i, text)
        if disk:
            text = re.sub(r"\b%s\b" % re.escape(disk), "<disk>", text)
        for i, n in enumerate(numbers):
            if n:
                text = re.sub(r"(?<![\w:])%s(?![\w:])" % re.escape(n), "<dev%s>" % (i or ""), text)
        text = re.sub(r"^(MAJOR|MINOR)=\d+$", r"\1=<n>", text, flags=re.M)
        if seq:
            text = re.sub(r"^DISKSEQ=%s$" % re.escape(seq), "DISKSEQ=<seq>", text, flags=re.M)
        return text

    return {k: put(k, v) for k, v in view.items()}


def differences(a, b):
    """(key, a's value, b's value) for every key whose values differ, in a's order then b's."""
    keys = list(a) + [k for k in b if k not in a]
    return [(k, a.get(k), b.get(k)) for k in keys if a.get(k) != b.get(k)]


def main(argv):
    if len(argv) == 3 and argv[1] == "disk":
        print(json.dumps(disk_view(argv[2]), indent=1, sort_keys=False))
        return 0
    if len(argv) == 3 and argv[1] == "udisks":
        print(json.dumps(udisks_view(argv[2]), indent=1, sort_keys=True))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
