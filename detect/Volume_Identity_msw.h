#ifndef TAMO_DETECT_VOLUME_IDENTITY_MSW_H
#define TAMO_DETECT_VOLUME_IDENTITY_MSW_H

#include <string>

// The volume behind a drive's root folder ("E:\"), as detection records it and the copy
// checks it again: its volume GUID path where Windows gives the letter one (every local
// disk volume); otherwise (a drive Windows maps to no volume of its own, as Wine does with
// a folder it shows as a drive) its root folder, by the volume serial number and the
// folder's file index ("root:1A2B3C4D:0000000000A74669"). Empty when Windows answers
// neither. Two answers are equal only when both name the same volume the same way.
std::wstring volumeIdentityOf(const std::wstring& root);

#endif // TAMO_DETECT_VOLUME_IDENTITY_MSW_H
