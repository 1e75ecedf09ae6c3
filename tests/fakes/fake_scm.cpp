/*
 * Answers the service control functions and GetLastError from one scripted service, held in a
 * single State that the setters change and the entry points read. Each entry point records its
 * Call first and judges it afterwards, so refused calls are in the record too, with succeeded left
 * false. Calls go to the startup list until the first reset(), which a test has to make before it
 * relies on calls(). State has no lock, so setters and calls from several threads must be kept
 * apart by the test.
 */
#include "fake_scm.h"

#include <cstring>
#include <cwctype>
#include <deque>
#include <map>

namespace fake_scm {
namespace {

struct Handle {};  // only its address matters
// Two separate objects, so both handles are non-null and differ: the manager's handle passed to a
// service function is refused with ERROR_INVALID_HANDLE.
Handle managerObject;
Handle serviceObject;

// The default values are the fresh manager: reset() assigns State(), so a new field is reset as
// soon as it has a default here.
struct State {
    bool mainStarted = false;  // false while static initialisation runs
    bool exists = true;
    std::wstring name = L"StorSvc";
    DWORD state = SERVICE_RUNNING;
    DWORD afterStart = SERVICE_START_PENDING;
    DWORD afterStop = SERVICE_STOP_PENDING;
    DWORD pid = 4242;
    DWORD checkPoint = 0;
    DWORD waitHint = 0;
    std::deque<Status> queued;
    std::function<void(int)> onQuery;
    int queries = 0;
    // One pending error per function; a second failNext() for the same function replaces the
    // first.
    std::map<Fn, DWORD> failures;
    std::vector<Call> calls;
    std::vector<Call> startupCalls;
};

// Function-local, so that it exists for the manager open made during static
// initialisation, whatever the order of the translation units.
State& st()
{
    static State s;
    return s;
}

// Per thread, as on Windows. Successful calls leave it alone, so it means something only right
// after a failure.
thread_local DWORD lastError = ERROR_SUCCESS;

// The reference points into a vector and holds until the next call is recorded or reset() runs.
// Callers may set succeeded through it only if nothing is recorded in between.
Call& record(Call c)
{
    State& s = st();
    auto& list = s.mainStarted ? s.calls : s.startupCalls;
    list.push_back(std::move(c));
    return list.back();
}

// Uses up the scheduled failure: after failNext(Fn::Start, 5) one StartServiceW returns FALSE with
// error 5, and the one after it is judged by the service's state again.
bool takeFailure(Fn fn)
{
    auto it = st().failures.find(fn);
    if (it == st().failures.end())
        return false;
    lastError = it->second;
    st().failures.erase(it);
    return true;
}

bool sameName(const std::wstring& a, const std::wstring& b)
{
    // Service names are compared without regard to case.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    return true;
}

SERVICE_STATUS_PROCESS statusNow()
{
    SERVICE_STATUS_PROCESS p = {};
    p.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    p.dwCurrentState = st().state;
    p.dwControlsAccepted = st().state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    // A stopped service has no process, so its id reads 0; in the pending states the configured id
    // is still reported.
    p.dwProcessId = st().state == SERVICE_STOPPED ? 0 : st().pid;
    p.dwCheckPoint = st().checkPoint;
    p.dwWaitHint = st().waitHint;
    return p;
}

}  // namespace

SC_HANDLE managerHandle() { return reinterpret_cast<SC_HANDLE>(&managerObject); }
SC_HANDLE serviceHandle() { return reinterpret_cast<SC_HANDLE>(&serviceObject); }

void reset()
{
    State& s = st();
    // Taken out before the assignment below, which would otherwise wipe the startup record.
    std::vector<Call> startup = std::move(s.startupCalls);
    s = State();
    s.startupCalls = std::move(startup);
    s.mainStarted = true;
    lastError = ERROR_SUCCESS;
}

void setServiceExists(bool exists) { st().exists = exists; }
void setServiceName(const std::wstring& name) { st().name = name; }
void setState(DWORD state) { st().state = state; }
DWORD state() { return st().state; }
void setStateAfterStart(DWORD state) { st().afterStart = state; }
void setStateAfterStop(DWORD state) { st().afterStop = state; }
void setProcessId(DWORD pid) { st().pid = pid; }
void failNext(Fn fn, DWORD error) { st().failures[fn] = error; }
// Replaces whatever was left of an earlier queue; it does not append.
void queueStatuses(std::vector<Status> statuses) { st().queued.assign(statuses.begin(), statuses.end()); }
size_t queuedStatuses() { return st().queued.size(); }
void onQuery(std::function<void(int)> action) { st().onQuery = std::move(action); }
const std::vector<Call>& calls() { return st().calls; }
const std::vector<Call>& startupCalls() { return st().startupCalls; }

std::vector<Call> callsOf(Fn fn)
{
    std::vector<Call> out;
    for (const Call& c : st().calls)
        if (c.fn == fn)
            out.push_back(c);
    return out;
}

}  // namespace fake_scm

using namespace fake_scm;

extern "C" {

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access)
{
    Call c;
    c.fn = Fn::OpenManager;
    c.nameNull = machine == nullptr;
    if (machine)
        c.name = machine;
    c.databaseNull = database == nullptr;
    c.code = access;
    Call& r = record(c);
    if (takeFailure(Fn::OpenManager))
        return nullptr;
    r.succeeded = true;
    return managerHandle();
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access)
{
    Call c;
    c.fn = Fn::OpenService;
    c.handle = manager;
    c.nameNull = name == nullptr;
    if (name)
        c.name = name;
    c.code = access;
    Call& r = record(c);
    // Checked before the scheduled failure, so a call with a wrong handle does not use that
    // failure up.
    if (manager != managerHandle()) {
        lastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (takeFailure(Fn::OpenService))
        return nullptr;
    if (!name) {
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    if (!st().exists || !sameName(name, st().name)) {
        lastError = ERROR_SERVICE_DOES_NOT_EXIST;
        return nullptr;
    }
    r.succeeded = true;
    return serviceHandle();
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer,
                                 DWORD size, LPDWORD needed)
{
    Call c;
    c.fn = Fn::Query;
    c.handle = service;
    c.code = static_cast<DWORD>(level);
    c.count = size;
    c.pointerNull = needed == nullptr;
    // The action may make calls of its own, which can move the vector's elements, so this call is
    // found again by its index. The action must therefore not call reset(), which would empty the
    // list.
    const size_t index = (st().mainStarted ? st().calls : st().startupCalls).size();
    record(c);
    // Counted before the action runs, so a query made inside the action gets the next number.
    const int query = ++st().queries;
    if (st().onQuery) {
        // A copy: the action may replace itself.
        const std::function<void(int)> action = st().onQuery;
        action(query);
    }
    Call& r = (st().mainStarted ? st().calls : st().startupCalls)[index];
    // Judged after the action, so a state it sets is what this query reports, unless a queued
    // status replaces it below.
    if (service != serviceHandle()) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (level != SC_STATUS_PROCESS_INFO) {
        lastError = ERROR_INVALID_LEVEL;
        return FALSE;
    }
    if (!needed) {
        lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) {
        *needed = sizeof(SERVICE_STATUS_PROCESS);
        lastError = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    if (takeFailure(Fn::Query))
        return FALSE;
    // Reached only by a query that will succeed, so failed ones use up no status. With
    // START_PENDING and RUNNING queued, the first query reports START_PENDING, the second RUNNING,
    // and later ones stay at RUNNING.
    if (!st().queued.empty()) {
        const Status next = st().queued.front();
        st().queued.pop_front();
        st().state = next.state;
        st().checkPoint = next.checkPoint;
        st().waitHint = next.waitHint;
    }
    const SERVICE_STATUS_PROCESS now = statusNow();
    std::memcpy(buffer, &now, sizeof now);
    r.succeeded = true;
    return TRUE;
}

BOOL WINAPI StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv)
{
    Call c;
    c.fn = Fn::Start;
    c.handle = service;
    c.count = argc;
    c.pointerNull = argv == nullptr;
    Call& r = record(c);
    if (service != serviceHandle()) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (takeFailure(Fn::Start))
        return FALSE;
    // Anything but stopped is refused, STOP_PENDING included.
    if (st().state != SERVICE_STOPPED) {
        lastError = ERROR_SERVICE_ALREADY_RUNNING;
        return FALSE;
    }
    st().state = st().afterStart;
    r.succeeded = true;
    return TRUE;
}

BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status)
{
    Call c;
    c.fn = Fn::Control;
    c.handle = service;
    c.code = control;
    c.pointerNull = status == nullptr;
    Call& r = record(c);
    if (service != serviceHandle()) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (!status) {
        lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // Refused ahead of the scheduled failure, which stays pending for the next stop.
    if (control != SERVICE_CONTROL_STOP) {
        lastError = ERROR_INVALID_SERVICE_CONTROL;
        return FALSE;
    }
    if (takeFailure(Fn::Control))
        return FALSE;
    // The manager reports the current status also when it refuses the control.
    if (st().state == SERVICE_STOPPED || st().state == SERVICE_STOP_PENDING ||
        st().state == SERVICE_START_PENDING) {
        const SERVICE_STATUS_PROCESS now = statusNow();
        // SERVICE_STATUS has the same layout as the first seven fields of SERVICE_STATUS_PROCESS.
        // The size must be that of the target: copying all of now would write past the caller's
        // record.
        std::memcpy(status, &now, sizeof *status);
        lastError = st().state == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE
                                                  : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        return FALSE;
    }
    st().state = st().afterStop;
    // Taken after the state change, so the caller sees the state the stop led to, STOP_PENDING by
    // default.
    const SERVICE_STATUS_PROCESS now = statusNow();
    std::memcpy(status, &now, sizeof *status);
    r.succeeded = true;
    return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE handle)
{
    Call c;
    c.fn = Fn::Close;
    c.handle = handle;
    Call& r = record(c);
    // Closing changes nothing but the record: the handle stays valid and a second close succeeds
    // too. Whether opens and closes balance has to be read from the calls.
    if (handle != managerHandle() && handle != serviceHandle()) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    r.succeeded = true;
    return TRUE;
}

DWORD WINAPI GetLastError(void) { return lastError; }

}  // extern "C"
