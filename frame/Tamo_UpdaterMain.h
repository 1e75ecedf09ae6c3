#ifndef TAMO_UPDATERMAIN_H
#define TAMO_UPDATERMAIN_H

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

    // Starts the thread that waits for the device. 1 when it runs; a thread that cannot be
    // created or started is a fatal error.
    int startUSBDetectionThread();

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

void appendStatus(const wxString& text);
void refreshStatus();

#endif
