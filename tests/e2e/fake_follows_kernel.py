#!/usr/bin/python3
"""The e2e's simulated stick and its UDisks2 double, held against a real kernel's.

kernel_stick.json beside this file is what Debian 12's kernel, udev and udisksd made of a
qemu USB stick (vendor "Ardento", product "TAMO", 64 MiB, one partition at 1 MiB), as
tests/kernel/stick_facts.py recorded it. This builds the simulated stick of the same make
and size (tamo_device.py), shows its partition to the UDisks2 double as the e2e does, reads
both as the backend reads a disk (tests/tools/sysfs_view.py) and fails on any difference.

What cannot be the same is left out or put as placeholders: each plug's names and numbers
(the disk's name, diskseq, the controller's PCI address); the partition's device number,
which in the fake is the loop device's that the mount table shows; UDisks2's names of the
block device (the loop device's, in the double), and the partition table's object, which
the double does not have.

Usage (root): fake_follows_kernel.py [--record FILE]
Exit status: 0 the same, 1 a difference (listed), 77 skipped (the reason is printed).
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path[0:0] = [HERE, os.path.join(TESTS, "tools"), os.path.join(TESTS, "dbus")]

import sysfs_view  # noqa: E402
import tamo_device  # noqa: E402

RECORD = os.path.join(HERE, "kernel_stick.json")
SKIP = 77
# What UDisks2 says of the stick's partition and drive that the double must say too.
UDISKS_KEYS = ("Block.DeviceNumber", "Block.Drive", "Block.IdUsage", "Block.IdType", "Block.IdLabel",
               "Block.Size", "Block.ReadOnly", "Block.HintAuto", "Block.HintSystem", "Block.HintIgnore",
               "Filesystem.MountPoints", "Filesystem.Size", "Partition.Number", "Partition.Offset",
               "Partition.Size", "Drive.Vendor", "Drive.Model", "Drive.Serial", "Drive.Size",
               "Drive.ConnectionBus", "Drive.Removable", "Drive.MediaRemovable", "Drive.Ejectable")


def udisks_shape(view, partition_dev):
    """The keys compared, the partition's device number as "<dev1>"."""
    major, minor = (int(n) for n in partition_dev.split(":"))
    out = {k: view.get(k) for k in UDISKS_KEYS}
    if out["Block.DeviceNumber"] == os.makedev(major, minor):
        out["Block.DeviceNumber"] = "<dev1>"
    return out


def fake_views(stick):
    """The simulated stick's sysfs record and what the UDisks2 double says of it."""
    import e2e
    from private_system_bus import PrivateSystemBus

    size_mib = stick["size"] >> 20
    start_mib = stick["partition start"] >> 20
    with tamo_device.SimulatedSystem() as system:
        disk = system.add_disk(vendor=stick["vendor"], model=stick["product"],
                               partitions=(("ext4", size_mib - start_mib),))
        part = disk.partitions[0]
        sysfs = sysfs_view.disk_view(disk.name)
        bus = PrivateSystemBus(udisks=[]).start()
        try:
            e2e.show_to_udisks(bus, part, {"fat32": "vfat", "fat16": "vfat"}.get(stick["fs"], stick["fs"]))
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
            udisks = sysfs_view.udisks_view(part.major_minor)
        finally:
            bus.stop()
    return sysfs, udisks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", default=RECORD)
    args = parser.parse_args()
    why = tamo_device.skip_reason()
    if why:
        print("fake device: skipped: " + why)
        return SKIP
    tamo_device.in_private_namespace()
    with open(args.record) as f:
        kernel = json.load(f)
    sysfs, udisks = fake_views(kernel["stick"])
    rows = [("sysfs " + k, a, b) for k, a, b in
            sysfs_view.differences(sysfs_view.shape(kernel["sysfs"]), sysfs_view.shape(sysfs))]
    real_dev = kernel["sysfs"]["<part1>/dev"].strip()
    fake_dev = sysfs["<part1>/dev"].strip() if sysfs.get("<part1>/dev") else "0:0"
    rows += [("UDisks2 " + k, a, b) for k, a, b in
             sysfs_view.differences(udisks_shape(kernel["udisks"], real_dev), udisks_shape(udisks, fake_dev))]
    for key, real, fake in rows:
        print("  %s\n      kernel: %r\n      fake:   %r" % (key, real, fake))
    print("fake device: %s (kernel %s)" % ("as the kernel makes it" if not rows else
                                           "%d differences from the kernel's" % len(rows), kernel["kernel"]))
    return 1 if rows else 0


if __name__ == "__main__":
    sys.exit(main())
