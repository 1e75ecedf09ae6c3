#ifndef TAMO_UPDATERENDING_H
#define TAMO_UPDATERENDING_H

class Tamo_UpdaterFrame;

// Wires the endings that come from outside the window to `frame`, so that each gives the
// storage service back as a close does: on Linux the signals, which close the window as its
// close button does, and the loss of the display; on Windows the end of the session (a
// close asked by another program is an ordinary close event already). Each of them leaves
// by the program's one way out (service/Way_Out.h), as does a copy stuck on its device when
// the window goes (copy/Firmware_Transfer.h). What the user sees of each: docs/behaviour.md,
// "Endings from outside"; what becomes of the service: docs/service.md. Called once, before
// the service is stopped.
void endWithTheSession(Tamo_UpdaterFrame* frame);

#endif
