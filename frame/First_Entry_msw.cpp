#include "frame/First_Entry.h"

wxString firstEntry(wxDir& dir, const wxString& filespec, int flags)
{
    // NTFS lists a folder in its own name order already; other filesystems in theirs,
    // which is what the user sees in Explorer's unsorted views as well.
    wxString name;
    dir.GetFirst(&name, filespec, flags);
    return name;
}
