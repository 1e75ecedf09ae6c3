// The service control manager over systemd's D-Bus API (sd-bus).
//
// A manager handle is a connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS is
// honoured); a service handle names the unit "<service>.service" on it. The states and
// refusals are mapped so that the controller above sees what it would see from the
// Windows manager:
//   ActiveState active, reloading, refreshing  -> SERVICE_RUNNING
//               activating                     -> SERVICE_START_PENDING
//               deactivating                   -> SERVICE_STOP_PENDING
//               inactive, failed, maintenance  -> SERVICE_STOPPED
//   LoadState not-found, or NoSuchUnit         -> ERROR_SERVICE_DOES_NOT_EXIST
// systemd accepts a start of an active unit and a stop of an inactive one as no-op
// jobs; Windows refuses them (1056, 1062), and so do we, before asking systemd. A unit
// on its way reports systemd's time limit for the step as its wait hint.
//
// The program calls these on its window's thread. A systemd (or bus) that does not
// answer must not freeze the window for sd-bus's 25 s a call: every operation, with all
// the calls it makes, ends within kOperationTime, and one that runs out fails with
// ERROR_SERVICE_REQUEST_TIMEOUT, as a Windows manager that gets no answer does.
#include "systemd_calls.h"
#include "tamo_svc.h"
#include "wide_text.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <unordered_set>

#include <unistd.h>

struct SC_HANDLE__ {
    bool manager;      // a manager handle, else a service handle
    sd_bus* bus;       // one reference held per handle
    std::string unit;  // service: the unit's name, "StorSvc.service"
    std::string path;  // service: the unit's object path
};

namespace {

const char* const kDestination = "org.freedesktop.systemd1";
const char* const kManagerPath = "/org/freedesktop/systemd1";
const char* const kManagerIface = "org.freedesktop.systemd1.Manager";
const char* const kUnitIface = "org.freedesktop.systemd1.Unit";
const char* const kServiceIface = "org.freedesktop.systemd1.Service";
const char* const kJobIface = "org.freedesktop.systemd1.Job";
// How often a running start job is looked at.
constexpr useconds_t kJobPollUsec = 20 * 1000;

using tamo::systemd::Deadline;
using tamo::systemd::mapBusError;

thread_local DWORD lastError = ERROR_SUCCESS;

// Handles handed out and not yet closed, so that a stale or foreign pointer is
// answered with ERROR_INVALID_HANDLE instead of being followed. Like the handles, the
// manager is used from the main thread only. Never destroyed: handles may be closed
// during process exit.
std::unordered_set<SC_HANDLE>& liveHandles()
{
    static auto* live = new std::unordered_set<SC_HANDLE>;
    return *live;
}

SC_HANDLE lookup(SC_HANDLE h, bool manager)
{
    if (h == nullptr || liveHandles().count(h) == 0 || h->manager != manager)
        return nullptr;
    return h;
}

BOOL fail(DWORD error)
{
    lastError = error;
    return FALSE;
}

int unitString(SC_HANDLE s, const char* property, std::string& value, sd_bus_error* e,
               const Deadline& deadline)
{
    char* text = nullptr;
    int r = deadline.arm(s->bus);
    if (r >= 0)
        r = sd_bus_get_property_string(s->bus, kDestination, s->path.c_str(), kUnitIface,
                                             property, e, &text);
    if (r >= 0) {
        value = text;
        std::free(text);
    }
    return r;
}

// The unit's ActiveState as a Windows service state; 0 for a state we do not know.
DWORD serviceState(const std::string& active)
{
    if (active == "active" || active == "reloading" || active == "refreshing")
        return SERVICE_RUNNING;
    if (active == "activating")
        return SERVICE_START_PENDING;
    if (active == "deactivating")
        return SERVICE_STOP_PENDING;
    if (active == "inactive" || active == "failed" || active == "maintenance")
        return SERVICE_STOPPED;
    return 0;
}

// Reads the unit's state; on failure sets the last error and returns 0.
DWORD readState(SC_HANDLE s, const Deadline& deadline, std::string* activeOut = nullptr)
{
    sd_bus_error e = SD_BUS_ERROR_NULL;
    std::string active;
    const int r = unitString(s, "ActiveState", active, &e, deadline);
    if (r < 0) {
        lastError = mapBusError(r, &e);
        sd_bus_error_free(&e);
        return 0;
    }
    const DWORD state = serviceState(active);
    if (state == 0)
        lastError = RPC_S_CALL_FAILED;
    if (activeOut)
        *activeOut = active;
    return state;
}

SERVICE_STATUS_PROCESS statusRecord(DWORD state, bool failed, DWORD pid, DWORD waitHint = 0)
{
    SERVICE_STATUS_PROCESS p = {};
    p.dwWaitHint = waitHint;
    p.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    p.dwCurrentState = state;
    p.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    // A failed unit ended with an error of its own.
    p.dwWin32ExitCode = failed ? ERROR_SERVICE_SPECIFIC_ERROR : 0;
    p.dwProcessId = state == SERVICE_STOPPED ? 0 : pid;
    return p;
}

void fillStatus(LPSERVICE_STATUS out, DWORD state)
{
    const SERVICE_STATUS_PROCESS p = statusRecord(state, false, 0);
    std::memcpy(out, &p, sizeof *out);
}

// StartUnit / StopUnit with the mode "replace": the request replaces a conflicting
// queued job, as a start or stop request on Windows overrides what was pending.
BOOL queueJob(SC_HANDLE s, const char* method, const Deadline& deadline, std::string* job = nullptr)
{
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = deadline.arm(s->bus);
    if (r >= 0)
        r = sd_bus_call_method(s->bus, kDestination, kManagerPath, kManagerIface, method, &e,
                                     &reply, "ss", s->unit.c_str(), "replace");
    const char* path = nullptr;
    if (r >= 0 && job != nullptr && sd_bus_message_read(reply, "o", &path) > 0)
        *job = path;
    sd_bus_message_unref(reply);
    if (r < 0) {
        lastError = mapBusError(r, &e);
        sd_bus_error_free(&e);
        return FALSE;
    }
    return TRUE;
}

// The state of a start job ("running", "waiting"); empty once systemd has dropped the job
// (it is done, whatever its result) or its state cannot be read.
std::string jobState(SC_HANDLE s, const std::string& job, const Deadline& deadline)
{
    sd_bus_error e = SD_BUS_ERROR_NULL;
    char* text = nullptr;
    std::string state;
    if (deadline.arm(s->bus) >= 0
        && sd_bus_get_property_string(s->bus, kDestination, job.c_str(), kJobIface, "State", &e, &text) >= 0)
        state = text;
    std::free(text);
    sd_bus_error_free(&e);
    return state;
}

// systemd takes a start as a job and runs it afterwards; Windows' manager answers a start
// once the service's process is on its way, and fails it when that process ends at once
// (ERROR_PROCESS_ABORTED). So a start job that runs is followed, within the operation's
// time: once systemd has dropped it, a unit left stopped (its start command failed, or a
// start limit stopped it) is a failed start. A job still there when the time is up, or one
// waiting behind a stop still under way, is a start accepted and pending. (A new job waits
// for a moment too, before systemd runs it.)
BOOL followStart(SC_HANDLE s, const std::string& job, const Deadline& deadline)
{
    for (;;) {
        const std::string state = jobState(s, job, deadline);
        if (state.empty())
            break;
        if (deadline.arm(s->bus) < 0)
            return TRUE;
        if (state == "waiting" && readState(s, deadline) == SERVICE_STOP_PENDING)
            return TRUE;
        usleep(kJobPollUsec);
    }
    const DWORD after = readState(s, deadline);
    if (after == SERVICE_STOPPED)
        return fail(ERROR_PROCESS_ABORTED);
    lastError = ERROR_SUCCESS;
    return TRUE;
}

}  // namespace

extern "C" {

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD /*access*/)
{
    // Only the local machine's active database exists here.
    if (machine != nullptr && *machine != L'\0') {
        lastError = RPC_S_SERVER_UNAVAILABLE;
        return nullptr;
    }
    if (database != nullptr && std::wcscmp(database, L"ServicesActive") != 0) {
        lastError = ERROR_DATABASE_DOES_NOT_EXIST;
        return nullptr;
    }
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) {
        lastError = mapBusError(r, nullptr);
        return nullptr;
    }
    auto* h = new SC_HANDLE__{true, bus, std::string(), std::string()};
    liveHandles().insert(h);
    return h;
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD /*access*/)
{
    SC_HANDLE m = lookup(manager, true);
    if (!m) {
        lastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (name == nullptr) {
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    std::string unit;
    if (*name == L'\0' || !tamo::text::toUtf8(name, unit)) {
        lastError = ERROR_INVALID_NAME;
        return nullptr;
    }
    unit += ".service";

    // LoadUnit, not GetUnit: an installed service that is not running may not be
    // loaded at the moment; systemd loads it, or reports it as not found.
    const Deadline deadline;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = deadline.arm(m->bus);
    if (r >= 0)
        r = sd_bus_call_method(m->bus, kDestination, kManagerPath, kManagerIface, "LoadUnit", &e,
                               &reply, "s", unit.c_str());
    const char* path = nullptr;
    if (r >= 0)
        r = sd_bus_message_read(reply, "o", &path);
    if (r < 0) {
        lastError = mapBusError(r, &e);
        sd_bus_error_free(&e);
        sd_bus_message_unref(reply);
        return nullptr;
    }
    auto* s = new SC_HANDLE__{false, m->bus, unit, path};
    sd_bus_message_unref(reply);

    std::string loadState;
    r = unitString(s, "LoadState", loadState, &e, deadline);
    if (r < 0 || loadState == "not-found") {
        lastError = r < 0 ? mapBusError(r, &e) : ERROR_SERVICE_DOES_NOT_EXIST;
        sd_bus_error_free(&e);
        delete s;
        return nullptr;
    }
    sd_bus_ref(s->bus);
    liveHandles().insert(s);
    return s;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer,
                                 DWORD size, LPDWORD needed)
{
    SC_HANDLE s = lookup(service, false);
    if (!s)
        return fail(ERROR_INVALID_HANDLE);
    if (level != SC_STATUS_PROCESS_INFO)
        return fail(ERROR_INVALID_LEVEL);
    if (needed == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (buffer == nullptr || size < sizeof(SERVICE_STATUS_PROCESS)) {
        *needed = sizeof(SERVICE_STATUS_PROCESS);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    const Deadline deadline;
    std::string active;
    const DWORD state = readState(s, deadline, &active);
    if (state == 0)
        return FALSE;
    std::uint32_t pid = 0;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    // The main process id is extra information: without it the state still stands.
    if (deadline.arm(s->bus) < 0 || sd_bus_get_property_trivial(s->bus, kDestination, s->path.c_str(), kServiceIface, "MainPID",
                                    &e, 'u', &pid) < 0)
        pid = 0;
    sd_bus_error_free(&e);
    // A unit on its way has no checkpoint to report, but systemd gives it a time to get
    // there: the wait hint, so that a caller waits as long as systemd itself would.
    DWORD waitHint = 0;
    if (state == SERVICE_STOP_PENDING || state == SERVICE_START_PENDING) {
        std::uint64_t timeout = 0;
        if (deadline.arm(s->bus) >= 0
            && sd_bus_get_property_trivial(s->bus, kDestination, s->path.c_str(), kServiceIface,
                                           state == SERVICE_STOP_PENDING ? "TimeoutStopUSec" : "TimeoutStartUSec",
                                           &e, 't', &timeout) >= 0)
            waitHint = timeout / 1000 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(timeout / 1000);
        sd_bus_error_free(&e);
    }
    const SERVICE_STATUS_PROCESS p = statusRecord(state, active == "failed", pid, waitHint);
    std::memcpy(buffer, &p, sizeof p);
    return TRUE;
}

BOOL WINAPI StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* /*argv*/)
{
    SC_HANDLE s = lookup(service, false);
    if (!s)
        return fail(ERROR_INVALID_HANDLE);
    // A unit takes no start arguments.
    if (argc != 0)
        return fail(ERROR_NOT_SUPPORTED);
    const Deadline deadline;
    const DWORD state = readState(s, deadline);
    if (state == 0)
        return FALSE;
    // Running or starting: refused, as Windows refuses. A unit that is still stopping
    // is not refused: systemd queues the start after the stop, so the service comes
    // back instead of being left stopped.
    if (state == SERVICE_RUNNING || state == SERVICE_START_PENDING)
        return fail(ERROR_SERVICE_ALREADY_RUNNING);
    std::string job;
    if (!queueJob(s, "StartUnit", deadline, &job))
        return FALSE;
    return job.empty() ? TRUE : followStart(s, job, deadline);
}

BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status)
{
    SC_HANDLE s = lookup(service, false);
    if (!s)
        return fail(ERROR_INVALID_HANDLE);
    if (status == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (control != SERVICE_CONTROL_STOP)
        return fail(ERROR_INVALID_SERVICE_CONTROL);
    const Deadline deadline;
    const DWORD state = readState(s, deadline);
    if (state == 0)
        return FALSE;
    // Refusals report the current status, as the Windows manager does.
    if (state == SERVICE_STOPPED) {
        fillStatus(status, state);
        return fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    if (state == SERVICE_STOP_PENDING) {
        fillStatus(status, state);
        return fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    }
    // Running, or still starting (systemd then cancels the start).
    if (!queueJob(s, "StopUnit", deadline))
        return FALSE;
    // Accepted: the stop job may already have finished, or be under way (also when the
    // time ran out before systemd said which).
    const DWORD after = readState(s, deadline);
    fillStatus(status, after == SERVICE_STOPPED ? SERVICE_STOPPED : SERVICE_STOP_PENDING);
    lastError = ERROR_SUCCESS;
    return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE handle)
{
    if (handle == nullptr || liveHandles().erase(handle) == 0)
        return fail(ERROR_INVALID_HANDLE);
    // The connection goes when its last handle does: service handles share the
    // manager's.
    sd_bus_unref(handle->bus);
    delete handle;
    return TRUE;
}

DWORD WINAPI GetLastError(void) { return lastError; }

}  // extern "C"
