// What every call of the service stand-ins to systemd shares: the time an operation may take
// on the bus, and how a D-Bus failure reads as the error Windows' service control manager
// gives in the same situation.
#ifndef TAMO_SYSTEMD_CALLS_H
#define TAMO_SYSTEMD_CALLS_H

#include "tamo_svc.h"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace tamo {
namespace systemd {

// The program calls the manager on its window's thread. A systemd (or bus) that does not
// answer must not freeze the window for sd-bus's 25 s a call: every operation, with all
// the calls it makes, ends within this time (microseconds).
constexpr std::uint64_t kOperationTime = 3 * 1000 * 1000;

// The time one operation has left, shared by the calls it makes.
class Deadline {
public:
    Deadline();

    // Readies the bus for the next call and bounds that call by the time left: the
    // connection's set-up (authentication, Hello) included. A negative errno when the
    // time is up (-ETIMEDOUT) or the connection failed.
    int arm(sd_bus* bus) const;

private:
    std::uint64_t end_;
};

// A D-Bus failure (a negative errno `r`, and the error the call returned, if any) as the
// Windows error the same situation gives there.
DWORD mapBusError(int r, const sd_bus_error* e);

}  // namespace systemd
}  // namespace tamo

#endif
