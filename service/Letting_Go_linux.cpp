// The Linux process's sockets and pipes, closed before it ends at once (Letting_Go.h).
#include "service/Letting_Go.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tamo {
namespace way_out {

namespace {

// Whether descriptor `fd` is a file or folder in some filesystem (possibly on the device):
// /proc names those by their path, and sockets, pipes and the kernel's own objects
// otherwise. Reading the link asks the kernel alone, never the filesystem behind it.
bool namesAFile(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[2];
    const ssize_t length = ::readlink(link, target, sizeof target);
    // Unknown: counted as a file, so it is left alone.
    return length <= 0 || target[0] == '/';
}

}  // namespace

void letGoOfConnections()
{
    struct rlimit files;
    const rlim_t last =
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? files.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < last; ++fd) {
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1 && !namesAFile(static_cast<int>(fd)))
            ::close(static_cast<int>(fd));
    }
}

}  // namespace way_out
}  // namespace tamo
