// The firmware copy as the window's tests see it: the window's transfer is given copy()
// below as its copy routine (Transfer_Options), so every copy the window starts passes
// through here on its way to the real routine. A test learns how often and on which thread
// the copy ran, and can hold a copy at its start until it lets it go, to act while it is
// under way.
#ifndef TAMO_TESTS_TRANSFER_COPY_SEAM_H
#define TAMO_TESTS_TRANSFER_COPY_SEAM_H

#include "detect/Drive_Volume.h"

#include <wx/string.h>

#include <chrono>

class Copy_Watch;

namespace copy_seam {

// The copy routine to hand the window: records the call, holds it if told to, then runs
// the program's own copy.
bool copy(const wxString& source, const wxString& destination, const Drive_Volume& volume, Copy_Watch* watch);

// Forgets earlier copies; copies are let through again.
void reset();
// From now on a copy waits at its start until release(). A copy on the window's own thread
// is never held (nothing could release it): it is only recorded as such.
void hold();
void release();
// While held, the copy reports a piece done this often (zero: never, a stuck device).
void trickle(std::chrono::milliseconds every);

// A copy has begun (and is held there if hold() was called).
bool waitUntilInside(std::chrono::milliseconds timeout);
// A copy has returned its result to the window's code.
bool waitUntilReturned(std::chrono::milliseconds timeout);
bool returned();

int calls();
bool ranOnWindowThread();

}  // namespace copy_seam

#endif
