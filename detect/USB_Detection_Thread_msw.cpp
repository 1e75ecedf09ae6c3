// Windows: a thread-local destructor runs as the system thread ends, after the library's
// own steps on it, and wakes the waiters.
#include "detect/Detection_Handover.h"

namespace detection {

namespace {

int leavingThreads = 0; // system threads that ran Entry and have not ended yet; hand-over lock

class ThreadEndMark {
public:
    void arm()
    {
        Handover& h = handover();
        std::lock_guard<std::mutex> guard(h.lock);
        ++leavingThreads;
        armed_ = true;
    }
    ~ThreadEndMark()
    {
        if (!armed_)
            return;
        Handover& h = handover();
        std::lock_guard<std::mutex> guard(h.lock);
        --leavingThreads;
        h.ended.notify_all();
    }

private:
    bool armed_ = false;
};

thread_local ThreadEndMark threadEndMark;

} // namespace

void markThreadEnd()
{
    threadEndMark.arm();
}

bool systemThreadsGoneLocked(Handover&)
{
    return leavingThreads == 0;
}

// The mark wakes a waiter; the look is only a fallback.
const std::chrono::milliseconds kThreadEndPoll{50};

} // namespace detection
