#include "app/Tamo_UpdaterEnding.h"

#include "frame/Tamo_UpdaterMain.h"
#include "service/Way_Out.h"

#include <wx/app.h>
#include <wx/weakref.h>

#include <X11/Xlib.h>

#include <csignal>

namespace {

// Cleared by the library when the window is deleted.
wxWeakRef<Tamo_UpdaterFrame> window;

// Run by the library from its main loop (the signal itself only wakes the loop), so the
// close is an ordinary one: a close during a copy is held until its verdict is in the log.
// A window whose close has been carried out already (it is only waiting to be deleted) is
// not closed again: the service would be waited for, and started, once more per signal.
void closeOnSignal(int /*signal*/)
{
    if (window && !window->IsBeingDeleted() && !wxTheApp->IsScheduledForDestruction(window.get())) {
        window->Close(false);
        // A window is deleted, and the loop ended, when the loop next goes idle; nothing
        // else may come to make it do so.
        wxWakeUpIdle();
    }
}

// Xlib calls this when the connection to the X server is lost, in place of GDK's handler,
// which ends the process at once: a copy under way would be cut off, and the service left to
// the keeper. Nothing of the display may be used here: the service is reached over D-Bus, the
// copy is waited for by its own progress. The handler must not return (Xlib would end the
// process itself): it ends it by the one way out.
int endOnLostDisplay(Display* /*display*/)
{
    if (window)
        window->settleWithoutDisplay();
    tamo::way_out::endNow();
}

} // namespace

void endWithTheSession(Tamo_UpdaterFrame* frame)
{
    window = frame;
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        wxTheApp->SetSignalHandler(signal, closeOnSignal);
    // GDK has opened the display by now and set its own handler: ours replaces it.
    XSetIOErrorHandler(endOnLostDisplay);
}
