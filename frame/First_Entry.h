#ifndef TAMO_FRAME_FIRST_ENTRY_H
#define TAMO_FRAME_FIRST_ENTRY_H

#include <wx/dir.h>
#include <wx/string.h>

// The first entry of the open folder `dir` that matches `filespec` with the listing `flags`,
// as a bare name; empty when none matches. "First" is the order a technician's Windows
// machine gives the same folder on an NTFS disk: on Windows the listing's own order; on
// Linux, whose listing order is arbitrary (ext4 lists by hash), every match is looked at
// and the one NTFS lists first is taken: names compared without regard to case, each
// UTF-16 unit upper-cased as NTFS's upcase table does, then unit by unit.
wxString firstEntry(wxDir& dir, const wxString& filespec, int flags);

#endif
