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

struct Session_Hold::Native {
    HWND window = nullptr;
    bool reasonSet = false;
    bool awake = false;
};

Session_Hold::Session_Hold(void* nativeWindow) : native_(std::make_unique<Native>())
{
    native_->window = static_cast<HWND>(nativeWindow);
    if (native_->window) {
        const std::wstring text(reason, reason + std::strlen(reason));  // plain ASCII
        native_->reasonSet = ShutdownBlockReasonCreate(native_->window, text.c_str()) != FALSE;
    }
    // Per thread: it lasts until this thread sets ES_CONTINUOUS alone, or ends.
    native_->awake = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
}

Session_Hold::~Session_Hold()
{
    if (native_->awake)
        SetThreadExecutionState(ES_CONTINUOUS);
    if (native_->reasonSet)
        ShutdownBlockReasonDestroy(native_->window);
}

bool Session_Hold::held() const { return native_->reasonSet && native_->awake; }
