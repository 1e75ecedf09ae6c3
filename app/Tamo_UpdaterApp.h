#ifndef TAMO_UPDATERAPP_H
#define TAMO_UPDATERAPP_H

#include <wx/app.h>

class Tamo_UpdaterApp : public wxApp
{
public:
    // Replaces wxApp::OnInit without calling it: the updater takes no options,
    // so the library's command-line parsing never runs.
    bool OnInit() override;
};

#endif
