// What the drive query keeps of the disks it has seen, from one pass to the next: the
// drive query runs five times a second for as long as the program waits, over disks that
// are almost always the same.
#ifndef TAMO_COMPAT_LINUX_DISK_CACHE_H
#define TAMO_COMPAT_LINUX_DISK_CACHE_H

#include "sysfs_disks.h"

#include <string>
#include <vector>

namespace tamo::storage {

// The disk drives under <sysfsRoot>/block, as readDisks gives them, with their captions
// only; no partition is read. Whether an entry is a disk drive and its caption are read
// once per /sys/block entry and kept for the process (a re-plugged device is a new entry);
// a call over entries seen before lists the folder and reads nothing else. Kept only where
// the folder is on sysfs or tmpfs, which never give a new entry a removed one's inode.
std::vector<Disk> readDiskCaptions(const std::string& sysfsRoot);

} // namespace tamo::storage

#endif // TAMO_COMPAT_LINUX_DISK_CACHE_H
