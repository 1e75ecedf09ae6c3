// The keeper of the program's debt to the storage service.
//
// Once the program has asked the system to stop the service, it owes the service a start.
// The program gives it back itself when it can (after the copy, at close, before a fatal
// report), but a process can end without running another line of its own (killed,
// crashed), and a start of its own can be refused. Whatever holds the debt therefore lives
// outside the program and outlives it (what is owed is the debt's, Service_Debt.h; the
// program leaves the keeper that, Way_Out.h). What it does after each ending, and the one
// rule behind it: docs/service.md, "Every ending, and what the keeper does after it".
// - Linux: systemd. The program's process is placed in a scope unit of its own whose end,
//   however it comes, starts a one-shot unit; that unit starts the service only while a
//   small marker file of this run exists (/run/tamo-updater), and removes the marker;
//   systemd then collects both units. systemd outlives the user's session too.
// - Windows: a companion process of the same exe, started with the program's rights, that
//   waits for the program's process to end and then starts the service if it is still owed
//   and stopped. It lives in the user's session: an end of the session that ends the
//   program ends the companion too, and the service is then left as it is.
// Settling the debt never asks the service manager for anything: on Linux the marker goes,
// on Windows the companion is told and ends at once.
#ifndef TAMO_SERVICE_SERVICE_KEEPER_H
#define TAMO_SERVICE_SERVICE_KEEPER_H

#include "tamo_svc.h"

namespace tamo {
namespace keeper {

// Hands the debt to the keeper, before the stop is asked for, so that not even an end in
// the middle of the request escapes it. True when a keeper holds it now (also when it held
// it already); false when none could be set up (no service manager to hold it, no rights):
// the program then goes on as before, owing the service only to its own give-back.
bool arm(LPCWSTR serviceName);

// The program has settled the debt (a start of its own was accepted, or the service runs
// again): the keeper starts nothing, whenever the program ends. A later arm() holds the
// debt again.
void settle();

// Whether the keeper holds a debt now.
bool armed();

// Windows: the companion's own run. When this process was started as the keeper of
// another, waits for that one to end, gives the service back if it is owed, stores the
// exit status in *status and returns true; otherwise returns false at once.
bool runAsCompanion(int* status);

}  // namespace keeper
}  // namespace tamo

#endif  // TAMO_SERVICE_SERVICE_KEEPER_H
