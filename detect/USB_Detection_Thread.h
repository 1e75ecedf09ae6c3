#ifndef TAMO_DETECT_USB_DETECTION_THREAD_H
#define TAMO_DETECT_USB_DETECTION_THREAD_H

#include <wx/thread.h>

#include <chrono>
#include <functional>

class Tamo_UpdaterFrame;

// The window that hears of the device's drive. Written when the detection thread is made,
// cleared by the window while it is destroyed; the thread posts to it only while it is set.
extern Tamo_UpdaterFrame* notifyFrame;

// Waits for the device: scans for its drive, sleeps 200 ms, scans again, until a drive is
// found; then posts one drive-detected event to the window and ends: a
// Drive_Detected_Event (wxEVT_TEXT, ID_DRIVE_DETECTED, the drive id as its string) that
// carries what the platform said of the volume behind the id (identifyVolume). Detached:
// it deletes itself when it ends.
class USB_Detection_Thread : public wxThread {
public:
    // `beforeSleep`, when given, is called on the thread right before each poll's sleep (so
    // the order of scans and sleeps can be seen without timing them); the window gives none.
    explicit USB_Detection_Thread(Tamo_UpdaterFrame* frame, std::function<void()> beforeSleep = {});
    ~USB_Detection_Thread() override;

protected:
    ExitCode Entry() override;
};

// How long a closing window waits for the detection thread to finish the poll it is in.
// A poll is one scan (about a millisecond on Linux, tens of milliseconds through WMI)
// plus the 200 ms sleep.
constexpr std::chrono::milliseconds kDetectionStopWait{1500};

// Called by `frame` when it is closed, before it destroys itself: from here on nothing is
// posted to it, a drive-detected event already queued for it is dropped, and its detection
// thread ends at the top of its next poll. Does not wait.
void detachUSBDetection(Tamo_UpdaterFrame* frame);

// Called by `frame` while it is destroyed: from here on nothing is posted to it, the
// detection thread is asked to end at the top of its next poll, and the call waits up to
// `wait` for it to have ended, its system thread included, since the library still works
// on that thread after deleting the thread object. True when no detection thread is left;
// false when one is still inside a scan (a platform call that does not return) or has not
// finished ending by then.
bool endUSBDetection(Tamo_UpdaterFrame* frame, std::chrono::milliseconds wait);

// Waits up to `wait` for every detection thread to have ended, system threads included;
// true when none is left.
bool waitForUSBDetectionEnd(std::chrono::milliseconds wait);

#endif // TAMO_DETECT_USB_DETECTION_THREAD_H
