// copyFirmware on Windows, against a drive X: whose root is empty when a case starts (under
// Wine, a drive letter mapped to a folder of the test driver, which also looks at that
// folder from the Linux side afterwards). Sources live in C:\copytest.
//
//   copy_test --list     the cases, one a line: <name> TAB <helper>, where the helper is what
//                        the driver does around the case: none; grow, rewrite, shrink (it
//                        changes C:\copytest\changing.fup while the case runs); fifo (it
//                        makes C:\copytest\fifo.fup a FIFO); trace (it
//                        reads Wine's trace of the file opens); small-device (X: is a
//                        1 MiB filesystem); lying-device (X: stores altered bytes)
//   copy_test hold PATH MS
//                        (used by the cases themselves) opens PATH as a virus scanner
//                        does, without letting it be deleted or renamed, signals the event
//                        "tamo-copytest-held" and keeps it open for MS milliseconds
//   copy_test CASE       runs one case; prints "ok"/"FAIL" lines and then one line
//                        "left <TAB> <path>" per entry that X: must hold afterwards
//                        (relative, "/"-separated, folders included)
// Exit status: 0 passed, 1 failed, 2 usage or unknown case.
#include "copy/Firmware_Copy.h"

#include <wx/init.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// This program's own import table entries of two calls (see UnbufferedReads). On 32-bit x86
// the linker knows them by their stdcall names: an underscore before, the bytes of the
// arguments after ("__imp__ReadFile@20").
#if defined(__i386__)
#define TAMO_IMPORT_SLOT(name, argumentBytes) __asm__("__imp__" #name "@" #argumentBytes)
#else
#define TAMO_IMPORT_SLOT(name, argumentBytes) __asm__("__imp_" #name)
#endif
extern "C" void* importedCreateFileW TAMO_IMPORT_SLOT(CreateFileW, 28);
extern "C" void* importedReadFile TAMO_IMPORT_SLOT(ReadFile, 20);

namespace {

int failures = 0;

std::string utf8(const std::wstring& w)
{
    if (w.empty())
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

std::wstring wide(const char* s)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, &w[0], n);
    w.resize(w.size() - 1);
    return w;
}

bool check(bool ok, const std::string& what)
{
    std::printf("  %s  %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok)
        ++failures;
    return ok;
}

#define CHECK(cond) check((cond), #cond)

void left(std::initializer_list<const char*> entries)
{
    for (const char* e : entries)
        std::printf("left\t%s\n", e);
}

const std::wstring kSources = L"C:\\copytest\\";
const std::wstring kRoot = L"X:\\";

// Content that tells every offset apart: a swapped, repeated or dropped block shows.
std::string content(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

DWORD attributesOf(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str());
}

bool exists(const std::wstring& path)
{
    return attributesOf(path) != INVALID_FILE_ATTRIBUTES;
}

bool writeFile(const std::wstring& path, const std::string& data, DWORD attributes = FILE_ATTRIBUTE_NORMAL)
{
    if (exists(path))
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = data.empty()
        || (WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size());
    CloseHandle(h);
    return ok && SetFileAttributesW(path.c_str(), attributes);
}

bool readFile(const std::wstring& path, std::string& data)
{
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    data.clear();
    char buffer[65536];
    DWORD got = 0;
    bool ok;
    while ((ok = ReadFile(h, buffer, sizeof buffer, &got, nullptr) != 0) && got > 0)
        data.append(buffer, got);
    CloseHandle(h);
    return ok;
}

bool holds(const std::wstring& path, const std::string& expected)
{
    std::string data;
    return readFile(path, data) && data == expected;
}

struct FileId {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const FileId& o) const { return volume == o.volume && high == o.high && low == o.low; }
};

bool idOf(const std::wstring& path, FileId& id)
{
    const HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    id.volume = info.dwVolumeSerialNumber;
    id.high = info.nFileIndexHigh;
    id.low = info.nFileIndexLow;
    return ok;
}

bool copy(const std::wstring& source, const std::wstring& destination)
{
    return copyFirmware(wxString(source.c_str()), wxString(destination.c_str()));
}

// The copy, on a thread of its own, given `seconds` to return: a copy that blocks on its
// source must not take the test run with it.
enum class Result { copied, refused, blocked };
Result copyWithin(const std::wstring& source, const std::wstring& destination, DWORD seconds)
{
    struct Job {
        std::wstring source, destination;
        std::atomic<int> result{-1};
    };
    auto* job = new Job{source, destination};
    std::thread([job] { job->result = copy(job->source, job->destination) ? 1 : 0; }).detach();
    for (DWORD waited = 0; waited < seconds * 100 && job->result < 0; ++waited)
        Sleep(10);
    const int result = job->result;
    // A blocked thread still uses the job; it is left to the end of the process.
    if (result >= 0)
        delete job;
    return result < 0 ? Result::blocked : result == 1 ? Result::copied : Result::refused;
}

// Watches a folder while a copy runs and records every name that appears in it besides the
// ones given, with the attributes it was seen with (all observations, or-ed and and-ed).
class FolderWatch {
public:
    struct Seen {
        DWORD any = 0;
        DWORD all = ~DWORD(0);
    };

    FolderWatch(const std::wstring& folder, std::vector<std::wstring> known)
        : folder_(folder), known_(std::move(known)), thread_([this] { run(); })
    {
    }
    ~FolderWatch() { stop(); }
    const std::map<std::wstring, Seen>& stop()
    {
        if (thread_.joinable()) {
            done_ = true;
            thread_.join();
        }
        return seen_;
    }

private:
    void run()
    {
        while (!done_) {
            WIN32_FIND_DATAW found;
            const HANDLE search = FindFirstFileW((folder_ + L"*").c_str(), &found);
            if (search == INVALID_HANDLE_VALUE)
                continue;
            do {
                const std::wstring name(found.cFileName);
                if (name == L"." || name == L".." || isKnown(name))
                    continue;
                Seen& s = seen_[name];
                s.any |= found.dwFileAttributes;
                s.all &= found.dwFileAttributes;
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }
    bool isKnown(const std::wstring& name) const
    {
        for (const std::wstring& k : known_)
            if (_wcsicmp(k.c_str(), name.c_str()) == 0)
                return true;
        return false;
    }

    std::wstring folder_;
    std::vector<std::wstring> known_;
    std::map<std::wstring, Seen> seen_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

bool isOwnTemporaryName(const std::wstring& name)
{
    // ".tmp": the new firmware being written; ".old": the old one set aside while the new
    // one takes its name.
    if (name.size() != 18 || name.compare(0, 6, L".tamo-") != 0
        || (name.compare(14, 4, L".tmp") != 0 && name.compare(14, 4, L".old") != 0))
        return false;
    for (size_t i = 6; i < 14; ++i)
        if (!iswxdigit(name[i]) || iswupper(name[i]))
            return false;
    return true;
}

bool endsWith(const std::wstring& s, const std::wstring& tail)
{
    return s.size() >= tail.size() && _wcsicmp(s.c_str() + s.size() - tail.size(), tail.c_str()) == 0;
}

// A copy of a large file, watched: what became of the temporaries the device saw meanwhile.
void checkTemporaries(const std::map<std::wstring, FolderWatch::Seen>& seen)
{
    check(!seen.empty(), "a temporary was seen beside the destination during the copy");
    for (const auto& entry : seen) {
        const std::string name = "temporary \"" + utf8(entry.first) + "\"";
        check(isOwnTemporaryName(entry.first), name + " is short, of the pattern .tamo-XXXXXXXX.tmp or .old");
        check(!endsWith(entry.first, L".fup"), name + " does not end in .fup");
        // The old firmware set aside keeps its attributes: should it get its name back, the
        // device must see it as before.
        if (endsWith(entry.first, L".tmp"))
            check((entry.second.any & FILE_ATTRIBUTE_HIDDEN) != 0, name + " was hidden");
        check(!(entry.second.any & FILE_ATTRIBUTE_READONLY), name + " was never read-only");
    }
}

void checkCopied(const std::wstring& target, const std::string& expected)
{
    check(holds(target, expected), utf8(target) + " holds the source's bytes");
    const DWORD a = attributesOf(target);
    check(a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY)),
          utf8(target) + " is neither hidden nor read-only");
}

// The reads the copy makes on files it opened past the system cache: the test takes the
// place of ReadFile and CreateFileW in this program's import table while a copy runs.
// Windows fails a read past the cache whose offset, length or memory is not a multiple of
// the sector size on some file systems; Wine ignores the flag, so it is seen here.
class UnbufferedReads {
public:
    struct Read {
        std::uint64_t offset;
        DWORD length;
        std::uintptr_t memory;
    };

    UnbufferedReads()
    {
        instance_ = this;
        patch(&importedCreateFileW, reinterpret_cast<void*>(&createFile), realCreateFile_);
        patch(&importedReadFile, reinterpret_cast<void*>(&readFile), realReadFile_);
    }
    ~UnbufferedReads()
    {
        void* ignored;
        patch(&importedCreateFileW, realCreateFile_, ignored);
        patch(&importedReadFile, realReadFile_, ignored);
        instance_ = nullptr;
    }
    UnbufferedReads(const UnbufferedReads&) = delete;
    UnbufferedReads& operator=(const UnbufferedReads&) = delete;

    std::vector<Read> reads()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return reads_;
    }

private:
    using CreateFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    using ReadFn = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);

    static void patch(void** slot, void* value, void*& previous)
    {
        DWORD protection = 0;
        VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
        previous = *slot;
        *slot = value;
        VirtualProtect(slot, sizeof *slot, protection, &protection);
    }

    static HANDLE WINAPI createFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                    DWORD disposition, DWORD flags, HANDLE model)
    {
        UnbufferedReads& self = *instance_;
        const HANDLE h = reinterpret_cast<CreateFn>(self.realCreateFile_)(name, access, share, security, disposition,
                                                                          flags, model);
        std::lock_guard<std::mutex> guard(self.lock_);
        // A handle value may come again for another file once the first is closed.
        if (h != INVALID_HANDLE_VALUE && (flags & FILE_FLAG_NO_BUFFERING))
            self.unbuffered_.insert(h);
        else
            self.unbuffered_.erase(h);
        return h;
    }

    static BOOL WINAPI readFile(HANDLE h, LPVOID buffer, DWORD length, LPDWORD got, LPOVERLAPPED overlapped)
    {
        UnbufferedReads& self = *instance_;
        {
            std::lock_guard<std::mutex> guard(self.lock_);
            if (self.unbuffered_.count(h)) {
                LARGE_INTEGER zero, position;
                zero.QuadPart = 0;
                SetFilePointerEx(h, zero, &position, FILE_CURRENT);
                self.reads_.push_back({static_cast<std::uint64_t>(position.QuadPart), length,
                                       reinterpret_cast<std::uintptr_t>(buffer)});
            }
        }
        return reinterpret_cast<ReadFn>(self.realReadFile_)(h, buffer, length, got, overlapped);
    }

    static UnbufferedReads* instance_;
    void* realCreateFile_ = nullptr;
    void* realReadFile_ = nullptr;
    std::mutex lock_;
    std::set<HANDLE> unbuffered_;
    std::vector<Read> reads_;
};

UnbufferedReads* UnbufferedReads::instance_ = nullptr;

DWORD sectorOfX()
{
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceW(kRoot.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters))
        return 0;
    return bytesPerSector;
}

// Every read past the cache starts at a whole sector, asks for whole sectors into memory
// aligned to a sector, and none starts at or past the file's end: together they cover the
// file exactly up to the sector holding its last byte.
void checkUnbufferedReads(const std::vector<UnbufferedReads::Read>& reads, std::uint64_t size)
{
    const DWORD sector = sectorOfX();
    if (!check(sector >= 512, "X: has a sector size (" + std::to_string(sector) + ")")
        || !check(!reads.empty(), "the copy read the temporary back past the cache"))
        return;
    std::uint64_t next = 0;
    bool aligned = true, inside = true, inOrder = true;
    for (const auto& r : reads) {
        aligned = aligned && r.offset % sector == 0 && r.length % sector == 0 && r.memory % sector == 0;
        inside = inside && r.offset < size;
        inOrder = inOrder && r.offset == next;
        next = r.offset + r.length;
    }
    std::string shown;
    for (const auto& r : reads)
        shown += " " + std::to_string(r.offset) + "+" + std::to_string(r.length);
    check(aligned, "offsets, lengths and memory of the reads are whole sectors of " + std::to_string(sector) + ":"
                       + shown);
    check(inside, "no read starts at or past the end of the " + std::to_string(size) + " bytes:" + shown);
    check(inOrder && next >= size && next < size + sector, "the reads cover the file, one after the other:" + shown);
}

// --- the cases -------------------------------------------------------------------------------

// Sizes around the sector and chunk bounds: the read-back past the cache reads whole
// sectors into aligned memory and must still compare exactly the file's bytes.
void caseSize(size_t size)
{
    const std::string data = content(size, static_cast<unsigned>(size));
    CHECK(writeFile(kSources + L"fw.fup", data));
    std::vector<UnbufferedReads::Read> reads;
    {
        UnbufferedReads recorder;
        CHECK(copy(kSources + L"fw.fup", L"X:fw.fup"));
        reads = recorder.reads();
    }
    checkUnbufferedReads(reads, size);
    checkCopied(kRoot + L"fw.fup", data);
    left({"fw.fup"});
}

void caseReplaces(DWORD oldAttributes)
{
    const std::string data = content(300000, 1);
    CHECK(writeFile(kSources + L"fw.fup", data));
    CHECK(writeFile(kRoot + L"fw.fup", content(1000, 2), oldAttributes));
    CHECK(copy(kSources + L"fw.fup", L"X:fw.fup"));
    checkCopied(kRoot + L"fw.fup", data);
    left({"fw.fup"});
}

// A download still writing the file: refused; the old firmware on the device stays as it was.
void caseSourceOpenForWriting()
{
    const std::string old = content(1000, 3);
    CHECK(writeFile(kSources + L"fw.fup", content(200000, 4)));
    CHECK(writeFile(kRoot + L"fw.fup", old));
    const HANDLE writer = CreateFileW((kSources + L"fw.fup").c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      0, nullptr);
    CHECK(writer != INVALID_HANDLE_VALUE);
    CHECK(!copy(kSources + L"fw.fup", L"X:fw.fup"));
    CloseHandle(writer);
    CHECK(holds(kRoot + L"fw.fup", old));
    left({"fw.fup"});
}

void caseSourceEmpty()
{
    CHECK(writeFile(kSources + L"fw.fup", std::string()));
    CHECK(!copy(kSources + L"fw.fup", L"X:fw.fup"));
    CHECK(!exists(kRoot + L"fw.fup"));
    left({});
}

// The driver changes C:\copytest\changing.fup from the Linux side while this runs (Windows
// itself would refuse every writer while the copy has the file open).
void caseSourceChanging()
{
    const std::wstring source = kSources + L"changing.fup";
    WIN32_FILE_ATTRIBUTE_DATA before, after;
    if (!check(GetFileAttributesExW(source.c_str(), GetFileExInfoStandard, &before) && before.nFileSizeLow > 0,
               "the driver prepared changing.fup"))
        return;
    const bool copied = copy(source, L"X:changing.fup");
    CHECK(GetFileAttributesExW(source.c_str(), GetFileExInfoStandard, &after));
    check(std::memcmp(&before.ftLastWriteTime, &after.ftLastWriteTime, sizeof before.ftLastWriteTime) != 0,
          "the source did change during the copy");
    CHECK(!copied);
    CHECK(!exists(kRoot + L"changing.fup"));
    left({});
}

// The destination is the source itself: the device's copy is the only one, and stays.
void caseSourceIsDestination(bool throughLink)
{
    const std::string data = content(150000, 5);
    CHECK(writeFile(kRoot + L"fw.fup", data));
    std::wstring source = kRoot + L"fw.fup";
    if (throughLink) {
        source = kSources + L"link.fup";
        DeleteFileW(source.c_str());
        if (!check(CreateHardLinkW(source.c_str(), (kRoot + L"fw.fup").c_str(), nullptr) != 0,
                   "C:\\copytest\\link.fup made a hard link to X:\\fw.fup"))
            return;
    }
    FileId before, after;
    CHECK(idOf(kRoot + L"fw.fup", before));
    CHECK(!copy(source, L"X:fw.fup"));
    CHECK(idOf(kRoot + L"fw.fup", after) && after == before);
    CHECK(holds(kRoot + L"fw.fup", data));
    if (throughLink)
        DeleteFileW(source.c_str());
    left({"fw.fup"});
}

// Names the copy must refuse without waiting on them.
void caseSourceNotAFile()
{
    CreateDirectoryW((kSources + L"folder.fup").c_str(), nullptr);
    const std::wstring pipeName = L"\\\\.\\pipe\\tamo-copy-test";
    // A pipe with a free instance and a server that never writes: a read would wait forever.
    const HANDLE server = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096,
                                           4096, 0, nullptr);
    CHECK(server != INVALID_HANDLE_VALUE);
    const struct {
        std::wstring source;
        const char* what;
    } rows[] = {
        {kSources + L"folder.fup", "a folder"},
        {L"NUL", "the null device"},
        {pipeName, "a named pipe nobody writes to"},
        {kSources + L"fifo.fup", "a FIFO nobody writes to (made by the driver)"},
    };
    for (const auto& row : rows) {
        const Result r = copyWithin(row.source, L"X:fw.fup", 10);
        check(r == Result::refused, std::string(row.what) + ": refused at once"
                                        + (r == Result::blocked ? " (still blocked after 10 s)" : ""));
        if (r == Result::blocked) {
            // The blocked copy cannot be ended; neither can the process, cleanly.
            std::printf("left\t?\n");
            std::fflush(stdout);
            TerminateProcess(GetCurrentProcess(), 1);
        }
    }
    CloseHandle(server);
    CHECK(!exists(kRoot + L"fw.fup"));
    left({});
}

// A name at the filesystem's limit of 255 characters: the temporary must not be longer.
void caseLongName()
{
    const std::wstring name = std::wstring(251, L'n') + L".fup";
    const std::string data = content(100000, 6);
    CHECK(writeFile(kSources + name, data));
    CHECK(copy(kSources + name, L"X:" + name));
    checkCopied(kRoot + name, data);
    DeleteFileW((kSources + name).c_str());
    std::printf("left\t%s\n", utf8(name).c_str());
}

// What the device sees beside the destination while a large copy runs.
void caseTemporary(bool readOnlySource)
{
    const std::string data = content(48 * 1024 * 1024 + 7, 7);
    CHECK(writeFile(kSources + L"fw.fup", data, readOnlySource ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL));
    for (int run = 1; run <= (readOnlySource ? 2 : 1); ++run) {
        FolderWatch watch(kRoot, {L"fw.fup"});
        check(copy(kSources + L"fw.fup", L"X:fw.fup"), "copy, run " + std::to_string(run));
        checkTemporaries(watch.stop());
        checkCopied(kRoot + L"fw.fup", data);
    }
    if (readOnlySource)
        CHECK(attributesOf(kSources + L"fw.fup") & FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW((kSources + L"fw.fup").c_str(), FILE_ATTRIBUTE_NORMAL);
    left({"fw.fup"});
}

// A run ended mid-copy leaves its temporary; only names of the program's own patterns go
// (".tmp" now, ".part" as Windows runs named them before).
void caseLeftovers()
{
    const char* const own[] = {".tamo-0123abcd.part", ".tamo-ffffffff.part", ".tamo-0123abcd.tmp"};
    const char* const users[] = {
        ".tamo-0123abc.part",      // seven digits
        ".tamo-0123abcg.part",     // not hexadecimal
        ".tamo-0123ABCE.part",     // upper case: never one of ours
        "tamo-0123abcd.part",      // no dot
        ".tamo-0123abcd.part.fup", // a firmware
        ".tamo-0123abcd.partx",
        ".tamo-0123abcd.tmpx",
        "x.tamo-0123abcd.part",
    };
    for (const char* name : own)
        CHECK(writeFile(kRoot + wide(name), content(5000, 8),
                        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    for (const char* name : users)
        CHECK(writeFile(kRoot + wide(name), content(10, 9)));
    // A folder of that pattern is not a temporary of ours either.
    CHECK(CreateDirectoryW((kRoot + L".tamo-00000000.part").c_str(), nullptr));
    // Another run's temporary, still open in that run: it stays.
    const std::wstring busy = kRoot + L".tamo-fedcba98.part";
    const HANDLE other = CreateFileW(busy.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_HIDDEN, nullptr);
    CHECK(other != INVALID_HANDLE_VALUE);

    const std::string data = content(70000, 10);
    CHECK(writeFile(kSources + L"fw.fup", data));
    CHECK(copy(kSources + L"fw.fup", L"X:fw.fup"));
    CloseHandle(other);
    checkCopied(kRoot + L"fw.fup", data);
    for (const char* name : own)
        check(!exists(kRoot + wide(name)), std::string(name) + " removed");
    for (const char* name : users)
        check(holds(kRoot + wide(name), content(10, 9)), std::string(name) + " kept");
    CHECK(exists(busy));
    left({"fw.fup", ".tamo-00000000.part", ".tamo-fedcba98.part"});
    for (const char* name : users)
        left({name});
}

// Started in the device's own folder on a firmware named like a leftover of the copy: the
// clean-up leaves that file alone, its attributes too, and it is copied under the name.
void caseSourceNamedLikeALeftover()
{
    const std::string data = content(120000, 25);
    const std::wstring source = kRoot + L".tamo-0123abcd.tmp";
    CHECK(writeFile(source, data, FILE_ATTRIBUTE_READONLY));
    CHECK(copy(source, L"X:fw.fup"));
    checkCopied(kRoot + L"fw.fup", data);
    CHECK(holds(source, data));
    CHECK(attributesOf(source) & FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL);
    left({"fw.fup", ".tamo-0123abcd.tmp"});
}

// "X:" followed by the name is relative to X:'s current directory; the file belongs in the
// root all the same. That directory comes from the process's own current directory when it
// is on X:, and otherwise from the "=X:" environment variable a console leaves behind.
void caseDriveRelative(bool throughEnvironment)
{
    CHECK(CreateDirectoryW((kRoot + L"sub").c_str(), nullptr));
    if (throughEnvironment) {
        CHECK(SetCurrentDirectoryW(kSources.c_str()));
        CHECK(SetEnvironmentVariableW(L"=X:", L"X:\\sub"));
    } else {
        CHECK(SetCurrentDirectoryW((kRoot + L"sub").c_str()));
    }
    wchar_t full[MAX_PATH];
    const DWORD n = GetFullPathNameW(L"X:fw.fup", MAX_PATH, full, nullptr);
    check(n > 0 && n < MAX_PATH && _wcsicmp(full, L"X:\\sub\\fw.fup") == 0,
          "the system resolves X:fw.fup to X:\\sub\\fw.fup (the situation to guard against)");

    const std::string data = content(40000, 11);
    CHECK(writeFile(kSources + L"fw.fup", data));
    CHECK(copy(kSources + L"fw.fup", L"X:fw.fup"));
    checkCopied(kRoot + L"fw.fup", data);
    CHECK(!exists(kRoot + L"sub\\fw.fup"));
    SetCurrentDirectoryW(kSources.c_str());
    left({"fw.fup", "sub"});
}

void caseDestinationForms()
{
    CHECK(CreateDirectoryW((kRoot + L"sub").c_str(), nullptr));
    const std::string data = content(5000, 12);
    CHECK(writeFile(kSources + L"fw.fup", data));
    const struct {
        const wchar_t* destination;
        const wchar_t* lands;
    } rows[] = {
        {L"X:\\fw.fup", L"X:\\fw.fup"},
        {L"X:/fw.fup", L"X:\\fw.fup"},
        {L"x:fw.fup", L"X:\\fw.fup"},
        {L"X:\\sub\\fw.fup", L"X:\\sub\\fw.fup"},
        {L"X:/sub/fw.fup", L"X:\\sub\\fw.fup"},
        {L"X:sub\\fw.fup", L"X:\\sub\\fw.fup"},
        {L"X:sub/fw.fup", L"X:\\sub\\fw.fup"},
    };
    for (const auto& row : rows) {
        const std::string what = utf8(row.destination);
        check(copy(kSources + L"fw.fup", row.destination), what + ": copied");
        check(holds(row.lands, data), what + ": lands at " + utf8(row.lands));
        DeleteFileW(row.lands);
    }
    // No name, or no such folder: refused, nothing created.
    for (const wchar_t* destination : {L"", L"X:", L"X:\\", L"X:/", L"X:\\sub\\", L"X:\\missing\\fw.fup"})
        check(!copy(kSources + L"fw.fup", destination), "\"" + utf8(destination) + "\": refused");
    left({"sub"});
}

// On a device with room for one firmware (the driver maps X: to a 1 MiB filesystem for
// these): the old firmware makes room for the new one, never the source itself, and a
// firmware too large for the device leaves nothing behind.
void caseNoRoom()
{
    const std::string data = content(600 * 1024, 13);
    CHECK(writeFile(kRoot + L"fw.fup", content(600 * 1024, 14)));
    CHECK(writeFile(kSources + L"fw.fup", data));
    CHECK(copy(kSources + L"fw.fup", L"X:fw.fup"));
    checkCopied(kRoot + L"fw.fup", data);
    left({"fw.fup"});
}

void caseNoRoomSourceIsDestination()
{
    const std::string data = content(600 * 1024, 15);
    CHECK(writeFile(kRoot + L"fw.fup", data));
    FileId before, after;
    CHECK(idOf(kRoot + L"fw.fup", before));
    CHECK(!copy(kRoot + L"fw.fup", L"X:fw.fup"));
    CHECK(idOf(kRoot + L"fw.fup", after) && after == before);
    CHECK(holds(kRoot + L"fw.fup", data));
    left({"fw.fup"});
}

// Removing the old firmware would not make room enough: it stays, and the copy fails.
void caseNoRoomEvenWithoutTheOldFirmware()
{
    const std::string old = content(300 * 1024, 18);
    CHECK(writeFile(kRoot + L"fw.fup", old));
    CHECK(writeFile(kSources + L"fw.fup", content(1200 * 1024, 19)));
    CHECK(!copy(kSources + L"fw.fup", L"X:fw.fup"));
    CHECK(holds(kRoot + L"fw.fup", old));
    left({"fw.fup"});
}

void caseTooLarge()
{
    CHECK(writeFile(kSources + L"fw.fup", content(1536 * 1024, 16)));
    CHECK(!copy(kSources + L"fw.fup", L"X:fw.fup"));
    CHECK(!exists(kRoot + L"fw.fup"));
    left({});
}

// A device that stores altered bytes and reports success (the driver maps X: to such a
// drive, which has no cache to serve the read-back from): only the read-back can tell, and
// the device must never see the file under its name.
void caseLyingDevice()
{
    CHECK(writeFile(kSources + L"fw.fup", content(300000, 17)));
    CHECK(!copy(kSources + L"fw.fup", L"X:fw.fup"));
    CHECK(!exists(kRoot + L"fw.fup"));
    left({});
}

// Another program (a virus scanner, as on insertion of a removable drive) holds the old
// firmware open without letting it be deleted or renamed, for `holdMs`: the copy keeps
// trying to put the new one in its place for a few seconds, then gives up and leaves the
// old one as it was.
void caseHeldByScanner(DWORD holdMs, bool copies)
{
    const std::string old = content(200000, 20);
    const std::string data = content(300000, 21);
    CHECK(writeFile(kRoot + L"fw.fup", old));
    CHECK(writeFile(kSources + L"fw.fup", data));
    const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"tamo-copytest-held");
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" hold " + kRoot + L"fw.fup " + std::to_wstring(holdMs);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION scanner = {};
    if (!check(held && CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                      &scanner),
               "the scanner process started"))
        return;
    if (check(WaitForSingleObject(held, 20000) == WAIT_OBJECT_0, "the scanner holds the old firmware")) {
        // What the scanner's open denies, seen from here.
        const HANDLE probe = CreateFileW((kRoot + L"fw.fup").c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE
                                             | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        check(probe == INVALID_HANDLE_VALUE, "meanwhile nobody can open the old firmware for its removal");
        if (probe != INVALID_HANDLE_VALUE)
            CloseHandle(probe);
        check(copy(kSources + L"fw.fup", L"X:fw.fup") == copies, copies ? "copied once the scanner let go"
                                                                          : "given up while the scanner still held it");
        DWORD status = 1;
        check(WaitForSingleObject(scanner.hProcess, 30000) == WAIT_OBJECT_0
                  && GetExitCodeProcess(scanner.hProcess, &status) && status == 0,
              "the scanner ended by itself");
    }
    CloseHandle(scanner.hThread);
    CloseHandle(scanner.hProcess);
    CloseHandle(held);
    if (copies)
        checkCopied(kRoot + L"fw.fup", data);
    else
        CHECK(holds(kRoot + L"fw.fup", old));
    left({"fw.fup"});
}

int holdFile(const wchar_t* path, DWORD ms)
{
    const HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    const HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"tamo-copytest-held");
    if (h == INVALID_HANDLE_VALUE || !held)
        return 1;
    SetEvent(held);
    Sleep(ms);
    CloseHandle(h);
    CloseHandle(held);
    return 0;
}

// The window's watch on a copy: told of every piece the device took and read back, and a
// copy it gives up (here midway, as the window does when the device stops answering)
// starts nothing more on the device and never takes the firmware's name.
void caseWatched(bool givenUp)
{
    const std::string old = content(100000, 22);
    const std::string data = content(3 * 1024 * 1024 + 5, 23);
    CHECK(writeFile(kRoot + L"fw.fup", old));
    CHECK(writeFile(kSources + L"fw.fup", data));
    Copy_Watch watch;
    std::atomic<bool> done{false};
    std::thread window([&] {
        while (givenUp && !done && watch.progress() < 4)
            Sleep(1);
        if (givenUp)
            check(watch.giveUp(), "given up before the name was claimed");
    });
    const bool copied = copyFirmware(wxString((kSources + L"fw.fup").c_str()), wxString(L"X:fw.fup"), &watch);
    done = true;
    window.join();
    if (givenUp) {
        CHECK(!copied);
        CHECK(holds(kRoot + L"fw.fup", old));
        check(watch.progress() >= 4, "progress reported before the give-up");
        // Its temporary is the next run's to remove.
        const std::string next = content(1000, 24);
        CHECK(writeFile(kSources + L"fw.fup", next));
        CHECK(copy(kSources + L"fw.fup", L"X:fw.fup"));
        checkCopied(kRoot + L"fw.fup", next);
    } else {
        // Thirteen pieces stored, the flush, thirteen read back.
        check(watch.progress() >= 27, "progress reported for every piece (" + std::to_string(watch.progress()) + ")");
        check(watch.storedBytes() == data.size(), "every byte counted once stored");
        CHECK(copied);
        CHECK(!watch.giveUp());
        checkCopied(kRoot + L"fw.fup", data);
    }
    left({"fw.fup"});
}

// The copy goes only to the volume detection found behind the letter: a letter handed to
// another drive since then gets nothing.
void caseVolumeOfTheLetter()
{
    const std::string data = content(70000, 25);
    CHECK(writeFile(kSources + L"fw.fup", data));
    wchar_t name[MAX_PATH + 1] = {};
    const bool named = GetVolumeNameForVolumeMountPointW(L"X:\\", name, MAX_PATH + 1) != 0;
    check(named, "the system names X:'s volume (" + utf8(name) + ")");
    Drive_Volume other;
    other.state = Drive_Volume::identified;
    other.volumeName = L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\";
    CHECK(!copyFirmware(wxString((kSources + L"fw.fup").c_str()), wxString(L"X:fw.fup"), other, nullptr));
    CHECK(!exists(kRoot + L"fw.fup"));
    Drive_Volume unidentified;
    unidentified.state = Drive_Volume::unidentified;
    CHECK(!copyFirmware(wxString((kSources + L"fw.fup").c_str()), wxString(L"X:fw.fup"), unidentified, nullptr));
    CHECK(!exists(kRoot + L"fw.fup"));
    if (named) {
        Drive_Volume detected;
        detected.state = Drive_Volume::identified;
        detected.volumeName = name;
        CHECK(copyFirmware(wxString((kSources + L"fw.fup").c_str()), wxString(L"X:fw.fup"), detected, nullptr));
        checkCopied(kRoot + L"fw.fup", data);
        left({"fw.fup"});
    }
}

struct Case {
    const char* name;
    const char* helper;
    void (*run)();
};

const Case kCases[] = {
    {"size-1", "trace", [] { caseSize(1); }},
    {"size-4095", "trace", [] { caseSize(4095); }},
    {"size-4096", "trace", [] { caseSize(4096); }},
    {"size-4097", "trace", [] { caseSize(4097); }},
    {"size-1MiB+3", "trace", [] { caseSize(1024 * 1024 + 3); }},
    {"replaces-old-firmware", "none", [] { caseReplaces(FILE_ATTRIBUTE_NORMAL); }},
    {"replaces-read-only-old-firmware", "none", [] { caseReplaces(FILE_ATTRIBUTE_READONLY); }},
    {"source-open-for-writing", "none", caseSourceOpenForWriting},
    {"source-empty", "none", caseSourceEmpty},
    {"source-grows", "grow", caseSourceChanging},
    {"source-rewritten", "rewrite", caseSourceChanging},
    {"source-shrinks", "shrink", caseSourceChanging},
    {"source-is-destination", "none", [] { caseSourceIsDestination(false); }},
    {"source-linked-to-destination", "none", [] { caseSourceIsDestination(true); }},
    {"source-not-a-file", "fifo", caseSourceNotAFile},
    {"long-name", "none", caseLongName},
    {"temporary", "none", [] { caseTemporary(false); }},
    {"read-only-source", "none", [] { caseTemporary(true); }},
    {"leftovers", "none", caseLeftovers},
    {"source-named-like-a-leftover", "none", caseSourceNamedLikeALeftover},
    {"drive-relative-current-directory", "none", [] { caseDriveRelative(false); }},
    {"drive-relative-environment", "none", [] { caseDriveRelative(true); }},
    {"destination-forms", "none", caseDestinationForms},
    {"no-room-replaces-old-firmware", "small-device", caseNoRoom},
    {"no-room-source-is-destination", "small-device", caseNoRoomSourceIsDestination},
    {"no-room-too-large", "small-device", caseTooLarge},
    {"no-room-even-without-old-firmware", "small-device", caseNoRoomEvenWithoutTheOldFirmware},
    {"old-firmware-held-by-scanner-for-2s", "none", [] { caseHeldByScanner(2000, true); }},
    {"old-firmware-held-by-scanner-for-8s", "none", [] { caseHeldByScanner(8000, false); }},
    {"watched", "none", [] { caseWatched(false); }},
    {"watched-given-up", "none", [] { caseWatched(true); }},
    {"lying-device", "lying-device", caseLyingDevice},
    {"volume-of-the-letter", "none", caseVolumeOfTheLetter},
};

} // namespace

int wmain(int argc, wchar_t** argv)
{
    wxInitializer library;
    if (argc == 4 && std::wcscmp(argv[1], L"hold") == 0)
        return holdFile(argv[2], static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
    if (argc == 2 && std::wcscmp(argv[1], L"--list") == 0) {
        for (const Case& c : kCases)
            std::printf("%s\t%s\n", c.name, c.helper);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: copy_test --list | copy_test CASE\n");
        return 2;
    }
    const std::string wanted = utf8(argv[1]);
    for (const Case& c : kCases) {
        if (wanted != c.name)
            continue;
        CreateDirectoryW(kSources.c_str(), nullptr);
        if (!check(SetCurrentDirectoryW(kSources.c_str()), "current directory C:\\copytest"))
            return 1;
        c.run();
        return failures == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "copy_test: no case %s\n", wanted.c_str());
    return 2;
}
