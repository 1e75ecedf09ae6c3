#include "detect/USB_Detection_Thread.h"

#include "detect/Drive_Detector.h"
#include "frame/Tamo_UpdaterMain.h"

#include <wx/app.h>
#include <wx/event.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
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
#ifdef _WIN32
    int leavingThreads = 0;           // system threads that ran Entry and have not ended yet
#else
    std::vector<pid_t> leavingThreads; // those threads' ids, until seen gone
#endif
    Tamo_UpdaterFrame* owner = NULL;  // the window the live thread was made for
    bool stopRequested = false;       // that window is going away: end at the next poll
};

Handover& handover()
{
    static Handover* const shared = new Handover;
    return *shared;
}

// The library deletes a detached thread's object on the thread itself and then still runs
// code of its own there: it drops the thread's entry from a table of per-thread data that
// lives in the library's static storage, and its per-thread values are freed as the system
// thread ends. A process that ends meanwhile destroys that table under the thread, which
// then reads and frees freed memory (a crash at exit, seen only when the machine is busy
// enough to hold the thread back between the two). So the window waits for the system
// thread itself to have ended rather than for the object.
#ifdef _WIN32

// A thread-local destructor runs as the system thread ends, after the library's steps.
class ThreadEndMark {
public:
    void arm()
    {
        Handover& h = handover();
        std::lock_guard<std::mutex> guard(h.lock);
        ++h.leavingThreads;
        armed_ = true;
    }
    ~ThreadEndMark()
    {
        if (!armed_)
            return;
        Handover& h = handover();
        std::lock_guard<std::mutex> guard(h.lock);
        --h.leavingThreads;
        h.ended.notify_all();
    }

private:
    bool armed_ = false;
};

thread_local ThreadEndMark threadEndMark;

void markThreadEnd()
{
    threadEndMark.arm();
}

// Requires the hand-over lock.
bool systemThreadsGoneLocked(Handover& h)
{
    return h.leavingThreads == 0;
}

// How long a waiter sleeps between looks when nothing wakes it: the mark wakes it here.
constexpr std::chrono::milliseconds kEndPoll{50};

#else

// Here the thread's per-thread values are freed by thread-specific key destructors, after
// thread-local destructors, and the library deletes its keys at exit: a value whose
// destructor had not run by then would never be freed. Nothing of the thread's own runs
// after those, so the window watches the kernel: the thread has ended when its task is gone.
void markThreadEnd()
{
    Handover& h = handover();
    std::lock_guard<std::mutex> guard(h.lock);
    h.leavingThreads.push_back(gettid());
}

bool taskGone(pid_t tid)
{
    struct stat st;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    return stat(task.c_str(), &st) != 0 && errno == ENOENT;
}

// Requires the hand-over lock. Forgets the threads seen gone.
bool systemThreadsGoneLocked(Handover& h)
{
    std::vector<pid_t>& t = h.leavingThreads;
    t.erase(std::remove_if(t.begin(), t.end(), taskGone), t.end());
    return t.empty();
}

// Nothing wakes a waiter when a task goes away: it looks again this often.
constexpr std::chrono::milliseconds kEndPoll{1};

#endif

// Requires the hand-over lock, held by `guard`. Waits until `deadline` for the detection
// threads that ran to have ended, system threads included.
bool waitSystemThreadsGone(Handover& h, std::unique_lock<std::mutex>& guard,
                           std::chrono::steady_clock::time_point deadline)
{
    while (!systemThreadsGoneLocked(h)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        h.ended.wait_until(guard, std::min(deadline, now + kEndPoll));
    }
    return true;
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
