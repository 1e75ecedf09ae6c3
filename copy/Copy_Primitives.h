#ifndef TAMO_COPY_PRIMITIVES_H
#define TAMO_COPY_PRIMITIVES_H

// The operations the firmware copy is made of, as each platform provides them.
//
// The copy itself (the order of the steps, when the old firmware may go, the retry, when
// the name is taken, what a copy given up may still do) is written once, in
// Firmware_Copy.cpp, against this interface. Each platform fills it with its own system
// calls and nothing else: Copy_Primitives_posix.cpp, Copy_Primitives_msw.cpp. The tests of
// the copy's rules fill it with a scripted device.
//
// One object serves one copy: it holds the source, the destination folder and the
// temporary the operations act on, and lets go of them when it is destroyed (a temporary
// still on the device then stays there: the next run's leftover clean-up removes it).
// Every operation is called from the copy's own thread only.

#include "copy/Copy_Watch.h"
#include "detect/Drive_Volume.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>

class Copy_Primitives {
public:
    // How a step that stores data on the device ended. `noSpace`: the device refused for
    // want of room (ENOSPC or a quota on POSIX, ERROR_DISK_FULL on Windows).
    enum Result { done, noSpace, failed };

    // What is under the firmware's name on the device before the copy.
    enum Target {
        absent,       // nothing
        regularFile,  // a file (its size in `lookAtTarget`'s argument): the old firmware
        sourceItself, // the very file being copied (reached through a link, or the
                      // program started in the device's own folder)
        otherKind,    // a folder, a link or anything else: never removed by the copy
        unknown,      // could not be looked at
    };

    virtual ~Copy_Primitives() = default;

    // ---- The firmware file to copy

    // Opens it for reading with the rights the platform reads it with, and only if it is
    // a regular file with content that no other program is writing. Opening must never
    // wait or act (a FIFO, a device node or a tape under the name is refused unopened).
    virtual bool openSource(const wxString& path) = 0;
    // Its size when it was opened: exactly this many bytes are copied.
    virtual std::uint64_t sourceSize() const = 0;
    // Reads exactly `size` bytes at `offset`; a file that ends sooner is an error.
    virtual bool readSource(std::uint64_t offset, char* data, std::size_t size) = 0;
    // Whether it is still the size and age it had when opened.
    virtual bool sourceUnchanged() = 0;

    // ---- The destination folder on the device

    // Splits the destination into folder and name and opens the folder; false when the
    // name is unusable or the folder is plainly not a device's (POSIX: not the root of a
    // mounted filesystem). Everything after this acts on the folder opened here.
    virtual bool openFolder(const wxString& destination) = 0;
    // Whether the folder opened is on the volume detection identified (only asked for an
    // identified volume; asked again right before the naming).
    virtual bool onVolume(const Drive_Volume& volume) = 0;
    // What is under the firmware's name now; `size` is set for a regular file.
    virtual Target lookAtTarget(std::uint64_t& size) = 0;
    // Removes the temporaries an ended run left in the folder: only regular files named
    // after either pattern the copy has ever used (".tamo-" 8 lowercase hex digits, then
    // ".tmp" or ".part"), never the source, never one another copy holds, and nothing
    // that is not a regular file is even opened.
    virtual void removeLeftovers() = 0;
    // The bytes the device says are free for this program's files; false when unknown.
    virtual bool freeSpace(std::uint64_t& bytes) = 0;
    // The unit files take space in (a cluster); 0 when unknown.
    virtual std::uint64_t allocationUnit() = 0;

    // ---- The copy's temporary file beside the destination

    // Creates a new temporary of the one pattern, ".tamo-XXXXXXXX.tmp", hidden and not
    // read-only, held so that another run's clean-up leaves it alone.
    virtual Result createTemporary() = 0;
    // Appends `size` bytes to it.
    virtual Result write(const char* data, std::size_t size) = 0;
    // Called after each piece written, `written` bytes in all: pushes the data towards
    // the device and sets `stored` to how many bytes the device has taken for sure. No
    // single wait in here may cover more than about two pieces.
    virtual Result flushBehind(std::uint64_t written, std::uint64_t& stored) = 0;
    // Makes sure the device holds the whole temporary, its data and its size.
    virtual Result flush() = 0;
    // Makes the reads that follow come from the device itself, past every cache the
    // system keeps of it.
    virtual bool beginReadBack() = 0;
    // Reads exactly `size` stored bytes at `offset`. Offsets come in order, each piece
    // following the last; all pieces but the last are of the same size.
    virtual bool readBack(std::uint64_t offset, char* data, std::size_t size) = 0;
    // Whether the device holds no more than `size` bytes in the temporary.
    virtual bool endReadBack(std::uint64_t size) = 0;
    // Lets go of the temporary file; false when that reported an error (some filesystems
    // report a late write error only there).
    virtual bool closeTemporary() = 0;
    // Removes the temporary after a failed attempt.
    virtual void removeTemporary() = 0;
    // Readies the names for the naming (Windows: the temporary loses its hidden
    // attribute, an old firmware its read-only one).
    virtual bool prepareNaming() = 0;
    // Gives the temporary the firmware's name, replacing what is there.
    virtual bool nameTemporary() = 0;
    // Removes the old firmware to make room: only the same regular file `lookAtTarget`
    // saw there, and never the source.
    virtual bool removeOldTarget() = 0;
    // Makes the folder's entries reach the device.
    virtual bool flushFolder() = 0;
};

// The primitives of the platform the program is built for.
std::unique_ptr<Copy_Primitives> platformCopyPrimitives();

// The copy itself, run over the given primitives (copyFirmware runs it over the
// platform's). Same contract as copyFirmware.
bool copyWith(Copy_Primitives& device, const wxString& source, const wxString& destination,
              const Drive_Volume& volume, Copy_Watch* watch);

// The size of the pieces the copy writes, flushes and reads back. A device that takes
// 25 kB/s stores one in about 10 s, well within the time the window waits for progress.
constexpr std::size_t copyPieceBytes = 256 * 1024;

#endif
