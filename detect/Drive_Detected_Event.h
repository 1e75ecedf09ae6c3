#ifndef TAMO_DRIVE_DETECTED_EVENT_H
#define TAMO_DRIVE_DETECTED_EVENT_H

#include "detect/Drive_Volume.h"

#include <wx/event.h>

// The drive-detected event as the detection thread posts it: a wxEVT_TEXT command event
// with the id ID_DRIVE_DETECTED whose string is the drive id, carrying beside it what the
// scan learnt of the volume behind that id. Handlers take it as a plain wxCommandEvent;
// volumeOf() reads the record back (an event posted without one names no scanned volume).
class Drive_Detected_Event : public wxCommandEvent {
public:
    Drive_Detected_Event(int id, const wxString& driveId, const Drive_Volume& volume)
        : wxCommandEvent(wxEVT_TEXT, id), volume_(volume)
    {
        SetString(driveId);
    }
    // Queued events are clones: the record must travel with the copy.
    wxEvent* Clone() const override { return new Drive_Detected_Event(*this); }

    const Drive_Volume& volume() const { return volume_; }

private:
    Drive_Volume volume_;
};

// The volume record an event carries; an unscanned one for any other event.
inline Drive_Volume volumeOf(const wxCommandEvent& event)
{
    const Drive_Detected_Event* detected = dynamic_cast<const Drive_Detected_Event*>(&event);
    return detected != nullptr ? detected->volume() : Drive_Volume();
}

#endif
