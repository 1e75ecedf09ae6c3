#include "service/Service_Control.h"

#include "tamo_keeper.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

// The service is opened with the manager's full access mask: standard rights plus
// query/change config, query status, enumerate dependents, start and stop. Of these
// the controller uses query status, start and stop.
static const DWORD serviceAccess = 0xF003F;

SC_HANDLE scManager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
SC_HANDLE serviceHandle = NULL;
LPCWSTR serviceName = L"StorSvc";
SERVICE_STATUS_PROCESS serviceStatus = {};

namespace {
bool queryStatus();

// Whether the program has tried to give the service back since its last stop.
bool triedGiveBack = false;

// A program that ends by its own way out (its window closed, a signal or the lost display
// handled, the session's end) has done at close what the rule for the close says: started
// the service if it was owed and not running. Whatever that start's answer, the keeper is
// not to change it. Only an end the program's own code never reached (a kill, a crash, a
// fatal report) is the keeper's to settle.
struct Orderly_End {
    ~Orderly_End()
    {
        if (triedGiveBack)
            tamo::keeper::settle();
    }
} orderlyEnd;
}

static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36, "the status query fills the whole record");

Service_Control::Service_Control() {}

Service_Control::~Service_Control()
{
    CloseServiceHandle(serviceHandle);
    CloseServiceHandle(scManager);
}

int Service_Control::init()
{
    serviceHandle = OpenServiceW(scManager, serviceName, serviceAccess);
    if (serviceHandle != NULL)
        return 1;
    // A missing service is told apart from every other failure (a manager that could
    // not be opened, refused access, ...): the user sees a different line for each.
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST)
        return 0;
    return -1;
}

int Service_Control::isRunning()
{
    // When the query fails the record keeps what it held: the last status received.
    queryStatus();
    return serviceStatus.dwCurrentState == SERVICE_RUNNING ? 1 : 0;
}

int Service_Control::startService()
{
    if (!StartServiceW(serviceHandle, 0, NULL))
        return 0;
    tamo::keeper::settle();
    return 1;
}

int Service_Control::stopService()
{
    // The stop control reports the service's status in the SERVICE_STATUS part of our
    // record (also when it refuses the stop because the service is not running), so a
    // later failed query answers from what the stop left there.
    //
    // The keeper takes the debt before the request goes out, so that an end of the program
    // while the manager works on it still brings the service back. A refused stop leaves
    // nothing owed that was not owed before.
    const bool owedBefore = tamo::keeper::armed();
    tamo::keeper::arm(serviceName);
    triedGiveBack = false;
    SERVICE_STATUS status;
    std::memcpy(&status, &serviceStatus, sizeof status);
    const BOOL accepted = ControlService(serviceHandle, SERVICE_CONTROL_STOP, &status);
    std::memcpy(&serviceStatus, &status, sizeof status);
    if (!accepted && !owedBefore)
        tamo::keeper::settle();
    return accepted ? 1 : 0;
}

namespace {

std::uint64_t steadyMilliseconds()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// One status query into the controller's record; false, with the record as it was, when
// the query failed.
bool queryStatus()
{
    SERVICE_STATUS_PROCESS status;
    DWORD needed = 0;
    if (!QueryServiceStatusEx(serviceHandle, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof status, &needed))
        return false;
    serviceStatus = status;
    return true;
}

bool runsOrStarts(DWORD state)
{
    return state == SERVICE_RUNNING || state == SERVICE_START_PENDING;
}

// Waits for a service in a pending state the way the manager's own clients do. A service
// that is getting somewhere raises its checkpoint now and then and says, in its wait hint,
// how long the next step may take; one whose checkpoint has not moved for longer than that
// hint is stuck, and waiting longer is pointless. All the waits of one operation together
// end after kServiceWaitLimitMs: the window (and the device) should not wait longer for
// the service than a technician would.
class Pending_Wait {
public:
    explicit Pending_Wait(const Service_Wait& wait)
        : wait_(wait), start_(now())
    {
    }

    // Waits while the record says `pending`, querying anew after each pause. True when the
    // service has left that state, false when it is still in it at the end of the wait or a
    // query failed.
    bool whilePending(DWORD pending)
    {
        DWORD checkpoint = serviceStatus.dwCheckPoint;
        std::uint64_t progressed = now();
        while (serviceStatus.dwCurrentState == pending) {
            const std::uint64_t t = now();
            // A hint below a second (many services give none) still gets a second.
            const std::uint64_t hint = std::max<std::uint64_t>(serviceStatus.dwWaitHint, kMinimumHintMs);
            if (t - progressed > hint || t - start_ >= kServiceWaitLimitMs)
                return false;
            // A tenth of the hint between queries, as the manager's clients wait, but
            // never so long that a quick stop holds the window up for long.
            std::uint64_t step = std::min<std::uint64_t>(
                std::max<std::uint64_t>(serviceStatus.dwWaitHint / 10, kShortestPauseMs), kLongestPauseMs);
            step = std::min<std::uint64_t>(step, kServiceWaitLimitMs - (t - start_));
            if (wait_.pause)
                wait_.pause(static_cast<unsigned>(step));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(step));
            if (!queryStatus())
                return false;
            if (serviceStatus.dwCheckPoint != checkpoint) {
                checkpoint = serviceStatus.dwCheckPoint;
                progressed = now();
            }
        }
        return true;
    }

private:
    static constexpr std::uint64_t kMinimumHintMs = 1000;
    static constexpr std::uint64_t kShortestPauseMs = 100;
    static constexpr std::uint64_t kLongestPauseMs = 1000;

    std::uint64_t now() const { return wait_.clock ? wait_.clock() : steadyMilliseconds(); }

    const Service_Wait& wait_;
    const std::uint64_t start_;
};

}  // namespace

int Service_Control::restartService(const Service_Wait& wait)
{
    const int result = giveBack(wait);
    triedGiveBack = true;
    // Given back, or running again: whatever ends the program from now on, nothing is owed.
    if (result > 0)
        tamo::keeper::settle();
    return result;
}

int Service_Control::giveBack(const Service_Wait& wait)
{
    Pending_Wait pending(wait);
    // A service that has not finished stopping refuses a start, and would then stay
    // stopped for good: wait for it first. When its state cannot be read, the start is
    // asked for all the same.
    if (queryStatus()) {
        pending.whilePending(SERVICE_STOP_PENDING);
        if (runsOrStarts(serviceStatus.dwCurrentState))
            return 2;
    }
    if (StartServiceW(serviceHandle, 0, NULL))
        return 1;
    // Refused because it runs: something else started it meanwhile, so nothing is owed.
    // The same refusal also comes for a service still stopping, which is not running.
    if (GetLastError() == ERROR_SERVICE_ALREADY_RUNNING && queryStatus()
        && runsOrStarts(serviceStatus.dwCurrentState))
        return 2;
    return 0;
}

int Service_Control::stopAgain(const Service_Wait& wait)
{
    Pending_Wait pending(wait);
    if (!queryStatus())
        return 0;
    // A service being started accepts no stop until it runs.
    if (!pending.whilePending(SERVICE_START_PENDING))
        return 0;
    const DWORD state = serviceStatus.dwCurrentState;
    if (state != SERVICE_STOPPED && state != SERVICE_STOP_PENDING && stopService() != 1)
        return 0;
    if (!pending.whilePending(SERVICE_STOP_PENDING))
        return 0;
    return serviceStatus.dwCurrentState == SERVICE_STOPPED ? 1 : 0;
}
