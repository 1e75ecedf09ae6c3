#ifndef TAMO_FIRMWARECOPY_H
#define TAMO_FIRMWARECOPY_H

#include <wx/string.h>

// Copies the firmware file `source` to `destination` on the device, replacing a file of
// that name. True only when the whole file is on the device: written completely and
// flushed, together with the directory entry that names it. The device starts installing
// whatever it finds under that name, so a failed copy never leaves a partial or truncated
// file there: the data goes to a temporary name beside the destination first and is moved
// over it only once complete. Reports nothing through the library's log; the caller tells
// the user.
//
// One implementation per platform, chosen at build time: FirmwareCopy_posix.cpp and
// FirmwareCopy_msw.cpp.
bool copyFirmware(const wxString& source, const wxString& destination);

#endif
