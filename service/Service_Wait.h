// How the program waits for the storage service to leave a pending state (stopping,
// starting): the one wait of the controller, of the program's give-back and of the keeper's
// companion on Windows. Written out here, in a header, because the companion is built apart
// from the rest of the program (it is linked into the executable only; the tests link a
// recording keeper in its place).
#ifndef TAMO_SERVICE_SERVICE_WAIT_H
#define TAMO_SERVICE_SERVICE_WAIT_H

#include "tamo_svc.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

// How a wait for the service passes its time. The window supplies the pause, so it keeps
// repainting and answering while a service takes seconds to stop.
struct Service_Wait {
    // Returns after about `ms` milliseconds, having handled the window's events meanwhile;
    // a plain sleep when not given.
    std::function<void(unsigned ms)> pause;
    // Milliseconds on a steady clock; a steady clock of the system when not given.
    std::function<std::uint64_t()> clock;
};

// The most any one wait for the service takes, all its steps together.
const unsigned kServiceWaitLimitMs = 30 * 1000;

// Waits for a service in a pending state the way the manager's own clients do. A service
// that is getting somewhere raises its checkpoint now and then and says, in its wait hint,
// how long the next step may take; one whose checkpoint has not moved for longer than that
// hint is stuck, and waiting longer is pointless. All the waits of one operation together
// end after kServiceWaitLimitMs: the window (and the device) should not wait longer for
// the service than a technician would.
class Pending_Wait {
public:
    // `status` is the record that `query` fills anew: one status query, false (with the
    // record as it was) when it failed. Both are used for the object's whole life.
    Pending_Wait(const Service_Wait& wait, const SERVICE_STATUS_PROCESS& status, std::function<bool()> query)
        : wait_(wait), status_(status), query_(std::move(query)), start_(now())
    {
    }

    // Waits while the record says `pending`, querying anew after each pause. True when the
    // service has left that state, false when it is still in it at the end of the wait or a
    // query failed.
    bool whilePending(DWORD pending)
    {
        DWORD checkpoint = status_.dwCheckPoint;
        std::uint64_t progressed = now();
        while (status_.dwCurrentState == pending) {
            const std::uint64_t t = now();
            // A hint below a second (many services give none) still gets a second.
            const std::uint64_t hint = std::max<std::uint64_t>(status_.dwWaitHint, kMinimumHintMs);
            if (t - progressed > hint || t - start_ >= kServiceWaitLimitMs)
                return false;
            // A tenth of the hint between queries, as the manager's clients wait, but
            // never so long that a quick stop holds the window up for long.
            std::uint64_t step = std::min<std::uint64_t>(
                std::max<std::uint64_t>(status_.dwWaitHint / 10, kShortestPauseMs), kLongestPauseMs);
            step = std::min<std::uint64_t>(step, kServiceWaitLimitMs - (t - start_));
            if (wait_.pause)
                wait_.pause(static_cast<unsigned>(step));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(step));
            if (!query_())
                return false;
            if (status_.dwCheckPoint != checkpoint) {
                checkpoint = status_.dwCheckPoint;
                progressed = now();
            }
        }
        return true;
    }

private:
    static constexpr std::uint64_t kMinimumHintMs = 1000;
    static constexpr std::uint64_t kShortestPauseMs = 100;
    static constexpr std::uint64_t kLongestPauseMs = 1000;

    std::uint64_t now() const
    {
        if (wait_.clock)
            return wait_.clock();
        using namespace std::chrono;
        return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }

    const Service_Wait& wait_;
    const SERVICE_STATUS_PROCESS& status_;
    const std::function<bool()> query_;
    const std::uint64_t start_;
};

#endif  // TAMO_SERVICE_SERVICE_WAIT_H
