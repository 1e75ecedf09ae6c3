// The copy's primitives on Windows, written against the Win32 file API (see
// Copy_Primitives.h).
//
// CopyFile (what wxCopyFile is here) cannot be used: it lets other programs keep writing to
// the source while it copies, so a download still in progress is copied as whatever has
// arrived; it carries the source's attributes over, so a read-only firmware file gives a
// read-only copy that can be neither flushed nor removed; and it neither flushes nor reads
// back what the device stored.
//
// What each step does here instead (the source denied to writers, the temporary's
// attributes, reads past the cache in whole sectors, renames written through, the retries
// while another program holds a file): docs/copy.md, "On Windows".
#include "copy/Copy_Primitives.h"

#include "copy/Copy_Files_msw.h"
#include "copy/Copy_Names.h"
#include "copy/Copy_Names_msw.h"
#include "detect/Volume_Identity_msw.h"

#include <cstring>
#include <string>

using namespace copy_msw;

namespace {

Copy_Primitives::Result resultOf(DWORD error)
{
    return isNoSpace(error) ? Copy_Primitives::noSpace : Copy_Primitives::failed;
}

class Msw_Primitives : public Copy_Primitives {
public:
    bool openSource(const wxString& path) override;
    std::uint64_t sourceSize() const override { return seen_.size; }
    bool readSource(std::uint64_t offset, char* data, std::size_t size) override;
    bool sourceUnchanged() override;

    bool openFolder(const wxString& destination) override;
    bool onVolume(const Drive_Volume& volume) override;
    Target lookAtTarget(std::uint64_t& size) override;
    std::vector<std::string> temporaryNames() override;
    Leftover lookAtLeftover(const std::string& name) override;
    void removeLeftover() override;
    bool freeSpace(std::uint64_t& bytes) override;
    std::uint64_t allocationUnit() override { return cluster_; }

    Result createTemporary(const std::string& name) override;
    Result write(const char* data, std::size_t size) override;
    Result flushBehind(std::uint64_t written, std::uint64_t& stored) override;
    Result flush() override { return FlushFileBuffers(out_.get()) ? done : resultOf(GetLastError()); }
    bool beginReadBack() override;
    bool readBack(std::uint64_t offset, char* data, std::size_t size) override;
    bool endReadBack(std::uint64_t size) override;
    bool closeTemporary() override { return out_.close(); }
    void removeTemporary() override;
    bool prepareNaming() override;
    Result setOldAside(const std::string& name) override;
    bool restoreOld() override;
    bool nameTemporary() override;
    // The naming is written through (MOVEFILE_WRITE_THROUGH): the device holds it once the
    // move returns.
    bool storeName() override { return true; }
    void removeSetAside() override;
    bool removeOldTarget() override;
    Folder_Flush flushFolder() override;

private:
    // The sector and cluster sizes of the destination's volume. Reads past the cache must
    // come in whole sectors into sector-aligned memory; where the volume does not say,
    // 4096 is a multiple of every sector size disks use.
    void learnGeometry();
    // Opens what is under the firmware's name itself (not what a link there points to), and
    // only when it is the old firmware looked at before and not the source.
    bool openOld(Handle& old, FileState& state);

    Handle source_, out_, leftover_;
    FileState seen_, old_;
    DWORD leftoverAttributes_ = 0;
    std::wstring folder_, target_, temporary_, setAside_;
    DWORD sector_ = 4096, cluster_ = 0;
    std::uint64_t readPosition_ = 0;
};

bool Msw_Primitives::openSource(const wxString& path)
{
    const std::wstring name(path.wc_str(), path.length());
    if (name.empty() || name.find(L'\0') != std::wstring::npos)
        return false;
    // Writers are refused while the copy runs, and a writer that already has the file open
    // (a download still in progress) makes the open fail. Nobody may delete or rename it
    // either. Opening never waits: a pipe or device under the name is refused below.
    source_.reset(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    return source_.valid() && GetFileType(source_.get()) == FILE_TYPE_DISK && stateOf(source_.get(), seen_)
        && !(seen_.attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool Msw_Primitives::readSource(std::uint64_t offset, char* data, std::size_t size)
{
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        // A source shorter now than when it was opened ends the read early.
        if (!ReadFile(source_.get(), data, static_cast<DWORD>(size), &got, &at) || got == 0)
            return false;
        data += got;
        offset += got;
        size -= got;
    }
    return true;
}

bool Msw_Primitives::sourceUnchanged()
{
    FileState now;
    return stateOf(source_.get(), now) && now.size == seen_.size
        && now.written.dwLowDateTime == seen_.written.dwLowDateTime
        && now.written.dwHighDateTime == seen_.written.dwHighDateTime;
}

bool Msw_Primitives::openFolder(const wxString& destination)
{
    const std::wstring path(destination.wc_str(), destination.length());
    std::wstring name;
    if (path.find(L'\0') != std::wstring::npos || !splitDestination(path, folder_, name))
        return false;
    target_ = folder_ + name;
    learnGeometry();
    return true;
}

// The volume the drive letter names now, identified as detection identified it: a letter
// handed to another stick since detection names another volume.
bool Msw_Primitives::onVolume(const Drive_Volume& volume)
{
    if (!startsWithDriveId(folder_))
        return false;
    const std::wstring now = volumeIdentityOf(folder_.substr(0, 2) + L"\\");
    return !now.empty() && !volume.volumeName.empty() && _wcsicmp(now.c_str(), volume.volumeName.c_str()) == 0;
}

// The source may be the destination itself (started in the device's root folder, or a
// link to the file on the device): copying it onto itself would remove the only copy of
// the firmware, and proves nothing of the device.
Copy_Primitives::Target Msw_Primitives::lookAtTarget(std::uint64_t& size)
{
    Handle existing(CreateFileW(target_.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!existing.valid())
        return GetLastError() == ERROR_FILE_NOT_FOUND ? absent : unknown;
    if (!stateOf(existing.get(), old_))
        return unknown;
    if (sameFile(old_, seen_))
        return sourceItself;
    // The open looked through a link; the name's own attributes tell a link from a file. A
    // link is never set aside: the naming replaces the link itself.
    const DWORD own = GetFileAttributesW(target_.c_str());
    if (own == INVALID_FILE_ATTRIBUTES)
        return unknown;
    if ((own & FILE_ATTRIBUTE_REPARSE_POINT) || (old_.attributes & FILE_ATTRIBUTE_DIRECTORY)
        || GetFileType(existing.get()) != FILE_TYPE_DISK)
        return otherKind;
    size = old_.size;
    return regularFile;
}

// The listing names files without opening them.
std::vector<std::string> Msw_Primitives::temporaryNames()
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder_ + wideName(copyTemporaryPrefix) + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    std::string name;
    do {
        if (asciiName(found.cFileName, name))
            names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

// Looked at through a handle that reads nothing but attributes, which another program's
// open never refuses; a file is then opened for its removal. A temporary another run is
// writing is open there without delete sharing, so that open is refused.
Copy_Primitives::Leftover Msw_Primitives::lookAtLeftover(const std::string& name)
{
    leftover_.close();
    const std::wstring path = folder_ + wideName(name);
    FileState state;
    {
        Handle look(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
        if (!look.valid() || !stateOf(look.get(), state))
            return Leftover::unknown;
        if ((state.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
            || GetFileType(look.get()) != FILE_TYPE_DISK)
            return Leftover::notAFile;
        if (sameFile(state, seen_))
            return Leftover::theSource;
    }
    leftover_.reset(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!leftover_.valid())
        return GetLastError() == ERROR_SHARING_VIOLATION ? Leftover::inUse : Leftover::unknown;
    FileState opened;
    if (!stateOf(leftover_.get(), opened) || !sameFile(opened, state)) {
        leftover_.close();
        return Leftover::unknown;
    }
    leftoverAttributes_ = opened.attributes;
    return Leftover::leftBehind;
}

void Msw_Primitives::removeLeftover()
{
    if (leftover_.valid())
        deleteOpened(leftover_.get(), leftoverAttributes_);
    leftover_.close();
}

bool Msw_Primitives::freeSpace(std::uint64_t& bytes)
{
    ULARGE_INTEGER available, total, free;
    const std::wstring where = folder_.empty() ? std::wstring(L".\\") : folder_;
    if (!GetDiskFreeSpaceExW(where.c_str(), &available, &total, &free))
        return false;
    bytes = available.QuadPart;
    return true;
}

void Msw_Primitives::learnGeometry()
{
    wchar_t root[MAX_PATH + 1];
    const std::wstring where = folder_.empty() ? std::wstring(L".\\") : folder_;
    DWORD sectorsPerCluster, bytesPerSector, freeClusters, clusters;
    if (GetVolumePathNameW(where.c_str(), root, MAX_PATH + 1)
        && GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)
        && bytesPerSector >= 512 && bytesPerSector <= copyPieceBytes && (bytesPerSector & (bytesPerSector - 1)) == 0) {
        sector_ = bytesPerSector;
        if (sectorsPerCluster > 0 && sectorsPerCluster <= 0xFFFFFFFFu / bytesPerSector)
            cluster_ = sectorsPerCluster * bytesPerSector;
    }
}

Copy_Primitives::Result Msw_Primitives::createTemporary(const std::string& name)
{
    temporary_ = folder_ + wideName(name);
    // Created fresh, not from the source's attributes: never read-only, so it can be
    // flushed, removed and renamed whatever the firmware file's own attributes are.
    out_.reset(CreateFileW(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (out_.valid())
        return done;
    const DWORD error = GetLastError();
    temporary_.clear();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? nameTaken : resultOf(error);
}

Copy_Primitives::Result Msw_Primitives::write(const char* data, std::size_t size)
{
    // A write can take less than it was given (Wine passes a short write of the
    // filesystem on); the next one then tells why.
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(out_.get(), data, static_cast<DWORD>(size), &written, nullptr))
            return resultOf(GetLastError());
        if (written == 0)
            return failed;
        data += written;
        size -= written;
    }
    return done;
}

Copy_Primitives::Result Msw_Primitives::flushBehind(std::uint64_t written, std::uint64_t& stored)
{
    if (!FlushFileBuffers(out_.get()))
        return resultOf(GetLastError());
    stored = written;
    return done;
}

// The written handle shares nothing, so it is closed first; the read-back opens the file
// anew past the system cache, so what comes back is what the device stored.
bool Msw_Primitives::beginReadBack()
{
    if (!out_.close())
        return false;
    // A scanner may be reading the new file at this moment.
    whileHeld([&] {
        out_.reset(CreateFileW(temporary_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        return out_.valid();
    });
    readPosition_ = 0;
    return out_.valid();
}

// Reads that bypass the cache must start at a multiple of the sector size and ask for
// whole sectors (Windows fails others on some file systems): each piece is read whole
// into sector-aligned memory, the last one asks for the sectors that hold the file's end,
// and only the file's bytes of it are handed on.
bool Msw_Primitives::readBack(std::uint64_t offset, char* data, std::size_t size)
{
    if (offset != readPosition_ || offset % sector_ != 0)
        return false;
    const DWORD wanted = static_cast<DWORD>(roundUp(size, sector_));
    AlignedBuffer stored(wanted);
    DWORD got = 0;
    // Fewer bytes than the file holds there: the device lost some of it.
    if (!stored.data() || !ReadFile(out_.get(), stored.data(), wanted, &got, nullptr) || got < size)
        return false;
    std::memcpy(data, stored.data(), size);
    readPosition_ += size;
    return true;
}

// The size the file system records for the temporary is checked on its own.
bool Msw_Primitives::endReadBack(std::uint64_t size)
{
    LARGE_INTEGER stored;
    return GetFileSizeEx(out_.get(), &stored) && static_cast<std::uint64_t>(stored.QuadPart) == size;
}

void Msw_Primitives::removeTemporary()
{
    if (temporary_.empty())
        return;
    out_.close();
    DeleteFileW(temporary_.c_str());
    temporary_.clear();
}

bool Msw_Primitives::prepareNaming()
{
    // The final name must not stay hidden: the device would not see its firmware.
    if (!whileHeld([&] { return SetFileAttributesW(temporary_.c_str(), FILE_ATTRIBUTE_NORMAL) != 0; }))
        return false;
    // A read-only old firmware under the destination name would refuse to be replaced.
    const DWORD attributes = GetFileAttributesW(target_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY))
        return true;
    return whileHeld(
        [&] { return SetFileAttributesW(target_.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)) != 0; });
}

bool Msw_Primitives::nameTemporary()
{
    if (!whileHeld([&] {
            return MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                != 0;
        }))
        return false;
    temporary_.clear();
    return true;
}

bool Msw_Primitives::openOld(Handle& old, FileState& state)
{
    whileHeld([&] {
        old.reset(CreateFileW(target_.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        return old.valid();
    });
    return old.valid() && GetFileType(old.get()) == FILE_TYPE_DISK && stateOf(old.get(), state)
        && !(state.attributes & FILE_ATTRIBUTE_DIRECTORY) && sameFile(state, old_) && !sameFile(state, seen_);
}

// Moved without replacing anything: a name taken is another run's.
Copy_Primitives::Result Msw_Primitives::setOldAside(const std::string& name)
{
    Handle old;
    FileState state;
    if (!openOld(old, state) || !old.close())
        return failed;
    const std::wstring aside = folder_ + wideName(name);
    if (!whileHeld([&] { return MoveFileExW(target_.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH) != 0; })) {
        const DWORD error = GetLastError();
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? nameTaken : failed;
    }
    setAside_ = aside;
    return done;
}

bool Msw_Primitives::restoreOld()
{
    if (setAside_.empty()
        || !whileHeld([&] { return MoveFileExW(setAside_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH) != 0; }))
        return false;
    setAside_.clear();
    return true;
}

void Msw_Primitives::removeSetAside()
{
    if (!setAside_.empty())
        whileHeld([&] { return DeleteFileW(setAside_.c_str()) != 0; });
    setAside_.clear();
}

// Removed, its read-only attribute taken off first.
bool Msw_Primitives::removeOldTarget()
{
    Handle old;
    FileState state;
    return openOld(old, state) && deleteOpened(old.get(), state.attributes) && old.close();
}

// A folder's entries are flushed with its volume. Not supported here: a destination without
// a drive letter (no volume to name), a volume that cannot be opened (that takes the
// administrator rights the program runs with), and a volume that takes no flush (Wine's
// mapped drives answer ERROR_INVALID_FUNCTION).
Copy_Primitives::Folder_Flush Msw_Primitives::flushFolder()
{
    if (!startsWithDriveId(target_))
        return Folder_Flush::notSupportedHere;
    const std::wstring volume = L"\\\\.\\" + target_.substr(0, 2);
    Handle h(CreateFileW(volume.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr));
    if (!h.valid())
        return Folder_Flush::notSupportedHere;
    if (FlushFileBuffers(h.get()))
        return Folder_Flush::flushed;
    return GetLastError() == ERROR_INVALID_FUNCTION ? Folder_Flush::notSupportedHere : Folder_Flush::failed;
}

} // namespace

std::unique_ptr<Copy_Primitives> platformCopyPrimitives()
{
    return std::make_unique<Msw_Primitives>();
}
