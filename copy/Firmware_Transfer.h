#ifndef TAMO_FIRMWARE_TRANSFER_H
#define TAMO_FIRMWARE_TRANSFER_H

#include "copy/Copy_Watch.h"
#include "detect/Drive_Volume.h"

#include <wx/event.h>
#include <wx/string.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// The routine that puts the firmware onto the device (copyFirmware in the program): the
// source, the destination (drive id followed by the name), what the scan learnt of the
// volume behind the drive id, and the watch it tells of its progress. True when copied.
using Copy_Routine = std::function<bool(const wxString& source, const wxString& destination,
                                        const Drive_Volume& volume, Copy_Watch* watch)>;

struct Transfer_Options {
    // How long the device may take nothing at all, at any step of the copy (writing,
    // reading back, naming the file, flushing its folder), before the copy is given up: a
    // device whose firmware has locked up never returns the call it was given, and the
    // technician must still get a verdict and the service back. A slow device takes a
    // piece every few seconds; only a stuck one stays this long without.
    std::chrono::milliseconds stallLimit{std::chrono::seconds(30)};
    // How often the window looks at the copy: the progress it shows, the stall rule.
    std::chrono::milliseconds watchPeriod{250};
    // The copy itself; copyFirmware when left empty.
    Copy_Routine copy;
    // Whether the system is kept from shutting down, logging off or sleeping while the copy
    // runs (Session_Hold), and the window the reason is shown for (its native handle).
    bool holdSession = false;
    void* sessionWindow = nullptr;
    // How the process is ended when a copy given up as stuck would keep it alive after the
    // window has gone (the service's give-back came with the verdict and the close): by the
    // program's one way out (Way_Out.h's endNow: the keeper left what is still owed, the
    // connections let go, the streams flushed, a failure status) when left empty, and after
    // it, should it return. Tests end the process their own way here.
    std::function<void()> endStuckProcess;
};

// What the window shows while the copy runs: the watch, and for how long the device has
// taken nothing.
using Transfer_Progress = std::function<void(const Copy_Watch& watch, std::chrono::milliseconds quiet)>;
// The verdict, given once: whether the firmware is on the device.
using Transfer_Verdict = std::function<void(bool copied)>;

class Transfer_Worker;
class Session_Hold;

// One copy of the firmware onto the device, run away from the window's thread: a slow
// device (a USB 2.0 stick takes seconds to store a 16 MiB firmware) would otherwise freeze
// the window, and Windows offers to end a window that stops answering for 5 s, which would
// cut the copy off. Main thread only, apart from the worker it starts.
//
// The worker shares with the window only the copy's watch and its result. A copy whose
// device has taken nothing for the stall limit is given up: from then on it starts no
// further step on the device (the copy asks its watch before each one), so the only call
// that may still be in flight is the one the device has not answered for the whole stall
// limit. The verdict "failed" is given only after the give-up has taken effect, so the
// window's next step, giving the service back, never runs beside a copy that still writes.
// A worker given up is left behind, and collected if it ever comes back.
class Firmware_Transfer : public wxEvtHandler {
public:
    Firmware_Transfer(const Transfer_Options& options, Transfer_Verdict verdict, Transfer_Progress progress);
    // A transfer still running is waited for (by the stall rule) without a verdict: there is
    // no window left to show it. A worker given up that has still not come back would keep
    // the process alive for as long as its device holds it (and the library would wait for
    // it at exit): the process is ended here, through the options' endStuckProcess.
    ~Firmware_Transfer() override;

    // Starts the copy. When the system has no thread to give, the copy fails: nothing is
    // written to the device, and the verdict (not copied) comes before this returns.
    void start(const wxString& source, const wxString& destination, const Drive_Volume& volume);

    // Started, and its verdict not yet given.
    bool running() const;

    // Blocks until the copy has ended or has been given up by the stall rule, and gives its
    // verdict before returning; nothing when not running. For a close that cannot wait for
    // the window's events.
    void awaitVerdict();
    // The same without a verdict (there is nowhere left to show it); whether it copied.
    bool awaitEnd();

private:
    void onWorkerEnded(wxThreadEvent& event);
    void onWatch(wxTimerEvent& event);
    // True when the copy has gone the stall limit without the device taking anything: it
    // has been given up then (see above).
    bool gaveUpStalled();
    // Waits for the running worker by the stall rule; whether it copied.
    bool waitBlocking();
    bool collect();
    void abandon();
    void giveVerdict(bool copied);

    const Transfer_Options options_;
    const Transfer_Verdict verdict_;
    const Transfer_Progress progress_;
    enum class Stage { idle, running, ended };
    Stage stage_ = Stage::idle;
    // The copy's worker, until its result has been taken.
    Transfer_Worker* worker_ = nullptr;
    // A worker given up as stuck that has not come back yet.
    Transfer_Worker* abandoned_ = nullptr;
    wxTimer watchTimer_;
    // Held from the start of the copy until its verdict (or its end without one).
    std::unique_ptr<Session_Hold> hold_;
    // The progress last seen, and when it last moved.
    std::uint64_t seenProgress_ = 0;
    std::chrono::steady_clock::time_point lastProgress_;
};

#endif
