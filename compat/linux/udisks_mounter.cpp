#include "udisks_mounter.h"

#include <systemd/sd-bus.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace tamo::storage {

namespace {

const char* const kService = "org.freedesktop.UDisks2";
const char* const kRoot = "/org/freedesktop/UDisks2";
const char* const kBlockIface = "org.freedesktop.UDisks2.Block";
const char* const kFilesystemIface = "org.freedesktop.UDisks2.Filesystem";

typedef std::chrono::steady_clock Clock;

std::uint64_t usec(std::chrono::seconds s)
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(s).count());
}

class UdisksMounter;

// One device the scanner wants mounted.
struct Wanted {
    UdisksMounter* owner = nullptr;
    dev_t device = 0;
    bool busy = false;            // a call about it is under way
    Clock::time_point retryAt{};  // after a refusal: not before this
};

// What GetManagedObjects said about one device.
struct Found {
    std::string path;      // the block object, empty when none has the device number
    bool filesystem = false;
    unsigned mounts = 0;   // Filesystem.MountPoints as UDisks2 sees them
};

// Reads one object's interfaces and keeps what concerns `device`.
int readObject(sd_bus_message* m, const char* path, dev_t device, Found& found)
{
    int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
    if (r < 0)
        return r;
    std::uint64_t number = UINT64_MAX;
    bool filesystem = false;
    unsigned mounts = 0;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
        const char* iface = nullptr;
        if ((r = sd_bus_message_read(m, "s", &iface)) < 0 ||
            (r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0)
            return r;
        const bool block = std::strcmp(iface, kBlockIface) == 0;
        const bool fs = std::strcmp(iface, kFilesystemIface) == 0;
        filesystem = filesystem || fs;
        while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* name = nullptr;
            if ((r = sd_bus_message_read(m, "s", &name)) < 0)
                return r;
            if (block && std::strcmp(name, "DeviceNumber") == 0) {
                r = sd_bus_message_read(m, "v", "t", &number);
            } else if (fs && std::strcmp(name, "MountPoints") == 0) {
                if ((r = sd_bus_message_enter_container(m, 'v', "aay")) < 0 ||
                    (r = sd_bus_message_enter_container(m, 'a', "ay")) < 0)
                    return r;
                const void* bytes = nullptr;
                std::size_t size = 0;
                while ((r = sd_bus_message_read_array(m, 'y', &bytes, &size)) > 0)
                    ++mounts;
                if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
                    return r;
                r = sd_bus_message_exit_container(m);
            } else {
                r = sd_bus_message_skip(m, "v");
            }
            if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
                return r;
        }
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0 ||
            (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
        return r;
    if (number == static_cast<std::uint64_t>(device)) {
        found.path = path;
        found.filesystem = filesystem;
        found.mounts = mounts;
    }
    return 0;
}

int findDevice(sd_bus_message* m, dev_t device, Found& found)
{
    int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        if ((r = sd_bus_message_read(m, "o", &path)) < 0 ||
            (r = readObject(m, path, device, found)) < 0 ||
            (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

class UdisksMounter final : public VolumeMounter {
public:
    ~UdisksMounter() override { disconnect(); }

    void request(unsigned major, unsigned minor) override
    {
        const dev_t device = makedev(major, minor);
        Wanted& w = wanted_[device];
        w.owner = this;
        w.device = device;
        if (w.busy || Clock::now() < w.retryAt)
            return;
        if (bus_ == nullptr && sd_bus_open_system(&bus_) < 0) {
            bus_ = nullptr;
            refused(w);
            return;
        }
        // Which block object carries the device: UDisks2 names its objects after the
        // kernel's device names, but the device number is what the mount table matched.
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &m, kService, kRoot,
                                               "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
        // The bus owns the call's slot; an answer that never comes ends as a timeout
        // error, which is a refusal.
        if (r >= 0)
            r = sd_bus_call_async(bus_, nullptr, m, &UdisksMounter::objectsListed, &w, usec(kMountCallTime));
        sd_bus_message_unref(m);
        if (r < 0)
            refused(w);
        else
            w.busy = true;
    }

    void poll() override
    {
        if (bus_ == nullptr)
            return;
        int r;
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) {
            // The bus went away: every call under way counts as refused; the next request
            // connects anew.
            disconnect();
            for (auto& entry : wanted_)
                if (entry.second.busy) {
                    entry.second.busy = false;
                    refused(entry.second);
                }
        }
    }

private:
    static void refused(Wanted& w)
    {
        w.busy = false;
        w.retryAt = Clock::now() + kMountRetryPause;
    }

    // Drops the connection with the calls under way (their slots belong to it).
    void disconnect()
    {
        if (bus_ != nullptr) {
            sd_bus_close(bus_);
            bus_ = sd_bus_unref(bus_);
        }
    }

    static int objectsListed(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/)
    {
        Wanted& w = *static_cast<Wanted*>(userdata);
        Found found;
        if (sd_bus_message_is_method_error(reply, nullptr) || findDevice(reply, w.device, found) < 0 ||
            found.path.empty() || !found.filesystem || found.mounts != 0) {
            // No UDisks2, no such device, no filesystem it knows, or mounted where this
            // process does not see it: nothing to ask for now.
            refused(w);
            return 0;
        }
        w.owner->mount(w, found.path);
        return 0;
    }

    // Filesystem.Mount with no user interaction: the program asks no questions, and a
    // system that would have to ask refuses (NotAuthorized), as for any unattended caller.
    void mount(Wanted& w, const std::string& path)
    {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &m, kService, path.c_str(), kFilesystemIface, "Mount");
        if (r >= 0)
            r = sd_bus_message_append(m, "a{sv}", 1, "auth.no_user_interaction", "b", 1);
        if (r >= 0)
            r = sd_bus_call_async(bus_, nullptr, m, &UdisksMounter::mounted, &w, usec(kMountCallTime));
        sd_bus_message_unref(m);
        if (r < 0)
            refused(w);
    }

    static int mounted(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/)
    {
        Wanted& w = *static_cast<Wanted*>(userdata);
        // Mounted: the mount table shows it from now on. Refused (NotAuthorized,
        // AlreadyMounted, Failed) or unanswered: ask again after the pause.
        if (sd_bus_message_is_method_error(reply, nullptr))
            refused(w);
        else
            w.busy = false;
        return 0;
    }

    sd_bus* bus_ = nullptr;
    std::map<dev_t, Wanted> wanted_;  // node-based: the entries stay where the callbacks point
};

} // namespace

VolumeMounter& systemBusMounter()
{
    thread_local UdisksMounter mounter;
    return mounter;
}

} // namespace tamo::storage
