#ifndef TAMO_LOG_DISPLAY_H
#define TAMO_LOG_DISPLAY_H

#include <wx/toplevel.h>
#include <wx/window.h>

// The technician has to read every line, above all the last ones ("It is safe to close the
// program.", "Please wait for TAMO to finish update."), whatever text size the desktop uses
// and however long the firmware's name is. So after each line the window that shows the
// status label `log` grows, never shrinks, until the whole log (and the copy's progress line
// under it, while there is one: every child of the window counts) fits with a margin of one
// line of the log's height right of and below it, as far as the work area of the screen it
// is on allows. A window that has grown past that area's right or bottom edge is moved back
// inside, no further than its left and top edge. A maximised, full-screen or minimised
// window is left as the user made it.
void fitWindowToLog(wxTopLevelWindow& window, const wxWindow& log);

#endif
