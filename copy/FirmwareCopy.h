#ifndef TAMO_FIRMWARECOPY_H
#define TAMO_FIRMWARECOPY_H

#include <wx/string.h>

// Copies the firmware file `source` to `destination` on the device, replacing a file of
// that name. True only when the whole file is on the device: written completely and
// flushed, together with the directory entry that names it. The device starts installing
// whatever it finds under that name, so a failed copy never leaves a partial or truncated
// file there: the data goes to a temporary name beside the destination first and is moved
// over it only once complete. Reports nothing through the library's log; the caller tells
// the user. Touches no GUI object and no global state: it may run on a worker thread.
//
// The destination is the drive id followed directly by the firmware file's name, nothing
// between them. On Windows the drive id is a drive letter and a colon, and a bare "E:"
// there means the drive's root: "E:update.fup" is copied to E:\update.fup, whatever E:'s
// current directory is (the system itself would resolve it against that). Folders within
// the destination may be separated by "\" or "/".
//
// Windows: the copy is refused (false) when the source is the destination itself, and the
// file is then left alone; the file under the destination name carries none of the
// source's attributes (neither read-only nor hidden), so the next update can replace it.
//
// One implementation per platform, chosen at build time: FirmwareCopy_posix.cpp and
// FirmwareCopy_msw.cpp.
bool copyFirmware(const wxString& source, const wxString& destination);

#endif
