#include "detect/USB_Detection_Thread.h"

#include "detect/Detection_Handover.h"
#include "detect/Drive_Detected_Event.h"
#include "detect/Drive_Detector.h"
#include "detect/Volume_Identity.h"
#include "frame/Tamo_UpdaterMain.h"

#include <wx/app.h>
#include <wx/event.h>

#include <algorithm>
#include <functional>
#include <utility>

Tamo_UpdaterFrame* notifyFrame = NULL;

namespace detection {

Handover& handover()
{
    static Handover* const shared = new Handover;
    return *shared;
}

} // namespace detection

namespace {

using detection::Handover;
using detection::handover;

// Requires the hand-over lock, held by `guard`. Waits until `deadline` for the detection
// threads that ran to have ended, system threads included.
bool waitSystemThreadsGone(Handover& h, std::unique_lock<std::mutex>& guard,
                           std::chrono::steady_clock::time_point deadline)
{
    while (!detection::systemThreadsGoneLocked(h)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        h.ended.wait_until(guard, std::min(deadline, now + detection::kThreadEndPoll));
    }
    return true;
}

bool stopRequested()
{
    Handover& h = handover();
    std::lock_guard<std::mutex> guard(h.lock);
    return h.stopRequested;
}

// What the constructor was given to call before each sleep; the hand-over keeps it no longer.
std::function<void()> takeBeforeSleep()
{
    Handover& h = handover();
    std::lock_guard<std::mutex> guard(h.lock);
    std::function<void()> taken;
    taken.swap(h.beforeSleep);
    return taken;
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

USB_Detection_Thread::USB_Detection_Thread(Tamo_UpdaterFrame* frame, std::function<void()> beforeSleep)
    : wxThread(wxTHREAD_DETACHED)
{
    Handover& h = handover();
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.liveThreads++ == 0)
        h.stopRequested = false;
    h.owner = frame;
    h.beforeSleep = std::move(beforeSleep);
    notifyFrame = frame;
}

// Runs on the detection thread (the library deletes a detached thread from the thread
// itself). The library's shutdown waits for this, but not for the steps the library takes
// on the thread afterwards: the wait for the system thread covers those.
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
    detection::markThreadEnd();
    const std::function<void()> beforeSleep = takeBeforeSleep();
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
            // What the platform says of the volume behind the id goes with it, asked now,
            // while the scan's answer is fresh. The queued copy must share no storage with
            // this thread's string.
            const Drive_Detected_Event event(ID_DRIVE_DETECTED, wxString(drive.wc_str()), identifyVolume(drive));
            postToWindow(event);
        }
        if (beforeSleep)
            beforeSleep();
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
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Handover& h = handover();
    std::unique_lock<std::mutex> guard(h.lock);
    detachLocked(h, frame);
    if (frame != NULL && h.owner == frame
        && !h.ended.wait_until(guard, deadline, [&h] { return h.liveThreads == 0; }))
        return false; // still inside a scan
    // Unless a thread works for another window, no thread object is left: the threads
    // that ran are past all of this program's code, with the library's last steps on them
    // still to come. Those take no time worth speaking of, but the process must not end
    // under them.
    if (h.liveThreads > 0)
        return true;
    return waitSystemThreadsGone(h, guard, deadline);
}

bool waitForUSBDetectionEnd(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Handover& h = handover();
    std::unique_lock<std::mutex> guard(h.lock);
    return h.ended.wait_until(guard, deadline, [&h] { return h.liveThreads == 0; })
        && waitSystemThreadsGone(h, guard, deadline);
}
