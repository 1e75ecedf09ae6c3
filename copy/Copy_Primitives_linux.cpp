// The copy's primitives on Linux (see Copy_Primitives.h).
//
// wxCopyFile cannot be used here: it never flushes, so its "true" can come half a minute
// before the data leaves the page cache, and it fails after a complete copy on filesystems
// that refuse its final chmod (FAT and exFAT mounts), and it truncates the destination
// before writing, so a failed copy leaves a partial file the device would install.
//
// The destination folder must be the root of a mounted filesystem (a device unmounted
// since it was detected leaves its mount folder behind as a plain folder of the filesystem
// above it), and, for a volume detection identified, that very filesystem (its device
// number and mount id: something mounted over the device's folder since then is not the
// device). Everything after the folder's open goes through the opened folder, not its path.
#include "copy/Copy_Primitives.h"

#include "copy/Copy_Block_linux.h"
#include "copy/Copy_Names.h"
#include "copy/Copy_Reader_linux.h"

#include "linux_files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using tamo::files::Descriptor;

namespace {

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

Copy_Primitives::Result resultOf(int error)
{
    return error == ENOSPC || error == EDQUOT ? Copy_Primitives::noSpace : Copy_Primitives::failed;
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
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

// Whether the opened folder is the root of a mounted filesystem. Kernels before 5.8 do not
// say so themselves: there a folder on another device than its parent is one, and so is
// the system's root.
bool isMountRoot(int folder)
{
    struct statx info;
    if (::statx(folder, "", AT_EMPTY_PATH, STATX_INO, &info) == 0
        && (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    struct stat self, parent;
    if (::fstat(folder, &self) != 0 || ::fstatat(folder, "..", &parent, 0) != 0)
        return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

class Linux_Primitives : public Copy_Primitives {
public:
    bool openSource(const wxString& path) override;
    std::uint64_t sourceSize() const override { return static_cast<std::uint64_t>(seen_.st_size); }
    bool readSource(std::uint64_t offset, char* data, std::size_t size) override
    {
        return readExactly(source_.get(), data, size, static_cast<off_t>(offset));
    }
    bool sourceUnchanged() override;

    bool openFolder(const wxString& destination) override;
    bool onVolume(const Drive_Volume& volume) override;
    Target lookAtTarget(std::uint64_t& size) override;
    bool freeSpace(std::uint64_t& bytes) override;
    std::uint64_t allocationUnit() override
    {
        struct statvfs space;
        return ::fstatvfs(folder_.get(), &space) == 0 ? space.f_frsize : 0;
    }
    std::vector<std::string> temporaryNames() override;
    Leftover lookAtLeftover(const std::string& name) override;
    void removeLeftover() override;

    Result createTemporary(const std::string& name) override;
    Result write(const char* data, std::size_t size) override;
    Result flushBehind(std::uint64_t written, std::uint64_t& stored) override;
    Result flush() override { return ::fsync(out_.get()) == 0 ? done : resultOf(errno); }
    bool beginReadBack() override;
    bool readBack(std::uint64_t offset, char* data, std::size_t size) override
    {
        return readExactly(out_.get(), data, size, static_cast<off_t>(offset));
    }
    bool endReadBack(std::uint64_t size) override;
    bool closeTemporary() override { return out_.close(); }
    void removeTemporary() override;
    bool prepareNaming() override { return true; }
    Result setOldAside(const std::string& name) override;
    bool restoreOld() override;
    bool nameTemporary() override;
    bool storeName() override { return storeEntry(name_, written_); }
    void removeSetAside() override;
    bool removeOldTarget() override;
    Folder_Flush flushFolder() override;

private:
    bool oldStillUnderName();
    bool storeEntry(const std::string& name, const struct stat& file);

    Descriptor source_, folder_, out_, leftover_;
    struct stat seen_ {};
    struct stat old_ {};
    struct stat written_ {}; // the temporary, whatever its name
    std::string name_, temporary_, leftoverName_, setAside_;
    Copy_Block_Device block_;
    std::uint64_t pushed_ = 0, waited_ = 0; // of the temporary: pushed to the device, and known to be there
};

bool Linux_Primitives::openSource(const wxString& path)
{
    const wxCharBuffer name = path.fn_str();
    Copy_Reader reader;
    if (!name.data() || !copyReaderOf(reader))
        return false;
    source_.reset(openSourceAs(name.data(), reader));
    // Anything but a regular file is refused. The open's O_NONBLOCK is taken off again.
    if (!source_.valid() || ::fstat(source_.get(), &seen_) != 0 || !S_ISREG(seen_.st_mode))
        return false;
    const int flags = ::fcntl(source_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(source_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    return !hasWriter(source_.get());
}

// The copy takes exactly the size seen at the open; a source whose size or modification
// time is different by the end was being changed under the copy.
bool Linux_Primitives::sourceUnchanged()
{
    struct stat now;
    return ::fstat(source_.get(), &now) == 0 && sameFile(now, seen_) && now.st_size == seen_.st_size
        && now.st_mtim.tv_sec == seen_.st_mtim.tv_sec && now.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec;
}

bool Linux_Primitives::openFolder(const wxString& destination)
{
    const wxCharBuffer path = destination.fn_str();
    if (!path.data() || !*path.data())
        return false;
    const std::string target(path.data());
    const std::string::size_type slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    name_ = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..")
        return false;
    folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_.valid() || !isMountRoot(folder_.get()))
        return false;
    block_.find(folder_.get());
    return true;
}

// Between detection and the copy another filesystem may have been mounted over the
// device's (or over a folder above it): the folder opened is then that one's, a mount
// root as well, and only its device number and mount id tell it from the device's.
bool Linux_Primitives::onVolume(const Drive_Volume& volume)
{
    struct stat info;
    if (::fstat(folder_.get(), &info) != 0 || info.st_dev != makedev(volume.major, volume.minor))
        return false;
    // Kernels before 5.8 give no mount id: the device number is all there is.
    struct statx mount;
    if (::statx(folder_.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &mount) == 0 && (mount.stx_mask & STATX_MNT_ID) != 0)
        return mount.stx_mnt_id == volume.mountId;
    return true;
}

Copy_Primitives::Target Linux_Primitives::lookAtTarget(std::uint64_t& size)
{
    if (::fstatat(folder_.get(), name_.c_str(), &old_, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? absent : unknown;
    if (sameFile(old_, seen_))
        return sourceItself;
    if (!S_ISREG(old_.st_mode))
        return otherKind;
    size = static_cast<std::uint64_t>(old_.st_size);
    return regularFile;
}

std::vector<std::string> Linux_Primitives::temporaryNames()
{
    std::vector<std::string> names;
    DIR* listing = ::fdopendir(::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing)
        return names;
    while (const dirent* entry = ::readdir(listing))
        if (std::strncmp(entry->d_name, copyTemporaryPrefix, std::strlen(copyTemporaryPrefix)) == 0)
            names.emplace_back(entry->d_name);
    ::closedir(listing);
    return names;
}

// Looked at through a handle that opens nothing (O_PATH); only a regular file is then
// opened, through that handle, for the lock every copy holds on its temporary.
Copy_Primitives::Leftover Linux_Primitives::lookAtLeftover(const std::string& name)
{
    leftover_.reset();
    const Descriptor where(::openat(folder_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!where.valid() || ::fstat(where.get(), &info) != 0)
        return Leftover::unknown;
    if (!S_ISREG(info.st_mode))
        return Leftover::notAFile;
    if (sameFile(info, seen_))
        return Leftover::theSource;
    const std::string handle = "/proc/self/fd/" + std::to_string(where.get());
    leftover_.reset(::open(handle.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!leftover_.valid())
        return Leftover::unknown;
    if (::flock(leftover_.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        leftover_.reset();
        return Leftover::inUse;
    }
    leftoverName_ = name;
    return Leftover::leftBehind;
}

void Linux_Primitives::removeLeftover()
{
    if (leftover_.valid())
        ::unlinkat(folder_.get(), leftoverName_.c_str(), 0);
    leftover_.reset();
}

bool Linux_Primitives::freeSpace(std::uint64_t& bytes)
{
    struct statvfs space;
    if (::fstatvfs(folder_.get(), &space) != 0)
        return false;
    bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    return true;
}

// A new temporary in the folder, locked for as long as this copy holds it open, so that
// another run cleaning up leftovers leaves it alone.
Copy_Primitives::Result Linux_Primitives::createTemporary(const std::string& name)
{
    out_.reset(::openat(folder_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out_.valid())
        return errno == EEXIST ? nameTaken : resultOf(errno);
    ::flock(out_.get(), LOCK_EX | LOCK_NB);
    if (::fstat(out_.get(), &written_) != 0)
        return resultOf(errno);
    temporary_ = name;
    pushed_ = waited_ = 0;
    return done;
}

Copy_Primitives::Result Linux_Primitives::write(const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(out_.get(), data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return resultOf(errno);
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return done;
}

// Each piece is pushed to the device as soon as it is written, and the copy waits for the
// piece before it, so the device is kept busy and no wait covers more than two pieces: a
// slow device moves the watch every piece, and the final flush finds little left to do.
// The pushes reach the device without asking it to empty its own write cache (that is
// the final flush's job), which would cost more than the data on a fast one. A FUSE
// daemon takes the data in its write() already; one over a block device keeps it in that
// device's cache, which is pushed to the device instead.
Copy_Primitives::Result Linux_Primitives::flushBehind(std::uint64_t written, std::uint64_t& stored)
{
    if (block_.fuse()) {
        if (block_.present() && !block_.writeBack())
            return resultOf(errno);
        stored = written;
        return done;
    }
    const int wait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (::sync_file_range(out_.get(), static_cast<off_t>(pushed_), static_cast<off_t>(written - pushed_),
                          SYNC_FILE_RANGE_WRITE)
            != 0
        || ::sync_file_range(out_.get(), static_cast<off_t>(waited_), static_cast<off_t>(pushed_ - waited_), wait)
               != 0)
        return resultOf(errno);
    stored = waited_ = pushed_;
    pushed_ = written;
    return done;
}

// The kernel would answer a plain read from the pages the copy just wrote, which proves
// nothing about the device, so those pages are dropped first; under a FUSE daemon that
// reads a block device, that device's buffer cache too.
bool Linux_Primitives::beginReadBack()
{
    if (block_.present() && !block_.dropCache())
        return false;
    return ::posix_fadvise(out_.get(), 0, 0, POSIX_FADV_DONTNEED) == 0;
}

bool Linux_Primitives::endReadBack(std::uint64_t size)
{
    char extra;
    ssize_t got;
    while ((got = ::pread(out_.get(), &extra, 1, static_cast<off_t>(size))) < 0 && errno == EINTR) {
    }
    return got == 0;
}

void Linux_Primitives::removeTemporary()
{
    if (temporary_.empty())
        return;
    out_.close();
    ::unlinkat(folder_.get(), temporary_.c_str(), 0);
    temporary_.clear();
}

// Only the very regular file lookAtTarget saw under the name is ever moved or removed, and
// never the source.
bool Linux_Primitives::oldStillUnderName()
{
    struct stat now;
    return ::fstatat(folder_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode)
        && sameFile(now, old_) && !sameFile(now, seen_);
}

// The file under `name` must be `file`; its own flush is what writes its entry on vfat
// (the entry there belongs to the file: a rename leaves the new entry without clusters or
// size until then), and on exFAT and ext4 it takes the folder's entries with it.
bool Linux_Primitives::storeEntry(const std::string& name, const struct stat& file)
{
    const Descriptor named(::openat(folder_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info;
    return named.valid() && ::fstat(named.get(), &info) == 0 && sameFile(info, file) && ::fsync(named.get()) == 0;
}

// The name it goes to is free (the names are random and hidden; one taken is another
// run's): looked at first, since not every filesystem takes RENAME_NOREPLACE.
Copy_Primitives::Result Linux_Primitives::setOldAside(const std::string& name)
{
    if (!oldStillUnderName())
        return failed;
    struct stat now;
    if (::fstatat(folder_.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return nameTaken;
    if (::renameat(folder_.get(), name_.c_str(), folder_.get(), name.c_str()) != 0)
        return failed;
    setAside_ = name;
    if (storeEntry(setAside_, old_))
        return done;
    restoreOld();
    return failed;
}

bool Linux_Primitives::restoreOld()
{
    if (setAside_.empty() || ::renameat(folder_.get(), setAside_.c_str(), folder_.get(), name_.c_str()) != 0)
        return false;
    setAside_.clear();
    return storeEntry(name_, old_);
}

void Linux_Primitives::removeSetAside()
{
    if (!setAside_.empty())
        ::unlinkat(folder_.get(), setAside_.c_str(), 0);
    setAside_.clear();
}

bool Linux_Primitives::nameTemporary()
{
    if (::renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0)
        return false;
    temporary_.clear();
    return true;
}

bool Linux_Primitives::removeOldTarget()
{
    return oldStillUnderName() && ::unlinkat(folder_.get(), name_.c_str(), 0) == 0;
}

// A filesystem that cannot flush a folder on its own answers EINVAL (or ENOTSUP): the
// whole filesystem is flushed then.
Copy_Primitives::Folder_Flush Linux_Primitives::flushFolder()
{
    if (::fsync(folder_.get()) == 0)
        return Folder_Flush::flushed;
    if (errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP)
        return Folder_Flush::failed;
    return ::syncfs(folder_.get()) == 0 ? Folder_Flush::flushed : Folder_Flush::failed;
}

} // namespace

std::unique_ptr<Copy_Primitives> platformCopyPrimitives()
{
    return std::make_unique<Linux_Primitives>();
}
