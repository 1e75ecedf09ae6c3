// The Windows entry point of Tamo Updater: what the library's application macro puts
// there in a build without debug support. The application factory itself comes from
// wxIMPLEMENT_APP_NO_MAIN in Tamo_UpdaterApp.cpp, which serves both platforms.
#include <wx/app.h>
#include <wx/log.h>
#include <wx/msw/wrapwin.h>

extern "C" int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance,
                              wxCmdLineArgType /*lpCmdLine*/, int nCmdShow)
{
    // The library's internal assertions are not reported to the user...
    wxSetAssertHandler(NULL);
    // ...and its debug and trace messages are discarded.
    wxLog::SetLogLevel(wxLOG_Info);
    // The command line is not handed on: the library reads it from the system itself,
    // and the program ignores it.
    return wxEntry(hInstance, hPrevInstance, NULL, nCmdShow);
}
