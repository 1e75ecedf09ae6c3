#ifndef TAMO_UPDATERICON_H
#define TAMO_UPDATERICON_H

#include <wx/icon.h>

// The window's icon: the resource "aaaa" on Windows, the embedded PNG elsewhere.
wxIcon tamoWindowIcon();

#endif
