// The service controller: a thin layer over the service control manager that stops the
// system's storage service while the firmware goes onto the device and starts it again
// afterwards. It shows and logs nothing; every outcome is a small integer result.
#ifndef TAMO_SERVICE_SERVICE_CONTROL_H
#define TAMO_SERVICE_SERVICE_CONTROL_H

#include "tamo_svc.h"

#include <cstdint>
#include <functional>

// How the controller waits for the service to settle. The window supplies the pause, so it
// keeps repainting and answering while a service takes seconds to stop.
struct Service_Wait {
    // Returns after about `ms` milliseconds, having handled the window's events meanwhile.
    std::function<void(unsigned ms)> pause;
    // Milliseconds on a steady clock; a steady clock of the system when not given.
    std::function<std::uint64_t()> clock;
};

// The most any one wait for the service takes, all its steps together.
const unsigned kServiceWaitLimitMs = 30 * 1000;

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
    // for the service to reach its new state. From the stop on, the debt it leaves is also
    // held outside the program (tamo_keeper.h), until an accepted start or a give-back
    // that finds the service running settles it.
    int startService();
    int stopService();

    // Gives the service back: waits while it is still stopping (a stopping service refuses
    // a start), then asks for the start unless it runs by then. 1 when the start was
    // accepted; 2 when none was needed because the service runs (or is starting) already,
    // also when the manager refused the start for that reason; 0 when it was refused for
    // any other reason, or the service was still stopping when the wait ran out.
    int restartService(const Service_Wait& wait);
    // Stops the service again, for the time the firmware goes onto the device, if it has
    // started again meanwhile (the system starts it when a device arrives): waits while it
    // is starting, stops it when it runs and waits until it has stopped. 1 when it is
    // stopped at the end, 0 when it is not (the stop was refused, or the wait ran out).
    int stopAgain(const Service_Wait& wait);

private:
    // restartService() without settling the keeper.
    int giveBack(const Service_Wait& wait);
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
