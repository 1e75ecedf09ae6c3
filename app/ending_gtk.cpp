#include "app/Tamo_UpdaterEnding.h"

#include "frame/Tamo_UpdaterMain.h"

#include <wx/app.h>
#include <wx/weakref.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Cleared by the library when the window is deleted.
wxWeakRef<Tamo_UpdaterFrame> window;

// Run by the library from its main loop (the signal itself only wakes the loop), so the
// close is an ordinary one: a close during a copy is held until its verdict is in the log.
void closeOnSignal(int /*signal*/)
{
    if (window && !window->IsBeingDeleted()) {
        window->Close(false);
        // A window is deleted, and the loop ended, when the loop next goes idle; nothing
        // else may come to make it do so.
        wxWakeUpIdle();
    }
}

// Xlib calls this when the connection to the X server is lost, in place of GDK's handler,
// which ends the process at once and would leave the service stopped. Nothing of the
// display may be used here: the service is reached over D-Bus, the copy is waited for by
// its own progress. The handler must not return (Xlib would end the process itself).
int endOnLostDisplay(Display* /*display*/)
{
    if (window)
        window->settleWithoutDisplay();
    std::fflush(NULL);
    std::_Exit(EXIT_FAILURE);
}

// The kernel holds a process whose write the device has not answered until it does (even
// SIGKILL waits), and with it the connection to the X server: the closed window would stay
// on the screen, frozen. Closing the connection makes the server take it away now.
void endLettingGoOfTheDisplay()
{
    GdkDisplay* display = gdk_display_get_default();
    if (display != NULL && GDK_IS_X11_DISPLAY(display))
        ::close(ConnectionNumber(gdk_x11_display_get_xdisplay(display)));
    std::fflush(NULL);
    std::_Exit(EXIT_FAILURE);
}

} // namespace

void endWithTheSession(Tamo_UpdaterFrame* frame)
{
    window = frame;
    endStuckProcess = endLettingGoOfTheDisplay;
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        wxTheApp->SetSignalHandler(signal, closeOnSignal);
    // GDK has opened the display by now and set its own handler: ours replaces it.
    XSetIOErrorHandler(endOnLostDisplay);
}
