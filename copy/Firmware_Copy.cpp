// The firmware copy, the same on every platform: the order of its steps and the rules that
// keep the device's firmware whole, as docs/copy.md sets them out. The platform's own calls
// are behind Copy_Primitives.
#include "copy/Firmware_Copy.h"

#include "copy/Copy_Names.h"
#include "copy/Copy_Primitives.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

enum class Attempt { copied, noSpace, failed, abandoned, notStored };

// A temporary's name is taken only by another run's temporary being written right now
// (the leftovers are gone by then) or on a device that answers "exists" to every name:
// with 32 bits of name, sixteen names all taken can only be the latter, and more tries
// would only keep the window waiting on a device that takes no file.
constexpr unsigned temporaryNameTries = 16;

// Where this copy's temporaries' names start: this moment and this thread, so that two
// runs started together take different names.
std::uint64_t nameSeed()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
    return static_cast<std::uint64_t>(now) ^ static_cast<std::uint64_t>(wall) << 17
         ^ static_cast<std::uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id())) << 32;
}

// One copy, over the given primitives and the window's watch.
class Procedure {
public:
    Procedure(Copy_Primitives& device, const Drive_Volume& volume, Copy_Watch* watch)
        : device_(device), volume_(volume), watch_(watch), data_(copyPieceBytes), stored_(copyPieceBytes)
    {
    }

    bool run(const wxString& source, const wxString& destination);

private:
    bool givenUp() const { return watch_ != nullptr && watch_->givenUp(); }
    void progressed()
    {
        if (watch_ != nullptr)
            watch_->progressed();
    }
    void enter(Copy_Watch::Phase phase)
    {
        if (watch_ != nullptr)
            watch_->enter(phase);
    }
    bool onDetectedVolume()
    {
        return volume_.state == Drive_Volume::unscanned || device_.onVolume(volume_);
    }

    void removeLeftovers();
    Copy_Primitives::Result createTemporary();
    Attempt attempt();
    Attempt store();
    Attempt verify();
    Attempt takeName();
    Attempt failedAttempt(Copy_Primitives::Result result);
    bool refusalExplainedByOld(bool knewFree, std::uint64_t freeBefore, std::uint64_t oldSize);

    Copy_Primitives& device_;
    const Drive_Volume& volume_;
    Copy_Watch* watch_;
    std::uint64_t size_ = 0;
    std::vector<char> data_, stored_;
    std::uint64_t nameSeed_ = nameSeed();
    unsigned namesTried_ = 0;
    bool oldUnderName_ = false; // the old firmware still holds the name
};

bool Procedure::run(const wxString& source, const wxString& destination)
{
    if (volume_.state == Drive_Volume::unidentified || givenUp() || !device_.openSource(source))
        return false;
    size_ = device_.sourceSize();
    if (size_ == 0 || givenUp() || !device_.openFolder(destination) || !onDetectedVolume())
        return false;
    std::uint64_t oldSize = 0;
    const Copy_Primitives::Target target = device_.lookAtTarget(oldSize);
    if (target == Copy_Primitives::sourceItself || target == Copy_Primitives::unknown)
        return false;
    oldUnderName_ = target == Copy_Primitives::regularFile;

    removeLeftovers();

    std::uint64_t freeBefore = 0;
    const bool knewFree = device_.freeSpace(freeBefore);
    Attempt outcome = attempt();
    if (outcome == Attempt::noSpace && target == Copy_Primitives::regularFile
        && refusalExplainedByOld(knewFree, freeBefore, oldSize)) {
        // The old firmware is about to be replaced anyway; on a small device the new one
        // may only fit once the old one is gone.
        if (givenUp() || !device_.removeOldTarget())
            return false;
        oldUnderName_ = false;
        progressed();
        outcome = attempt();
    }
    if (outcome != Attempt::copied || givenUp())
        return false;
    // The device reads the file as soon as its folder entry lands, so the folder is flushed
    // too; where the system offers no such flush the copy stands (when: docs/copy.md, step
    // 7), a flush the device failed fails it.
    const Copy_Primitives::Folder_Flush flushed = device_.flushFolder();
    progressed();
    if (flushed == Copy_Primitives::Folder_Flush::failed)
        return false;
    enter(Copy_Watch::finished);
    return true;
}

// A run ended mid-copy left its temporary behind, and on a device with room for one
// firmware file it would make every later copy fail. Which names of the copy's patterns go
// and which stay: docs/copy.md, step 3. What is not a regular file is not even opened:
// opening a device node can act (a watchdog arms, a tape rewinds).
void Procedure::removeLeftovers()
{
    if (givenUp())
        return;
    for (const std::string& name : device_.temporaryNames()) {
        if (!isCopyTemporaryName(name))
            continue;
        if (givenUp())
            return;
        if (device_.lookAtLeftover(name) == Copy_Primitives::Leftover::leftBehind)
            device_.removeLeftover();
    }
}

// A new temporary, under a fresh name while the names tried are taken.
Copy_Primitives::Result Procedure::createTemporary()
{
    for (unsigned tries = 0; tries < temporaryNameTries; ++tries) {
        const Copy_Primitives::Result created = device_.createTemporary(copyTemporaryName(nameSeed_ + namesTried_++));
        if (created != Copy_Primitives::nameTaken)
            return created;
        if (givenUp())
            return Copy_Primitives::failed;
    }
    return Copy_Primitives::failed;
}

// The device said it had no room. Removing the old firmware helps only when there was
// less room than the new file needs, and that room and the old file's together hold it.
bool Procedure::refusalExplainedByOld(bool knewFree, std::uint64_t freeBefore, std::uint64_t oldSize)
{
    if (!knewFree)
        return false;
    const std::uint64_t unit = device_.allocationUnit();
    const std::uint64_t needed = roundUp(size_, unit);
    return freeBefore < needed && freeBefore + roundUp(oldSize, unit) >= needed;
}

// One try: a new temporary, written, verified and named.
Attempt Procedure::attempt()
{
    if (givenUp())
        return Attempt::abandoned;
    if (watch_ != nullptr)
        watch_->begin(size_);
    const Copy_Primitives::Result created = createTemporary();
    if (created != Copy_Primitives::done)
        return created == Copy_Primitives::noSpace ? Attempt::noSpace : Attempt::failed;

    Attempt outcome = store();
    if (outcome == Attempt::copied)
        outcome = verify();
    if (outcome == Attempt::copied && !device_.closeTemporary())
        outcome = Attempt::failed;
    if (outcome == Attempt::copied) {
        if (givenUp())
            return Attempt::abandoned;
        if (!onDetectedVolume() || !device_.prepareNaming())
            outcome = Attempt::failed;
    }
    if (outcome == Attempt::copied) {
        // A copy the window has given up has had its verdict shown: the name stays as it
        // was, and nothing more is done on the device.
        if (watch_ != nullptr && !watch_->claimName())
            return Attempt::abandoned;
        enter(Copy_Watch::renaming);
        outcome = takeName();
        if (outcome == Attempt::notStored)
            return Attempt::failed;
        if (outcome != Attempt::failed)
            return outcome;
    }
    if (outcome == Attempt::abandoned || givenUp())
        return Attempt::abandoned;
    device_.removeTemporary();
    return outcome;
}

// The verified temporary takes the firmware's name. Neither system can replace a file on
// FAT in one write (vfat frees the old file's clusters before it rewrites the entry that
// names them), so the name changes hands in three steps, each made to stick before the
// next: the old firmware set aside, the new one named, the old one removed. Why, what a
// cut leaves, and what a failure at each step leaves: docs/copy.md, step 6.
Attempt Procedure::takeName()
{
    if (oldUnderName_) {
        Copy_Primitives::Result aside = Copy_Primitives::nameTaken;
        for (unsigned tries = 0; tries < temporaryNameTries && aside == Copy_Primitives::nameTaken; ++tries)
            aside = device_.setOldAside(copySetAsideName(nameSeed_ + namesTried_++));
        if (aside != Copy_Primitives::done)
            return givenUp() ? Attempt::abandoned : Attempt::failed;
        progressed();
        // Given up now, the name stays empty: the new firmware is not named after the
        // verdict, and the old one is a leftover.
        if (givenUp())
            return Attempt::abandoned;
    }
    const bool setAside = oldUnderName_;
    if (!device_.nameTemporary()) {
        if (setAside && !givenUp() && device_.restoreOld())
            progressed();
        return givenUp() ? Attempt::abandoned : Attempt::failed;
    }
    oldUnderName_ = false;
    progressed();
    if (givenUp())
        return Attempt::abandoned;
    // Named, but the device may not hold the name: the copy fails, and the temporary is
    // gone already.
    if (!device_.storeName())
        return Attempt::notStored;
    progressed();
    if (setAside && !givenUp())
        device_.removeSetAside();
    return Attempt::copied;
}

Attempt Procedure::failedAttempt(Copy_Primitives::Result result)
{
    if (givenUp())
        return Attempt::abandoned;
    return result == Copy_Primitives::noSpace ? Attempt::noSpace : Attempt::failed;
}

// Writes the source to the temporary in pieces, each pushed to the device behind the
// writes, and tells the watch what the device has taken.
Attempt Procedure::store()
{
    enter(Copy_Watch::writing);
    std::uint64_t reported = 0;
    for (std::uint64_t written = 0; written < size_;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - written, data_.size()));
        if (!device_.readSource(written, data_.data(), piece))
            return Attempt::failed;
        if (givenUp())
            return Attempt::abandoned;
        Copy_Primitives::Result result = device_.write(data_.data(), piece);
        if (result != Copy_Primitives::done)
            return failedAttempt(result);
        written += piece;
        if (givenUp())
            return Attempt::abandoned;
        std::uint64_t stored = reported;
        result = device_.flushBehind(written, stored);
        if (result != Copy_Primitives::done)
            return failedAttempt(result);
        if (watch_ != nullptr && stored > reported)
            watch_->stored(stored - reported);
        reported = std::max(reported, stored);
    }
    if (givenUp())
        return Attempt::abandoned;
    const Copy_Primitives::Result flushed = device_.flush();
    if (flushed != Copy_Primitives::done)
        return failedAttempt(flushed);
    if (watch_ != nullptr && size_ > reported)
        watch_->stored(size_ - reported);
    progressed();
    return Attempt::copied;
}

// Reads the temporary back from the device and compares it with the source, which must
// still be the file that was opened.
Attempt Procedure::verify()
{
    enter(Copy_Watch::verifying);
    if (givenUp())
        return Attempt::abandoned;
    if (!device_.beginReadBack())
        return Attempt::failed;
    for (std::uint64_t done = 0; done < size_;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - done, data_.size()));
        if (givenUp())
            return Attempt::abandoned;
        if (!device_.readBack(done, stored_.data(), piece) || !device_.readSource(done, data_.data(), piece)
            || std::memcmp(stored_.data(), data_.data(), piece) != 0)
            return Attempt::failed;
        progressed();
        done += piece;
    }
    if (givenUp())
        return Attempt::abandoned;
    return device_.endReadBack(size_) && device_.sourceUnchanged() ? Attempt::copied : Attempt::failed;
}

} // namespace

bool copyWith(Copy_Primitives& device, const wxString& source, const wxString& destination,
              const Drive_Volume& volume, Copy_Watch* watch)
{
    return Procedure(device, volume, watch).run(source, destination);
}

bool copyFirmware(const wxString& source, const wxString& destination, const Drive_Volume& volume, Copy_Watch* watch)
{
    const std::unique_ptr<Copy_Primitives> device = platformCopyPrimitives();
    return device != nullptr && copyWith(*device, source, destination, volume, watch);
}

bool copyFirmware(const wxString& source, const wxString& destination, Copy_Watch* watch)
{
    return copyFirmware(source, destination, Drive_Volume(), watch);
}
