// Mount on demand: Windows gives every recognised volume of a plugged disk a drive letter
// by itself; on Linux only a desktop's automounter mounts it, and many desktops do not. For
// a partition of the device that has no mount, the storage backend asks UDisks2 over the
// system bus to mount it, as a file manager would, and the mount then shows in the mount
// table like any other.
#ifndef TAMO_COMPAT_LINUX_UDISKS_MOUNTER_H
#define TAMO_COMPAT_LINUX_UDISKS_MOUNTER_H

#include <chrono>

namespace tamo::storage {

class VolumeMounter {
public:
    virtual ~VolumeMounter() = default;
    // Asks for the filesystem with this device number to be mounted. Never waits: the
    // answer comes in through a later poll(). At most one request per device is under way,
    // and after a refusal the device is asked for again only after a pause.
    virtual void request(unsigned major, unsigned minor) = 0;
    // Takes in the answers that have arrived. Never waits.
    virtual void poll() = 0;
};

// How long a refused device (no UDisks2 on the bus, not authorised, no filesystem UDisks2
// knows, no answer) waits before it is asked for again, and how long one call may go
// unanswered.
inline constexpr std::chrono::seconds kMountRetryPause{3};
inline constexpr std::chrono::seconds kMountCallTime{5};

// The calling thread's mounter over the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured).
// It lives as long as the thread; the bus connection is opened at the first request.
VolumeMounter& systemBusMounter();

} // namespace tamo::storage

#endif // TAMO_COMPAT_LINUX_UDISKS_MOUNTER_H
