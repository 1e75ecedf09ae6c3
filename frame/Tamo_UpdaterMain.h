#ifndef TAMO_UPDATERMAIN_H
#define TAMO_UPDATERMAIN_H

#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/string.h>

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

private:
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
