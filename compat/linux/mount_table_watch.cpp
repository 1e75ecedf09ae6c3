// The kernel tells a reader of /proc/<pid>/mountinfo that the mount namespace has changed
// (a mount, an unmount, a remount, a move, also one propagated from a peer) by POLLPRI and
// POLLERR on the open file, once per reader: a poll that reports it also takes it back,
// so a poll made before the table is read again never misses a change made after that
// read. The descriptor shows the namespace the process had when it was opened, and a
// forked child shares it (and its change mark) with its parent: both are checked before
// it is trusted.
#include "mount_table_watch.h"

#include "linux_files.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace tamo::storage {

namespace {

using files::Descriptor;

std::atomic<unsigned long> parseCount{0};

// Which mount namespace a kernel table shows: its process's ns/mnt link, beside the table.
struct Namespace {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Namespace& other) const { return device == other.device && inode == other.inode; }
};

std::optional<Namespace> namespaceOf(const std::string& tablePath)
{
    const std::size_t slash = tablePath.rfind('/');
    if (slash == std::string::npos)
        return std::nullopt;
    struct stat link;
    if (::stat((tablePath.substr(0, slash) + "/ns/mnt").c_str(), &link) != 0)
        return std::nullopt;
    return Namespace{link.st_dev, link.st_ino};
}

bool isKernelTable(int fd)
{
    struct statfs filesystem;
    return ::fstatfs(fd, &filesystem) == 0 && filesystem.f_type == PROC_SUPER_MAGIC;
}

// True unless the kernel marks a change since the last poll (or the poll fails).
bool unchangedSinceLastPoll(int fd)
{
    pollfd watch{fd, POLLPRI, 0};
    int ready;
    do
        ready = ::poll(&watch, 1, 0);
    while (ready < 0 && errno == EINTR);
    return ready == 0 || (ready > 0 && (watch.revents & (POLLPRI | POLLERR | POLLNVAL)) == 0);
}

// The one table the process's passes read. Allocated once and never destroyed, so that a
// detection thread still in a pass while the process exits never meets a destroyed lock.
class Watch {
public:
    std::shared_ptr<const MountTable> current(const std::string& path)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (path != path_)
            forget(path);
        if (kernelTable_.valid()) {
            if (::getpid() == pid_ && namespaceOf(path_) == namespace_) {
                if (unchangedSinceLastPoll(kernelTable_.get()) && table_)
                    return table_;
                if (::lseek(kernelTable_.get(), 0, SEEK_SET) == 0 &&
                    files::readToEnd(kernelTable_.get(), read_))
                    return take();
            }
            forget(path);
        }
        Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid())
            return nullptr;
        if (!files::readToEnd(file.get(), read_))
            return nullptr;
        if (isKernelTable(file.get())) {
            // The open file's change mark starts at the namespace's state when it was opened:
            // the text just read is at least that recent.
            if (std::optional<Namespace> ns = namespaceOf(path)) {
                kernelTable_ = std::move(file);
                pid_ = ::getpid();
                namespace_ = *ns;
            }
        }
        return take();
    }

private:
    void forget(const std::string& path)
    {
        path_ = path;
        kernelTable_.reset();
        table_.reset();
        text_.clear();
    }

    // The table of the text just read, parsed unless it is the text parsed last. The two
    // texts change places, so that a table read at every pass (a fixture's file) takes no
    // new memory while it stays the same.
    std::shared_ptr<const MountTable> take()
    {
        if (table_ && read_ == text_)
            return table_;
        table_ = std::make_shared<const MountTable>(read_);
        std::swap(text_, read_);
        ++parseCount;
        return table_;
    }

    std::mutex lock_;
    std::string path_;
    Descriptor kernelTable_;  // open while path_ is a kernel table whose changes can be watched
    pid_t pid_ = 0;           // the process that opened it
    Namespace namespace_;     // the mount namespace it shows
    std::string text_;        // the text table_ was parsed from
    std::string read_;        // the text read last
    std::shared_ptr<const MountTable> table_;
};

Watch& watch()
{
    static Watch* const instance = new Watch;
    return *instance;
}

} // namespace

std::shared_ptr<const MountTable> currentMountTable(const std::string& path)
{
    return watch().current(path);
}

unsigned long mountTableParses()
{
    return parseCount.load();
}

} // namespace tamo::storage
