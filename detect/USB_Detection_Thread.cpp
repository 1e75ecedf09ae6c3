#include "detect/USB_Detection_Thread.h"

#include "detect/Drive_Detector.h"
#include "frame/Tamo_UpdaterMain.h"

#include <wx/app.h>
#include <wx/event.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#ifndef _WIN32
#include <limits.h>
#include <pthread.h>
#endif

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
    int leavingThreads = 0;           // system threads that ran Entry and have not ended yet
    Tamo_UpdaterFrame* owner = NULL;  // the window the live thread was made for
    bool stopRequested = false;       // that window is going away: end at the next poll
};

Handover& handover()
{
    static Handover* const shared = new Handover;
    return *shared;
}

// Marks the very end of a detection thread's system thread. The library deletes a detached
// thread's object on the thread itself and then still runs code of its own there: it drops
// the thread's entry from a table of per-thread data that lives in the library's static
// storage. A process that ends meanwhile destroys that table under the thread, which then
// reads and frees freed memory (a crash at exit, seen only when the machine is busy enough
// to hold the thread back between the two). So the window waits for this mark rather than
// for the object.
void leaveThread()
{
    Handover& h = handover();
    std::lock_guard<std::mutex> guard(h.lock);
    --h.leavingThreads;
    h.ended.notify_all();
}

void enterThread()
{
    Handover& h = handover();
    std::lock_guard<std::mutex> guard(h.lock);
    ++h.leavingThreads;
}

#ifdef _WIN32

// The destructor of a thread-local object runs as the system thread ends, after the
// library's steps.
class ThreadEndMark {
public:
    void arm()
    {
        enterThread();
        armed_ = true;
    }
    ~ThreadEndMark()
    {
        if (armed_)
            leaveThread();
    }

private:
    bool armed_ = false;
};

thread_local ThreadEndMark threadEndMark;

void markThreadEnd()
{
    threadEndMark.arm();
}

#else

// Here the library keeps its per-thread values under thread-specific keys, freed by the
// keys' destructors as the system thread ends, after thread-local destructors. At exit the
// library deletes those keys, so a value whose destructor has not run by then is never
// freed (a leak report under the leak checker, seen when the thread is held back right
// there). The mark is a key of its own whose destructor puts its value back until the
// system's last round of key destructors: every value set by then has been freed.
void endMarkRound(void* value);

pthread_key_t endMarkKey()
{
    static pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, endMarkRound) != 0)
            abort(); // no key left this early means the process cannot run threads at all
        return k;
    }();
    return key; // never deleted: threads may end while the process exits
}

void endMarkRound(void* value)
{
    const uintptr_t round = reinterpret_cast<uintptr_t>(value);
    if (round < PTHREAD_DESTRUCTOR_ITERATIONS
        && pthread_setspecific(endMarkKey(), reinterpret_cast<void*>(round + 1)) == 0)
        return;
    leaveThread();
}

void markThreadEnd()
{
    const pthread_key_t key = endMarkKey();
    enterThread();
    if (pthread_setspecific(key, reinterpret_cast<void*>(uintptr_t{1})) != 0)
        leaveThread(); // not marked: the window then waits only for the thread object
}

#endif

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

// Runs on the detection thread (the library deletes a detached thread from the thread
// itself). The library's shutdown waits for this, but not for the steps the library takes
// on the thread afterwards: the end mark covers those.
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
    markThreadEnd();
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
    return h.ended.wait_until(guard, deadline, [&h] { return h.leavingThreads == 0; });
}

bool waitForUSBDetectionEnd(std::chrono::milliseconds wait)
{
    Handover& h = handover();
    std::unique_lock<std::mutex> guard(h.lock);
    return h.ended.wait_for(guard, wait, [&h] { return h.liveThreads == 0 && h.leavingThreads == 0; });
}
