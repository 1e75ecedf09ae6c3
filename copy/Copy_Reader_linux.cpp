// Reading the firmware with the rights of the user the program works for (see
// Copy_Reader_linux.h).
#include "copy/Copy_Reader_linux.h"

#include "linux_files.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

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
    explicit ReadingAs(const Copy_Reader& reader)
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

} // namespace

bool copyReaderOf(Copy_Reader& reader)
{
    uid_t uid = ::getuid();
    bool named = false;
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"})
        if (const char* value = ::getenv(name)) {
            // Digits only; -1 names no user.
            std::uint64_t id = 0;
            if (!tamo::files::parseDecimal(value, std::numeric_limits<uid_t>::max() - 1, id))
                return false;
            uid = static_cast<uid_t>(id);
            named = true;
            break;
        }
    // Plain root, no invoking user named: the owner of the folder the program was started
    // in, when that is not root, is whose folder the firmware was found in.
    struct stat here;
    if (!named && uid == 0 && ::geteuid() == 0) {
        if (::stat(".", &here) != 0)
            return false;
        uid = here.st_uid;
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

// The name is looked at first through a handle that opens nothing (O_PATH): the open of a
// device node, a tape drive or a FIFO can have effects of its own (rewinding a tape,
// waking a FIFO's writer), so none is ever opened. The file behind that handle is then
// opened through /proc, which checks the reader's right to read it and cannot reach
// another file than the one looked at.
int openSourceAs(const char* path, const Copy_Reader& reader)
{
    ReadingAs as(reader);
    if (!as.ok())
        return -1;
    tamo::files::Descriptor where(::open(path, O_PATH | O_CLOEXEC));
    struct stat info;
    if (where.get() < 0 || ::fstat(where.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    const std::string handle = "/proc/self/fd/" + std::to_string(where.get());
    tamo::files::Descriptor file(::open(handle.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0 || !as.restore())
        return -1;
    return file.release();
}
