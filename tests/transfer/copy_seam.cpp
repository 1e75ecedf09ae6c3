/*
 * Stands in for the window's copy routine and lets a test steer it from another thread. The
 * copying thread and the test meet in one shared state, guarded by a mutex and signalled through a
 * condition variable. A test calls reset(), then hold() before the copy starts, waits until it is
 * inside, acts, and releases it.
 */
#include "copy_seam.h"

#include "copy/Firmware_Copy.h"

#include <wx/string.h>
#include <wx/thread.h>

#include <condition_variable>
#include <mutex>

namespace {

struct Seam {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    bool onWindowThread = false;
    bool holding = false;
    // Stays set after the copy ends, until reset(), so a zero-timeout wait tells whether a copy
    // has begun at all.
    bool inside = false;
    bool returned = false;
    std::chrono::milliseconds trickle{0};
    Copy_Watch* watch = nullptr;
};

Seam& seam()
{
    static Seam shared;
    return shared;
}

}  // namespace

namespace copy_seam {

bool copy(const wxString& source, const wxString& destination, const Drive_Volume& /*volume*/, Copy_Watch* watch)
{
    Seam& s = seam();
    {
        std::unique_lock<std::mutex> guard(s.lock);
        ++s.calls;
        const bool onWindowThread = wxThread::IsMain();
        // Sticky: one copy on the window's thread keeps this true until reset(), whatever later
        // copies do.
        s.onWindowThread = s.onWindowThread || onWindowThread;
        s.inside = true;
        s.watch = watch;
        s.changed.notify_all();
        // Held: a device that takes nothing, or (when told to) a slow one that takes a
        // little every so often.
        while (!onWindowThread && s.holding) {
            if (s.trickle.count() == 0) {
                // Also wakes when a trickle is set, so a copy already held can turn from stuck to
                // slow.
                s.changed.wait(guard, [&s] { return !s.holding || s.trickle.count() != 0; });
            } else {
                // No predicate: a notification ends the wait early, so release() brings one last
                // progress report. At 50 ms, a two-second hold reports about 40 times.
                s.changed.wait_for(guard, s.trickle);
                if (watch != nullptr)
                    watch->progressed();
            }
        }
        s.watch = nullptr;
    }
    // Runs without the lock, so the test's queries don't block for the length of the copy.
    const bool copied = copyFirmware(source, destination, watch);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.returned = true;
        s.changed.notify_all();
    }
    return copied;
}

void reset()
{
    Seam& s = seam();
    std::lock_guard<std::mutex> guard(s.lock);
    s.calls = 0;
    s.onWindowThread = false;
    s.holding = false;
    s.inside = false;
    s.returned = false;
    s.trickle = std::chrono::milliseconds(0);
    s.changed.notify_all();
}

void trickle(std::chrono::milliseconds every)
{
    Seam& s = seam();
    std::lock_guard<std::mutex> guard(s.lock);
    s.trickle = every;
    s.changed.notify_all();
}

void hold()
{
    Seam& s = seam();
    std::lock_guard<std::mutex> guard(s.lock);
    // No notification is needed, since no waiter waits for a hold to begin.
    s.holding = true;
}

void release()
{
    Seam& s = seam();
    std::lock_guard<std::mutex> guard(s.lock);
    s.holding = false;
    s.changed.notify_all();
}

bool waitUntilInside(std::chrono::milliseconds timeout)
{
    Seam& s = seam();
    std::unique_lock<std::mutex> guard(s.lock);
    return s.changed.wait_for(guard, timeout, [&s] { return s.inside; });
}

bool waitUntilReturned(std::chrono::milliseconds timeout)
{
    Seam& s = seam();
    std::unique_lock<std::mutex> guard(s.lock);
    return s.changed.wait_for(guard, timeout, [&s] { return s.returned; });
}

bool returned()
{
    Seam& s = seam();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.returned;
}

int calls()
{
    Seam& s = seam();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.calls;
}

bool ranOnWindowThread()
{
    Seam& s = seam();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.onWindowThread;
}

}  // namespace copy_seam
