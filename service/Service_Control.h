// The service controller: a thin layer over the service control manager that stops the
// system's storage service while the firmware goes onto the device and starts it again
// afterwards, and the one place that decides what the program owes that service at each
// step: it moves the debt (Service_Debt.h) with every answer it gets, and gives the service
// back at each moment. It shows and logs nothing; every outcome is a small integer result,
// and the window turns the results into status lines.
#ifndef TAMO_SERVICE_SERVICE_CONTROL_H
#define TAMO_SERVICE_SERVICE_CONTROL_H

#include "service/Service_Wait.h"
#include "tamo_svc.h"

// The moments at which the service is given back, if this program still owes it a start.
enum class Give_Back {
    // The copy has its verdict, whatever it is: the start is asked for (after a wait while
    // the service still stops), the answer goes into the log, and an accepted start settles
    // the debt. A refused one leaves it open, so the close asks again.
    afterCopy,
    // The window closes, at any stage: the service is started unless it runs by then. The
    // answer is not reported and restartPending is left as it is: the run ends here, and a
    // start still owed is the keeper's to give after the end (Way_Out.h).
    atClose,
    // The program cannot go on (no thread to wait for the device) and ends with a fatal
    // report, after which nothing of it runs: as at a close, before the report.
    beforeFatalReport,
    // The session ends now (Windows), with the process right after: as at a close, also when
    // it comes while a close was itself waiting for the service.
    atSessionEnd,
    // The display is gone (Linux): as at a close; the process ends right after.
    withoutDisplay,
};

// What the give-back came to; the window reports it after the copy only.
enum class Given_Back {
    // Nothing was owed: the manager was asked nothing.
    notOwed,
    // Started, or running again ("Service has been restarted!"). A service that runs
    // again (the system starts it by itself) counts only when this program's stop had
    // taken effect: one that refused the stop never stopped, and was not restarted either.
    restarted,
    // Refused, or still stopping when the wait ran out ("Service failed to restart!").
    notRestarted,
};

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
    // for the service to reach its new state. From the stop on (accepted or not), the debt
    // is also held outside the program (Service_Keeper.h), until an accepted start or a
    // give-back that finds the service running settles it.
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

    // ---- What the program owes the service ------------------------------------------
    //
    // The window takes the steps (the start-up stop, the copy, the close) and writes their
    // lines; what it owes the service at each of them, and how it is paid, is decided here.
    // `owed` is the window's restartPending: non-zero while a step of the window's is still
    // to give the service back (cleared when nothing was stopped, or the give-back after the
    // copy restarted it); the keeper's side of the debt is Service_Debt.h's.

    // The start-up stop of a service found running: stopService(), whose result it returns.
    // Whether it was accepted is kept in the debt: it tells a service found running after
    // the copy that was restarted from one that never stopped.
    int stopForTheUpdate();

    // Right before the copy, while the service is owed a start: the system starts the
    // service by itself (on a device's arrival among other things), and exactly now it must
    // not run, or it writes onto the device under the copy. It is stopped again and waited
    // for (stopAgain). False only when it refused and runs beside the copy: the log says
    // so, as at start-up.
    bool stopForTheCopy(int owed, const Service_Wait& wait);

    // Gives the service back at `when` if it is owed, waiting as `wait` says while it is
    // still stopping (a stopping service refuses a start and would be left stopped for
    // good). Clears `owed` when the give-back after the copy restarted the service; at every
    // other moment the run ends, and what is still owed is left to the keeper.
    Given_Back giveServiceBack(Give_Back when, int& owed, const Service_Wait& wait);

private:
    // restartService() without moving the debt.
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
