#ifndef TAMO_LOG_DISPLAY_H
#define TAMO_LOG_DISPLAY_H

#include <wx/string.h>

// A file name as the status log shows it: each control character (and each line or paragraph
// separator) is replaced by a visible mark, so a name cannot break the "File:" line into
// what would look like further status lines. C0 controls and DEL become their Unicode
// control pictures (a newline shows as U+240A), the others U+FFFD. Each byte of the name
// that was not valid UTF-8 (the library keeps such a byte as a private-use stand-in, so the
// copy can still name the file) shows as U+FFFD too.
wxString shownName(const wxString& name);

// The technician has to read every line, above all the last ones ("It is safe to close the
// program.", "Please wait for TAMO to finish update."), whatever text size the desktop uses
// and however long the firmware's name is. So after each line the window of the status
// label grows, never shrinks, until the whole log (and the copy's progress line under it,
// while there is one) fits with a margin of one line's height right of and below it, as far
// as the work area of the screen it is on allows. A window that has grown past that area's
// right or bottom edge is moved back inside, no further than its left and top edge. A
// maximised, full-screen or minimised window is left as the user made it.
void fitWindowToLog();

#endif
