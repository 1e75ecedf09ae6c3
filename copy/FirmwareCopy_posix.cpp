// The firmware copy on Linux and other POSIX systems.
//
// wxCopyFile cannot be used here: it never flushes, so its "true" can come half a minute
// before the data leaves the page cache, and it fails after a complete copy on filesystems
// that refuse its final chmod (FAT and exFAT mounts), and it truncates the destination
// before writing, so a failed copy leaves a partial file the device would install.
//
// What is checked, in order, before the device sees the firmware's name:
// - the source is a regular file, not empty, opened without blocking (a FIFO would hang
//   the open for good), and no other program has it open for writing;
// - the destination folder is the root of a mounted filesystem, so a device unmounted
//   since it was detected (its mount folder now a plain folder on the host) gets nothing;
//   everything after that goes through the opened folder, not its path;
// - the destination is not the source itself;
// - the data is flushed, then read back from the device past the page cache and compared
//   with the source, and the source is still the size and age it was when opened.
#include "copy/FirmwareCopy.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The firmware file, opened with O_NONBLOCK: the open of a FIFO would otherwise wait for
// a writer that may never come. Anything but a regular file with content is refused (an
// empty one is what a browser leaves under the final name before its download starts).
bool usableSource(Source& source)
{
    if (::fstat(source.fd, &source.seen) != 0 || !S_ISREG(source.seen.st_mode) || source.seen.st_size <= 0)
        return false;
    const int flags = ::fcntl(source.fd, F_GETFL);
    if (flags < 0 || ::fcntl(source.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    return !hasWriter(source.fd);
}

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

bool copyBytes(const Source& source, int out)
{
    std::vector<char> buffer(chunkSize);
    const off_t size = source.seen.st_size;
    for (off_t done = 0; done < size;) {
        const size_t part = static_cast<size_t>(std::min<off_t>(size - done, static_cast<off_t>(buffer.size())));
        if (!readExactly(source.fd, buffer.data(), part, done) || !writeAll(out, buffer.data(), part))
            return false;
        done += static_cast<off_t>(part);
    }
    return true;
}

// Reads the flushed temporary back from the device and compares it with the source. The
// kernel would answer a plain read from the pages the copy just wrote, which proves
// nothing about the device, so those pages are dropped first.
bool storedAsSource(const Source& source, int out)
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

Outcome copyOnce(const Source& source, int folder, const std::string& name)
{
    std::string temporary;
    Fd out(createTemporary(folder, temporary));
    if (out.get() < 0)
        return outcomeOf(errno);
    int error = 0;
    bool ok = copyBytes(source, out.get()) && ::fsync(out.get()) == 0;
    if (!ok)
        error = errno;
    ok = ok && storedAsSource(source, out.get()) && unchanged(source);
    if (!out.close() && ok) {
        ok = false;
        error = errno;
    }
    if (ok) {
        if (::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0)
            return Outcome::copied;
        error = errno;
    }
    ::unlinkat(folder, temporary.c_str(), 0);
    return outcomeOf(error);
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

bool copyFirmware(const wxString& source, const wxString& destination, Copy_Watch* /*watch*/)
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

    Fd in(::open(sourcePath.data(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    Source from{in.get(), {}};
    if (in.get() < 0 || !usableSource(from))
        return false;

    Fd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || !isMountRoot(folder.get()))
        return false;

    // Started in the device's own folder, or through a link to the file on the device:
    // the destination is the only copy of the firmware. Replacing it, or removing it to
    // make room, would lose it; the copy is refused and the file left as it is.
    struct stat old;
    const bool hasOld = ::fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (hasOld && sameFile(old, from.seen))
        return false;

    removeLeftovers(folder.get(), from);

    Outcome outcome = copyOnce(from, folder.get(), name);
    if (outcome == Outcome::noSpace && hasOld && S_ISREG(old.st_mode)) {
        // The old firmware file is about to be replaced anyway; on a small device the new
        // one may only fit once the old one is gone. Only that same regular file goes.
        struct stat now;
        if (::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, old)
            && !sameFile(now, from.seen) && ::unlinkat(folder.get(), name.c_str(), 0) == 0)
            outcome = copyOnce(from, folder.get(), name);
    }
    return outcome == Outcome::copied && flushFolder(folder.get());
}
