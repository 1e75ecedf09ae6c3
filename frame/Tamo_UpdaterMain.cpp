#include "frame/Tamo_UpdaterMain.h"

#include "detect/USB_Detection_Thread.h"
#include "copy/FirmwareCopy.h"
#include "service/Service_Control.h"

#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/textctrl.h>

#include <cstdio>
#include <cstdlib>

wxString statusLog = wxT("");
wxStaticText* statusText = nullptr;
// Never deleted: the service handles it stands for stay open until the process ends.
Service_Control* serviceControl = new Service_Control;
wxString firmwareFile = wxT("");
int restartPending = 1;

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
}

Tamo_UpdaterFrame::~Tamo_UpdaterFrame()
{
    // The detection thread may still be polling for the device. Stop it from posting to
    // this window and let it finish its poll before the window and then the program's
    // globals go away. A scan stuck in a platform call would keep the process alive, or
    // wake up later inside globals already destroyed: end the process at once instead,
    // without running the destructors of those globals, and say it did not end cleanly.
    if (!endUSBDetection(this, kDetectionStopWait)) {
        std::fflush(NULL);
        std::_Exit(EXIT_FAILURE);
    }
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
    wxString name;
    dir.GetFirst(&name, filespec, wxDIR_FILES | wxDIR_DIRS);
    return name;
}

void Tamo_UpdaterFrame::prepareService()
{
    appendStatus(wxT("File: ") + firmwareFile);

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

void Tamo_UpdaterFrame::OnClose(wxCloseEvent& /*event*/)
{
    // The user may close at any stage: a service this program stopped and has not
    // yet given back is started here, unless it is running again by now. The answer
    // is not reported; the window is going away.
    if (restartPending) {
        if (serviceControl->isRunning() == 0)
            serviceControl->startService();
    }
    detachUSBDetection(this);
    Destroy();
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
}

void Tamo_UpdaterFrame::OnDriveDetected(wxCommandEvent& event)
{
    bool copied = false;
    const wxString source = wxT("./") + firmwareFile;
    const wxString destination = event.GetString() + firmwareFile;

    // "Copied" only once the whole file is on the device and nothing half-written is left
    // there otherwise: the device installs whatever it finds under that name by itself.
    if (copyFirmware(source, destination)) {
        appendStatus(wxT("\nCopied file to TAMO!"));
        copied = true;
    } else {
        appendStatus(wxT("\nFailed to copy file to TAMO!"));
    }

    // The service is given back whatever became of the copy.
    if (restartPending) {
        if (serviceControl->startService() == 1) {
            appendStatus(wxT("\nService has been restarted!"));
            restartPending = 0;
        } else {
            appendStatus(wxT("\nService failed to restart!"));
        }
    }

    if (copied)
        appendStatus(wxT("\nDone!\nIt is safe to close the program.\nPlease wait for TAMO to finish update."));
    else
        appendStatus(wxT("\nError! Please try again!"));
}
