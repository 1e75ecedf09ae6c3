#ifndef TAMO_FRAME_FIRST_ENTRY_H
#define TAMO_FRAME_FIRST_ENTRY_H

#include <wx/dir.h>
#include <wx/string.h>

// The first entry of the open folder `dir` that matches `filespec` (without regard to case)
// with the listing `flags`, as a bare name; empty when none matches. On Windows "first" is
// the listing's own order; on Linux, whose listing order is arbitrary (ext4 lists by hash),
// every match is looked at and the one NTFS would list first is taken. The rule, and when
// both systems take the same file: docs/behaviour.md, "The firmware file".
wxString firstEntry(wxDir& dir, const wxString& filespec, int flags);

#endif
