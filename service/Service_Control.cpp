#include "service/Service_Control.h"

#include "service/Service_Debt.h"

#include <cstring>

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
    const int accepted = StartServiceW(serviceHandle, 0, NULL) ? 1 : 0;
    tamo::debt::startAnswered(accepted);
    return accepted;
}

int Service_Control::stopService()
{
    // The stop control reports the service's status in the SERVICE_STATUS part of our
    // record (also when it refuses the stop because the service is not running), so a
    // later failed query answers from what the stop left there.
    //
    // The keeper takes the debt before the request goes out, so that an end of the program
    // while the manager works on it still brings the service back.
    const Service_Debt before = tamo::debt::stopAsked();
    SERVICE_STATUS status;
    std::memcpy(&status, &serviceStatus, sizeof status);
    const BOOL accepted = ControlService(serviceHandle, SERVICE_CONTROL_STOP, &status);
    std::memcpy(&serviceStatus, &status, sizeof status);
    tamo::debt::stopAnswered(accepted != FALSE, before);
    return accepted ? 1 : 0;
}

namespace {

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

// The controller's waits, over its own record.
Pending_Wait pendingWait(const Service_Wait& wait)
{
    return Pending_Wait(wait, serviceStatus, queryStatus);
}

// Whether the service runs (or is starting), as the service manager says now. A refused
// stop does not always bring the service's status along (Wine's manager leaves it out when
// the service takes no stop control at the moment), so it is asked for afresh; when that
// query fails, the last status received counts.
bool runsNow()
{
    queryStatus();
    return runsOrStarts(serviceStatus.dwCurrentState);
}

}  // namespace

int Service_Control::restartService(const Service_Wait& wait)
{
    const int result = giveBack(wait);
    tamo::debt::startAnswered(result);
    return result;
}

int Service_Control::giveBack(const Service_Wait& wait)
{
    Pending_Wait pending = pendingWait(wait);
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
    Pending_Wait pending = pendingWait(wait);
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

// ---- What the program owes the service --------------------------------------------------

int Service_Control::stopForTheUpdate()
{
    return stopService();
}

bool Service_Control::stopForTheCopy(int owed, const Service_Wait& wait)
{
    if (!owed)
        return true;
    if (stopAgain(wait) > 0) {
        tamo::debt::stoppedForTheCopy();
        return true;
    }
    // Still stopping when the wait ran out, or its state unknown: nothing to say.
    if (!runsNow())
        return true;
    tamo::debt::runsBesideTheCopy();
    return false;
}

Given_Back Service_Control::giveServiceBack(Give_Back when, int& owed, const Service_Wait& wait)
{
    if (!owed)
        return Given_Back::notOwed;
    const bool stoppedByUs = tamo::debt::stoppedByThisProgram();
    const int restarted = restartService(wait);
    const Given_Back given =
        restarted == 1 || (restarted > 0 && stoppedByUs) ? Given_Back::restarted : Given_Back::notRestarted;
    // Only the start after the copy settles the debt: every other moment ends the run.
    if (when == Give_Back::afterCopy && given == Given_Back::restarted)
        owed = 0;
    return given;
}
