#include "detect/USB_Detection_Thread.h"

#include "detect/Drive_Detector.h"
#include "frame/Tamo_UpdaterMain.h"

#include <wx/app.h>
#include <wx/event.h>

#include <condition_variable>
#include <mutex>

Tamo_UpdaterFrame* notifyFrame = NULL;
void (*beforeDetectionSleep)() = NULL;

namespace {

// The hand-over between the window and the detection thread. It is allocated once and
// never destroyed, so that a thread still winding down while the process exits never
// meets a destroyed lock.
struct Handover {
    std::mutex lock;
    std::condition_variable ended;
    int liveThreads = 0;              // detection threads made and not yet destroyed
    Tamo_UpdaterFrame* owner = NULL;  // the window the live thread was made for
    bool stopRequested = false;       // that window is going away: end at the next poll
};

Handover& handover()
{
    static Handover* const shared = new Handover;
    return *shared;
}

bool stopRequested()
{
    Handover& h = handover();
    std::lock_guard<std::mutex> guard(h.lock);
    return h.stopRequested;
}

// Posts the event to the window unless the window has already begun to go away. Holding
// the lock across the post keeps the window's destructor waiting until the event is in
// its queue; the library deletes queued events with their handler.
void postToWindow(const wxCommandEvent& event)
{
    Handover& h = handover();
    std::lock_guard<std::mutex> guard(h.lock);
    if (notifyFrame != NULL)
        notifyFrame->GetEventHandler()->AddPendingEvent(event);
}

} // namespace

USB_Detection_Thread::USB_Detection_Thread(Tamo_UpdaterFrame* frame)
    : wxThread(wxTHREAD_DETACHED)
{
    Handover& h = handover();
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.liveThreads++ == 0)
        h.stopRequested = false;
    h.owner = frame;
    notifyFrame = frame;
}

// Runs on the detection thread as its last piece of program code (the library deletes a
// detached thread from the thread itself); from here on the thread touches only the
// library's own bookkeeping, which the library's shutdown waits for.
USB_Detection_Thread::~USB_Detection_Thread()
{
    Handover& h = handover();
    std::lock_guard<std::mutex> guard(h.lock);
    if (--h.liveThreads == 0)
        h.owner = NULL;
    h.ended.notify_all();
}

wxThread::ExitCode USB_Detection_Thread::Entry()
{
    wxCommandEvent event(wxEVT_TEXT, ID_DRIVE_DETECTED);
    Drive_Detector detector;
    wxString drive = "";

    while (drive == "") {
        // Asked to end (Delete, or the window is going away): end before scanning. Returning
        // ends the thread as Exit(0) would; Exit itself must not be called here, because on
        // POSIX it deletes this detached thread and then unwinds through the library's
        // thread start-up code, which still uses the deleted object.
        if (TestDestroy() || stopRequested())
            return 0;

        detector.scan();
        drive = detector.getDrive();
        if (drive != "") {
            // The queued copy must share no storage with this thread's string.
            event.SetString(wxString(drive.wc_str()));
            postToWindow(event);
        }
        if (beforeDetectionSleep != NULL)
            beforeDetectionSleep();
        Sleep(200);
    }
    return 0;
}

namespace {

// Requires the hand-over lock. Stops posting to `frame` and asks a live detection thread
// made for it to end at the top of its next poll. True when the thread had `frame` as its
// window (it may have ended already).
bool detachLocked(Handover& h, Tamo_UpdaterFrame* frame)
{
    if (frame == NULL)
        return false;
    const bool wasTarget = notifyFrame == frame;
    if (wasTarget)
        notifyFrame = NULL;
    const bool ownsLiveThread = h.liveThreads > 0 && h.owner == frame;
    if (ownsLiveThread)
        h.stopRequested = true;
    return wasTarget || ownsLiveThread;
}

} // namespace

void detachUSBDetection(Tamo_UpdaterFrame* frame)
{
    bool detached;
    {
        Handover& h = handover();
        std::lock_guard<std::mutex> guard(h.lock);
        detached = detachLocked(h, frame);
    }
    // Nothing can be posted to the window any more; a drive-detected event already queued
    // would otherwise be handled after the close that ends the run.
    if (detached) {
        wxEvtHandler* handler = frame->GetEventHandler();
        // Take the handler off the application's list first, as its own destructor does:
        // a listed handler without events trips the library's pending-event processing.
        if (wxTheApp != NULL)
            wxTheApp->RemovePendingEventHandler(handler);
        handler->DeletePendingEvents();
    }
}

bool endUSBDetection(Tamo_UpdaterFrame* frame, std::chrono::milliseconds wait)
{
    Handover& h = handover();
    std::unique_lock<std::mutex> guard(h.lock);
    detachLocked(h, frame);
    if (frame == NULL || h.owner != frame)
        return true; // no live detection thread works for this window
    return h.ended.wait_for(guard, wait, [&h] { return h.liveThreads == 0; });
}

bool waitForUSBDetectionEnd(std::chrono::milliseconds wait)
{
    Handover& h = handover();
    std::unique_lock<std::mutex> guard(h.lock);
    return h.ended.wait_for(guard, wait, [&h] { return h.liveThreads == 0; });
}
