#ifndef TAMO_WINDOW_WAIT_H
#define TAMO_WINDOW_WAIT_H

#include "service/Service_Wait.h"

#include <wx/event.h>
#include <wx/window.h>

// How the window waits for the storage service: it keeps repainting and answering, but
// only the window system's own events are handled (no events the program posts to
// itself, no timers, no input), so nothing of the update runs inside the wait.
Service_Wait windowWait();

// A close request is among the events a wait for the service lets through, and the close
// itself may be what is waiting. While an object of this class lives, a close request is
// noted instead of carried out (refused where it may be, so the window stays); when the
// wait ended outside a close (`closing` false), the close is asked for again once the
// handler that waited has returned.
class Close_During_Wait : public wxEvtHandler {
public:
    Close_During_Wait(wxWindow* window, bool closing);
    ~Close_During_Wait() override;

private:
    void onClose(wxCloseEvent& event);

    wxWindow* const window_;
    const bool closing_;
    bool requested_ = false;
    bool forced_ = false;
};

#endif
