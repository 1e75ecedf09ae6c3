// The keeper of the service debt, held by systemd (Service_Keeper.h).
//
// At the first arm() the program's process is moved into a scope unit of its own,
// "tamo-updater-<pid>-<tag>.scope", created together with an auxiliary one-shot unit
// "tamo-updater-<pid>-<tag>-give-back.service" (created, not started) in one
// StartTransientUnit call. A scope ends when its last process is gone, by whatever end,
// SIGKILL of the whole process group included, and systemd starts the give-back unit
// then (OnSuccess=, and OnFailure= for a scope ended by the OOM killer). That unit runs
// only while this run's marker file exists (ConditionPathExists=): it removes the marker
// and asks systemd for a start of the service itself (systemctl start --no-block), and ends.
// systemd then collects both units, whether the give-back ran or was skipped.
//
// The give-back starts the service itself, not through OnSuccess=<service>, which left both
// units loaded against systemd 252 (measured: docs/service.md, "The keeper").
//
// Why so: systemd is the one part of the system that sees every end of a process and
// outlives it. Its dependencies can be created for a run but not taken back later, so
// the debt itself is the marker: settle() removes it, arm() creates it again, neither
// speaks to systemd. The marker lives in /run (a tmpfs: a reboot forgets it with the
// debt), in a folder only root may write to.
//
// Only root can hold the debt this way (the scope, and /run). Without a system bus, or
// refused, arm() answers false and the program owes the service to its own give-back.
#include "service/Service_Keeper.h"
#include "wide_text.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tamo {
namespace keeper {

namespace {

const char* const kMarkerFolder = "/run/tamo-updater";
// systemd's answer must not hold the window up for longer than a service step's.
constexpr std::uint64_t kCallTimeUsec = 3 * 1000 * 1000;

// Plain data, no destructor: the keeper is asked to settle during the process's exit.
struct State {
    bool scope;          // the scope and its give-back unit exist
    bool armed;          // the marker exists
    char marker[128];    // the marker's path
};
State state = {false, false, {0}};

// Creates the marker folder, or checks the one found: a folder of root's, not a link.
bool markerFolder()
{
    if (mkdir(kMarkerFolder, 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    return lstat(kMarkerFolder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()
           && (st.st_mode & 022) == 0;
}

bool createMarker()
{
    const int fd = open(state.marker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int appendString(sd_bus_message* m, const char* name, const char* value)
{
    return sd_bus_message_append(m, "(sv)", name, "s", value);
}

int appendUnitList(sd_bus_message* m, const char* name, const std::string& unit)
{
    return sd_bus_message_append(m, "(sv)", name, "as", 1, unit.c_str());
}

// The scope's properties: this process, and the give-back unit for its end.
int appendScope(sd_bus_message* m, const std::string& giveBack)
{
    int r = sd_bus_message_open_container(m, 'a', "(sv)");
    if (r >= 0)
        r = appendString(m, "Description", "Tamo Updater: gives the storage service back when it ends");
    if (r >= 0)
        r = sd_bus_message_append(m, "(sv)", "PIDs", "au", 1, static_cast<std::uint32_t>(getpid()));
    if (r >= 0)
        r = appendString(m, "CollectMode", "inactive-or-failed");
    if (r >= 0)
        r = appendUnitList(m, "OnSuccess", giveBack);
    if (r >= 0)
        r = appendUnitList(m, "OnFailure", giveBack);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

// The give-back unit, created beside the scope and started only by its end.
int appendGiveBack(sd_bus_message* m, const std::string& giveBack, const std::string& service)
{
    int r = sd_bus_message_open_container(m, 'a', "(sa(sv))");
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'r', "sa(sv)");
    if (r >= 0)
        r = sd_bus_message_append(m, "s", giveBack.c_str());
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "(sv)");
    if (r >= 0)
        r = appendString(m, "Description", "Tamo Updater: starts the storage service it left stopped");
    if (r >= 0)
        r = appendString(m, "Type", "oneshot");
    if (r >= 0)
        r = appendString(m, "CollectMode", "inactive-or-failed");
    if (r >= 0)
        r = sd_bus_message_append(m, "(sv)", "Conditions", "a(sbbs)", 1, "ConditionPathExists", 0, 0,
                                  state.marker);
    if (r >= 0)
        r = sd_bus_message_append(m, "(sv)", "ExecStart", "a(sasb)", 2, "/bin/rm", 4, "/bin/rm", "-f", "--",
                                  state.marker, 0, "/bin/systemctl", 4, "/bin/systemctl", "start", "--no-block",
                                  service.c_str(), 0);
    for (int i = 0; i < 3 && r >= 0; ++i)
        r = sd_bus_message_close_container(m);
    return r;
}

bool createScope(const std::string& service, const char* tag)
{
    char base[96];
    std::snprintf(base, sizeof base, "tamo-updater-%ld-%s", static_cast<long>(getpid()), tag);
    const std::string scope = std::string(base) + ".scope";
    const std::string giveBack = std::string(base) + "-give-back.service";

    sd_bus* bus = nullptr;
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sd_bus_open_system(&bus);
    if (r >= 0)
        r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                           "org.freedesktop.systemd1.Manager", "StartTransientUnit");
    if (r >= 0)
        r = sd_bus_message_append(m, "ss", scope.c_str(), "fail");
    if (r >= 0)
        r = appendScope(m, giveBack);
    if (r >= 0)
        r = appendGiveBack(m, giveBack, service);
    if (r >= 0)
        r = sd_bus_call(bus, m, kCallTimeUsec, &e, &reply);
    sd_bus_error_free(&e);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
}

}  // namespace

bool arm(LPCWSTR serviceName)
{
    if (state.armed)
        return true;
    if (!state.scope) {
        std::string service;
        if (serviceName == nullptr || !tamo::text::toUtf8(serviceName, service) || service.empty())
            return false;
        service += ".service";
        std::uint8_t random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return false;
        char tag[2 * sizeof random + 1];
        for (unsigned i = 0; i < sizeof random; ++i)
            std::snprintf(tag + 2 * i, 3, "%02x", random[i]);
        std::snprintf(state.marker, sizeof state.marker, "%s/owed-%ld-%s", kMarkerFolder,
                      static_cast<long>(getpid()), tag);
        // The marker first: the scope may end (and look for it) as soon as it exists.
        if (!markerFolder() || !createMarker())
            return false;
        if (!createScope(service, tag)) {
            unlink(state.marker);
            return false;
        }
        state.scope = true;
    } else if (!createMarker()) {
        return false;
    }
    state.armed = true;
    return true;
}

void settle()
{
    if (!state.armed)
        return;
    unlink(state.marker);
    state.armed = false;
}

bool armed() { return state.armed; }

bool runAsCompanion(int* /*status*/) { return false; }

}  // namespace keeper
}  // namespace tamo
