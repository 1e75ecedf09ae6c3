// The keeper of the service debt on Windows: a companion process (Service_Keeper.h).
//
// Windows keeps nothing for a process that ends, so the debt is held by a second process
// of the same exe, started the first time the program hands it the debt (right before its
// stop). It gets two handles by inheritance: the program's own process (to wait on) and an
// event the program sets when it settles the debt. The environment variable that carries
// their values (with the program's process id, checked against the handle) is what makes
// the exe run as the companion: there is no file to ship and no argument on its command
// line.
//
// The companion opens no window and touches nothing until one of the two is signalled. The
// settled event first: a program that settled and then ended is never followed by a start.
// When the program ended owing the service, the companion waits while the service is still
// stopping (as the program would) and starts it once, only if it is stopped: an end the
// program never sees (TerminateProcess, as Task Manager's "End process" does, and its "End
// task" where that ends the process outright) or a crash cannot leave the PC without its
// storage service. An "End task" that asks the window to close is an ordinary close, which
// gives the service back itself (which of the two it is depends on the Windows version:
// docs/behaviour.md, "Endings from outside"). The companion lives in the user's session,
// so an end of the session that ends the program ends the companion too. It runs with the
// program's rights because it inherits its token; each program has a companion of its own,
// so two updaters at once keep their own debts. What it does after each ending:
// docs/service.md.
#include "service/Service_Keeper.h"
#include "service/Service_Wait.h"

#include <cstdlib>
#include <cwchar>
#include <string>

namespace tamo {
namespace keeper {

namespace {

const wchar_t kVariable[] = L"TAMO_UPDATER_KEEPER";

HANDLE settledEvent = NULL;  // set by settle(); null while nothing is held

// The longest service name the companion is told of.
const size_t kNameLength = 256;

// The program's environment with the companion's variable added (any earlier one dropped),
// as a block for CreateProcessW.
std::wstring companionEnvironment(const std::wstring& value)
{
    std::wstring block;
    LPWCH env = GetEnvironmentStringsW();
    const std::wstring prefix = std::wstring(kVariable) + L"=";
    for (LPWCH p = env; p != NULL && *p != L'\0'; p += std::wcslen(p) + 1) {
        if (std::wcsncmp(p, prefix.c_str(), prefix.size()) != 0) {
            block += p;
            block += L'\0';
        }
    }
    if (env != NULL)
        FreeEnvironmentStringsW(env);
    block += prefix + value;
    block += L'\0';
    block += L'\0';
    return block;
}

bool startCompanion(HANDLE self, HANDLE settled, LPCWSTR serviceName)
{
    if (serviceName == NULL || *serviceName == L'\0' || std::wcslen(serviceName) >= kNameLength)
        return false;
    wchar_t exe[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameW(NULL, exe, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    const std::wstring value = std::to_wstring(GetCurrentProcessId()) + L":"
                               + std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(self)))
                               + L":"
                               + std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(settled)))
                               + L":" + serviceName;
    std::wstring environment = companionEnvironment(value);
    // Only the exe's own name on its command line, quoted.
    std::wstring commandLine = std::wstring(L"\"") + exe + L"\"";
    // Not in the program's folder (it may be on the device, which must not be held open).
    wchar_t system[MAX_PATH + 1];
    const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    // No busy cursor for a process that shows nothing.
    si.dwFlags = STARTF_FORCEOFFFEEDBACK;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(exe, &commandLine[0], NULL, NULL, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        &environment[0], systemLength > 0 && systemLength < MAX_PATH ? system : NULL, &si,
                        &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

// The companion's handles and service, from its environment; false when this process is no
// companion.
bool companionHandles(HANDLE* program, HANDLE* settled, std::wstring* serviceName)
{
    wchar_t value[96 + kNameLength];
    const DWORD length = GetEnvironmentVariableW(kVariable, value, sizeof value / sizeof value[0]);
    if (length == 0 || length >= sizeof value / sizeof value[0])
        return false;
    // Three decimal numbers, each followed by a colon, then the service's name.
    unsigned long long numbers[3] = {0, 0, 0};
    const wchar_t* p = value;
    for (unsigned long long& number : numbers) {
        wchar_t* end = nullptr;
        number = std::wcstoull(p, &end, 10);
        if (end == p || *end != L':')
            return false;
        p = end + 1;
    }
    if (*p == L'\0')
        return false;
    *serviceName = p;
    const unsigned long long pid = numbers[0];
    const unsigned long long programValue = numbers[1];
    const unsigned long long settledValue = numbers[2];
    *program = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(programValue));
    *settled = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(settledValue));
    // The handle must be the process that named itself: a variable set by hand names
    // nothing of the sort.
    return pid != 0 && GetProcessId(*program) == pid;
}

// The program ended owing the service: start it, once, if it is stopped by then.
void giveBack(LPCWSTR serviceName)
{
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    if (manager == NULL)
        return;
    SC_HANDLE service = OpenServiceW(manager, serviceName, SERVICE_QUERY_STATUS | SERVICE_START);
    if (service != NULL) {
        SERVICE_STATUS_PROCESS status = {};
        const auto query = [service, &status] {
            DWORD needed = 0;
            return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                        sizeof status, &needed) != FALSE;
        };
        // A service still stopping refuses a start and would stay stopped: it is waited for
        // as the program waits for it, with plain sleeps (there is no window here). One
        // whose state cannot be read is not started: a failed query leaves the record as it
        // was, which then never says stopped.
        const Service_Wait wait;
        if (query()) {
            Pending_Wait(wait, status, query).whilePending(SERVICE_STOP_PENDING);
            if (status.dwCurrentState == SERVICE_STOPPED)
                StartServiceW(service, 0, NULL);
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

}  // namespace

bool arm(LPCWSTR serviceName)
{
    if (settledEvent != NULL)
        return true;
    SECURITY_ATTRIBUTES inherited = {};
    inherited.nLength = sizeof inherited;
    inherited.bInheritHandle = TRUE;
    HANDLE settled = CreateEventW(&inherited, TRUE, FALSE, NULL);
    HANDLE self = NULL;
    if (settled == NULL
        || !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                            SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                            TRUE, 0)
        || !startCompanion(self, settled, serviceName)) {
        if (settled != NULL)
            CloseHandle(settled);
        if (self != NULL)
            CloseHandle(self);
        return false;
    }
    // The companion has its copies; ours of the process handle is not needed.
    CloseHandle(self);
    settledEvent = settled;
    return true;
}

void settle()
{
    if (settledEvent == NULL)
        return;
    SetEvent(settledEvent);
    CloseHandle(settledEvent);
    settledEvent = NULL;
}

bool armed() { return settledEvent != NULL; }

bool runAsCompanion(int* status)
{
    HANDLE program = NULL;
    HANDLE settled = NULL;
    std::wstring serviceName;
    if (GetEnvironmentVariableW(kVariable, NULL, 0) == 0)
        return false;
    // Started as a companion, but with handles that do not hold up: end quietly, never
    // as a second updater (it would look for firmware in the system folder).
    if (!companionHandles(&program, &settled, &serviceName)) {
        *status = 1;
        return true;
    }
    // The settled event comes first: when both are signalled, the lower index is reported.
    HANDLE both[2] = {settled, program};
    const DWORD which = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 + 1)
        giveBack(serviceName.c_str());
    CloseHandle(program);
    CloseHandle(settled);
    *status = which == WAIT_OBJECT_0 || which == WAIT_OBJECT_0 + 1 ? 0 : 1;
    return true;
}

}  // namespace keeper
}  // namespace tamo
