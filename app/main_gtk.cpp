// Entry point on Linux. The updater takes no command-line arguments, and none may
// reach the toolkit either: GTK would act on its own options (--display,
// --g-fatal-warnings, ...). Only the program name is handed on.
#include "service/Way_Out.h"

#include <wx/app.h>
#include <wx/debug.h>
#include <wx/init.h>
#include <wx/log.h>

int main(int argc, char** argv)
{
    (void)argc;
    wxDISABLE_DEBUG_SUPPORT();
    char* args[] = {argv[0], nullptr};
    int count = 1;
    const int status = wxEntry(count, args);
    // The window has closed (by the user, or a signal): the program leaves by its one way
    // out before the C runtime ends the process.
    tamo::way_out::settle();
    return status;
}
