// The block device under a FUSE-served filesystem (see Copy_Block_linux.h).
#include "copy/Copy_Block_linux.h"

#include <cstring>
#include <fstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace {

const long fuseMagic = 0x65735546; // FUSE_SUPER_MAGIC

bool isBlockDevice(const std::string& path, dev_t device)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISBLK(info.st_mode) && info.st_rdev == device;
}

// The node of block device `device` in /dev: the name the kernel gives it, or, where sysfs
// does not tell (a folder mounted over it), whichever node in /dev has that number.
std::string nodeOf(dev_t device)
{
    const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::ifstream uevent("/sys/dev/block/" + number + "/uevent");
    std::string line;
    while (std::getline(uevent, line))
        if (line.compare(0, 8, "DEVNAME=") == 0 && isBlockDevice("/dev/" + line.substr(8), device))
            return "/dev/" + line.substr(8);
    std::string found;
    if (DIR* dev = ::opendir("/dev")) {
        while (const dirent* entry = ::readdir(dev))
            if (found.empty() && entry->d_type == DT_BLK && isBlockDevice(std::string("/dev/") + entry->d_name, device))
                found = std::string("/dev/") + entry->d_name;
        ::closedir(dev);
    }
    return found;
}

} // namespace

void Copy_Block_Device::find(int folder)
{
    struct statfs kind;
    struct stat info;
    fuse_ = ::fstatfs(folder, &kind) == 0 && kind.f_type == fuseMagic;
    // A FUSE filesystem of its own (no block device) has an anonymous device number,
    // major 0.
    if (!fuse_ || ::fstat(folder, &info) != 0 || major(info.st_dev) == 0)
        return;
    const std::string node = nodeOf(info.st_dev);
    if (!node.empty())
        device_.reset(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

bool Copy_Block_Device::writeBack()
{
    return ::sync_file_range(device_.get(), 0, 0,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)
        == 0;
}

bool Copy_Block_Device::dropCache()
{
    return ::ioctl(device_.get(), BLKFLSBUF, 0) == 0;
}
