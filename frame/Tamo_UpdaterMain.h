#ifndef TAMO_UPDATERMAIN_H
#define TAMO_UPDATERMAIN_H

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/string.h>

class USB_Detection_Thread;

// The id of the drive-detected event: a wxEVT_TEXT command event whose string is the drive
// id, posted once by the detection thread when it has found the device.
const int ID_DRIVE_DETECTED = 100103;

// The updater's one window. It shows the status log in a single label; the
// update itself is driven from the start-up steps and the window's event handlers.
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
    // not running, then destroys the window. A close is never refused.
    void OnClose(wxCloseEvent& event);

    // Starts the thread that waits for the device. 1 when it runs; a thread that cannot be
    // created or started is a fatal error.
    int startUSBDetectionThread();

    // The device has been found: copies the firmware onto it (the event's string followed
    // directly by the firmware's name), gives the storage service back if it is owed, and
    // reports the copy, the service and the verdict in the status log.
    void OnDriveDetected(wxCommandEvent& event);

private:
    // The detection thread, set when it is made; it deletes itself when it ends, so the
    // pointer is only used to create and run it.
    USB_Detection_Thread* detectionThread = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// The status log: every line of the run, joined as written (each line after the
// first brings its own leading "\n"). Shown whole by the label `statusText`.
extern wxString statusLog;
extern wxStaticText* statusText;

// The firmware file chosen at start-up: a bare name in the working directory.
extern wxString firmwareFile;

// True (non-zero) while this program still owes the storage service a start: set
// from the beginning, cleared when there is nothing to give back or a start was
// accepted. Main thread only.
extern int restartPending;

void appendStatus(const wxString& text);
void refreshStatus();

#endif
