// Linux: the thread's per-thread values are freed by thread-specific key destructors,
// after thread-local destructors, and the library deletes its keys at exit: a value whose
// destructor had not run by then would never be freed. Nothing of the thread's own runs
// after those, so the window watches the kernel: the thread has ended when its task is
// gone from /proc/self/task.
#include "detect/Detection_Handover.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace detection {

namespace {

// The task ids of the threads that ran Entry, until seen gone; hand-over lock.
std::vector<pid_t>& leavingThreads()
{
    static std::vector<pid_t>* const threads = new std::vector<pid_t>;
    return *threads;
}

bool taskGone(pid_t tid)
{
    struct stat st;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    return stat(task.c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace

void markThreadEnd()
{
    Handover& h = handover();
    std::lock_guard<std::mutex> guard(h.lock);
    leavingThreads().push_back(gettid());
}

bool systemThreadsGoneLocked(Handover&)
{
    std::vector<pid_t>& t = leavingThreads();
    t.erase(std::remove_if(t.begin(), t.end(), taskGone), t.end());
    return t.empty();
}

// Nothing wakes a waiter when a task goes away: it looks again this often.
const std::chrono::milliseconds kThreadEndPoll{1};

} // namespace detection
