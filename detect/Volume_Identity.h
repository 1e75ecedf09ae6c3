#ifndef TAMO_DETECT_VOLUME_IDENTITY_H
#define TAMO_DETECT_VOLUME_IDENTITY_H

#include "detect/Drive_Volume.h"

#include <wx/string.h>

// Which volume the drive id the scan just found names, as the platform tells it; the
// detection thread asks right after the scan and hands the answer to the window with the
// id (Drive_Detected_Event), so that the copy can refuse a folder or letter that has come
// to name another volume by then.
//   Linux: what the storage backend found mounted at the id's folder when it handed the
//   id out: the filesystem's device number and the mount's id. `unscanned` when no drive id
//   was handed out by our backend in this process (another WMI answered the scan),
//   `unidentified` when others were but never this one.
//   Windows: the volume the drive letter names now, by volumeIdentityOf below;
//   `unidentified` when Windows tells nothing of it.
Drive_Volume identifyVolume(const wxString& driveId);

#ifdef _WIN32
#include <string>

// The volume behind a drive's root folder ("E:\"), as detection records it and the copy
// checks it again: its volume GUID path where Windows gives the letter one (every local
// disk volume); otherwise (a drive Windows maps to no volume of its own, as Wine does with
// a folder it shows as a drive) its root folder, by the volume serial number and the
// folder's file index ("root:1A2B3C4D:0000000000A74669"). Empty when Windows answers
// neither. Two answers are equal only when both name the same volume the same way.
std::wstring volumeIdentityOf(const std::wstring& root);
#endif

#endif // TAMO_DETECT_VOLUME_IDENTITY_H
