// The firmware copy on Linux and other POSIX systems.
//
// wxCopyFile cannot be used here: it never flushes, so its "true" can come half a minute
// before the data leaves the page cache, and it fails after a complete copy on filesystems
// that refuse its final chmod (FAT and exFAT mounts), and it truncates the destination
// before writing, so a failed copy leaves a partial file the device would install.
#include "copy/FirmwareCopy.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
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

bool copyContents(int in, int out)
{
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        if (!writeAll(out, buffer.data(), static_cast<size_t>(got)))
            return false;
    }
}

// Creates a new file beside the destination under a name the device does not take for
// firmware (hidden, and not ending in the firmware's extension).
int createTemporary(const std::string& folder, const std::string& base, std::string& path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = folder + "/." + base + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt)
             + ".part";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// A folder whose entries must reach the device. Filesystems that cannot flush a folder
// on its own answer EINVAL; flushing everything is then the only way to be sure.
bool flushFolder(const std::string& folder)
{
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return false;
    if (::fsync(dir.get()) == 0)
        return true;
    if (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) {
        ::sync();
        return true;
    }
    return false;
}

enum class Outcome { copied, noSpace, failed };

Outcome copyOnce(int in, const std::string& folder, const std::string& base, const std::string& target)
{
    if (::lseek(in, 0, SEEK_SET) != 0)
        return Outcome::failed;
    std::string temporary;
    Fd out(createTemporary(folder, base, temporary));
    if (out.get() < 0)
        return errno == ENOSPC || errno == EDQUOT ? Outcome::noSpace : Outcome::failed;
    bool written = copyContents(in, out.get());
    int error = errno;
    if (written) {
        written = ::fsync(out.get()) == 0;
        error = errno;
    }
    if (!out.close() && written) {
        written = false;
        error = errno;
    }
    if (written && ::rename(temporary.c_str(), target.c_str()) == 0)
        return Outcome::copied;
    if (written)
        error = errno;
    ::unlink(temporary.c_str());
    return error == ENOSPC || error == EDQUOT ? Outcome::noSpace : Outcome::failed;
}

} // namespace

bool copyFirmware(const wxString& source, const wxString& destination)
{
    const wxCharBuffer sourcePath = source.fn_str();
    const wxCharBuffer destinationPath = destination.fn_str();
    if (!sourcePath.data() || !destinationPath.data() || !*destinationPath.data())
        return false;

    Fd in(::open(sourcePath.data(), O_RDONLY | O_CLOEXEC));
    struct stat sourceInfo;
    if (in.get() < 0 || ::fstat(in.get(), &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode))
        return false;

    const std::string target(destinationPath.data());
    const std::string::size_type slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty())
        return false;

    Outcome outcome = copyOnce(in.get(), folder, base, target);
    if (outcome == Outcome::noSpace) {
        // The old firmware file is about to be replaced anyway; on a small device the new
        // one may only fit once the old one is gone. Only a regular file is removed.
        struct stat old;
        if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::unlink(target.c_str()) == 0)
            outcome = copyOnce(in.get(), folder, base, target);
    }
    return outcome == Outcome::copied && flushFolder(folder);
}
