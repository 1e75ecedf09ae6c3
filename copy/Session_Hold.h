#ifndef TAMO_SESSION_HOLD_H
#define TAMO_SESSION_HOLD_H

// Keeps the PC from shutting down, rebooting or going to sleep while the firmware is copied
// onto the device: a device cut off in the middle of the copy is left with a partial
// temporary and no verdict, and the storage service the program stopped is left to its
// keeper, or on Windows to the system (docs/service.md, "The keeper"). Held for exactly as
// long as the object lives; construct it right before the copy starts and destroy it once
// the copy has its verdict.
//
// On Linux it is a logind "block" inhibitor lock for shutdown and sleep, taken over the
// system bus and held through the descriptor logind hands out (closing it lets go). On
// Windows the window is given the reason Windows shows to a user who logs off or shuts
// down while the window refuses the session end (ShutdownBlockReasonCreate; the refusal
// itself is the window's answer to WM_QUERYENDSESSION), and the system is kept from
// sleeping (SetThreadExecutionState). That state belongs to the thread that set it, so
// construct and destroy the hold on the same thread (the main one).
//
// Asking can fail (no logind, no system bus, a refusal, a window without a handle): the
// update then goes on as it would without the hold; held() says whether it was granted.
// Taking it waits at most a few seconds for logind.
#include <memory>

class Session_Hold {
public:
    // `nativeWindow`: the window's native handle (wxWindow::GetHandle(); HWND on Windows,
    // where the reason is attached to it). Not used on Linux.
    explicit Session_Hold(void* nativeWindow);
    ~Session_Hold();

    Session_Hold(const Session_Hold&) = delete;
    Session_Hold& operator=(const Session_Hold&) = delete;

    bool held() const;

    // What the system is told, shown to a user who tries to log off or shut down meanwhile.
    static const char* const who;     // "Tamo Updater"
    static const char* const reason;  // "Installing the TAMO firmware update"

private:
    struct Native;  // what the platform holds (Session_Hold_linux.cpp, Session_Hold_msw.cpp)
    std::unique_ptr<Native> native_;
};

#endif
