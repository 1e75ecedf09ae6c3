// The session hold on Windows: while it lives, the window carries the reason Windows lists to
// a user who logs off or shuts down while the window refuses the session end (and asks
// whether to end the program anyway), and the system does not go to sleep by itself. The
// display may still turn off: only the system must stay up.
#include "copy/Session_Hold.h"

#include <windows.h>

#include <cstring>
#include <string>

const char* const Session_Hold::who = "Tamo Updater";
const char* const Session_Hold::reason = "Installing the TAMO firmware update";

Session_Hold::Session_Hold(void* nativeWindow) : window_(nativeWindow)
{
    if (window_) {
        const std::wstring text(reason, reason + std::strlen(reason));  // plain ASCII
        reasonSet_ = ShutdownBlockReasonCreate(static_cast<HWND>(window_), text.c_str()) != FALSE;
    }
    // Per thread: it lasts until this thread sets ES_CONTINUOUS alone, or ends.
    awake_ = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
}

Session_Hold::~Session_Hold()
{
    if (awake_)
        SetThreadExecutionState(ES_CONTINUOUS);
    if (reasonSet_)
        ShutdownBlockReasonDestroy(static_cast<HWND>(window_));
}

bool Session_Hold::held() const { return reasonSet_ && awake_; }
