#ifndef TAMO_FIRMWARECOPY_H
#define TAMO_FIRMWARECOPY_H

#include <wx/string.h>

#include <atomic>
#include <cstdint>

// What the window sees of a copy that runs on a worker thread, and how it gives up on one
// whose device has stopped answering. Shared by the two threads; lock-free.
class Copy_Watch {
public:
    // The copy: called after every piece it has written, flushed or read back, so the
    // window can tell a slow device from one that no longer answers.
    void progressed() { progress_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t progress() const { return progress_.load(std::memory_order_relaxed); }

    // The copy: called right before the verified temporary takes the firmware's name.
    // False when the window has given the copy up: the copy must then leave the name
    // alone, remove its temporary if it still can, and fail.
    bool claimName()
    {
        int expected = running;
        return state_.compare_exchange_strong(expected, naming);
    }

    // The window: gives up on a copy that made no progress for too long. True when the
    // copy will now never put anything under the firmware's name; false when it had
    // already claimed the name (it is renaming or flushing the folder at this moment).
    bool giveUp()
    {
        int expected = running;
        return state_.compare_exchange_strong(expected, abandoned) || expected == abandoned;
    }

    // The copy: whether the window has given it up (it then changes nothing more on the
    // device that the window's verdict did not foresee).
    bool givenUp() const { return state_.load() == abandoned; }

private:
    enum { running, naming, abandoned };
    std::atomic<std::uint64_t> progress_{0};
    std::atomic<int> state_{running};
};

// Copies the firmware file `source` onto the device, replacing a file of that name.
//
// `destination` is the device's drive id followed directly by the firmware's file name,
// nothing inserted between them: the drive id is a prefix that names the file once the
// name is appended. On Windows it is a drive letter and colon, and a bare "E:" there means
// the drive's root: "E:update.fup" is copied to E:\update.fup, whatever E:'s current
// directory is (the system itself would resolve it against that); folders within the
// destination may be separated by "\" or "/". Elsewhere the drive id is the mount folder
// with its trailing slash ("/media/user/TAMO/" + "update.fup").
//
// True only when the whole file is on the device and was read back from it unchanged:
// written completely, flushed, compared with the source past the system's cache, and then
// named, the folder entry flushed too. The device starts installing whatever it finds
// under that name, so a failed copy never leaves a partial, truncated or unverified file
// there: the data goes to a short hidden temporary beside the destination first and gets
// the firmware's name only once verified. False, with nothing under the name changed, when
// the source is not a regular file, is empty, is still being written or changes during the
// copy, or is itself the file on the device (that file is then left alone); when the
// destination is not (or no longer) the device; and on any write, flush or read-back
// error. The file under the destination name carries none of the source's attributes
// (neither read-only nor hidden), so the next update can replace it.
//
// Blocks for as long as the copy takes; safe to call from a worker thread (no GUI calls,
// no shared state) and reports nothing through the library's log: the caller tells the
// user.
//
// One implementation per platform, chosen at build time: FirmwareCopy_posix.cpp and
// FirmwareCopy_msw.cpp.
//
// `watch`, when given, is told of every piece done and is asked before the name is taken
// (see Copy_Watch); without it the copy runs to its end as before.
bool copyFirmware(const wxString& source, const wxString& destination, Copy_Watch* watch = nullptr);

#endif
