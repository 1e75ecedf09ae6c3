// The Windows entry point of Tamo Updater: what the library's application macro puts
// there in a build without debug support. The application factory itself comes from
// wxIMPLEMENT_APP_NO_MAIN in Tamo_UpdaterApp.cpp, which serves both platforms.
#include "service/Service_Keeper.h"
#include "service/Way_Out.h"

#include <wx/app.h>
#include <wx/log.h>
#include <wx/msw/wrapwin.h>

#include <stdlib.h>

extern "C" int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance,
                              wxCmdLineArgType /*lpCmdLine*/, int nCmdShow)
{
    // Started as the keeper of another updater's debt to the storage service: that is
    // all this process does (no window, no library set-up).
    int companionStatus = 0;
    if (tamo::keeper::runAsCompanion(&companionStatus))
        return companionStatus;
    // A fatal error ends the program with its own "Fatal Error" box and then abort(). The C
    // runtime's abort() of a GUI program would follow it with a box of its own ("Runtime
    // Error! ... terminate it in an unusual way"), and newer runtimes also hand the process
    // to Windows Error Reporting: one box is all the user gets. The runtime's messages go to
    // the standard error stream instead (nowhere, without a console), and a runtime that
    // knows the abort behaviour is told neither to write nor to report; the process still
    // ends with status 3.
    _set_error_mode(_OUT_TO_STDERR);
#ifdef _UCRT
    _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
#endif
    // The library's internal assertions are not reported to the user...
    wxSetAssertHandler(NULL);
    // ...and its debug and trace messages are discarded.
    wxLog::SetLogLevel(wxLOG_Info);
    // The command line is not handed on: the library reads it from the system itself,
    // and the program ignores it.
    const int status = wxEntry(hInstance, hPrevInstance, NULL, nCmdShow);
    // The window has closed: the program leaves by its one way out before the C runtime
    // ends the process.
    tamo::way_out::settle();
    return status;
}
