#include "frame/Log_Display.h"

#include "frame/Tamo_UpdaterMain.h"

#include <wx/display.h>
#include <wx/toplevel.h>

namespace {

// Where the library keeps a byte of a file name that is not valid UTF-8: U+100000 plus the
// byte's value.
constexpr wxUint32 kInvalidByteFirst = 0x100000;
constexpr wxUint32 kInvalidByteLast = 0x1000FF;

}  // namespace

wxString shownName(const wxString& name)
{
    wxString shown;
    for (wxString::const_iterator it = name.begin(); it != name.end(); ++it) {
        const wxUniChar c = *it;
        const wxUint32 code = c.GetValue();
        if (code < 0x20)
            shown += wxUniChar(0x2400 + code); // the control pictures: U+240A for a newline
        else if (code == 0x7F)
            shown += wxUniChar(0x2421);
        else if ((code >= 0x80 && code < 0xA0) || code == 0x2028 || code == 0x2029
                 || (code >= kInvalidByteFirst && code <= kInvalidByteLast))
            shown += wxUniChar(0xFFFD);
        else
            shown += c;
    }
    return shown;
}

void fitWindowToLog()
{
    wxTopLevelWindow* frame = wxDynamicCast(wxGetTopLevelParent(statusText), wxTopLevelWindow);
    if (frame == nullptr || frame->IsIconized() || frame->IsMaximized() || frame->IsFullScreen())
        return;

    // Each label starts where it was put and is as large as its text, in the label's own
    // font at the screen's real pixel size.
    const int margin = statusText->GetCharHeight();
    wxSize needed;
    for (const wxWindow* child : frame->GetChildren()) {
        const wxPoint origin = child->GetPosition();
        const wxSize text = child->GetBestSize();
        needed.x = wxMax(needed.x, origin.x + text.x + margin);
        needed.y = wxMax(needed.y, origin.y + text.y + margin);
    }
    const wxSize client = frame->GetClientSize();
    if (needed.x <= client.x && needed.y <= client.y)
        return;

    const int index = wxDisplay::GetFromWindow(frame);
    const wxRect area = wxDisplay(static_cast<unsigned>(index == wxNOT_FOUND ? 0 : index)).GetClientArea();
    const wxSize now = frame->GetSize();
    wxSize size = frame->ClientToWindowSize(wxSize(wxMax(needed.x, client.x), wxMax(needed.y, client.y)));
    size.x = wxMax(now.x, wxMin(size.x, area.width));
    size.y = wxMax(now.y, wxMin(size.y, area.height));
    if (size == now)
        return;
    frame->SetSize(size);

    wxPoint at = frame->GetPosition();
    const wxPoint was = at;
    if (at.x + size.x > area.GetRight() + 1)
        at.x = wxMax(area.x, area.GetRight() + 1 - size.x);
    if (at.y + size.y > area.GetBottom() + 1)
        at.y = wxMax(area.y, area.GetBottom() + 1 - size.y);
    if (at != was)
        frame->Move(at);
}
