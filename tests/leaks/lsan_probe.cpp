// A small GUI program that leaks on purpose from the kinds of handler the program's own
// code runs in: a timer, an idle handler and an event posted to the window (as the
// drive-detected event is), and a function GLib calls directly from its main loop. Every
// leak's allocation stack runs through GLib and GTK. LeakSanitizer must report all four
// with the project's suppressions in force (lsan_probe_test.py checks it).
#include <wx/app.h>
#include <wx/event.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include <glib.h>

#include <cstddef>
#include <cstring>

namespace {

// The sizes tell the three leaks apart in the report.
constexpr std::size_t kTimerLeak = 1111;
constexpr std::size_t kIdleLeak = 2222;
constexpr std::size_t kPostedLeak = 3333;
constexpr std::size_t kGLibLeak = 4444;

// Where each block passes on its way to being lost: the stores cannot be optimised away,
// and nothing points at a block once the next store clears the pointer.
char* volatile sink = nullptr;

__attribute__((noinline)) void leakBlock(std::size_t size)
{
    char* block = new char[size];
    std::memset(block, 0x5a, size);
    sink = block;
    sink = nullptr;
}

// Called by GLib itself, with no wxWidgets frame between it and the main loop.
__attribute__((noinline)) gboolean leakFromGLibIdle(gpointer done)
{
    leakBlock(kGLibLeak);
    *static_cast<bool*>(done) = true;
    return G_SOURCE_REMOVE;
}

const int ID_PROBE_POSTED = wxID_HIGHEST + 1;

class ProbeFrame : public wxFrame {
public:
    ProbeFrame() : wxFrame(nullptr, wxID_ANY, "leak probe"), timer_(this)
    {
        Bind(wxEVT_TIMER, &ProbeFrame::leakFromTimer, this);
        Bind(wxEVT_IDLE, &ProbeFrame::leakFromIdle, this);
        Bind(wxEVT_COMMAND_BUTTON_CLICKED, &ProbeFrame::leakFromPostedEvent, this, ID_PROBE_POSTED);
        timer_.StartOnce(10);
        g_idle_add(leakFromGLibIdle, &glibLeaked_);
    }

private:
    __attribute__((noinline)) void leakFromTimer(wxTimerEvent&)
    {
        leakBlock(kTimerLeak);
        wxQueueEvent(this, new wxCommandEvent(wxEVT_COMMAND_BUTTON_CLICKED, ID_PROBE_POSTED));
    }

    __attribute__((noinline)) void leakFromIdle(wxIdleEvent& event)
    {
        if (!idleLeaked_) {
            idleLeaked_ = true;
            leakBlock(kIdleLeak);
        }
        closeWhenAllLeaked();
        if (!closing_)
            event.RequestMore(); // until the others have run
    }

    __attribute__((noinline)) void leakFromPostedEvent(wxCommandEvent&)
    {
        leakBlock(kPostedLeak);
        postedLeaked_ = true;
        closeWhenAllLeaked();
    }

    // The window goes and the main loop ends once every handler has leaked.
    void closeWhenAllLeaked()
    {
        if (idleLeaked_ && postedLeaked_ && glibLeaked_ && !closing_) {
            closing_ = true;
            Close(true);
            wxTheApp->ExitMainLoop();
        }
    }

    wxTimer timer_;
    bool idleLeaked_ = false;
    bool postedLeaked_ = false;
    bool glibLeaked_ = false;
    bool closing_ = false;
};

class ProbeApp : public wxApp {
public:
    bool OnInit() override
    {
        (new ProbeFrame)->Show();
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(ProbeApp);

int main(int argc, char** argv)
{
    return wxEntry(argc, argv);
}
