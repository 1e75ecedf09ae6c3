#ifndef TAMO_COPY_PROGRESS_H
#define TAMO_COPY_PROGRESS_H

#include "copy/Copy_Watch.h"
#include "frame/Taskbar_Progress.h"

#include <wx/stattext.h>
#include <wx/string.h>
#include <wx/toplevel.h>

#include <chrono>
#include <cstdint>

// The technician sees the copy move: a line below the status log (never in it), e.g.
// "Copying update.fup to TAMO: 12.5 of 32.0 MB", and, once the device has taken nothing
// for a while, for how long it has not, so that nobody pulls a device that is only slow,
// and a stuck one is seen as stuck before its verdict comes.
class Copy_Progress {
public:
    // The line, for the firmware `shown` (its name as the log shows it), in `window` under
    // its status label `log`, in the log's font; it appears with the first show(). The
    // taskbar button shows the same.
    Copy_Progress(wxTopLevelWindow* window, wxStaticText* log, const wxString& shown, Taskbar_Progress& taskbar);
    // The line goes away (with the verdict, or with the window).
    ~Copy_Progress();
    Copy_Progress(const Copy_Progress&) = delete;
    Copy_Progress& operator=(const Copy_Progress&) = delete;

    void show(const Copy_Watch& watch, std::chrono::milliseconds quiet);

    // The line's text: where the copy stands, and the time without an answer once it
    // reaches kQuietShown.
    static wxString text(const wxString& shown, Copy_Watch::Phase phase, std::uint64_t stored,
                         std::uint64_t total, std::chrono::milliseconds quiet);

    // How long the device must have taken nothing before the line says so.
    static constexpr std::chrono::seconds kQuietShown{5};

private:
    wxTopLevelWindow* const window_;
    wxStaticText* const log_;
    const wxString shown_;
    Taskbar_Progress& taskbar_;
    wxStaticText* line_ = nullptr;
};

#endif
