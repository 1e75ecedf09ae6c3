#include "app/Tamo_UpdaterEnding.h"

#include "frame/Tamo_UpdaterMain.h"

#include <wx/app.h>
#include <wx/weakref.h>

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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

// Whether descriptor `fd` is a file or folder in some filesystem (possibly on the device):
// /proc names those by their path, and sockets, pipes and the kernel's own objects
// otherwise. Reading the link asks the kernel alone, never the filesystem behind it.
bool namesAFile(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[2];
    const ssize_t length = ::readlink(link, target, sizeof target);
    // Unknown: counted as a file, so it is left alone.
    return length <= 0 || target[0] == '/';
}

// The kernel holds a process whose write the device has not answered until it does (even
// SIGKILL waits), and with it every file it has open: its connection to the X server (the
// closed window would stay on the screen, frozen) and its D-Bus connections, which nothing
// answers any more (the accessibility registry, and any program that asks the window
// something, would wait for it). Those are sockets and pipes, and they are closed first.
// Files and folders are left to the kernel: one of them may be the copy's file on the
// device, and closing it flushes it, which waits for the device, here, on the thread that
// is to end the process.
[[noreturn]] void endLettingGoOfEverything()
{
    std::fflush(NULL);
    struct rlimit files;
    const rlim_t last =
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? files.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < last; ++fd) {
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1 && !namesAFile(static_cast<int>(fd)))
            ::close(static_cast<int>(fd));
    }
    std::_Exit(EXIT_FAILURE);
}

// Xlib calls this when the connection to the X server is lost, in place of GDK's handler,
// which ends the process at once and would leave the service stopped. Nothing of the
// display may be used here: the service is reached over D-Bus, the copy is waited for by
// its own progress. The handler must not return (Xlib would end the process itself).
int endOnLostDisplay(Display* /*display*/)
{
    if (window)
        window->settleWithoutDisplay();
    endLettingGoOfEverything();
}

} // namespace

void endWithTheSession(Tamo_UpdaterFrame* frame)
{
    window = frame;
    Transfer_Options options;
    options.endStuckProcess = endLettingGoOfEverything;
    frame->setTransferOptions(options);
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        wxTheApp->SetSignalHandler(signal, closeOnSignal);
    // GDK has opened the display by now and set its own handler: ours replaces it.
    XSetIOErrorHandler(endOnLostDisplay);
}
