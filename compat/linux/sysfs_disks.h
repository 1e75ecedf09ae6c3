// The disk drives the kernel shows under /sys/block: which entries are disk drives, their
// captions, their partitions and the mounts of each partition, read from sysfs at the
// moment a query runs.
#ifndef TAMO_COMPAT_LINUX_SYSFS_DISKS_H
#define TAMO_COMPAT_LINUX_SYSFS_DISKS_H

#include "linux_files.h"
#include "mount_table.h"

#include <string>
#include <string_view>
#include <vector>

namespace tamo::storage {

struct Partition {
    std::string name;                  // kernel name: "sdb1", or "sdb" for an unpartitioned disk
    unsigned major = 0;
    unsigned minor = 0;
    // Mounts of the whole filesystem: the writable ones, then the read-only ones, each in
    // mount-table order. The first is the partition's drive.
    std::vector<std::string> mountPoints;
    std::vector<unsigned> mountIds;    // the mount id of each of mountPoints, in the same order
};

struct Disk {
    std::string name;     // kernel name under /sys/block: "sdb", "nvme0n1"
    std::string caption;  // as Windows names the drive: readCaption
    std::vector<Partition> partitions;  // in partition-number order
};

// Parses a sysfs "dev" attribute ("8:17\n"); false when it is not major:minor.
using files::parseDevNumbers;

// Trims the blanks sysfs leaves around vendor and model strings and joins the non-empty
// ones with one space.
std::string joinCaption(std::string_view vendor, std::string_view model);

// The disk drives under <sysfsRoot>/block: those with a "device" link (which excludes
// loop, ram, device-mapper and other virtual block devices) that are disks, not optical
// or tape units; with their partitions and each partition's mount points taken from
// `mounts`.
std::vector<Disk> readDisks(const std::string& sysfsRoot, const std::vector<MountEntry>& mounts);

// The partitions of the disk drive <sysfsRoot>/block/<diskName>, without mount points;
// none when there is no such disk drive.
std::vector<Partition> readPartitions(const std::string& sysfsRoot, const std::string& diskName);

// The partition named `partitionName` (of any disk drive) with its mount points, as
// readStorage would give it; none when no disk drive has it. Only the disks that can hold
// that partition are read; the mount table is the one currentMountTable keeps.
std::vector<Partition> readPartitionMounts(const std::string& sysfsRoot,
                                           const std::string& mountTablePath,
                                           const std::string& partitionName);

// Reads the mount table at `path` and the disks under `sysfsRoot`.
std::vector<Disk> readStorage(const std::string& sysfsRoot, const std::string& mountTablePath);

// ---- for the backend's own between-pass record of disks (disk_cache.cpp) ----

// <sysfsRoot>/block opened as a folder, or -1.
int openBlockFolder(const std::string& sysfsRoot);

// Whether the entry `name` of the open /sys/block folder `block` is a disk drive.
bool isDiskDrive(int block, const std::string& name);

// The disk drive block/<name>'s caption, as Windows' Win32_DiskDrive names the same unit:
// its vendor and model joined (joinCaption), followed for a unit behind a USB link by what
// Windows' driver for that link adds: " USB Device" for a bulk-only mass-storage device
// (a stick: "Ardento TAMO USB Device"), " SCSI Disk Device" for a USB Attached SCSI one.
std::string readCaption(int block, const std::string& name);

} // namespace tamo::storage

#endif // TAMO_COMPAT_LINUX_SYSFS_DISKS_H
