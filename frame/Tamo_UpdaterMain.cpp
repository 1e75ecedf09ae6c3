#include "frame/Tamo_UpdaterMain.h"

#include "detect/USB_Detection_Thread.h"
#include "copy/Firmware_Copy.h"
#include "frame/First_Entry.h"
#include "service/Service_Control.h"

#include <wx/app.h>
#include <wx/dir.h>
#include <wx/evtloop.h>
#include <wx/display.h>
#include <wx/filefn.h>
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/textctrl.h>
#include <wx/thread.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

wxString statusLog = wxT("");
wxStaticText* statusText = nullptr;
// Never deleted: the service handles it stands for stay open until the process ends.
Service_Control* serviceControl = new Service_Control;
wxString firmwareFile = wxT("");
int restartPending = 1;

std::chrono::milliseconds copyStallLimitForTests{0};

namespace {

void flushAndEnd()
{
    std::fflush(NULL);
    std::_Exit(EXIT_FAILURE);
}

} // namespace

void (*endStuckProcess)() = flushAndEnd;

namespace {

std::chrono::milliseconds copyStallLimit()
{
    if (copyStallLimitForTests.count() != 0)
        return copyStallLimitForTests;
    return kCopyStallLimit;
}

// How often the window looks at a running copy's progress.
constexpr int kCopyWatchPeriodMs = 250;

} // namespace

// Runs the firmware copy away from the window's thread: a slow device (a USB 2.0 stick
// takes seconds to store a 16 MiB firmware, and the copy waits for that) would otherwise
// freeze the window, and Windows offers to end a window that stops answering for
// 5 s, which would leave the storage service stopped. The worker has copies of its own of
// both paths, touches nothing else of the program, and posts ID_COPY_FINISHED to the window
// when the copy has ended. Joinable: the window waits for it before it takes the result.
// A worker whose device stopped answering is given up through its watch and left behind;
// it never posts to a window that has begun to go away, and a window that goes while such
// a worker is still stuck ends the process (see the window's destructor).
class Firmware_Copy_Thread : public wxThread {
public:
    Firmware_Copy_Thread(wxEvtHandler* window, const wxString& source, const wxString& destination)
        : wxThread(wxTHREAD_JOINABLE),
          window_(window),
          // Deep copies: the window's strings are not to be shared with another thread.
          source_(source.Clone()),
          destination_(destination.Clone()),
          seenProgress_(0),
          lastProgress_(std::chrono::steady_clock::now())
    {
    }

    // Whether the firmware was copied. Read only after Wait().
    bool copied() const { return copied_; }

    // The copy has ended and will touch nothing of the window's any more.
    bool finished() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return finished_;
    }

    // From now on the worker posts nothing; true when it has ended already.
    bool forgetWindow()
    {
        std::lock_guard<std::mutex> guard(lock_);
        window_ = nullptr;
        return finished_;
    }

    // Gives the copy up when its progress has not moved for `limit`. True when it has been
    // given up: it will never put anything under the firmware's name. A copy that is just
    // naming the verified file is let finish.
    bool giveUpIfStalled(std::chrono::milliseconds limit)
    {
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t progress = watch_.progress();
        if (progress != seenProgress_) {
            seenProgress_ = progress;
            lastProgress_ = now;
            return false;
        }
        if (now - lastProgress_ < limit)
            return false;
        watch_.giveUp();
        return true;
    }

protected:
    ExitCode Entry() override
    {
        const bool copied = copyFirmware(source_, destination_, &watch_);
        std::lock_guard<std::mutex> guard(lock_);
        copied_ = copied;
        if (window_ != nullptr)
            wxQueueEvent(window_, new wxThreadEvent(wxEVT_THREAD, ID_COPY_FINISHED));
        finished_ = true;
        return 0;
    }

private:
    mutable std::mutex lock_;
    wxEvtHandler* window_;
    const wxString source_;
    const wxString destination_;
    bool copied_ = false;
    bool finished_ = false;
    Copy_Watch watch_;
    // Window thread only: the progress last seen, and when it last moved.
    std::uint64_t seenProgress_;
    std::chrono::steady_clock::time_point lastProgress_;
};

wxBEGIN_EVENT_TABLE(Tamo_UpdaterFrame, wxFrame)
    EVT_CLOSE(Tamo_UpdaterFrame::OnClose)
    EVT_TEXT(ID_DRIVE_DETECTED, Tamo_UpdaterFrame::OnDriveDetected)
wxEND_EVENT_TABLE()

Tamo_UpdaterFrame::Tamo_UpdaterFrame(wxWindow* parent, const wxString& title)
    : wxFrame(parent, wxID_ANY, title)
{
    statusText = new wxStaticText(this, wxID_ANY, wxT("0"), wxPoint(40, 60), wxDefaultSize, 0,
                                  wxStaticTextNameStr);
    statusText->SetForegroundColour(*wxWHITE);
    wxFont font = statusText->GetFont();
    font.SetPointSize(12);
    statusText->SetFont(font);

    firmwareFile = getFile(wxT(""), wxT("*.fup"));
    if (firmwareFile == wxT(""))
        wxLogFatalError(wxT("No firmware file!"));

    // Bound here rather than in the event table: the table holds the close and the
    // drive-detected entries only.
    Bind(wxEVT_THREAD, &Tamo_UpdaterFrame::OnCopyFinished, this, ID_COPY_FINISHED);
    copyWatchTimer.SetOwner(this);
    Bind(wxEVT_TIMER, &Tamo_UpdaterFrame::OnCopyWatch, this, copyWatchTimer.GetId());
}

Tamo_UpdaterFrame::~Tamo_UpdaterFrame()
{
    copyWatchTimer.Stop();
    // A window deleted without a close (the library's clean-up at exit) may still have a
    // copy running: let it end (or be given up) before the window it posts to goes away,
    // and before the process can end under it. Its result has no window left to be shown in.
    if (copyThread != nullptr)
        awaitCopy();

    // A worker given up as stuck may never return from the device. It must not post to this
    // window once it is gone, nor keep the process alive (the library would wait for it at
    // exit, forever): the service has been given back by now, so the process ends here, at
    // once, and says it did not end cleanly. The worker can no longer name the firmware.
    if (abandonedCopy != nullptr) {
        if (!abandonedCopy->forgetWindow()) {
            endStuckProcess();
            flushAndEnd();
        }
        abandonedCopy->Wait(wxTHREAD_WAIT_BLOCK);
        delete abandonedCopy;
        abandonedCopy = nullptr;
    }

    // The detection thread may still be polling for the device. Stop it from posting to
    // this window and let it finish its poll, and its system thread end, before the window
    // and then the program's and the library's globals go away. A scan stuck in a platform
    // call would keep the process alive, or wake up later inside globals already destroyed:
    // end the process at once instead, without running the destructors of those globals,
    // and say it did not end cleanly.
    if (!endUSBDetection(this, kDetectionStopWait))
        flushAndEnd();
}

int Tamo_UpdaterFrame::startUSBDetectionThread()
{
    detectionThread = new USB_Detection_Thread(this);
    if (detectionThread->Create() != wxTHREAD_NO_ERROR) {
        wxLogFatalError(_("Could not create thread!"));
        return 0;
    }
    if (detectionThread->Run() != wxTHREAD_NO_ERROR) {
        wxLogFatalError(_("Could not run thread!"));
        return 0;
    }
    return 1;
}

wxString Tamo_UpdaterFrame::getFile(wxString /*directory*/, wxString filespec)
{
    // A folder that cannot be read has one report only, the fatal one below: the
    // library's own messages about it would pop up as further dialogs behind it.
    wxDir dir;
    {
        wxLogNull quiet;
        dir.Open(wxGetCwd());
    }
    if (!dir.IsOpened())
        wxLogFatalError(wxT("Could not access firmware directory!"));

    // Only the first match counts; hidden entries (and "." / "..") are never
    // candidates, folders are.
    return firstEntry(dir, filespec, wxDIR_FILES | wxDIR_DIRS);
}

void Tamo_UpdaterFrame::prepareService()
{
    appendStatus(wxT("File: ") + shownName(firmwareFile));

    const int opened = serviceControl->init();
    if (opened > 0) {
        appendStatus(wxT("\nService control initialized!"));
        if (serviceControl->isRunning() == 1) {
            appendStatus(wxT("\nService is running!"));
            // Whether or not the stop is accepted, the service may have to be
            // started again: the flag stays set.
            if (serviceControl->stopService() > 0)
                appendStatus(wxT("\nService has been stopped!"));
            else
                appendStatus(wxT("\nFailed to stop service!"));
        } else {
            appendStatus(wxT("\nService not running!"));
            restartPending = 0;
        }
    } else if (opened == 0) {
        appendStatus(wxT("\nNo Service!"));
        restartPending = 0;
    } else {
        appendStatus(wxT("\nService control failed to initialize!"));
        restartPending = 0;
    }

    appendStatus(wxT("\nWaiting for TAMO connection..."));
}

void Tamo_UpdaterFrame::OnClose(wxCloseEvent& event)
{
    if (transfer == Transfer::copying) {
        // Closing now would leave the technician without the verdict, and the service
        // would be given back while the copy still writes to the device. The close is not
        // refused, only held: it is carried out as soon as the copy has been reported.
        if (event.CanVeto()) {
            closeHeld = true;
            return;
        }
        // A close that must be obeyed at once (the session is ending): wait for the copy
        // here, with the window held still, and report it before the window goes. A device
        // that stopped answering holds it no longer than it holds a verdict.
        reportTransfer(awaitCopy());
    }
    closeNow();
}

void Tamo_UpdaterFrame::closeNow()
{
    returnService(Service_Return::atClose);
    detachUSBDetection(this);
    Destroy();
}

namespace {

// While the window waits for the storage service, it keeps repainting and answering: only
// the window system's own events are handled (no events the program posts to itself, no
// timers, no input), so nothing of the update runs inside the wait.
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
        wxMilliSleep(static_cast<unsigned long>(left < 20 ? left : 20));
    }
}

// A close request is among the events a wait for the service lets through, and the close
// itself may be what is waiting. While the wait lasts, a close request is noted instead of
// carried out (refused where it may be, so the window stays); when the wait ended outside
// the close, the close is asked for again once the handler that waited has returned.
class Close_During_Wait : public wxEvtHandler {
public:
    Close_During_Wait(wxWindow* window, bool closing) : window_(window), closing_(closing)
    {
        window_->Bind(wxEVT_CLOSE_WINDOW, &Close_During_Wait::onClose, this);
    }
    ~Close_During_Wait() override
    {
        window_->Unbind(wxEVT_CLOSE_WINDOW, &Close_During_Wait::onClose, this);
        if (!requested_ || closing_)
            return;
        wxWindow* const window = window_;
        const bool force = forced_;
        window->CallAfter([window, force] {
            if (!wxTheApp->IsScheduledForDestruction(window))
                window->Close(force);
        });
    }

private:
    void onClose(wxCloseEvent& event)
    {
        requested_ = true;
        if (event.CanVeto())
            event.Veto();
        else
            forced_ = true;
    }

    wxWindow* const window_;
    const bool closing_;
    bool requested_ = false;
    bool forced_ = false;
};

Service_Wait windowWait()
{
    Service_Wait wait;
    wait.pause = pauseHandlingWindowEvents;
    return wait;
}

}  // namespace

void Tamo_UpdaterFrame::returnService(Service_Return when)
{
    if (!restartPending)
        return;
    // A service that is still stopping (it may take seconds) refuses a start and would be
    // left stopped for good: the controller waits for it, with the window still answering.
    Close_During_Wait closeDuringWait(this, when == Service_Return::atClose);
    const int restarted = serviceControl->restartService(windowWait());
    if (when == Service_Return::atClose) {
        // The user may close at any stage: a service this program stopped and has not
        // yet given back is started here, unless it is running again by now. The answer
        // is not reported; the window is going away.
        return;
    }
    // After the copy the start is asked for whatever the copy's outcome. A service that
    // runs again (the system starts it by itself) is as good as restarted. A refused start
    // leaves the debt open, so the close asks again if the service is not running then.
    if (restarted > 0) {
        appendStatus(wxT("\nService has been restarted!"));
        restartPending = 0;
    } else {
        appendStatus(wxT("\nService failed to restart!"));
    }
}

wxString shownName(const wxString& name)
{
    wxString shown;
    for (wxString::const_iterator it = name.begin(); it != name.end(); ++it) {
        const wxUniChar c = *it;
        const wxUint32 code = c.GetValue();
        if (code < 0x20)
            shown += wxUniChar(0x2400 + code); // the control pictures: U+240A for a newline
        else if (code == 0x7F)
            shown += wxUniChar(0x2421);
        else if ((code >= 0x80 && code < 0xA0) || code == 0x2028 || code == 0x2029)
            shown += wxUniChar(0xFFFD);
        else
            shown += c;
    }
    return shown;
}

void appendStatus(const wxString& text)
{
    statusLog += text;
    refreshStatus();
}

// The technician has to read every line, above all the last ones ("It is safe to close the
// program.", "Please wait for TAMO to finish update."), whatever text size the desktop uses
// and however long the firmware's name is. So after each line the window grows, never
// shrinks, until the whole log fits with a margin of one line's height right of and below
// it, as far as the work area of the screen it is on allows. A window that has grown past
// that area's right or bottom edge is moved back inside, no further than its left and top
// edge. A maximised, full-screen or minimised window is left as the user made it.
static void fitWindowToLog()
{
    wxTopLevelWindow* frame = wxDynamicCast(wxGetTopLevelParent(statusText), wxTopLevelWindow);
    if (frame == nullptr || frame->IsIconized() || frame->IsMaximized() || frame->IsFullScreen())
        return;

    // The label starts where the window's layout put it and is as large as its text, in
    // the label's own font at the screen's real pixel size.
    const int margin = statusText->GetCharHeight();
    const wxPoint origin = statusText->GetPosition();
    const wxSize text = statusText->GetBestSize();
    const wxSize needed(origin.x + text.x + margin, origin.y + text.y + margin);
    const wxSize client = frame->GetClientSize();
    if (needed.x <= client.x && needed.y <= client.y)
        return;

    const int index = wxDisplay::GetFromWindow(frame);
    const wxRect area = wxDisplay(static_cast<unsigned>(index == wxNOT_FOUND ? 0 : index)).GetClientArea();
    const wxSize now = frame->GetSize();
    wxSize size = frame->ClientToWindowSize(wxSize(wxMax(needed.x, client.x), wxMax(needed.y, client.y)));
    size.x = wxMax(now.x, wxMin(size.x, area.width));
    size.y = wxMax(now.y, wxMin(size.y, area.height));
    if (size == now)
        return;
    frame->SetSize(size);

    wxPoint at = frame->GetPosition();
    const wxPoint was = at;
    if (at.x + size.x > area.GetRight() + 1)
        at.x = wxMax(area.x, area.GetRight() + 1 - size.x);
    if (at.y + size.y > area.GetBottom() + 1)
        at.y = wxMax(area.y, area.GetBottom() + 1 - size.y);
    if (at != was)
        frame->Move(at);
}

void refreshStatus()
{
    // The log holds file names and drive paths as they are: an "&" in them is a
    // character, not a keyboard mnemonic, so the label must not interpret it.
    statusText->SetLabelText(statusLog);
    fitWindowToLog();
}

void Tamo_UpdaterFrame::OnDriveDetected(wxCommandEvent& event)
{
    // The device is found once per run; a second copy onto it must never run beside the first.
    if (transfer != Transfer::waiting)
        return;
    transfer = Transfer::copying;

    // The system starts the storage service again by itself, on a device's arrival among
    // other things: exactly now it must not run, or it writes to the device under the copy.
    // A service this program stopped and has not given back is stopped again, without a
    // word in the log, and the copy waits until it has stopped (or the wait has run out).
    if (restartPending) {
        Close_During_Wait closeDuringWait(this, false);
        serviceControl->stopAgain(windowWait());
    }

    const wxString source = wxT("./") + firmwareFile;
    const wxString destination = event.GetString() + firmwareFile;

    copyThread = new Firmware_Copy_Thread(GetEventHandler(), source, destination);
    if (copyThread->Create() == wxTHREAD_NO_ERROR) {
        if (copyThread->Run() == wxTHREAD_NO_ERROR) {
            copyWatchTimer.Start(kCopyWatchPeriodMs);
            return; // OnCopyFinished reports it
        }
        // Created but not started: the object cannot be safely deleted while the library
        // still holds its waiting thread, so it is left alone (this happens at most once).
    } else {
        delete copyThread;
    }
    copyThread = nullptr;
    // No thread to be had (the system is out of them): the update is not lost for that.
    // The copy runs here, with the window held still until it has ended.
    reportTransfer(copyFirmware(source, destination));
}

void Tamo_UpdaterFrame::OnCopyFinished(wxThreadEvent& /*event*/)
{
    // A worker given up as stuck has come back after all: its copy was failed already and
    // named nothing; only the thread is left to collect.
    if (abandonedCopy != nullptr && abandonedCopy->finished()) {
        abandonedCopy->Wait(wxTHREAD_WAIT_BLOCK);
        delete abandonedCopy;
        abandonedCopy = nullptr;
    }
    // Reported already when a close could not wait for this event.
    if (copyThread == nullptr || !copyThread->finished())
        return;
    copyWatchTimer.Stop();
    reportTransfer(collectCopy());
    if (closeHeld)
        closeNow();
}

bool Tamo_UpdaterFrame::collectCopy()
{
    // Blocking: waiting while handling the window's events here could run a close or
    // this very completion inside the wait.
    copyThread->Wait(wxTHREAD_WAIT_BLOCK);
    const bool copied = copyThread->copied();
    delete copyThread;
    copyThread = nullptr;
    return copied;
}

bool Tamo_UpdaterFrame::awaitCopy()
{
    // Blocking, as collectCopy, but never longer than a copy may go without progress.
    const std::chrono::milliseconds limit = copyStallLimit();
    while (!copyThread->finished()) {
        if (copyThread->giveUpIfStalled(limit)) {
            abandonCopy();
            return false;
        }
        wxMilliSleep(20);
    }
    return collectCopy();
}

void Tamo_UpdaterFrame::OnCopyWatch(wxTimerEvent& /*event*/)
{
    if (transfer != Transfer::copying || copyThread == nullptr || copyThread->finished()) {
        copyWatchTimer.Stop();
        return;
    }
    if (!copyThread->giveUpIfStalled(copyStallLimit()))
        return;
    abandonCopy();
    reportTransfer(false);
    if (closeHeld)
        closeNow();
}

void Tamo_UpdaterFrame::abandonCopy()
{
    copyWatchTimer.Stop();
    abandonedCopy = copyThread;
    copyThread = nullptr;
}

void Tamo_UpdaterFrame::settleWithoutDisplay()
{
    copyWatchTimer.Stop();
    if (copyThread != nullptr)
        awaitCopy();
    if (!restartPending)
        return;
    // As a close gives it back, without a word in the log: nothing can be shown any more.
    // The process ends right after this, also when the display went while a close was
    // itself waiting for the service, so the start is asked for here in any case (a
    // service already running or starting is left as it is). A service still stopping is
    // waited for as at a close, only with plain sleeps (the controller's own pause): there
    // is no display left to handle events from.
    serviceControl->restartService(Service_Wait());
}

void Tamo_UpdaterFrame::reportTransfer(bool copied)
{
    // "Copied" only once the whole file is on the device and nothing half-written is left
    // there otherwise: the device installs whatever it finds under that name by itself.
    if (copied)
        appendStatus(wxT("\nCopied file to TAMO!"));
    else
        appendStatus(wxT("\nFailed to copy file to TAMO!"));

    // The service is given back whatever became of the copy.
    returnService(Service_Return::afterCopy);

    if (copied)
        appendStatus(wxT("\nDone!\nIt is safe to close the program.\nPlease wait for TAMO to finish update."));
    else
        appendStatus(wxT("\nError! Please try again!"));
    transfer = Transfer::reported;
}
