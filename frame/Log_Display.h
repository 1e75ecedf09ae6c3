#ifndef TAMO_LOG_DISPLAY_H
#define TAMO_LOG_DISPLAY_H

#include <wx/toplevel.h>
#include <wx/window.h>

// The technician has to read every line, above all the last ones ("It is safe to close the
// program.", "Please wait for TAMO to finish update."), whatever text size the desktop uses
// and however long the firmware's name is. So the window that shows the status label `log`
// grows until every child of it (the log, and the copy's progress line while there is one)
// fits with a margin of one line of the log's height right of and below it; moved back inside
// the work area, no further than that area's left and top edge. What the user sees of it:
// docs/behaviour.md, "The window".
void fitWindowToLog(wxTopLevelWindow& window, const wxWindow& log);

#endif
