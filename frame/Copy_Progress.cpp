#include "frame/Copy_Progress.h"

#include "frame/Log_Display.h"

#include <wx/font.h>

namespace {

// Megabytes as the device's maker counts them, one decimal, rounded; with a point whatever
// the desktop's language, as the rest of the window's text is English.
wxString megabytes(std::uint64_t bytes)
{
    const std::uint64_t tenths = (bytes + 50000) / 100000;
    return wxString::Format(wxT("%llu.%llu"), static_cast<unsigned long long>(tenths / 10),
                            static_cast<unsigned long long>(tenths % 10));
}

}  // namespace

constexpr std::chrono::seconds Copy_Progress::kQuietShown;

Copy_Progress::Copy_Progress(wxTopLevelWindow* window, wxStaticText* log, const wxString& shown,
                             Taskbar_Progress& taskbar)
    : window_(window), log_(log), shown_(shown), taskbar_(taskbar)
{
}

Copy_Progress::~Copy_Progress()
{
    if (line_ == nullptr)
        return;
    line_->Destroy();
}

wxString Copy_Progress::text(const wxString& shown, Copy_Watch::Phase phase, std::uint64_t stored,
                             std::uint64_t total, std::chrono::milliseconds quiet)
{
    wxString line;
    switch (phase) {
    case Copy_Watch::preparing:
        line = wxT("Copying ") + shown + wxT(" to TAMO");
        break;
    case Copy_Watch::writing:
        line = wxT("Copying ") + shown + wxT(" to TAMO: ") + megabytes(stored) + wxT(" of ") + megabytes(total) +
               wxT(" MB");
        break;
    case Copy_Watch::verifying:
        line = wxT("Checking ") + shown + wxT(" on TAMO: ") + megabytes(total) + wxT(" MB");
        break;
    case Copy_Watch::renaming:
    case Copy_Watch::finished:
        line = wxT("Finishing ") + shown + wxT(" on TAMO");
        break;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(quiet);
    if (seconds >= kQuietShown)
        line += wxString::Format(wxT(" \u2014 no answer from TAMO for %lld s"), static_cast<long long>(seconds.count()));
    return line;
}

void Copy_Progress::show(const Copy_Watch& watch, std::chrono::milliseconds quiet)
{
    const std::uint64_t total = watch.totalBytes();
    taskbar_.show(watch.phase() == Copy_Watch::writing ? watch.storedBytes() : total, total);
    const wxString now = text(shown_, watch.phase(), watch.storedBytes(), watch.totalBytes(), quiet);
    if (line_ == nullptr) {
        line_ = new wxStaticText(window_, wxID_ANY, wxT(""));
        line_->SetForegroundColour(*wxWHITE);
        line_->SetFont(log_->GetFont());
    }
    if (line_->GetLabelText() != now)
        line_->SetLabelText(now);  // an "&" in the name is a character, not a mnemonic

    // The log's label is as large as its text while the line is there: spread over the
    // whole window (as a window's only child is, at each resize) it would lie over the line,
    // and Windows then paints the one over the other.
    const wxSize logText = log_->GetBestSize();
    if (log_->GetSize() != logText)
        log_->SetSize(logText);
    // Right under the log, one line's height apart, as large as its whole text. The label
    // sizes itself to its text when the text is set, but by the font it had at first on
    // some toolkits (GTK takes up the one given after its creation later): it is made as
    // large as its whole text in its own font, or the end of the line is cut off. Its place
    // is set every time, not only when its size changes: a label made at the window's
    // top-left corner whose size came right by itself would stay there, over the log.
    const wxSize whole = line_->GetTextExtent(now);
    const wxSize best = line_->GetBestSize();
    const wxPoint log = log_->GetPosition();
    const wxRect place(wxPoint(log.x, log.y + logText.y + log_->GetCharHeight()),
                       wxSize(wxMax(whole.x, best.x), wxMax(whole.y, best.y)));
    if (line_->GetRect() != place)
        line_->SetSize(place);
    // The window grows to show the whole line.
    fitWindowToLog(*window_, *log_);
}
