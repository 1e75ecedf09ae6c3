#ifndef TAMO_UPDATERMAIN_H
#define TAMO_UPDATERMAIN_H

#include "copy/Firmware_Transfer.h"

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/string.h>

#include <chrono>
#include <memory>

class USB_Detection_Thread;
class Copy_Progress;
class Taskbar_Progress;

// The id of the drive-detected event: a wxEVT_TEXT command event whose string is the drive
// id, posted once by the detection thread when it has found the device.
const int ID_DRIVE_DETECTED = 100103;

// The updater's one window. It shows the status log in a single label (and, while the
// copy runs, its progress in a line under it); the update itself is driven from the
// start-up steps and the window's event handlers.
class Tamo_UpdaterFrame : public wxFrame
{
public:
    Tamo_UpdaterFrame(wxWindow* parent, const wxString& title);
    ~Tamo_UpdaterFrame() override;

    // The first entry of the working directory that matches `filespec`
    // (files and folders, hidden entries passed over), as a bare name; empty
    // when nothing matches. The first argument takes no part in the lookup.
    wxString getFile(wxString directory, wxString filespec);

    // The start-up service step: writes the first status lines and stops the storage
    // service when it runs, so that it cannot write onto the device during the copy.
    // Leaves in restartPending whether the service must be started again later.
    void prepareService();
    // Every close request: gives the service back if it is still owed a start and is
    // not running, then destroys the window. A close is never refused, but one that comes
    // while the firmware is being copied is held until the copy has ended and its lines
    // are in the log (a close that cannot be held waits for the copy right here). A close
    // is carried out once: requests that come while it is under way change nothing.
    void OnClose(wxCloseEvent& event);

    // The program is being ended from outside while its display is already gone (no window
    // can be shown or closed any more): waits for a running copy to end or to be given up
    // (the stall rule), then starts the service if this program still owes it one.
    // Touches nothing of the display; the caller ends the process afterwards.
    void settleWithoutDisplay();

    // The session is about to end (Windows asks whether it may log off or shut down): the
    // answer is no while the copy runs (the device would be left in the middle of its
    // update); otherwise yes, at once, without a wait for the service inside the question
    // (Windows shows that the program holds up the sign-out after a few seconds): the
    // service is given back when the session really ends.
    void answerSessionEndQuery(wxCloseEvent& event);
    // The session ends now, and the process with it once this returns: a copy under way gets
    // its verdict (the stall rule bounds the wait), then the service is given back, without
    // handling the window's events meanwhile. Nothing of the window is closed or destroyed.
    void settleAtSessionEnd();

    // Starts the thread that waits for the device. 1 when it runs; a thread that cannot be
    // created or started is a fatal error, after the service has been given back.
    int startUSBDetectionThread();

    // The device has been found: hands the copy of the firmware onto it (the event's string
    // followed directly by the firmware's name, and what the scan learnt of the volume) to
    // the transfer, which runs it on a worker so that the window keeps repainting and
    // answering while a slow device takes the data, and shows its progress meanwhile. When
    // the copy has its verdict, the storage service is given back if it is owed, and the
    // copy, the service and the verdict are reported in the status log. One transfer per
    // window.
    void OnDriveDetected(wxCommandEvent& event);

    // How the transfer runs. The window's own options, set when it is built: copyFirmware,
    // the 30 s stall limit, and the session held during the copy for this window. The
    // options given replace all but the session hold, which stays as the window set it.
    // Tests only (a shorter limit, a copy of their own): the program keeps the window's, and a
    // copy stuck on its device then ends the process by the one way out (Way_Out.h). Before
    // the device is found.
    void setTransferOptions(const Transfer_Options& options);

private:
    // The copy line, the service line if the service is owed, then the verdict; then a close
    // that was held meanwhile.
    void reportTransfer(bool copied);
    // What every close ends with: the service given back, detection ended, the window gone.
    void closeNow();
    // The copy waited for (its verdict given or not), then the service given back with plain
    // waits: the program is about to end without a close.
    void settle(bool giveVerdict);

    // The detection thread, set when it is made; it deletes itself when it ends, so the
    // pointer is only used to create and run it.
    USB_Detection_Thread* detectionThread = nullptr;

    Transfer_Options transferOptions;
    // This window's one transfer, from the device's arrival on.
    std::unique_ptr<Firmware_Transfer> transfer;
    // The copy's progress under the log, while it runs, and on the taskbar button (there
    // also whether it failed).
    std::unique_ptr<Taskbar_Progress> taskbar;
    std::unique_ptr<Copy_Progress> progress;
    // A close came while the copy ran: it is carried out once the copy has been reported.
    bool closeHeld = false;
    // The close is being carried out (or has been).
    bool closing = false;

    wxDECLARE_EVENT_TABLE();
};

// The status log: every line of the run, joined as written (each line after the
// first brings its own leading "\n"). Shown whole by the label `statusText`.
extern wxString statusLog;
extern wxStaticText* statusText;

// The firmware file chosen at start-up: a bare name in the working directory.
extern wxString firmwareFile;

// True (non-zero) while a step of the window's is still to give the storage service back:
// set from the beginning, cleared when the start-up stopped nothing or the give-back after
// the copy restarted the service (Service_Control.h; the keeper's side of the debt is
// service/Service_Debt.h's). Main thread only.
extern int restartPending;

void appendStatus(const wxString& text);
void refreshStatus();

#endif
