#ifndef TAMO_COPY_FILES_MSW_H
#define TAMO_COPY_FILES_MSW_H

// Small tools of the Windows copy's primitives: an owned handle, memory fit for reads past
// the system cache, the retry while another program holds a file, what a file's handle
// tells of it, and the removal of a file through its handle.

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace copy_msw {

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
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

// A virus scanner opens every file that appears on a removable drive, exactly while the
// copy runs, and a file it holds can be neither renamed, replaced, changed nor opened for
// the read-back: those steps are tried again for up to this long before they count as
// failed.
constexpr DWORD heldRetryMs = 5000;
constexpr DWORD heldPauseMs = 50;

inline bool isHeld(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Runs `step` until it succeeds, fails for another reason than a file held by another
// program, or has been tried for heldRetryMs. The step's own last error is kept.
template <typename Step>
bool whileHeld(Step step)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (step())
            return true;
        const DWORD error = GetLastError();
        if (!isHeld(error) || GetTickCount() - start >= heldRetryMs) {
            SetLastError(error);
            return false;
        }
        Sleep(heldPauseMs);
    }
}

struct FileState {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    DWORD attributes = 0;
    std::uint64_t size = 0;
    FILETIME written{};
};

inline bool stateOf(HANDLE h, FileState& state)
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

inline bool sameFile(const FileState& a, const FileState& b)
{
    return a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow;
}

inline bool isNoSpace(DWORD error)
{
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

// Deletes the file `file` was opened for (with DELETE and FILE_WRITE_ATTRIBUTES access),
// whose attributes are `attributes`: a read-only one has that attribute taken off first.
inline bool deleteOpened(HANDLE file, DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic;
        std::memset(&basic, 0, sizeof basic); // zero times: left as they are
        basic.FileAttributes = attributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
        if (basic.FileAttributes == 0)
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (!whileHeld([&] { return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0; }))
            return false;
    }
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

} // namespace copy_msw

#endif
