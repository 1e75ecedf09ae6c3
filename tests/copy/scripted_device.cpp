#include "scripted_device.h"

#include "copy/Copy_Names.h"

#include <algorithm>
#include <cstring>

namespace {

const char* const changingSteps[] = {"removeLeftover", "createTemporary", "write",         "removeTemporary",
                                     "setOldAside",    "restoreOld",      "nameTemporary", "removeSetAside",
                                     "removeOldTarget", "prepareNaming"};

} // namespace

bool Scripted_Device::step(const std::string& what)
{
    // Logged before the outcome is known, so failed calls appear in the log and in changes() too.
    log.push_back(what);
    const int call = ++calls_[what];
    // The hook runs before the fault lookup, so it can alter files or even failAt for this very
    // call.
    if (during)
        during(what, call);
    // Calls are counted per step name from 1, and only the matching one fails: with
    // failAt["write"] = 2 the second write fails and the third succeeds.
    const auto fault = failAt.find(what);
    return fault == failAt.end() || fault->second != call;
}

std::vector<std::string> Scripted_Device::changes() const
{
    std::vector<std::string> out;
    for (const std::string& entry : log)
        if (std::find(std::begin(changingSteps), std::end(changingSteps), entry) != std::end(changingSteps))
            out.push_back(entry);
    return out;
}

std::uint64_t Scripted_Device::used() const
{
    std::uint64_t total = 0;
    for (const auto& file : files)
        total += file.second.size();
    return total;
}

bool Scripted_Device::openSource(const wxString&)
{
    return step("openSource") && sourceOpens;
}

bool Scripted_Device::readSource(std::uint64_t offset, char* data, std::size_t size)
{
    if (offset + size > source.size())
        return false;
    std::memcpy(data, source.data() + offset, size);
    // The change shows once a read reaches the last byte: for a 10-byte source, reading 2 bytes at
    // offset 8 makes sourceUnchanged() return false afterwards.
    if (sourceChanges && offset + size == source.size())
        sourceChanged_ = true;
    return true;
}

bool Scripted_Device::sourceUnchanged()
{
    return step("sourceUnchanged") && !sourceChanged_;
}

bool Scripted_Device::openFolder(const wxString&)
{
    return step("openFolder");
}

bool Scripted_Device::onVolume(const Drive_Volume&)
{
    // The position advances even when the step fails. Calls beyond the end of the scripted answers
    // count as yes.
    const size_t asked = static_cast<size_t>(volumeAsked_++);
    return step("onVolume") && (asked >= onVolumeAnswers.size() || onVolumeAnswers[asked]);
}

Copy_Primitives::Target Scripted_Device::lookAtTarget(std::uint64_t& size)
{
    if (!step("lookAtTarget"))
        return unknown;
    if (targetIsSource)
        return sourceItself;
    const auto old = files.find(name);
    if (old == files.end())
        return absent;
    size = old->second.size();
    return regularFile;
}

std::vector<std::string> Scripted_Device::temporaryNames()
{
    std::vector<std::string> names;
    if (!step("temporaryNames"))
        return names;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    for (const auto& file : files)
        if (file.first.rfind(copyTemporaryPrefix, 0) == 0)
            names.push_back(file.first);
    return names;
}

Copy_Primitives::Leftover Scripted_Device::lookAtLeftover(const std::string& name)
{
    // Cleared first so that only a leftBehind answer selects what removeLeftover() erases.
    leftover_.clear();
    if (!step("lookAtLeftover") || files.count(name) == 0)
        return Leftover::unknown;
    if (notFiles.count(name) != 0)
        return Leftover::notAFile;
    if (name == sourceOnDevice)
        return Leftover::theSource;
    if (heldByOtherRun.count(name) != 0)
        return Leftover::inUse;
    leftover_ = name;
    return Leftover::leftBehind;
}

void Scripted_Device::removeLeftover()
{
    step("removeLeftover");
    files.erase(leftover_);
    leftover_.clear();
}

bool Scripted_Device::freeSpace(std::uint64_t& bytes)
{
    if (!step("freeSpace"))
        return false;
    // A negative reportedFree means the figure is computed. The min keeps the unsigned subtraction
    // from wrapping: capacity 100 with 130 used gives 0.
    bytes = reportedFree >= 0 ? static_cast<std::uint64_t>(reportedFree) : capacity - std::min(capacity, used());
    return true;
}

std::uint64_t Scripted_Device::allocationUnit()
{
    return unit;
}

Copy_Primitives::Result Scripted_Device::createTemporary(const std::string& name)
{
    namesAsked.push_back(name);
    if (!step("createTemporary"))
        return failed;
    // The current request is already counted, so namesTaken = 2 refuses the first two names and
    // lets the third through.
    if (files.count(name) != 0 || static_cast<int>(namesAsked.size()) <= namesTaken)
        return nameTaken;
    temporary_ = name;
    created.push_back(name);
    files[temporary_];
    return done;
}

Copy_Primitives::Result Scripted_Device::write(const char* data, std::size_t size)
{
    writes.push_back(size);
    if (!step("write"))
        return failed;
    // A block that does not fit is refused whole: with capacity 10 and 8 used, 3 bytes append
    // nothing.
    if (used() + size > capacity)
        return noSpace;
    std::string& content = files[temporary_];
    content.append(data, size);
    // Flipping the lowest bit of the block's last byte keeps the length, so endReadBack() still
    // accepts the size and only comparing contents reveals the damage.
    if (corrupts)
        content.back() = static_cast<char>(content.back() ^ 1);
    return done;
}

Copy_Primitives::Result Scripted_Device::flushBehind(std::uint64_t written, std::uint64_t& stored)
{
    if (!step("flushBehind"))
        return failed;
    stored = written;
    return done;
}

Copy_Primitives::Result Scripted_Device::flush()
{
    return step("flush") ? done : failed;
}

bool Scripted_Device::beginReadBack()
{
    return step("beginReadBack");
}

bool Scripted_Device::readBack(std::uint64_t offset, char* data, std::size_t size)
{
    const std::string& content = files[temporary_];
    if (!step("readBack") || offset + size > content.size())
        return false;
    std::memcpy(data, content.data() + offset, size);
    return true;
}

bool Scripted_Device::endReadBack(std::uint64_t size)
{
    return step("endReadBack") && files[temporary_].size() == size;
}

bool Scripted_Device::closeTemporary()
{
    return step("closeTemporary");
}

void Scripted_Device::removeTemporary()
{
    step("removeTemporary");
    files.erase(temporary_);
}

bool Scripted_Device::prepareNaming()
{
    return step("prepareNaming");
}

Copy_Primitives::Result Scripted_Device::setOldAside(const std::string& aside)
{
    setAsideAs.push_back(aside);
    if (!step("setOldAside") || files.count(name) == 0)
        return failed;
    if (files.count(aside) != 0)
        return nameTaken;
    files[aside] = files[name];
    files.erase(name);
    setAside_ = aside;
    return done;
}

bool Scripted_Device::restoreOld()
{
    if (!step("restoreOld") || setAside_.empty() || files.count(name) != 0)
        return false;
    files[name] = files[setAside_];
    files.erase(setAside_);
    setAside_.clear();
    return true;
}

bool Scripted_Device::nameTemporary()
{
    if (!step("nameTemporary"))
        return false;
    // Assignment replaces any file already under the target name.
    files[name] = files[temporary_];
    files.erase(temporary_);
    return true;
}

bool Scripted_Device::storeName()
{
    return step("storeName");
}

void Scripted_Device::removeSetAside()
{
    step("removeSetAside");
    files.erase(setAside_);
    setAside_.clear();
}

bool Scripted_Device::removeOldTarget()
{
    if (!step("removeOldTarget"))
        return false;
    // Also false when no file had the target name.
    return files.erase(name) == 1;
}

Copy_Primitives::Folder_Flush Scripted_Device::flushFolder()
{
    return step("flushFolder") ? folderFlush : Folder_Flush::failed;
}
