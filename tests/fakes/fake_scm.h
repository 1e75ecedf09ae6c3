// A scripted service control manager for unit tests, linked in place of the platform's.
//
// It holds one service, "StorSvc" by default, in a state the test chooses, and behaves
// like the Windows manager towards it: a missing service gives 1060 on open, a start
// of a service that is not stopped gives 1056, a stop of a stopped service gives 1062
// (with the status filled in), an unknown handle gives 6. On top of that a test can
// make the next call of any function fail with an error of its choice, and it can read
// every call made, with its arguments.
#ifndef TAMO_TESTS_FAKES_FAKE_SCM_H
#define TAMO_TESTS_FAKES_FAKE_SCM_H

#include "tamo_svc.h"

#include <functional>
#include <string>
#include <vector>

namespace fake_scm {

enum class Fn { OpenManager, OpenService, Query, Start, Control, Close };

struct Call {
    Fn fn = Fn::OpenManager;
    SC_HANDLE handle = nullptr;        // the handle passed (null for OpenManager)
    std::wstring name;                 // OpenService: service name; OpenManager: machine name
    bool nameNull = false;             // the name pointer was null
    bool databaseNull = false;         // OpenManager: the database name was null
    DWORD code = 0;                    // access mask, info level or control
    DWORD count = 0;                   // Query: buffer size; Start: number of arguments
    bool pointerNull = false;          // Query: needed-size pointer; Start: argument vector;
                                       // Control: status record
    bool succeeded = false;
};

// Handles the fake hands out.
SC_HANDLE managerHandle();
SC_HANDLE serviceHandle();

// Back to a fresh manager: "StorSvc" exists and is running, no failure scheduled,
// the call record empty (the manager open made during static initialisation stays in
// startupCalls()).
void reset();

void setServiceExists(bool exists);
void setServiceName(const std::wstring& name);
void setState(DWORD state);
DWORD state();
// The states an accepted start and an accepted stop leave the service in
// (START_PENDING and STOP_PENDING by default, as a real service reports at first).
void setStateAfterStart(DWORD state);
void setStateAfterStop(DWORD state);
void setProcessId(DWORD pid);

// A service on its way between states: what a status query finds next.
struct Status {
    DWORD state = SERVICE_STOPPED;
    DWORD checkPoint = 0;
    DWORD waitHint = 0;
};
// Each later status query that succeeds first moves the service to the next of these, in
// order; after the last one the service stays where it is. Empty by default.
void queueStatuses(std::vector<Status> statuses);
// What is left of the queue.
size_t queuedStatuses();
// Called at every status query, before it is answered (with the query's number, from 1
// after reset()): a test acts there as if something happened while the caller waited.
void onQuery(std::function<void(int)> action);

// The next call of fn fails with error, touching neither the service nor any buffer.
void failNext(Fn fn, DWORD error);

const std::vector<Call>& calls();
std::vector<Call> callsOf(Fn fn);
// Calls made before main() ran (the manager open of static initialisation).
const std::vector<Call>& startupCalls();

}  // namespace fake_scm

#endif  // TAMO_TESTS_FAKES_FAKE_SCM_H
