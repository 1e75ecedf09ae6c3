#ifndef TAMO_DETECT_DRIVE_DETECTOR_H
#define TAMO_DETECT_DRIVE_DETECTOR_H

#include <wx/string.h>

// The drive id of the device's logical disk, as the last pass that reached one stored it
// (a drive letter and colon on Windows, the mount point and "/" on Linux). Empty until a
// pass has found one; a pass that finds nothing leaves it as it was. Detection thread only.
extern wxString detectedDrive;

// Set by the first pass that got past the COM security set-up: it succeeded, or COM said
// security was set already (RPC_E_TOO_LATE, also when something else in the process set
// it first). COM accepts that set-up once per process, so from then on every pass goes on
// whatever the set-up answers. Detection thread only.
extern bool securityInitialized;

// Asks WMI for the disk drives whose caption names the maker, follows them to their
// partitions and logical disks, and stores the logical disk's id in detectedDrive.
class Drive_Detector {
public:
    // One pass. 1 when WMI could not be reached or the disk drives could not be listed;
    // 0 otherwise, whether or not a drive was found.
    int scan();

    // The drive id stored last, empty while none has been found.
    wxString getDrive();
};

#endif // TAMO_DETECT_DRIVE_DETECTOR_H
