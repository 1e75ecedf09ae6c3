#include "service/Service_Control.h"

#include <cstring>

// The service is opened with the manager's full access mask: standard rights plus
// query/change config, query status, enumerate dependents, start and stop. Of these
// the controller uses query status, start and stop.
static const DWORD serviceAccess = 0xF003F;

SC_HANDLE scManager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
SC_HANDLE serviceHandle = NULL;
LPCWSTR serviceName = L"StorSvc";
SERVICE_STATUS_PROCESS serviceStatus = {};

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
    DWORD needed = 0;
    // When the query fails the record keeps what it held: the last status received.
    QueryServiceStatusEx(serviceHandle, SC_STATUS_PROCESS_INFO,
                         reinterpret_cast<LPBYTE>(&serviceStatus), sizeof serviceStatus, &needed);
    return serviceStatus.dwCurrentState == SERVICE_RUNNING ? 1 : 0;
}

int Service_Control::startService()
{
    return StartServiceW(serviceHandle, 0, NULL) ? 1 : 0;
}

int Service_Control::stopService()
{
    // The stop control reports the service's status in the SERVICE_STATUS part of our
    // record (also when it refuses the stop because the service is not running), so a
    // later failed query answers from what the stop left there.
    SERVICE_STATUS status;
    std::memcpy(&status, &serviceStatus, sizeof status);
    const BOOL accepted = ControlService(serviceHandle, SERVICE_CONTROL_STOP, &status);
    std::memcpy(&serviceStatus, &status, sizeof status);
    return accepted ? 1 : 0;
}
