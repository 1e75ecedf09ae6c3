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
//   Windows: the volume the drive letter names now, by volumeIdentityOf
//   (Volume_Identity_msw.h); `unidentified` when Windows tells nothing of it.
Drive_Volume identifyVolume(const wxString& driveId);

#endif // TAMO_DETECT_VOLUME_IDENTITY_H
