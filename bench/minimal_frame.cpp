// The smallest wx program with a window: an application whose OnInit shows one frame.
// Built with the updater's own flags and libraries, it is what start-up time and memory
// of the updater are measured against.
//
//   tamo_bench_minimal_frame            an empty frame
//   tamo_bench_minimal_frame --label    a black frame with the updater's status label:
//                                       white 12-point text, the three lines the updater
//                                       shows while it waits without service control
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/stattext.h>

class MinimalApp : public wxApp {
public:
    bool OnInit() override
    {
        const bool label = argc > 1 && argv[1] == "--label";
        wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Minimal Frame");
        if (label) {
            wxStaticText* text = new wxStaticText(frame, wxID_ANY, wxT("0"), wxPoint(40, 60));
            text->SetForegroundColour(*wxWHITE);
            wxFont font = text->GetFont();
            font.SetPointSize(12);
            text->SetFont(font);
            text->SetLabelText(wxT("File: update.fup\nService control failed to initialize!\n"
                                   "Waiting for TAMO connection..."));
            frame->SetBackgroundColour(*wxBLACK);
        }
        frame->Show(true);
        return true;
    }
};

wxIMPLEMENT_APP(MinimalApp);
