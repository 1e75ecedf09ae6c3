#ifndef TAMO_TASKBAR_PROGRESS_H
#define TAMO_TASKBAR_PROGRESS_H

#include <wx/window.h>

#include <cstdint>
#include <memory>

// The window's taskbar button shows the copy's progress too, so a technician who has put
// the window behind others still sees it move, and sees a failed copy in red. Windows
// only (the taskbar's own progress display); elsewhere it shows nothing.
class Taskbar_Progress {
public:
    explicit Taskbar_Progress(wxWindow* window);
    ~Taskbar_Progress();
    Taskbar_Progress(const Taskbar_Progress&) = delete;
    Taskbar_Progress& operator=(const Taskbar_Progress&) = delete;

    // `done` of `total`; a total of 0: under way, without a figure yet.
    void show(std::uint64_t done, std::uint64_t total);
    // The copy failed: the button shows the error state until the window goes.
    void failed();
    // The copy is over: no progress shown any more.
    void clear();

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

#endif
