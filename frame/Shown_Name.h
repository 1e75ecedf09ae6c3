#ifndef TAMO_SHOWN_NAME_H
#define TAMO_SHOWN_NAME_H

#include <wx/string.h>

// A file name as the status log shows it: each control character (and each line or paragraph
// separator) is replaced by a visible mark, so a name cannot break the "File:" line into
// what would look like further status lines. C0 controls and DEL become their Unicode
// control pictures (a newline shows as U+240A), the others U+FFFD. Each byte of the name
// that was not valid UTF-8 (the library keeps such a byte as a private-use stand-in, so the
// copy can still name the file) shows as U+FFFD too.
wxString shownName(const wxString& name);

#endif
