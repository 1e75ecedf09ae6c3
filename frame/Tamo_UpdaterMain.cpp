#include "frame/Tamo_UpdaterMain.h"

#include "detect/Drive_Detected_Event.h"
#include "detect/USB_Detection_Thread.h"
#include "frame/Copy_Progress.h"
#include "frame/First_Entry.h"
#include "frame/Log_Display.h"
#include "frame/Shown_Name.h"
#include "frame/Taskbar_Progress.h"
#include "frame/Window_Wait.h"
#include "service/Service_Control.h"
#include "service/Way_Out.h"

#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/textctrl.h>
#include <wx/app.h>

wxString statusLog = wxT("");
wxStaticText* statusText = nullptr;
// Never deleted: the service handles it stands for stay open until the process ends.
Service_Control* serviceControl = new Service_Control;
wxString firmwareFile = wxT("");
int restartPending = 1;

namespace {

// The service given back at `when` with the window answering meanwhile: a service that is
// still stopping may take seconds. A close that comes during the wait is held (see
// Close_During_Wait), unless the wait is itself a close's.
Given_Back giveBackAnswering(wxWindow* window, Give_Back when)
{
    Close_During_Wait closeDuringWait(window, when != Give_Back::afterCopy);
    return serviceControl->giveServiceBack(when, restartPending, windowWait());
}

// The library ends the process after a fatal report's box: the service is given back before
// it, and the program leaves by the one way out.
void leaveBeforeAFatalReport(wxWindow* window)
{
    giveBackAnswering(window, Give_Back::beforeFatalReport);
    tamo::way_out::settle();
}

}  // namespace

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
    if (firmwareFile == wxT("")) {
        // The library ends the process after the box: by the one way out first.
        tamo::way_out::settle();
        wxLogFatalError(wxT("No firmware file!"));
    }

    // The program's copy keeps the session and the PC up until it has its verdict.
    transferOptions.holdSession = true;
    transferOptions.sessionWindow = GetHandle();
}

Tamo_UpdaterFrame::~Tamo_UpdaterFrame()
{
    // A window deleted without a close (the library's clean-up at exit) may still have a
    // copy running: it is let end (or be given up) before the window goes away, and before
    // the process can end under it; its result has no window left to be shown in. A copy
    // given up as stuck that is still held by its device ends the process here (see
    // Firmware_Transfer), by the one way out: the service's give-back came with the verdict
    // and the close, and what is still owed is the keeper's.
    transfer.reset();

    // The detection thread may still be polling for the device. Stop it from posting to
    // this window and let it finish its poll, and its system thread end, before the window
    // and then the program's and the library's globals go away. A scan stuck in a platform
    // call would keep the process alive, or wake up later inside globals already destroyed:
    // end the process at once instead, by the one way out, without running the destructors
    // of those globals, and say it did not end cleanly.
    if (!endUSBDetection(this, kDetectionStopWait))
        tamo::way_out::endNow();
}

int Tamo_UpdaterFrame::startUSBDetectionThread()
{
    detectionThread = new USB_Detection_Thread(this);
    if (detectionThread->Create() != wxTHREAD_NO_ERROR) {
        // The program ends with the report: the service it stopped comes back first.
        leaveBeforeAFatalReport(this);
        wxLogFatalError(_("Could not create thread!"));
        return 0;
    }
    if (detectionThread->Run() != wxTHREAD_NO_ERROR) {
        leaveBeforeAFatalReport(this);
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
    if (!dir.IsOpened()) {
        tamo::way_out::settle();
        wxLogFatalError(wxT("Could not access firmware directory!"));
    }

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
            if (serviceControl->stopForTheUpdate() > 0)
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
    // Carried out once, however many requests come (signals, the close button): a second
    // one would wait for the service again and start it again.
    if (closing)
        return;
    if (transfer && transfer->running()) {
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
        transfer->awaitVerdict();
    }
    closeNow();
}

void Tamo_UpdaterFrame::closeNow()
{
    if (closing)
        return;
    closing = true;
    // The detection thread is told to end first: it finishes the poll it is in while the
    // service is waited for, so the window's destructor has nothing left to wait for (a
    // poll through WMI can take a second, during which the window could not answer).
    detachUSBDetection(this);
    // The user may close at any stage: a service this program stopped and has not yet
    // given back is started here, unless it is running again by now.
    giveBackAnswering(this, Give_Back::atClose);
    Destroy();
    // The window goes when the loop next runs its idle handling. A wait for the service
    // above handled the window's events itself, and with them took the loop's idle wake-up
    // away: without a new one the window would stay until the next input reaches it (seen
    // with a service whose stop takes seconds).
    wxWakeUpIdle();
}

void appendStatus(const wxString& text)
{
    statusLog += text;
    refreshStatus();
}

void refreshStatus()
{
    // The log holds file names and drive paths as they are: an "&" in them is a
    // character, not a keyboard mnemonic, so the label must not interpret it.
    statusText->SetLabelText(statusLog);
    if (wxTopLevelWindow* window = wxDynamicCast(wxGetTopLevelParent(statusText), wxTopLevelWindow))
        fitWindowToLog(*window, *statusText);
}

void Tamo_UpdaterFrame::setTransferOptions(const Transfer_Options& options)
{
    // The window's own part stays as its constructor set it.
    const bool holdSession = transferOptions.holdSession;
    void* const sessionWindow = transferOptions.sessionWindow;
    transferOptions = options;
    transferOptions.holdSession = holdSession;
    transferOptions.sessionWindow = sessionWindow;
}

void Tamo_UpdaterFrame::OnDriveDetected(wxCommandEvent& event)
{
    // The device is found once per run; a second copy onto it must never run beside the first.
    if (transfer || closing)
        return;
    transfer = std::make_unique<Firmware_Transfer>(
        transferOptions, [this](bool copied) { reportTransfer(copied); },
        [this](const Copy_Watch& watch, std::chrono::milliseconds quiet) {
            if (progress)
                progress->show(watch, quiet);
        });

    // A service still owed a start must not run under the copy: stopped again if the system
    // started it meanwhile (docs/service.md); one that refuses gets the start-up's line.
    {
        Close_During_Wait closeDuringWait(this, false);
        if (!serviceControl->stopForTheCopy(restartPending, windowWait()))
            appendStatus(wxT("\nFailed to stop service!"));
    }

    const wxString source = wxT("./") + firmwareFile;
    const wxString destination = event.GetString() + firmwareFile;
    taskbar = std::make_unique<Taskbar_Progress>(this);
    progress = std::make_unique<Copy_Progress>(this, statusText, shownName(firmwareFile), *taskbar);
    transfer->start(source, destination, volumeOf(event));
}

void Tamo_UpdaterFrame::settleWithoutDisplay()
{
    settle(false);
}

void Tamo_UpdaterFrame::answerSessionEndQuery(wxCloseEvent& event)
{
    if (transfer && transfer->running())
        event.Veto();
}

void Tamo_UpdaterFrame::settleAtSessionEnd()
{
    settle(true);
}

void Tamo_UpdaterFrame::settle(bool giveVerdict)
{
    // A close that comes from now on changes nothing: the program is ending.
    closing = true;
    if (transfer && transfer->running()) {
        if (giveVerdict)
            transfer->awaitVerdict();
        else
            transfer->awaitEnd();
    }
    // As a close gives it back, without a word in the log. A service still stopping is
    // waited for as at a close, only with plain sleeps (the controller's own pause): there
    // is no display left to handle events from, or no time to handle them.
    serviceControl->giveServiceBack(giveVerdict ? Give_Back::atSessionEnd : Give_Back::withoutDisplay,
                                    restartPending, Service_Wait());
}

void Tamo_UpdaterFrame::reportTransfer(bool copied)
{
    // The progress line goes with the verdict; the log's label has the window to itself
    // again.
    if (progress) {
        progress.reset();
        SendSizeEvent();
    }
    if (taskbar) {
        if (copied)
            taskbar->clear();
        else
            taskbar->failed();
    }

    // "Copied" only once the whole file is on the device and nothing half-written is left
    // there otherwise: the device installs whatever it finds under that name by itself.
    if (copied)
        appendStatus(wxT("\nCopied file to TAMO!"));
    else
        appendStatus(wxT("\nFailed to copy file to TAMO!"));

    // The service is given back whatever became of the copy. A copy given up has been told
    // so before this verdict (see Firmware_Transfer): it starts nothing more on the device.
    switch (giveBackAnswering(this, Give_Back::afterCopy)) {
    case Given_Back::restarted:
        appendStatus(wxT("\nService has been restarted!"));
        break;
    case Given_Back::notRestarted:
        appendStatus(wxT("\nService failed to restart!"));
        break;
    case Given_Back::notOwed:
        break;
    }

    if (copied)
        appendStatus(wxT("\nDone!\nIt is safe to close the program.\nPlease wait for TAMO to finish update."));
    else
        appendStatus(wxT("\nError! Please try again!"));
    if (closeHeld)
        closeNow();
}
