#ifndef TAMO_UPDATERMAIN_H
#define TAMO_UPDATERMAIN_H

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/string.h>
#include <wx/timer.h>

#include <chrono>

class USB_Detection_Thread;
class Firmware_Copy_Thread;
class wxThreadEvent;

// The id of the drive-detected event: a wxEVT_TEXT command event whose string is the drive
// id, posted once by the detection thread when it has found the device.
const int ID_DRIVE_DETECTED = 100103;

// The id of the copy-finished event: a wxEVT_THREAD event that the copy's worker posts to
// the window once the copy has ended, successful or not.
const int ID_COPY_FINISHED = 100104;

// How long a copy may go without any progress before the window gives it up: a device whose
// firmware has locked up (or a drive whose driver stopped answering) never returns the write
// it was given, and the technician must still get a verdict and the service back. A slow
// device makes progress many times a second; only a stuck one stays this long without.
constexpr std::chrono::seconds kCopyStallLimit{30};

// For tests: when not zero, used instead of kCopyStallLimit, so that a test can see a stuck
// copy given up without waiting half a minute. The program leaves it zero.
extern std::chrono::milliseconds copyStallLimitForTests;

// Ends the process at once when a copy given up as stuck would keep it alive after the
// window has gone (the service has been given back by then): standard streams flushed, a
// failure status. The program replaces it with one that also lets go of its display and its
// other connections first.
extern void (*endStuckProcess)();

// How the storage service is given back, by the one rule for both moments at which this
// program may still owe it a start (restartPending).
enum class Service_Return {
    // The copy has ended: the start is asked for outright, its answer is reported in the
    // log, and an accepted start settles the debt.
    afterCopy,
    // The window goes away: the start is asked for only if the service is not running by
    // then; the answer is not reported and the debt is left as it is.
    atClose,
};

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
    // not running, then destroys the window. A close is never refused, but one that comes
    // while the firmware is being copied is held until the copy has ended and its lines
    // are in the log (a close that cannot be held waits for the copy right here).
    void OnClose(wxCloseEvent& event);

    // Starts the storage service again if this program still owes it a start.
    void returnService(Service_Return when);

    // The program is being ended from outside while its display is already gone (no window
    // can be shown or closed any more): waits for a running copy to end or to be given up
    // (the stall rule above), then starts the service if this program still owes it one.
    // Touches nothing of the display; the caller ends the process afterwards.
    void settleWithoutDisplay();

    // Starts the thread that waits for the device. 1 when it runs; a thread that cannot be
    // created or started is a fatal error.
    int startUSBDetectionThread();

    // The device has been found: hands the copy of the firmware onto it (the event's string
    // followed directly by the firmware's name) to a worker thread, so that the window keeps
    // repainting and answering while a slow device takes the data. When the copy has ended,
    // OnCopyFinished gives the storage service back if it is owed, and reports the copy,
    // the service and the verdict in the status log. One transfer per window.
    void OnDriveDetected(wxCommandEvent& event);

private:
    // The worker's copy has ended (ID_COPY_FINISHED): report it, then carry out a close
    // that was held meanwhile.
    void OnCopyFinished(wxThreadEvent& event);
    // Waits for the worker to end and returns whether it copied the firmware.
    bool collectCopy();
    // Blocks until the worker has ended or has been given up as stuck; whether it copied.
    bool awaitCopy();
    // Every second while the copy runs: gives up a copy that has stopped making progress.
    void OnCopyWatch(wxTimerEvent& event);
    // The worker has been given up: from now on it never names the firmware, its verdict is
    // a failed copy, and it is left to end by itself (collected if it ever does).
    void abandonCopy();
    // The copy line, the service line if the service is owed, then the verdict.
    void reportTransfer(bool copied);
    // What every close ends with: the service given back, detection ended, the window gone.
    void closeNow();

    // The detection thread, set when it is made; it deletes itself when it ends, so the
    // pointer is only used to create and run it.
    USB_Detection_Thread* detectionThread = nullptr;

    // Where this window's one transfer stands.
    enum class Transfer { waiting, copying, reported };
    Transfer transfer = Transfer::waiting;
    // The worker that runs the copy, from the hand-over until the window has its result.
    Firmware_Copy_Thread* copyThread = nullptr;
    // A close came while the copy ran: it is carried out once the copy has been reported.
    bool closeHeld = false;
    // Looks at the copy's progress while it runs.
    wxTimer copyWatchTimer;
    // A worker given up as stuck that has not ended yet.
    Firmware_Copy_Thread* abandonedCopy = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// The status log: every line of the run, joined as written (each line after the
// first brings its own leading "\n"). Shown whole by the label `statusText`.
extern wxString statusLog;
extern wxStaticText* statusText;

// The firmware file chosen at start-up: a bare name in the working directory.
extern wxString firmwareFile;

// A file name as the status log shows it: each control character (and each line or paragraph
// separator) is replaced by a visible mark, so a name cannot break the "File:" line into
// what would look like further status lines. C0 controls and DEL become their Unicode
// control pictures (a newline shows as U+240A), the others U+FFFD.
wxString shownName(const wxString& name);

// True (non-zero) while this program still owes the storage service a start: set
// from the beginning, cleared when there is nothing to give back or a start was
// accepted. Main thread only.
extern int restartPending;

void appendStatus(const wxString& text);
void refreshStatus();

#endif
