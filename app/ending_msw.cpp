#include "app/Tamo_UpdaterEnding.h"

void endWithTheSession(Tamo_UpdaterFrame* /*frame*/)
{
    // The end of the session (WM_QUERYENDSESSION, WM_ENDSESSION) and a close from the task
    // manager reach the window as close events; nothing to add.
}
