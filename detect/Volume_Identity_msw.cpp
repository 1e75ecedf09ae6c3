#include "detect/Volume_Identity.h"
#include "detect/Volume_Identity_msw.h"

#include <windows.h>

#include <cwchar>

std::wstring volumeIdentityOf(const std::wstring& root)
{
    // A volume GUID path is 49 characters and its terminator; MAX_PATH leaves room to spare.
    wchar_t name[MAX_PATH + 1] = {};
    if (GetVolumeNameForVolumeMountPointW(root.c_str(), name, MAX_PATH + 1) && name[0] != L'\0')
        return name;
    // No volume of its own: the root folder itself, by its volume's serial number and its
    // file index, which another folder shown under the same letter does not share.
    const HANDLE folder = CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return std::wstring();
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL known = GetFileInformationByHandle(folder, &info);
    CloseHandle(folder);
    if (!known)
        return std::wstring();
    wchar_t identity[64] = {};
    std::swprintf(identity, sizeof identity / sizeof identity[0], L"root:%08lX:%08lX%08lX",
                  static_cast<unsigned long>(info.dwVolumeSerialNumber), static_cast<unsigned long>(info.nFileIndexHigh),
                  static_cast<unsigned long>(info.nFileIndexLow));
    return identity;
}

Drive_Volume identifyVolume(const wxString& driveId)
{
    // The scan hands out a drive letter and colon ("E:"); Windows asks for the root folder.
    std::wstring root(driveId.wc_str());
    if (root.empty() || root.back() != L'\\')
        root += L'\\';
    Drive_Volume volume;
    volume.state = Drive_Volume::unidentified;
    volume.volumeName = volumeIdentityOf(root);
    if (!volume.volumeName.empty())
        volume.state = Drive_Volume::identified;
    return volume;
}
