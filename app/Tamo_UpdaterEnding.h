#ifndef TAMO_UPDATERENDING_H
#define TAMO_UPDATERENDING_H

class Tamo_UpdaterFrame;

// However the program is ended from outside, the storage service it stopped comes back.
// On Linux: SIGTERM (logout, shutdown, kill), SIGHUP (the terminal it was started from is
// closed) and SIGINT (Ctrl-C there) close `frame` as its close button does, a close that
// waits for a running copy's verdict; the loss of the display, after which no window can
// be shown or closed, waits for the copy to end or be given up, starts the service and
// ends the process. On Windows a close from the task manager comes as a close event; the
// end of the session is refused while the copy runs, and when it comes all the same the
// copy's verdict and the service come before the process ends. Each of these endings leaves
// by the program's one way out (service/Way_Out.h).
void endWithTheSession(Tamo_UpdaterFrame* frame);

#endif
