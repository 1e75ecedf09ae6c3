#ifndef TAMO_DETECT_DETECTION_HANDOVER_H
#define TAMO_DETECT_DETECTION_HANDOVER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

class Tamo_UpdaterFrame;

namespace detection {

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

Handover& handover();

// The library deletes a detached thread's object on the thread itself and then still runs
// code of its own there: it drops the thread's entry from a table of per-thread data that
// lives in the library's static storage, and its per-thread values are freed as the system
// thread ends. A process that ends meanwhile destroys that table under the thread, which
// then reads and frees freed memory (a crash at exit, seen only when the machine is busy
// enough to hold the thread back between the two). So the window waits for the system
// thread itself to have ended rather than for the object. How that end is seen is the
// platform's (USB_Detection_Thread_linux.cpp, USB_Detection_Thread_msw.cpp):

// Called on a detection thread as it starts: from here on it counts as leaving until its
// system thread has ended.
void markThreadEnd();

// Requires the hand-over lock. True when every system thread marked has ended.
bool systemThreadsGoneLocked(Handover& h);

// How long a waiter for those ends sleeps between looks when nothing wakes it.
extern const std::chrono::milliseconds kThreadEndPoll;

} // namespace detection

#endif // TAMO_DETECT_DETECTION_HANDOVER_H
