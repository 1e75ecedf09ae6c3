#include "detect/Volume_Identity.h"

#include <windows.h>

Drive_Volume identifyVolume(const wxString& driveId)
{
    // The scan hands out a drive letter and colon ("E:"); Windows asks for the root folder.
    std::wstring root(driveId.wc_str());
    if (root.empty() || root.back() != L'\\')
        root += L'\\';
    // A volume GUID path is 49 characters and its terminator; MAX_PATH leaves room to spare.
    wchar_t name[MAX_PATH + 1] = {};
    Drive_Volume volume;
    volume.state = Drive_Volume::unidentified;
    if (GetVolumeNameForVolumeMountPointW(root.c_str(), name, MAX_PATH + 1) && name[0] != L'\0') {
        volume.state = Drive_Volume::identified;
        volume.volumeName = name;
    }
    return volume;
}
