/*
 * Decodes the PNG built into the program into an icon.
 */
#include "app/Tamo_UpdaterIcon.h"

#include "tamo_icon_png.h"  // generated from app/tamo-updater.png

#include <wx/bitmap.h>
#include <wx/image.h>

wxIcon tamoWindowIcon()
{
    // The decoding below fails unless a PNG handler is registered.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    wxIcon icon;
    wxBitmap bitmap = wxBitmap::NewFromPNGData(tamo_icon_png, sizeof tamo_icon_png);
    // After a failed decode the returned icon stays invalid.
    if (bitmap.IsOk())
        icon.CopyFromBitmap(bitmap);
    return icon;
}
