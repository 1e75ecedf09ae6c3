#ifndef TAMO_FIRMWARECOPY_H
#define TAMO_FIRMWARECOPY_H

#include <wx/string.h>

// Copies the firmware file `source` onto the device, replacing a file of that name.
//
// `destination` is the device's drive id followed directly by the firmware's file name,
// nothing inserted between them: the drive id is a prefix that names the file once the
// name is appended. On Windows it is a drive letter and colon ("E:" + "update.fup": the
// file in E:'s root folder); elsewhere it is the mount folder with its trailing slash
// ("/media/user/TAMO/" + "update.fup").
//
// True only when the whole file is on the device and was read back from it unchanged:
// written completely, flushed, compared with the source past the system's cache, and then
// named, the folder entry flushed too. The device starts installing whatever it finds
// under that name, so a failed copy never leaves a partial, truncated or unverified file
// there: the data goes to a short hidden temporary beside the destination first and gets
// the firmware's name only once verified. False, with nothing under the name changed, when
// the source is not a regular file, is empty, is still being written or changes during the
// copy, or is itself the file on the device; when the destination is not (or no longer)
// the device; and on any write, flush or read-back error.
//
// Blocks for as long as the copy takes; safe to call from a worker thread (no GUI calls,
// no shared state) and reports nothing through the library's log: the caller tells the
// user.
//
// One implementation per platform, chosen at build time: FirmwareCopy_posix.cpp and
// FirmwareCopy_msw.cpp.
bool copyFirmware(const wxString& source, const wxString& destination);

#endif
