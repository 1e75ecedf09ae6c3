#ifndef TAMO_SHOWN_NAME_H
#define TAMO_SHOWN_NAME_H

#include <wx/string.h>

// A file name as the status log shows it: control characters, line and paragraph separators
// and bytes that were not valid UTF-8 (the library keeps such a byte as a private-use
// stand-in, so the copy can still name the file) become visible marks, so a name cannot
// break the "File:" line into what would look like further status lines. Which mark for
// which: docs/behaviour.md, "The firmware file".
wxString shownName(const wxString& name);

#endif
