#include "app/Tamo_UpdaterIcon.h"

wxIcon tamoWindowIcon()
{
    // The group icon "AAAA" of tamo-updater.rc; resource names are matched
    // without regard to case.
    return wxIcon(wxT("aaaa"), wxBITMAP_TYPE_ICO_RESOURCE, -1, -1);
}
