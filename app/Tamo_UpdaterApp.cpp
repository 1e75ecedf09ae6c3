#include "app/Tamo_UpdaterApp.h"

#include "app/Tamo_UpdaterEnding.h"
#include "app/Tamo_UpdaterIcon.h"
#include "frame/Tamo_UpdaterMain.h"

#include <wx/intl.h>

// The entry point is in main_<platform>.cpp.
wxIMPLEMENT_APP_NO_MAIN(Tamo_UpdaterApp);

bool Tamo_UpdaterApp::OnInit()
{
    Tamo_UpdaterFrame* frame = new Tamo_UpdaterFrame(nullptr, _("Tamo Updater"));
    frame->SetIcon(tamoWindowIcon());
    frame->SetBackgroundColour(*wxBLACK);
    frame->Show(true);
    // Before the service is stopped: from then on every ending from outside gives it back as
    // a close does.
    endWithTheSession(frame);
    frame->prepareService();
    frame->startUSBDetectionThread();
    return true;
}
