/*
 * Trims the drive id to the folder form the storage backend remembers, looks it up there, and
 * turns each lookup result into a Drive_Volume state, filling in the device and mount numbers only
 * on a match.
 */
#include "detect/Volume_Identity.h"

#include "drive_mounts.h"

Drive_Volume identifyVolume(const wxString& driveId)
{
    Drive_Volume volume;
    const wxCharBuffer bytes = driveId.fn_str();
    if (!bytes.data()) {
        volume.state = Drive_Volume::unidentified;
        return volume;
    }
    // A drive id is the mount folder and "/"; the backend remembered the folder without it.
    std::string folder(bytes.data());
    // The size check keeps a bare "/" from becoming an empty name; "/media/x/" is looked up as
    // "/media/x".
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    tamo::storage::DriveMount mount;
    switch (tamo::storage::findDriveMount(folder, mount)) {
    case tamo::storage::DriveMountLookup::found:
        volume.state = Drive_Volume::identified;
        volume.major = mount.major;
        volume.minor = mount.minor;
        volume.mountId = mount.mountId;
        break;
    case tamo::storage::DriveMountLookup::notHandedOut:
        volume.state = Drive_Volume::unidentified;
        break;
    case tamo::storage::DriveMountLookup::nothingHandedOut:
        volume.state = Drive_Volume::unscanned;
        break;
    }
    return volume;
}
