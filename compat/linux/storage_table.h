// What the Linux storage backend knows about the machine's disks: read from sysfs and the
// mount table at the moment a query runs, and handed out as the three WMI classes the
// drive scanner walks (disk drives, their partitions, the partitions' logical disks).
#ifndef TAMO_COMPAT_LINUX_STORAGE_TABLE_H
#define TAMO_COMPAT_LINUX_STORAGE_TABLE_H

#include <string>
#include <string_view>
#include <vector>

namespace tamo::storage {

// One line of the mount table that names a mounted filesystem.
struct MountEntry {
    unsigned id = 0;         // the mount's id, as statx(STATX_MNT_ID) reports it for its files
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;        // the directory of the filesystem that is mounted, unescaped
    std::string mountPoint;  // where it is mounted, unescaped
    bool readOnly = false;   // the mount, or the filesystem under it, takes no writes
};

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
    std::string caption;  // vendor and model, trimmed, joined by one space
    std::vector<Partition> partitions;  // in partition-number order
};

// Undoes the octal escapes (\040 space, \011 tab, \012 newline, \134 backslash, any \ooo)
// the kernel writes into the mount table; anything else is kept as it stands.
std::string unescapeMountField(std::string_view field);

// Parses /proc/<pid>/mountinfo text. Lines that do not have the fields a mount line must
// have (ids, major:minor, root, mount point) are skipped, and so are mounts out of sight:
// those a later line mounts over, at the same folder or at a folder above it (unless that
// later mount is one they are themselves mounted on). A file written under a hidden
// mount's folder lands on the filesystem on top.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// Parses a sysfs "dev" attribute ("8:17\n"); false when it is not major:minor.
bool parseDevNumbers(std::string_view text, unsigned& major, unsigned& minor);

// Trims the blanks sysfs leaves around vendor and model strings and joins the non-empty
// ones with one space.
std::string joinCaption(std::string_view vendor, std::string_view model);

// The disk drives under <sysfsRoot>/block: those with a "device" link (which excludes
// loop, ram, device-mapper and other virtual block devices) that are disks, not optical
// or tape units; with their partitions and each partition's mount points taken from
// `mounts`.
std::vector<Disk> readDisks(const std::string& sysfsRoot, const std::vector<MountEntry>& mounts);

// The disk drives under <sysfsRoot>/block, as readDisks gives them, with their captions
// only; no partition is read. Whether an entry is a disk drive and its caption are read
// once per /sys/block entry and kept for the process (a re-plugged device is a new entry);
// a call over entries seen before lists the folder and reads nothing else. Kept only where
// the folder is on sysfs or tmpfs, which never give a new entry a removed one's inode.
std::vector<Disk> readDiskCaptions(const std::string& sysfsRoot);

// The partitions of the disk drive <sysfsRoot>/block/<diskName>, without mount points;
// none when there is no such disk drive.
std::vector<Partition> readPartitions(const std::string& sysfsRoot, const std::string& diskName);

// The partition named `partitionName` (of any disk drive) with its mount points, as
// readStorage would give it; none when no disk drive has it. Only the disks that can hold
// that partition are read, and only the mount lines of its filesystem.
std::vector<Partition> readPartitionMounts(const std::string& sysfsRoot,
                                           const std::string& mountTablePath,
                                           const std::string& partitionName);

// Reads the mount table at `path` and the disks under `sysfsRoot`.
std::vector<Disk> readStorage(const std::string& sysfsRoot, const std::string& mountTablePath);

// The logical disk id of a mount point: the mount point followed by "/", so that the id
// followed directly by a file name names that file on the mounted filesystem.
std::string logicalDiskId(const std::string& mountPoint);

} // namespace tamo::storage

#endif // TAMO_COMPAT_LINUX_STORAGE_TABLE_H
