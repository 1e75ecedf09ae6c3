#ifndef TAMO_FIRMWARE_COPY_H
#define TAMO_FIRMWARE_COPY_H

#include "copy/Copy_Watch.h"
#include "detect/Drive_Volume.h"

#include <wx/string.h>

// Copies the firmware file `source` onto the device, replacing a file of that name.
//
// `destination` is the device's drive id followed directly by the firmware's file name,
// nothing inserted between them: the drive id is a prefix that names the file once the
// name is appended. On Windows it is a drive letter and colon, and a bare "E:" there means
// the drive's root: "E:update.fup" is copied to E:\update.fup, whatever E:'s current
// directory is (the system itself would resolve it against that); folders within the
// destination may be separated by "\" or "/". Elsewhere the drive id is the mount folder
// with its trailing slash ("/media/user/TAMO/" + "update.fup").
//
// True only when the whole file is on the device under its name and was read back from it
// unchanged. The device starts installing whatever it finds under that name, so neither a
// failed copy nor a cut ever leaves a partial, truncated or unverified file there. False
// when the source is not a regular file, is empty, is still being written or changes
// during the copy, or is itself the file on the device (that file is then left alone);
// when the destination is not (or no longer) the device; and on any write, flush or
// read-back error. The steps, what the name holds after a failure at each, and what a cut
// leaves: docs/copy.md. The file under the destination name carries none of the source's
// attributes (neither read-only nor hidden), so the next update can replace it.
//
// Blocks for as long as the copy takes; safe to call from a worker thread (no GUI calls;
// the one shared object is the watch, made for that) and reports nothing through the
// library's log: the caller tells the user.
//
// The procedure is written once (Firmware_Copy.cpp) over the primitives each platform
// provides (Copy_Primitives.h).
//
// `volume` is what detection learnt of the volume behind the drive id: for an identified
// volume the destination folder must be on that very volume when the copy opens it and
// again right before the naming (a drive letter handed to another stick, a filesystem
// mounted over the device's folder since); an unidentified one fails the copy; a copy
// where no scan ran (`unscanned`) checks only what the folder itself shows.
//
// `watch`, when given, is told of what the device has taken and of every piece read back
// from it, and is asked before the name is taken (see Copy_Watch). A copy it has given up
// starts nothing more on the device and fails.
bool copyFirmware(const wxString& source, const wxString& destination, const Drive_Volume& volume,
                  Copy_Watch* watch);

// The copy onto a volume no scan identified (Drive_Volume::unscanned).
bool copyFirmware(const wxString& source, const wxString& destination, Copy_Watch* watch = nullptr);

#endif
