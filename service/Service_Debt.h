// What this program owes the storage service, held as one thing.
//
// The service must not run while the firmware goes onto the device, so the program stops it
// and owes the PC a start from then on. Where it stands is one of the states below, named for
// what it means for the device and the PC. The controller (Service_Control.h) moves it at each
// request it sends; the window only writes the lines. The keeper (Service_Keeper.h), which
// gives the service back once the program has gone if it still owes it (an end the program
// never sees, or a start of its own that was refused), holds the debt exactly while the state
// owes a start: it takes it before the stop goes out and lets it go as soon as the service is
// given back. The program's one way out (Way_Out.h) leaves the keeper what the
// state says, whichever way the program ends. The rule, ending by ending: docs/service.md.
//
// The window's restartPending is the other side of the same debt, as the window's steps read
// it: it decides whether a step asks for a start at all; the state here decides what the
// keeper holds and whether a service found running after the copy was restarted.
#ifndef TAMO_SERVICE_SERVICE_DEBT_H
#define TAMO_SERVICE_SERVICE_DEBT_H

enum class Service_Debt {
    // This program has not stopped the service: it was not running, there is none, or no
    // manager answered. Nothing to give back.
    nothingOwed,
    // The stop has gone out and its answer is not in. The keeper holds the debt already: an
    // end of the program in the middle of the request still brings the service back.
    stopAsked,
    // The service refused the stop ("Failed to stop service!", at start-up or before the
    // copy, which then runs beside it). Nobody stopped it, but a request that got no answer
    // in time may still take effect (a systemd that answers late), so the debt stays held:
    // the service is started only if it stops.
    stopRefused,
    // Stopped by this program for the update (its stop accepted, or the service found stopped
    // before the copy): the PC is owed a start.
    stoppedForTheUpdate,
    // Given back: a start of this program's was accepted, or the service runs again. Nothing
    // is owed any more, whatever ends the program.
    givenBack,
    // The start was refused (on Windows also because the service was still stopping when the
    // wait for it ran out; systemd queues it behind the stop): still owed. The program asks
    // again at close; after its end the keeper does.
    giveBackRefused,
};

// Where the program stands now; moved only by the functions below (tests set it anew for
// each fresh run, as they do the controller's handles).
extern Service_Debt serviceDebt;

namespace tamo {
namespace debt {

// Whether `state` leaves the PC owed a start (the keeper holds it).
bool owesAStart(Service_Debt state);
bool owed();

// Whether this program's own stop took effect: a service found running after the copy was
// then restarted (by the system, meanwhile); one that refused the stop never stopped.
bool stoppedByThisProgram();

// The moves, one per answer the controller gets.
// Right before a stop goes out: the keeper takes the debt first. Returns what was owed until
// then, for the answer.
Service_Debt stopAsked();
// The stop's answer: accepted, the service is stopped for the update; refused, the debt is
// what it was `before` the request (a service stopped earlier still is), or the refused
// stop's when nothing was owed then.
void stopAnswered(bool accepted, Service_Debt before);
// The service was found stopped right before the copy (stopped again, or never started).
void stoppedForTheCopy();
// The service refused the stop before the copy and runs beside it.
void runsBesideTheCopy();
// A start's answer: 1 accepted, 2 not needed (it runs, or is starting), 0 refused or still
// stopping. The first two settle the debt; a refusal leaves it owed (if it was).
void startAnswered(int result);

}  // namespace debt
}  // namespace tamo

#endif  // TAMO_SERVICE_SERVICE_DEBT_H
