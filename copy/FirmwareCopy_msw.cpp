// The firmware copy on Windows.
//
// wxCopyFile is the system's CopyFile here and does the copying itself. Around it: the
// copy goes to a temporary name beside the destination and replaces the destination only
// when complete, so a failed copy leaves no partial file the device would install, and the
// copy is flushed before it is moved into place.
#include "copy/FirmwareCopy.h"

#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/log.h>

bool copyFirmware(const wxString& source, const wxString& destination)
{
    // The user hears of a failure through the status log only, never from a dialog.
    wxLogNull quiet;

    if (destination.empty() || !wxFileExists(source))
        return false;
    const wxString temporary = destination + wxT(".part");
    if (!wxCopyFile(source, temporary, true)) {
        wxRemoveFile(temporary);
        return false;
    }
    bool flushed;
    {
        wxFile copy(temporary, wxFile::read_write);
        flushed = copy.IsOpened() && copy.Flush();
    }
    if (!flushed || (wxFileExists(destination) && !wxRemoveFile(destination))
        || !wxRenameFile(temporary, destination, true)) {
        wxRemoveFile(temporary);
        return false;
    }
    return true;
}
