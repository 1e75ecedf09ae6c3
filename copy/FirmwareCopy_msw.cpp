// The firmware copy on Windows, written against the Win32 file API.
//
// CopyFile (what wxCopyFile is here) cannot be used: it lets other programs keep writing to
// the source while it copies, so a download still in progress is copied as whatever has
// arrived; it carries the source's attributes over, so a read-only firmware file gives a
// read-only copy that can be neither flushed nor removed; and it neither flushes nor reads
// back what the device stored.
//
// The steps, each of which fails the whole copy:
//   - the source is opened denying writers and deleters, must be a file on a disk (not a
//     pipe, a console or a folder), not empty, and not the destination itself;
//   - the program's own temporaries left in the destination folder by an ended run are
//     removed (they would fill a device with room for one firmware);
//   - exactly the size seen at open is copied to a new hidden temporary beside the
//     destination, whose short name does not depend on the firmware's name and does not
//     end in the firmware's extension, so the device never takes it for a firmware;
//   - the temporary is flushed, then read back past the system cache and compared with
//     the source; the source must still have the size and write time it had at open;
//   - only then is the temporary moved over the destination, and the volume flushed.
// A device that runs out of room is given one more try after the old firmware under the
// destination name has been removed (never the source itself), but only when that makes
// room enough: otherwise the old firmware stays where it is.
// A virus scanner opens every file that appears on a removable drive, exactly while the
// copy runs, and a file it holds can be neither renamed, replaced, changed nor opened for
// the read-back: those steps are tried again for a few seconds before they count as failed.
#include "copy/Firmware_Copy.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE release()
    {
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    void reset(HANDLE h)
    {
        close();
        h_ = h;
    }
    // Closes now; false when the close itself reported an error.
    bool close()
    {
        if (!valid())
            return true;
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return CloseHandle(h) != 0;
    }

private:
    HANDLE h_;
};

// Page-aligned memory, as reads that bypass the system cache require.
class AlignedBuffer {
public:
    explicit AlignedBuffer(DWORD size)
        : data_(static_cast<char*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)))
    {
    }
    ~AlignedBuffer()
    {
        if (data_)
            VirtualFree(data_, 0, MEM_RELEASE);
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    char* data() const { return data_; }

private:
    char* data_;
};

constexpr DWORD kChunk = 1024 * 1024;

// How long a step is tried again while another program holds the file.
constexpr DWORD kHeldRetryMs = 5000;
constexpr DWORD kHeldPauseMs = 50;

bool isHeld(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Runs `step` until it succeeds, fails for another reason than a file held by another
// program, or has been tried for kHeldRetryMs. The step's own last error is kept.
template <typename Step>
bool whileHeld(Step step)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (step())
            return true;
        const DWORD error = GetLastError();
        if (!isHeld(error) || GetTickCount() - start >= kHeldRetryMs) {
            SetLastError(error);
            return false;
        }
        Sleep(kHeldPauseMs);
    }
}

void progressed(Copy_Watch* watch)
{
    if (watch)
        watch->progressed();
}

struct FileState {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    DWORD attributes = 0;
    std::uint64_t size = 0;
    FILETIME written{};
};

bool stateOf(HANDLE h, FileState& state)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    state.volume = info.dwVolumeSerialNumber;
    state.indexHigh = info.nFileIndexHigh;
    state.indexLow = info.nFileIndexLow;
    state.attributes = info.dwFileAttributes;
    state.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    state.written = info.ftLastWriteTime;
    return true;
}

bool sameFile(const FileState& a, const FileState& b)
{
    return a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow;
}

bool unchanged(const FileState& before, const FileState& after)
{
    return before.size == after.size && before.written.dwLowDateTime == after.written.dwLowDateTime
        && before.written.dwHighDateTime == after.written.dwHighDateTime;
}

bool isSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

bool startsWithDriveId(const std::wstring& path)
{
    return path.size() >= 2 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))
        && path[1] == L':';
}

// Splits the destination into its folder (empty for the current directory, otherwise
// ending in a separator) and the file's name. "E:" followed directly by the name would
// name the file in drive E:'s current directory, which a console or a shortcut can have
// left in a subfolder: the device wants the file in its root, so such a name is taken
// from the root.
bool splitDestination(std::wstring destination, std::wstring& folder, std::wstring& name)
{
    if (startsWithDriveId(destination) && (destination.size() == 2 || !isSeparator(destination[2])))
        destination.insert(2, 1, L'\\');
    const std::wstring::size_type cut = destination.find_last_of(L"\\/");
    folder = cut == std::wstring::npos ? std::wstring() : destination.substr(0, cut + 1);
    name = cut == std::wstring::npos ? destination : destination.substr(cut + 1);
    return !name.empty() && name != L"." && name != L".." && name.find(L':') == std::wstring::npos;
}

// The temporaries: ".tamo-" + 8 lowercase hex digits + ".part". Short whatever the
// firmware's name, hidden (a leading dot on the device's side, the hidden attribute on
// Windows' side), and never ending in the firmware's extension.
constexpr wchar_t kTempPrefix[] = L".tamo-";
constexpr wchar_t kTempSuffix[] = L".part";
constexpr size_t kTempPrefixLength = sizeof kTempPrefix / sizeof kTempPrefix[0] - 1;
constexpr size_t kTempSuffixLength = sizeof kTempSuffix / sizeof kTempSuffix[0] - 1;
constexpr size_t kTempDigits = 8;

bool isTemporaryName(const std::wstring& name)
{
    if (name.size() != kTempPrefixLength + kTempDigits + kTempSuffixLength
        || name.compare(0, kTempPrefixLength, kTempPrefix) != 0
        || name.compare(kTempPrefixLength + kTempDigits, kTempSuffixLength, kTempSuffix) != 0)
        return false;
    for (size_t i = kTempPrefixLength; i < kTempPrefixLength + kTempDigits; ++i) {
        const wchar_t c = name[i];
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')))
            return false;
    }
    return true;
}

std::wstring temporaryName(std::uint32_t value)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring name(kTempPrefix);
    for (int shift = 28; shift >= 0; shift -= 4)
        name += digits[(value >> shift) & 0xf];
    return name + kTempSuffix;
}

// A run killed mid-copy leaves its temporary behind, and on a device with room for one
// firmware every later run would then fail. Only names of the program's own pattern are
// touched, only files, and a temporary still open in another run (opened without delete
// sharing) stays: removing it fails.
void removeLeftovers(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + kTempPrefix + L"*" + kTempSuffix).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name(found.cFileName);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !isTemporaryName(name))
            continue;
        const std::wstring path = folder + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            SetFileAttributesW(path.c_str(), found.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
        DeleteFileW(path.c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

struct VolumeGeometry {
    DWORD sector = 4096;
    DWORD cluster = 0; // 0: not known
};

// The sector and cluster sizes of the volume holding `path`. Reads past the cache must
// come in whole sectors into sector-aligned memory; where the volume does not say, 4096
// is a multiple of every sector size disks use.
VolumeGeometry geometryOf(const std::wstring& path)
{
    VolumeGeometry g;
    wchar_t root[MAX_PATH + 1];
    DWORD sectorsPerCluster, bytesPerSector, freeClusters, clusters;
    if (GetVolumePathNameW(path.c_str(), root, MAX_PATH + 1)
        && GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)
        && bytesPerSector >= 512 && bytesPerSector <= kChunk && (bytesPerSector & (bytesPerSector - 1)) == 0) {
        g.sector = bytesPerSector;
        if (sectorsPerCluster > 0 && sectorsPerCluster <= 0xFFFFFFFFu / bytesPerSector)
            g.cluster = sectorsPerCluster * bytesPerSector;
    }
    return g;
}

std::uint64_t roundUp(std::uint64_t value, std::uint64_t unit)
{
    return unit == 0 ? value : (value + unit - 1) / unit * unit;
}

bool readExactly(HANDLE h, char* data, DWORD size)
{
    while (size > 0) {
        DWORD got = 0;
        if (!ReadFile(h, data, size, &got, nullptr) || got == 0)
            return false;
        data += got;
        size -= got;
    }
    return true;
}

bool rewind(HANDLE h)
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) != 0;
}

bool isNoSpace(DWORD error)
{
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

enum class Outcome { copied, noSpace, failed };

// Writes the first `size` bytes of `in` to `out`.
Outcome writeCopy(HANDLE in, HANDLE out, std::uint64_t size, char* buffer, Copy_Watch* watch)
{
    if (!rewind(in))
        return Outcome::failed;
    while (size > 0) {
        const DWORD part = size < kChunk ? static_cast<DWORD>(size) : kChunk;
        // A source shorter now than when it was opened ends the read early.
        if (!readExactly(in, buffer, part))
            return Outcome::failed;
        // A write can take less than it was given (Wine passes a short write of the
        // filesystem on); the next one then tells why.
        for (DWORD done = 0; done < part;) {
            DWORD written = 0;
            if (!WriteFile(out, buffer + done, part - done, &written, nullptr))
                return isNoSpace(GetLastError()) ? Outcome::noSpace : Outcome::failed;
            if (written == 0)
                return Outcome::failed;
            done += written;
        }
        size -= part;
        progressed(watch);
    }
    return Outcome::copied;
}

// Reads the temporary back without the system cache, so what comes back is what the
// device stored, and compares it with the source. Reads that bypass the cache must start at
// a multiple of the sector size and ask for whole sectors (Windows fails others on some
// file systems): the reads stop at the size seen, the last one asks for the sectors that
// hold the file's end, and only the file's bytes of it are compared. The size the file
// system records for the temporary is checked on its own.
bool readBackMatches(HANDLE in, const std::wstring& temporary, std::uint64_t size, Copy_Watch* watch)
{
    const DWORD sector = geometryOf(temporary).sector;
    const DWORD chunk = static_cast<DWORD>(roundUp(kChunk, sector));
    Handle back(INVALID_HANDLE_VALUE);
    // A scanner may be reading the new file at this moment.
    whileHeld([&] {
        back.reset(CreateFileW(temporary.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        return back.valid();
    });
    AlignedBuffer stored(chunk);
    AlignedBuffer original(chunk);
    LARGE_INTEGER storedSize;
    if (!back.valid() || !stored.data() || !original.data() || !GetFileSizeEx(back.get(), &storedSize)
        || static_cast<std::uint64_t>(storedSize.QuadPart) != size || !rewind(in))
        return false;
    for (std::uint64_t offset = 0; offset < size;) {
        const std::uint64_t left = size - offset;
        const DWORD wanted = left >= chunk ? chunk : static_cast<DWORD>(roundUp(left, sector));
        const DWORD fileBytes = left >= chunk ? chunk : static_cast<DWORD>(left);
        DWORD got = 0;
        // Fewer bytes than the file holds there: the device lost some of it.
        if (!ReadFile(back.get(), stored.data(), wanted, &got, nullptr) || got < fileBytes
            || !readExactly(in, original.data(), fileBytes) || std::memcmp(stored.data(), original.data(), fileBytes) != 0)
            return false;
        offset += fileBytes;
        progressed(watch);
    }
    return true;
}

// Opens the file under the destination name for its removal. A link is opened itself, not
// what it points to.
Handle openForRemoval(const std::wstring& path)
{
    return Handle(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool clearReadOnly(HANDLE h, const FileState& state)
{
    if (!(state.attributes & FILE_ATTRIBUTE_READONLY))
        return true;
    FILE_BASIC_INFO basic;
    std::memset(&basic, 0, sizeof basic); // zero times: left as they are
    basic.FileAttributes = state.attributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return whileHeld([&] { return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0; });
}

// Whether removing the old firmware (`old`, the file under the destination name) would
// leave room for the new one of `size` bytes. Files take whole clusters.
bool roomWithout(const std::wstring& folder, const FileState& old, std::uint64_t size)
{
    ULARGE_INTEGER available, total, free;
    const std::wstring where = folder.empty() ? std::wstring(L".\\") : folder;
    if (!GetDiskFreeSpaceExW(where.c_str(), &available, &total, &free))
        return false;
    const DWORD cluster = geometryOf(where).cluster;
    return roundUp(size, cluster) <= available.QuadPart + roundUp(old.size, cluster);
}

// Removes the old firmware under the destination name to make room: only a file on a
// disk, never the source (the same file under another name, or a link to it), and only
// when the new firmware then fits: a firmware too large for the device leaves the old one
// where it was.
bool removeOldTarget(const std::wstring& folder, const std::wstring& target, const FileState& source)
{
    Handle old(INVALID_HANDLE_VALUE);
    whileHeld([&] {
        old.reset(openForRemoval(target).release());
        return old.valid();
    });
    FileState state;
    if (!old.valid() || GetFileType(old.get()) != FILE_TYPE_DISK || !stateOf(old.get(), state)
        || (state.attributes & FILE_ATTRIBUTE_DIRECTORY) || sameFile(state, source)
        || !roomWithout(folder, state, source.size) || !clearReadOnly(old.get(), state))
        return false;
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(old.get(), FileDispositionInfo, &disposition, sizeof disposition) != 0
        && old.close();
}

// A read-only old firmware under the destination name would refuse to be replaced.
bool makeReplaceable(const std::wstring& target)
{
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY))
        return true;
    return whileHeld(
        [&] { return SetFileAttributesW(target.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)) != 0; });
}

// The device reads the file as soon as its directory entry lands; the entry is flushed with
// the volume. That takes the administrator rights the program runs with; without them,
// where the volume cannot be opened, or where its flush is not supported (Wine's mapped
// drives answer ERROR_INVALID_FUNCTION), the file's own flush is all there is.
bool flushVolume(const std::wstring& target)
{
    if (!startsWithDriveId(target))
        return true;
    const std::wstring volume = L"\\\\.\\" + target.substr(0, 2);
    Handle h(CreateFileW(volume.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr));
    return !h.valid() || FlushFileBuffers(h.get()) || GetLastError() == ERROR_INVALID_FUNCTION;
}

std::uint32_t nameSeed(unsigned attempt)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    std::uint64_t x = static_cast<std::uint64_t>(counter.QuadPart) ^ (std::uint64_t(GetCurrentProcessId()) << 32)
                    ^ (std::uint64_t(GetCurrentThreadId()) << 16) ^ attempt;
    // splitmix64's finaliser: neighbouring inputs give unrelated names.
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::uint32_t>(x ^ (x >> 31));
}

Outcome copyOnce(HANDLE in, const FileState& seen, const std::wstring& folder, const std::wstring& target,
                 Copy_Watch* watch)
{
    std::wstring temporary;
    Handle out(INVALID_HANDLE_VALUE);
    for (unsigned attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
        temporary = folder + temporaryName(nameSeed(attempt));
        // Created fresh, not from the source's attributes: never read-only, so it can be
        // flushed, removed and renamed whatever the firmware file's own attributes are.
        out.reset(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN,
                              nullptr));
        const DWORD error = GetLastError();
        if (!out.valid() && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return isNoSpace(error) ? Outcome::noSpace : Outcome::failed;
    }
    if (!out.valid())
        return Outcome::failed;

    AlignedBuffer buffer(kChunk);
    Outcome outcome = buffer.data() ? writeCopy(in, out.get(), seen.size, buffer.data(), watch) : Outcome::failed;
    if (outcome == Outcome::copied && !FlushFileBuffers(out.get()))
        outcome = isNoSpace(GetLastError()) ? Outcome::noSpace : Outcome::failed;
    if (!out.close() && outcome == Outcome::copied)
        outcome = Outcome::failed;
    if (outcome == Outcome::copied)
        progressed(watch);

    FileState now;
    if (outcome == Outcome::copied
        && (!readBackMatches(in, temporary, seen.size, watch) || !stateOf(in, now) || !unchanged(seen, now)
            // The final name must not stay hidden: the device would not see its firmware.
            || !whileHeld([&] { return SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL) != 0; })
            || !makeReplaceable(target)
            // A window that has given this copy up has told the user it failed: the name
            // is not to be taken any more.
            || (watch && !watch->claimName())
            || !whileHeld([&] {
                   return MoveFileExW(temporary.c_str(), target.c_str(),
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
               })))
        outcome = Outcome::failed;
    if (outcome == Outcome::copied)
        return flushVolume(target) ? Outcome::copied : Outcome::failed;
    DeleteFileW(temporary.c_str());
    return outcome;
}

} // namespace

bool copyFirmware(const wxString& source, const wxString& destination, Copy_Watch* watch)
{
    const std::wstring sourcePath(source.wc_str(), source.length());
    const std::wstring destinationPath(destination.wc_str(), destination.length());
    std::wstring folder, name;
    if (sourcePath.empty() || sourcePath.find(L'\0') != std::wstring::npos
        || destinationPath.find(L'\0') != std::wstring::npos || !splitDestination(destinationPath, folder, name))
        return false;
    const std::wstring target = folder + name;

    // Writers are refused while the copy runs, and a writer that already has the file open
    // (a download still in progress) makes the open fail. Nobody may delete or rename it
    // either. Opening never waits: a pipe or device under the name is refused below.
    Handle in(CreateFileW(sourcePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    FileState seen;
    if (!in.valid() || GetFileType(in.get()) != FILE_TYPE_DISK || !stateOf(in.get(), seen)
        || (seen.attributes & FILE_ATTRIBUTE_DIRECTORY)
        // An empty file is what a browser leaves under the final name before the download.
        || seen.size == 0)
        return false;

    // The source may be the destination itself (started in the device's root folder, or
    // a link to the file on the device): copying it onto itself would remove the only copy
    // of the firmware, and proves nothing of the device. Refused, and the file left alone.
    {
        Handle existing(CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (existing.valid()) {
            FileState state;
            if (!stateOf(existing.get(), state) || sameFile(state, seen))
                return false;
        } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            return false;
        }
    }

    removeLeftovers(folder);
    Outcome outcome = copyOnce(in.get(), seen, folder, target, watch);
    if (outcome == Outcome::noSpace && removeOldTarget(folder, target, seen))
        outcome = copyOnce(in.get(), seen, folder, target, watch);
    return outcome == Outcome::copied;
}
