/*
 * Spends a wait in short slices that dispatch window events, and keeps a close arriving in one
 * from being carried out there. The guard's handler notes the request, and its destructor queues
 * the close again, so the guard must outlive the wait.
 */
#include "frame/Window_Wait.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/utils.h>

#include <chrono>

namespace {

void pauseHandlingWindowEvents(unsigned ms)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point end = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive())
            loop->YieldFor(wxEVT_CATEGORY_UI);
        const clock::time_point now = clock::now();
        if (now >= end)
            return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        // With 50 ms left the sleeps are about 20, 20 and 10, with events handled between them.
        wxMilliSleep(static_cast<unsigned long>(left < 20 ? left : 20));
    }
}

}  // namespace

Service_Wait windowWait()
{
    Service_Wait wait;
    wait.pause = pauseHandlingWindowEvents;
    return wait;
}

Close_During_Wait::Close_During_Wait(wxWindow* window, bool closing) : window_(window), closing_(closing)
{
    // Bound handlers run before the event table's, and onClose never skips, so the window's own
    // close handler is not reached.
    window_->Bind(wxEVT_CLOSE_WINDOW, &Close_During_Wait::onClose, this);
}

Close_During_Wait::~Close_During_Wait()
{
    window_->Unbind(wxEVT_CLOSE_WINDOW, &Close_During_Wait::onClose, this);
    if (!requested_ || closing_)
        return;
    // Copied to locals because this object is gone when the queued call runs.
    wxWindow* const window = window_;
    const bool force = forced_;
    window->CallAfter([window, force] {
        if (!wxTheApp->IsScheduledForDestruction(window))
            window->Close(force);
    });
}

void Close_During_Wait::onClose(wxCloseEvent& event)
{
    requested_ = true;
    if (event.CanVeto())
        event.Veto();
    else
        forced_ = true;
}
