// The smallest wx program with a window: an application whose OnInit shows one empty
// frame. Built with the updater's own flags and libraries, it is what start-up time and
// memory of the updater are measured against.
#include <wx/app.h>
#include <wx/frame.h>

class MinimalApp : public wxApp {
public:
    bool OnInit() override
    {
        wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Minimal Frame");
        frame->Show(true);
        return true;
    }
};

wxIMPLEMENT_APP(MinimalApp);
