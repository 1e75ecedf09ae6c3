#include "app/Tamo_UpdaterEnding.h"

#include "frame/Tamo_UpdaterMain.h"
#include "service/Way_Out.h"

#include <wx/app.h>
#include <wx/weakref.h>

namespace {

// Cleared by the library when the window is deleted.
wxWeakRef<Tamo_UpdaterFrame> window;

// The library's own answer to the question would close the window, and the close waits for
// the service inside the question; a copy under way would only hold the close, not refuse it.
void answerQuery(wxCloseEvent& event)
{
    if (window)
        window->answerSessionEndQuery(event);
}

// The library deletes the window and ends the process right after this (no close event
// reaches the window): the copy's verdict and the service come first, and the program leaves
// by the one way out.
void settleBeforeTheEnd(wxCloseEvent& event)
{
    if (window)
        window->settleAtSessionEnd();
    tamo::way_out::settle();
    event.Skip();
}

}  // namespace

void endWithTheSession(Tamo_UpdaterFrame* frame)
{
    // A close asked by another program (WM_CLOSE) reaches the window as a close event
    // by itself; the end of the session (WM_QUERYENDSESSION, WM_ENDSESSION) is answered here.
    window = frame;
    wxTheApp->Bind(wxEVT_QUERY_END_SESSION, answerQuery);
    wxTheApp->Bind(wxEVT_END_SESSION, settleBeforeTheEnd);
}
