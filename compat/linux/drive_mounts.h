// Which filesystem stood behind each mount folder the storage backend handed out as a
// drive id. The drive id the window gets is only a path; by the time the copy opens it,
// something else may be mounted there (a second stick, a tmpfs, an automounter's mount on
// top). The detection thread asks here, right after the scan, which filesystem the id
// named (identifyVolume), and hands that to the window with the id for the copy.
#ifndef TAMO_COMPAT_LINUX_DRIVE_MOUNTS_H
#define TAMO_COMPAT_LINUX_DRIVE_MOUNTS_H

#include <string>

namespace tamo::storage {

// The filesystem of a partition as the mount table showed it.
struct DriveMount {
    unsigned major = 0;   // the partition's device number, which its files' st_dev carries
    unsigned minor = 0;
    unsigned mountId = 0; // the mount's id, which statx(STATX_MNT_ID) reports for its files
};

// The storage backend: `folder` (a mount point, without the drive id's trailing slash) is
// being handed out as a drive id, with `mount` behind it. Replaces what an earlier pass
// found there. Safe from any thread.
void rememberDriveMount(const std::string& folder, const DriveMount& mount);

enum class DriveMountLookup {
    nothingHandedOut, // no drive id was handed out in this process (the scan was answered
                      // by another WMI, as in tests with a WMI double): nothing to compare with
    found,            // `mount` holds what was behind the folder
    notHandedOut,     // drive ids were handed out, but never this folder
};

// What was behind `folder` when it was last handed out. Safe from any thread.
DriveMountLookup findDriveMount(const std::string& folder, DriveMount& mount);

} // namespace tamo::storage

#endif // TAMO_COMPAT_LINUX_DRIVE_MOUNTS_H
