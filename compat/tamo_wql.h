// The WMI texts of the drive scanner: it builds its queries from them, and whatever
// answers in place of Windows' WMI (the Linux storage backend, the WMI double of the
// tests) recognises them by the same texts. Windows' own WMI knows them as written here;
// the scanner's tests hold the queries it must send, letter for letter.
#ifndef TAMO_COMPAT_TAMO_WQL_H
#define TAMO_COMPAT_TAMO_WQL_H

namespace tamo::wql {

inline constexpr const wchar_t* kNamespace = L"root\\CIMV2";
inline constexpr const wchar_t* kLanguage = L"WQL";
inline constexpr const wchar_t* kDriveQuery = L"SELECT * FROM Win32_DiskDrive";
// The partition query names a disk drive's DeviceID, the logical-disk query a partition's,
// between these two parts each.
inline constexpr const wchar_t* kPartitionsBefore = L"Associators of {Win32_DiskDrive.DeviceID='";
inline constexpr const wchar_t* kPartitionsAfter = L"'} where AssocClass=Win32_DiskDriveToDiskPartition";
inline constexpr const wchar_t* kLogicalBefore = L"Associators of {Win32_DiskPartition.DeviceID='";
inline constexpr const wchar_t* kLogicalAfter = L"'} where AssocClass=Win32_LogicalDiskToPartition";
// A disk drive's DeviceID is a device path: these four characters, then the device's name.
inline constexpr const wchar_t* kDevicePathPrefix = L"\\\\.\\";

} // namespace tamo::wql

#endif // TAMO_COMPAT_TAMO_WQL_H
