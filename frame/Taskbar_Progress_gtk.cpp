#include "frame/Taskbar_Progress.h"

// Desktops here have no common progress display on a window's taskbar entry: the line
// under the log is all.
struct Taskbar_Progress::Native {};

Taskbar_Progress::Taskbar_Progress(wxWindow* /*window*/) {}
Taskbar_Progress::~Taskbar_Progress() = default;
void Taskbar_Progress::show(std::uint64_t /*done*/, std::uint64_t /*total*/) {}
void Taskbar_Progress::failed() {}
void Taskbar_Progress::clear() {}
