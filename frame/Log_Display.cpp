/*
 * Measures how far the window's children reach right and down, enlarges the window to hold them
 * within the screen's work area, then shifts it back if it now sticks out.
 */
#include "frame/Log_Display.h"

#include <wx/display.h>

void fitWindowToLog(wxTopLevelWindow& window, const wxWindow& log)
{
    if (window.IsIconized() || window.IsMaximized() || window.IsFullScreen())
        return;

    // Each label starts where it was put and is as large as its text, in the label's own
    // font at the screen's real pixel size.
    const int margin = log.GetCharHeight();
    wxSize needed;
    for (const wxWindow* child : window.GetChildren()) {
        const wxPoint origin = child->GetPosition();
        const wxSize text = child->GetBestSize();
        needed.x = wxMax(needed.x, origin.x + text.x + margin);
        needed.y = wxMax(needed.y, origin.y + text.y + margin);
    }
    const wxSize client = window.GetClientSize();
    if (needed.x <= client.x && needed.y <= client.y)
        return;

    const int index = wxDisplay::GetFromWindow(&window);
    const wxRect area = wxDisplay(static_cast<unsigned>(index == wxNOT_FOUND ? 0 : index)).GetClientArea();
    const wxSize now = window.GetSize();
    wxSize size = window.ClientToWindowSize(wxSize(wxMax(needed.x, client.x), wxMax(needed.y, client.y)));
    // The cap is applied before the floor, so a window already wider than the work area keeps its
    // size: now 1100, area 1000 gives 1100.
    size.x = wxMax(now.x, wxMin(size.x, area.width));
    size.y = wxMax(now.y, wxMin(size.y, area.height));
    if (size == now)
        return;
    window.SetSize(size);

    wxPoint at = window.GetPosition();
    const wxPoint was = at;
    // GetRight() is the last column inside, hence the + 1: in an area 0 to 999, a window 800 wide
    // at 300 moves to 200.
    if (at.x + size.x > area.GetRight() + 1)
        at.x = wxMax(area.x, area.GetRight() + 1 - size.x);
    if (at.y + size.y > area.GetBottom() + 1)
        at.y = wxMax(area.y, area.GetBottom() + 1 - size.y);
    if (at != was)
        window.Move(at);
}
