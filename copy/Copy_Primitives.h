#ifndef TAMO_COPY_PRIMITIVES_H
#define TAMO_COPY_PRIMITIVES_H

// The operations the firmware copy is made of, as each platform provides them.
//
// The copy itself (the order of the steps, when the old firmware may go, the retry, the
// temporary's name, which leftovers go, when the name is taken, what a copy given up may
// still do, what counts as flushed) is written once, in Firmware_Copy.cpp, against this
// interface. Each platform fills it with its own system calls and what they need to do
// the step asked for: Copy_Primitives_linux.cpp (with whose rights the firmware is read,
// the block device under a FUSE filesystem), Copy_Primitives_msw.cpp (the retries while
// a virus scanner holds a file, reads past the cache in whole sectors). The tests of the
// copy's rules fill it with a scripted device.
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
#include <string>
#include <vector>

class Copy_Primitives {
public:
    // How a step that stores data on the device ended. `noSpace`: the device refused for
    // want of room (ENOSPC or a quota on Linux, ERROR_DISK_FULL on Windows). `nameTaken`:
    // only from createTemporary, something is under that name already.
    enum Result { done, noSpace, failed, nameTaken };

    // What is under the firmware's name on the device before the copy.
    enum Target {
        absent,       // nothing
        regularFile,  // a file (its size in `lookAtTarget`'s argument): the old firmware
        sourceItself, // the very file being copied (reached through a link, or the
                      // program started in the device's own folder)
        otherKind,    // a folder, a link or anything else: never removed to make room (the
                      // naming replaces a link itself, never what it points to, and fails
                      // on a folder)
        unknown,      // could not be looked at
    };

    virtual ~Copy_Primitives() = default;

    // ---- The firmware file to copy

    // Opens it for reading with the rights the platform reads it with, and only if it is
    // a regular file that no other program is writing (an empty one opens: the procedure
    // refuses it). Opening must never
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
    // name is unusable or the folder is plainly not a device's (Linux: not the root of a
    // mounted filesystem). Everything after this acts on the folder opened here.
    virtual bool openFolder(const wxString& destination) = 0;
    // Whether the folder opened is on the volume detection identified (only asked for an
    // identified volume; asked again right before the naming).
    virtual bool onVolume(const Drive_Volume& volume) = 0;
    // What is under the firmware's name now; `size` is set for a regular file.
    virtual Target lookAtTarget(std::uint64_t& size) = 0;
    // What is under a name of the temporaries' pattern when the leftovers are cleaned up
    // (Firmware_Copy.cpp says which go and why).
    enum class Leftover {
        leftBehind, // a regular file no other run holds: held now, for removeLeftover
        notAFile,   // a folder, a link, a device node, a FIFO: not opened
        theSource,  // the very file being copied
        inUse,      // a temporary another run holds open
        unknown,    // could not be looked at
    };
    // The names in the folder that begin with copyTemporaryPrefix (Copy_Names.h), as
    // listed, nothing opened. Names the system gives in other than ASCII characters may be
    // left out: no temporary's name has any.
    virtual std::vector<std::string> temporaryNames() = 0;
    // Looks at `name` in the folder, opening nothing that is not a regular file.
    virtual Leftover lookAtLeftover(const std::string& name) = 0;
    // Removes the file the last lookAtLeftover found `leftBehind`.
    virtual void removeLeftover() = 0;
    // The bytes the device says are free for this program's files; false when unknown.
    virtual bool freeSpace(std::uint64_t& bytes) = 0;
    // The unit files take space in (a cluster); 0 when unknown.
    virtual std::uint64_t allocationUnit() = 0;

    // ---- The copy's temporary file beside the destination

    // Creates the temporary `name` (of the temporaries' pattern) in the folder, new, hidden
    // and not read-only, held so that another run's clean-up leaves it alone; `nameTaken`
    // when something is under that name already.
    virtual Result createTemporary(const std::string& name) = 0;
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
    // Moves the old firmware (the same regular file `lookAtTarget` saw, never the source)
    // out of the firmware's name to `name` (of the set-aside pattern, Copy_Names.h) and
    // makes sure the device holds that move before it returns: from then on a cut leaves
    // the old firmware whole under the other name and nothing under the firmware's.
    // `nameTaken` when something is under `name` already; a move the device did not take
    // for sure is undone before `failed` is returned.
    virtual Result setOldAside(const std::string& name) = 0;
    // Gives the old firmware set aside the firmware's name back (a naming that failed).
    virtual bool restoreOld() = 0;
    // Gives the temporary the firmware's name: a free name, or, with no old firmware set
    // aside, whatever is there that is not a regular file (a link is replaced itself, a
    // folder refuses).
    virtual bool nameTemporary() = 0;
    // Makes sure the device holds the firmware under its name, its entry and its size
    // (on vfat the entry belongs to the file and is written with it, not with the folder).
    virtual bool storeName() = 0;
    // Removes the old firmware set aside, once the new one holds the name for sure.
    virtual void removeSetAside() = 0;
    // Removes the old firmware to make room: only the same regular file `lookAtTarget`
    // saw there, and never the source.
    virtual bool removeOldTarget() = 0;
    // How the folder's flush ended: `notSupportedHere` when the system offers no way to
    // flush the folder's entries on their own here (the procedure decides what that means).
    enum class Folder_Flush { flushed, notSupportedHere, failed };
    // Makes the folder's entries reach the device.
    virtual Folder_Flush flushFolder() = 0;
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

// `value` rounded up to a whole number of `unit`s (clusters, sectors); `value` itself for a
// unit of 0 (unknown).
constexpr std::uint64_t roundUp(std::uint64_t value, std::uint64_t unit)
{
    return unit == 0 ? value : (value + unit - 1) / unit * unit;
}

#endif
