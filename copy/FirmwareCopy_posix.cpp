// The firmware copy on Linux and other POSIX systems.
//
// wxCopyFile cannot be used here: it never flushes, so its "true" can come half a minute
// before the data leaves the page cache, and it fails after a complete copy on filesystems
// that refuse its final chmod (FAT and exFAT mounts), and it truncates the destination
// before writing, so a failed copy leaves a partial file the device would install.
//
// What is checked, in order, before the device sees the firmware's name:
// - the source is opened with the rights of the user who started the program, not with
//   root's (see ReadingAs), and only once it is known to be a regular file: a FIFO, a
//   device node or a tape drive behind the name is never opened at all; it is not empty,
//   and no other program has it open for writing;
// - the destination folder is the root of a mounted filesystem, so a device unmounted
//   since it was detected (its mount folder now a plain folder on the host) gets nothing;
//   and it is the filesystem the drive scanner found at that folder, so a mount stacked
//   on the device's since then gets nothing either; everything after that goes through
//   the opened folder, not its path;
// - the destination is not the source itself;
// - the data is flushed, then read back from the device past the page cache and compared
//   with the source, and the source is still the size and age it was when opened.
#include "copy/Firmware_Copy.h"

#include "drive_mounts.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/fsuid.h>
#endif

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and tells whether the close reported an error (a late write error on
    // some filesystems, FUSE ones among them, only shows here).
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    // Hands the descriptor over to the caller.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Large pieces: a FUSE filesystem (exFAT drives are mounted through one) takes at most
// 128 KiB a request, and every request is a round trip through its daemon; smaller
// pieces would double them.
const size_t chunkSize = 1024 * 1024;

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads exactly `size` bytes at `offset`; a file that ends sooner is an error.
bool readExactly(int fd, char* data, size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t got = ::pread(fd, data, size, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return false;
        }
        data += got;
        offset += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The source as it was opened: the copy takes exactly this many bytes, and a source whose
// size or modification time is different by the end was being changed under the copy.
struct Source {
    int fd;
    struct stat seen;
};

bool unchanged(const Source& source)
{
    struct stat now;
    return ::fstat(source.fd, &now) == 0 && sameFile(now, source.seen) && now.st_size == source.seen.st_size
        && now.st_mtim.tv_sec == source.seen.st_mtim.tv_sec && now.st_mtim.tv_nsec == source.seen.st_mtim.tv_nsec;
}

// Whether another program has the source open for writing: a download that paused looks
// complete by its size. Only a read lease can tell, and the system refuses one exactly
// then (EAGAIN). Where the filesystem has no leases at all (network filesystems, which
// could not see a writer on another machine anyway, or leases switched off) there is no
// way to tell: the copy goes on, and the size and modification time checks at the end
// remain. The lease is let go at once: held, it would make the writer's next open wait
// for us, and its break would be signalled with SIGIO, which ends a process by default;
// SIGURG, ignored by default, is asked for instead should a writer come in between.
bool hasWriter(int fd)
{
#ifdef F_SETLEASE
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
#else
    (void)fd;
    return false;
#endif
}

// The firmware file as opened (openSource: a regular file, opened with O_NONBLOCK, which
// is taken off again). Anything but a regular file with content is refused (an empty one
// is what a browser leaves under the final name before its download starts).
bool usableSource(Source& source)
{
    if (::fstat(source.fd, &source.seen) != 0 || !S_ISREG(source.seen.st_mode) || source.seen.st_size <= 0)
        return false;
    const int flags = ::fcntl(source.fd, F_GETFL);
    if (flags < 0 || ::fcntl(source.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    return !hasWriter(source.fd);
}

// Whose rights the firmware is read with. Started through pkexec (the menu entry) or
// sudo, the program runs as root in a folder its user can write: a "*.fup" there may be a
// link to a file only root may read (/etc/shadow), which would end up on the device. So
// the file is read as the user who started the program: PKEXEC_UID, else SUDO_UID, else
// the real user, with that user's groups. A process that is not root reads with its own
// rights, which are no more than that user's.
struct Reader {
    bool asOther = false; // false: the process's own rights
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

bool parseId(const char* text, uid_t& id)
{
    if (text == nullptr || *text == '\0')
        return false;
    unsigned long long value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9' || value > 0xFFFFFFFFull)
            return false;
        value = value * 10 + static_cast<unsigned>(*c - '0');
    }
    id = static_cast<uid_t>(value);
    return value < 0xFFFFFFFFull && static_cast<unsigned long long>(id) == value;
}

// False when it cannot be told whose rights to read with (a uid that is not a number, a
// user the system does not know): the copy then fails rather than read as root.
bool readerOf(Reader& reader)
{
    uid_t uid = ::getuid();
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"})
        if (const char* value = ::getenv(name)) {
            if (!parseId(value, uid))
                return false;
            break;
        }
    if (::geteuid() != 0 || uid == 0)
        return true;
    std::vector<char> buffer(16384);
    struct passwd entry, *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()) || count > 65536)
            return false;
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));
    reader.asOther = true;
    reader.uid = uid;
    reader.gid = entry.pw_gid;
    reader.groups = std::move(groups);
    return true;
}

#ifdef __linux__
// Takes on the reader's rights for file access on the calling thread only, and gives them
// back when it goes. The program is multi-threaded (the GUI library's threads, the
// detection thread) and glibc's setuid, setgid and setgroups change every thread of the
// process: the window's thread would lose the rights it needs for the storage service.
// Linux keeps credentials per thread, though: setfsuid and setfsgid change only the
// calling thread's, and so does the setgroups system call made directly. Dropping the
// filesystem uid from 0 also drops root's power to read any file on this thread, and
// setting it back to 0 restores it. A forked child that opens the file and passes it back
// would do the same at the cost of forking the whole GUI process on each copy.
class ReadingAs {
public:
    explicit ReadingAs(const Reader& reader)
    {
        if (!reader.asOther)
            return;
        active_ = true;
        groups_.resize(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
        const int count = ::getgroups(static_cast<int>(groups_.size()), groups_.data());
        saved_ = count >= 0;
        groups_.resize(static_cast<size_t>(std::max(0, count)));
        // Asked with an id nobody has, each only tells the thread's current one.
        uid_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
        gid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
        if (!saved_)
            return;
        ok_ = ::syscall(SYS_setgroups, reader.groups.size(), reader.groups.data()) == 0;
        ::setfsgid(reader.gid);
        ::setfsuid(reader.uid);
        ok_ = ok_ && static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == reader.gid
              && static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == reader.uid;
    }
    ~ReadingAs() { restore(); }
    ReadingAs(const ReadingAs&) = delete;
    ReadingAs& operator=(const ReadingAs&) = delete;

    bool ok() const { return !active_ || ok_; }

    // Back to the process's own rights; false when they could not all be had back (the
    // copy then fails: whatever it did next would be done with the wrong rights).
    bool restore()
    {
        if (!active_)
            return true;
        active_ = false;
        ::setfsuid(uid_);
        ::setfsgid(gid_);
        const bool groups = saved_ && ::syscall(SYS_setgroups, groups_.size(), groups_.data()) == 0;
        return groups && static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid_
               && static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid_;
    }

private:
    bool active_ = false, saved_ = false, ok_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<gid_t> groups_;
};

// Opens the firmware for reading, as the reader, and only if the name is a regular file
// (a link to one counts). The name is looked at first through a handle that opens nothing
// (O_PATH): the open of a device node, a tape drive or a FIFO can have effects of its own
// (rewinding a tape, waking a FIFO's writer), so none is ever opened. The file behind that
// handle is then opened through /proc, which checks the reader's right to read it and
// cannot reach another file than the one looked at.
int openSource(const char* path, const Reader& reader)
{
    ReadingAs as(reader);
    if (!as.ok())
        return -1;
    Fd where(::open(path, O_PATH | O_CLOEXEC));
    struct stat info;
    if (where.get() < 0 || ::fstat(where.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    const std::string handle = "/proc/self/fd/" + std::to_string(where.get());
    Fd file(::open(handle.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0 || !as.restore())
        return -1;
    return file.release();
}
#else
int openSource(const char* path, const Reader& reader)
{
    if (reader.asOther)
        return -1;
    return ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}
#endif

// Whether the opened folder is the root of a mounted filesystem. An unmounted device
// leaves its mount folder behind as a plain folder of the filesystem above it.
bool isMountRoot(int folder)
{
#if defined(STATX_ATTR_MOUNT_ROOT)
    struct statx info;
    if (::statx(folder, "", AT_EMPTY_PATH, STATX_INO, &info) == 0
        && (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    struct stat self, parent;
    if (::fstat(folder, &self) != 0 || ::fstatat(folder, "..", &parent, 0) != 0)
        return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Whether the opened folder is on the filesystem the drive scanner found mounted there.
// Between the scan and the copy another filesystem may have been mounted over the
// device's (or over a folder above it): the folder opened is then that one's, a mount
// root as well, and only its device number and mount id tell it from the device's.
// A folder no drive id was handed out for is only taken where no scan ran at all.
bool onScannedFilesystem(int folder, const std::string& path)
{
    tamo::storage::DriveMount expected;
    switch (tamo::storage::findDriveMount(path, expected)) {
    case tamo::storage::DriveMountLookup::nothingHandedOut:
        return true;
    case tamo::storage::DriveMountLookup::notHandedOut:
        return false;
    case tamo::storage::DriveMountLookup::found:
        break;
    }
    struct stat info;
    if (::fstat(folder, &info) != 0 || info.st_dev != makedev(expected.major, expected.minor))
        return false;
#if defined(STATX_MNT_ID)
    struct statx mount;
    if (::statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &mount) == 0 && (mount.stx_mask & STATX_MNT_ID) != 0)
        return mount.stx_mnt_id == expected.mountId;
#endif
    return true;
}

// The copy's temporary file: hidden, not ending in the firmware's extension (the device
// takes no notice of it), short whatever the firmware's name, and of one fixed pattern so
// that a later run can tell its own leftovers from anything else on the device.
const char temporaryPrefix[] = ".tamo-";
const char temporarySuffix[] = ".tmp";
const size_t temporaryDigits = 8;

bool isTemporaryName(const char* name)
{
    const size_t prefix = sizeof temporaryPrefix - 1, suffix = sizeof temporarySuffix - 1;
    if (std::strlen(name) != prefix + temporaryDigits + suffix || std::strncmp(name, temporaryPrefix, prefix) != 0
        || std::strcmp(name + prefix + temporaryDigits, temporarySuffix) != 0)
        return false;
    return std::all_of(name + prefix, name + prefix + temporaryDigits,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string temporaryName(unsigned attempt)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long mix = static_cast<unsigned long long>(::getpid()) * 0x9E3779B97F4A7C15ull
                           ^ static_cast<unsigned long long>(now.tv_nsec) * 0xBF58476D1CE4E5B9ull
                           ^ static_cast<unsigned long long>(now.tv_sec) ^ attempt;
    mix ^= mix >> 31;
    static const char hex[] = "0123456789abcdef";
    std::string name(temporaryPrefix);
    for (size_t i = 0; i < temporaryDigits; ++i, mix >>= 4)
        name += hex[mix & 0xF];
    return name + temporarySuffix;
}

// A new temporary in the folder, locked for as long as this copy holds it open, so that
// another run cleaning up leftovers leaves it alone.
int createTemporary(int folder, std::string& name)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        name = temporaryName(attempt);
        const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            ::flock(fd, LOCK_EX | LOCK_NB);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// A run that was ended mid-copy left its temporary behind; on a device with room for one
// firmware file it would make every later copy fail. Only regular files of the temporary
// pattern go, never the source, and never one another copy still holds locked.
void removeLeftovers(int folder, const Source& source)
{
    DIR* listing = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        if (isTemporaryName(entry->d_name))
            names.emplace_back(entry->d_name);
    ::closedir(listing);
    for (const std::string& name : names) {
        Fd leftover(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat info;
        if (leftover.get() < 0 || ::fstat(leftover.get(), &info) != 0 || !S_ISREG(info.st_mode)
            || sameFile(info, source.seen))
            continue;
        if (::flock(leftover.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            continue;
        ::unlinkat(folder, name.c_str(), 0);
    }
}

// Tells the window's watch that the copy moved on, when there is one.
void progressed(Copy_Watch* watch)
{
    if (watch != nullptr)
        watch->progressed();
}

bool copyBytes(const Source& source, int out, Copy_Watch* watch)
{
    std::vector<char> buffer(chunkSize);
    const off_t size = source.seen.st_size;
    for (off_t done = 0; done < size;) {
        const size_t part = static_cast<size_t>(std::min<off_t>(size - done, static_cast<off_t>(buffer.size())));
        if (!readExactly(source.fd, buffer.data(), part, done) || !writeAll(out, buffer.data(), part))
            return false;
        progressed(watch);
        done += static_cast<off_t>(part);
    }
    return true;
}

// Reads the flushed temporary back from the device and compares it with the source. The
// kernel would answer a plain read from the pages the copy just wrote, which proves
// nothing about the device, so those pages are dropped first.
bool storedAsSource(const Source& source, int out, Copy_Watch* watch)
{
    if (::posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED) != 0)
        return false;
    std::vector<char> stored(chunkSize), original(chunkSize);
    const off_t size = source.seen.st_size;
    for (off_t done = 0; done < size;) {
        const size_t part = static_cast<size_t>(std::min<off_t>(size - done, static_cast<off_t>(stored.size())));
        if (!readExactly(out, stored.data(), part, done) || !readExactly(source.fd, original.data(), part, done)
            || std::memcmp(stored.data(), original.data(), part) != 0)
            return false;
        progressed(watch);
        done += static_cast<off_t>(part);
    }
    char extra;
    ssize_t got;
    while ((got = ::pread(out, &extra, 1, size)) < 0 && errno == EINTR) {
    }
    return got == 0;
}

enum class Outcome { copied, noSpace, failed };

Outcome outcomeOf(int error)
{
    return error == ENOSPC || error == EDQUOT ? Outcome::noSpace : Outcome::failed;
}

Outcome copyOnce(const Source& source, int folder, const std::string& name, Copy_Watch* watch)
{
    std::string temporary;
    Fd out(createTemporary(folder, temporary));
    if (out.get() < 0)
        return outcomeOf(errno);
    int error = 0;
    bool ok = copyBytes(source, out.get(), watch) && ::fsync(out.get()) == 0;
    if (!ok)
        error = errno;
    else
        progressed(watch);
    ok = ok && storedAsSource(source, out.get(), watch) && unchanged(source);
    if (!out.close() && ok) {
        ok = false;
        error = errno;
    }
    // A copy the window gave up on (its device stopped answering for too long) has had its
    // verdict shown: whatever it does once the device answers again, the firmware's name
    // stays as it was.
    if (ok && watch != nullptr && !watch->claimName()) {
        ok = false;
        error = 0;
    }
    if (ok) {
        if (::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0)
            return Outcome::copied;
        error = errno;
    }
    ::unlinkat(folder, temporary.c_str(), 0);
    return outcomeOf(error);
}

// Whether removing the old firmware file would make room for the new one: the space free
// now (the failed attempt's temporary is gone) and what the old file takes together hold
// the new firmware. Otherwise removing it would only leave the device without any.
bool roomOnceRemoved(int folder, const struct stat& old, const Source& source)
{
    struct statvfs space;
    if (::fstatvfs(folder, &space) != 0)
        return false;
    const unsigned long long free = static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
    return free + static_cast<unsigned long long>(old.st_size) >= static_cast<unsigned long long>(source.seen.st_size);
}

// The firmware's directory entry must reach the device too. Filesystems that cannot
// flush a folder on its own answer EINVAL; flushing the whole filesystem is then the way.
bool flushFolder(int folder)
{
    if (::fsync(folder) == 0)
        return true;
    if (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) {
#ifdef __linux__
        return ::syncfs(folder) == 0;
#else
        ::sync();
        return true;
#endif
    }
    return false;
}

} // namespace

bool copyFirmware(const wxString& source, const wxString& destination, Copy_Watch* watch)
{
    const wxCharBuffer sourcePath = source.fn_str();
    const wxCharBuffer destinationPath = destination.fn_str();
    if (!sourcePath.data() || !destinationPath.data() || !*destinationPath.data())
        return false;

    const std::string target(destinationPath.data());
    const std::string::size_type slash = target.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return false;

    Reader reader;
    if (!readerOf(reader))
        return false;
    Fd in(openSource(sourcePath.data(), reader));
    Source from{in.get(), {}};
    if (in.get() < 0 || !usableSource(from))
        return false;

    Fd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || !isMountRoot(folder.get()) || !onScannedFilesystem(folder.get(), folderPath))
        return false;

    // Started in the device's own folder, or through a link to the file on the device:
    // the destination is the only copy of the firmware. Replacing it, or removing it to
    // make room, would lose it; the copy is refused and the file left as it is.
    struct stat old;
    const bool hasOld = ::fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (hasOld && sameFile(old, from.seen))
        return false;

    removeLeftovers(folder.get(), from);

    Outcome outcome = copyOnce(from, folder.get(), name, watch);
    if (outcome == Outcome::noSpace && hasOld && S_ISREG(old.st_mode) && roomOnceRemoved(folder.get(), old, from)
        && !(watch != nullptr && watch->givenUp())) {
        // The old firmware file is about to be replaced anyway; on a small device the new
        // one may only fit once the old one is gone. Only that same regular file goes.
        struct stat now;
        if (::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, old)
            && !sameFile(now, from.seen) && ::unlinkat(folder.get(), name.c_str(), 0) == 0)
            outcome = copyOnce(from, folder.get(), name, watch);
    }
    if (outcome != Outcome::copied)
        return false;
    const bool flushed = flushFolder(folder.get());
    progressed(watch);
    return flushed;
}
