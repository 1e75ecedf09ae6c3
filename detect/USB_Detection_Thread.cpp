#include "detect/USB_Detection_Thread.h"

#include "detect/Drive_Detector.h"
#include "frame/Tamo_UpdaterMain.h"

#include <wx/event.h>

#include <condition_variable>
#include <mutex>

Tamo_UpdaterFrame* notifyFrame = NULL;

namespace {

// The hand-over between the window and the detection thread. It is allocated once and
// never destroyed, so that a thread still winding down while the process exits never
// meets a destroyed lock.
struct Handover {
    std::mutex lock;
    std::condition_variable ended;
    int liveThreads = 0;        // detection threads made and not yet destroyed
    bool stopRequested = false; // the window is going away: end at the next poll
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
    notifyFrame = frame;
}

// Runs on the detection thread as its last piece of program code (the library deletes a
// detached thread from the thread itself); from here on the thread touches only the
// library's own bookkeeping, which the library's shutdown waits for.
USB_Detection_Thread::~USB_Detection_Thread()
{
    Handover& h = handover();
    std::lock_guard<std::mutex> guard(h.lock);
    --h.liveThreads;
    h.ended.notify_all();
}

wxThread::ExitCode USB_Detection_Thread::Entry()
{
    wxCommandEvent event(wxEVT_TEXT, ID_DRIVE_DETECTED);
    Drive_Detector detector;
    wxString drive = "";

    while (drive == "") {
        if (TestDestroy() || stopRequested())
            Exit(0);

        detector.scan();
        drive = detector.getDrive();
        if (drive != "") {
            // The queued copy must share no storage with this thread's string.
            event.SetString(wxString(drive.wc_str()));
            postToWindow(event);
        }
        Sleep(200);
    }
    return 0;
}

bool endUSBDetection(Tamo_UpdaterFrame* frame, std::chrono::milliseconds wait)
{
    Handover& h = handover();
    std::unique_lock<std::mutex> guard(h.lock);
    if (frame == NULL || notifyFrame != frame)
        return true; // no detection thread reports to this window
    notifyFrame = NULL;
    h.stopRequested = true;
    return h.ended.wait_for(guard, wait, [&h] { return h.liveThreads == 0; });
}

bool waitForUSBDetectionEnd(std::chrono::milliseconds wait)
{
    Handover& h = handover();
    std::unique_lock<std::mutex> guard(h.lock);
    return h.ended.wait_for(guard, wait, [&h] { return h.liveThreads == 0; });
}
