#ifndef TAMO_UPDATERENDING_H
#define TAMO_UPDATERENDING_H

class Tamo_UpdaterFrame;

// Wires the endings that come from outside the window to `frame`, so that the storage
// service it stopped comes back however the program is ended: on Linux the signals, which
// close it as its close button does, the loss of the display and a copy stuck on its
// device; on Windows the end of the session (a close asked by another program is an
// ordinary close event already). Each of them leaves by the program's one way out
// (service/Way_Out.h). What the user sees of each: docs/behaviour.md, "Endings from
// outside". Called once, before the service is stopped.
void endWithTheSession(Tamo_UpdaterFrame* frame);

#endif
