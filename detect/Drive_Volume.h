#ifndef TAMO_DRIVE_VOLUME_H
#define TAMO_DRIVE_VOLUME_H

#include <cstdint>
#include <string>

// What detection learnt of the volume behind the drive id it found, handed with the id to
// the copy: between the scan and the copy the id may come to name another volume (a drive
// letter given to another stick, a filesystem mounted over the device's folder), and the
// firmware must land on the device that was detected or nowhere.
struct Drive_Volume {
    enum State {
        // No scan handed this id out (a copy started by hand, the tests of the copy alone):
        // the copy checks only what the folder itself shows.
        unscanned,
        // The scan found the id but could not tell which volume it named: the copy fails.
        unidentified,
        // The fields below name the volume.
        identified,
    };
    State state = unscanned;

    // Linux: the filesystem mounted at the drive id's folder when it was scanned, by its
    // device number and mount id (statx STATX_MNT_ID).
    unsigned major = 0;
    unsigned minor = 0;
    std::uint64_t mountId = 0;

    // Windows: the volume the drive letter named, as volumeIdentityOf gives it
    // (Volume_Identity_msw.h): its volume GUID path, or the root folder's identity for a
    // drive with no volume of its own.
    std::wstring volumeName;
};

#endif
