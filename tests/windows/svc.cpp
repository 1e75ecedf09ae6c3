// A stand-in for the storage service: a Windows service named StorSvc that does
// nothing but run until it is told to stop. Each start and stop is appended to the
// log file named on its command line, so a test can count what the service saw.
// A stop takes as many milliseconds as the file "<log>.stop-ms" says when it is there
// (none otherwise): meanwhile the service reports STOP_PENDING, its checkpoint rising
// every 250 ms with a wait hint of a second, as a real service that takes its time does.
// While the file "<log>.refuse-stop" is there (looked at every 100 ms), the service refuses
// a stop, as one busy with work it must not break off does: it tells the service manager it
// takes no stop control now, and answers one that comes all the same with
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL. It keeps running.
//
//   svc.exe C:\path\to\svc.log
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

wchar_t serviceName[] = L"StorSvc";
const wchar_t* logPath = nullptr;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;

void note(const char* what)
{
    FILE* f = _wfopen(logPath, L"a");
    if (f) {
        std::fprintf(f, "%s\n", what);
        std::fclose(f);
    }
}

DWORD stopDelay()
{
    FILE* f = _wfopen((std::wstring(logPath) + L".stop-ms").c_str(), L"r");
    if (!f)
        return 0;
    unsigned long ms = 0;
    if (std::fscanf(f, "%lu", &ms) != 1)
        ms = 0;
    std::fclose(f);
    return static_cast<DWORD>(ms);
}

bool refusesStop()
{
    const DWORD attributes = GetFileAttributesW((std::wstring(logPath) + L".refuse-stop").c_str());
    return attributes != INVALID_FILE_ATTRIBUTES;
}

bool refusing = false;

void report(DWORD state, DWORD waitHint = 0, DWORD checkPoint = 0)
{
    SERVICE_STATUS s = {};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING && !refusing ? SERVICE_ACCEPT_STOP : 0;
    s.dwWin32ExitCode = NO_ERROR;
    s.dwWaitHint = waitHint;
    s.dwCheckPoint = checkPoint;
    SetServiceStatus(statusHandle, &s);
}

DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID)
{
    switch (code) {
    case SERVICE_CONTROL_STOP:
        if (refusesStop())
            return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        report(SERVICE_STOP_PENDING, 1000, 1);
        SetEvent(stopEvent);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD, LPWSTR*)
{
    statusHandle = RegisterServiceCtrlHandlerExW(serviceName, control, nullptr);
    if (!statusHandle)
        return;
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Logged before it is reported running: whoever started it and saw it run finds the
    // start in the log already.
    refusing = refusesStop();
    note("start");
    report(SERVICE_RUNNING);
    while (WaitForSingleObject(stopEvent, 100) == WAIT_TIMEOUT) {
        if (refusesStop() != refusing) {
            refusing = !refusing;
            report(SERVICE_RUNNING);
        }
    }
    const DWORD delay = stopDelay();
    DWORD checkPoint = 1;
    for (DWORD waited = 0; waited < delay; waited += 250) {
        Sleep(250);
        report(SERVICE_STOP_PENDING, 1000, ++checkPoint);
    }
    note("stop");
    CloseHandle(stopEvent);
    report(SERVICE_STOPPED);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return 2;
    logPath = argv[1];
    SERVICE_TABLE_ENTRYW table[] = {{serviceName, serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
