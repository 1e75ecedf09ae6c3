// The service controller: a thin layer over the service control manager that stops the
// system's storage service while the firmware goes onto the device and starts it again
// afterwards. It shows and logs nothing; every outcome is a small integer result.
#ifndef TAMO_SERVICE_SERVICE_CONTROL_H
#define TAMO_SERVICE_SERVICE_CONTROL_H

#include "tamo_svc.h"

class Service_Control {
public:
    Service_Control();
    ~Service_Control();

    // Opens the service: 1 when it is open, 0 when no such service exists, -1 on any
    // other failure (also when the manager could not be opened at start-up).
    int init();
    // 1 when the service is running, otherwise 0. A failed status query is not
    // detected: the answer then comes from the last status this controller received.
    int isRunning();
    // 1 when the manager accepted the request, 0 when it refused it. Neither waits
    // for the service to reach its new state.
    int startService();
    int stopService();
};

// The one controller; created at start-up and never deleted, like the handles below.
extern Service_Control* serviceControl;

// Opened during static initialisation; null when that failed.
extern SC_HANDLE scManager;
// Null until init() opened the service.
extern SC_HANDLE serviceHandle;
extern LPCWSTR serviceName;
// The last status received, from a status query or from the stop control.
extern SERVICE_STATUS_PROCESS serviceStatus;

#endif  // TAMO_SERVICE_SERVICE_CONTROL_H
