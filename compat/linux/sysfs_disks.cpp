#include "sysfs_disks.h"

#include "mount_table_watch.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamo::storage {

namespace {

using files::Descriptor;
using files::parseDecimal;
using files::readAttribute;
using files::trimBlanks;

bool entryExists(int dir, const char* path)
{
    struct stat info;
    return ::fstatat(dir, path, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// A name that can only be one entry of a folder.
bool isPlainName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

void attachMounts(Partition& partition, const std::vector<MountEntry>& mounts)
{
    // Windows gives a volume one drive letter, and it takes writes. A filesystem mounted
    // twice, once read-only (a second view made by a file manager, a bind remounted
    // read-only), must not hand out the view the firmware cannot be written to while a
    // writable one exists.
    for (bool readOnly : {false, true})
        for (const MountEntry& m : mounts) {
            // A bind mount of a folder inside the filesystem is not the volume: a file
            // copied there would not land in the device's root, so only whole-filesystem
            // mounts count.
            if (m.major == partition.major && m.minor == partition.minor && m.root == "/" &&
                m.readOnly == readOnly) {
                partition.mountPoints.push_back(m.mountPoint);
                partition.mountIds.push_back(m.id);
            }
        }
}

// The last component of the symbolic link at `path` (relative to `dir`): the name of a
// sysfs link's target ("scsi" of ../../bus/scsi); nothing when it is no link.
std::optional<std::string> linkName(int dir, const std::string& path)
{
    char link[PATH_MAX];
    const ssize_t length = ::readlinkat(dir, path.c_str(), link, sizeof link);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link)
        return std::nullopt;
    const std::string_view target(link, static_cast<std::size_t>(length));
    const std::size_t slash = target.rfind('/');
    return std::string(target.substr(slash == std::string_view::npos ? 0 : slash + 1));
}

// Whether a unit on the SCSI bus (USB mass storage is one) is a disk: what the kernel's
// disk driver "sd" took, as Windows' disk driver takes the same units. sd takes
// direct-access (peripheral type 0), optical-memory (7), reduced-block-commands (14, as
// some cheap USB sticks report themselves) and zoned (20) units; CD/DVD units go to "sr"
// and are never disks, tapes and the rest have no block device. A unit whose driver link
// cannot be read is judged by the same types.
bool isScsiDisk(int block, const std::string& device)
{
    if (const std::optional<std::string> driver = linkName(block, device + "/driver"))
        return *driver == "sd";
    unsigned type = 0;
    const std::optional<std::string> text = readAttribute(block, (device + "/type").c_str());
    return text && parseDecimal(trimBlanks(*text), type) && (type == 0 || type == 7 || type == 14 || type == 20);
}

} // namespace

// Windows lists as disk drives (Win32_DiskDrive) what its disk driver claims; an optical
// unit is a Win32_CDROMDrive. Many USB gadgets show a second, optical unit (a driver CD)
// under the same vendor name beside their disk, both on the SCSI bus of the USB
// mass-storage link: of SCSI devices only those the disk driver took are disks. Block
// devices on other buses (virtio, NVMe, MMC) are disks by their kind.
// Only block devices backed by hardware have a "device" link at all; loop, ram, zram and
// device-mapper nodes have none and are no disk drives (a machine with snaps has dozens
// of loop devices: one look each). `name` is a folder of the open /sys/block `block`.
bool isDiskDrive(int block, const std::string& name)
{
    const std::string device = name + "/device";
    if (!entryExists(block, device.c_str()))
        return false;
    const std::optional<std::string> bus = linkName(block, device + "/subsystem");
    return !bus || *bus != "scsi" || isScsiDisk(block, device);
}

namespace {

struct NumberedPartition {
    unsigned number;
    Partition partition;
};

// What of a disk drive a query needs read.
enum DiskParts { kCaption = 1, kPartitions = 2 };

// The disk drive block/<name> (relative to the open folder `block`): false when it is no
// disk drive. Reads its caption, its partitions or both, as `parts` asks: the drive query
// needs only captions, the partition query only partitions.
bool readDiskAt(int block, const std::string& name, int parts,
                const std::vector<MountEntry>& mounts, Disk& disk)
{
    disk = Disk();
    disk.name = name;
    if (!isDiskDrive(block, name))
        return false;
    if ((parts & kCaption) != 0)
        disk.caption = readCaption(block, name);
    if ((parts & kPartitions) == 0)
        return true;

    std::vector<NumberedPartition> numbered;
    for (const std::string& child : files::listNames(block, name.c_str())) {
        if (child.size() <= name.size() || child.compare(0, name.size(), name) != 0)
            continue;
        const std::string partDir = name + "/" + child;
        // Attributes read inside it prove it a folder.
        std::optional<std::string> number = readAttribute(block, (partDir + "/partition").c_str());
        std::optional<std::string> dev = readAttribute(block, (partDir + "/dev").c_str());
        if (!number || !dev)
            continue;
        NumberedPartition p{UINT_MAX, Partition()};
        p.partition.name = child;
        if (!parseDevNumbers(*dev, p.partition.major, p.partition.minor))
            continue;
        if (!parseDecimal(trimBlanks(*number), p.number))
            p.number = UINT_MAX;
        numbered.push_back(std::move(p));
    }
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const NumberedPartition& a, const NumberedPartition& b) {
                         return a.number < b.number;
                     });
    for (NumberedPartition& p : numbered) {
        attachMounts(p.partition, mounts);
        disk.partitions.push_back(std::move(p.partition));
    }

    // A disk formatted without a partition table (a "superfloppy", as many small USB
    // devices come) carries its filesystem on the whole disk: it is its own partition.
    // A reader without a medium reports size 0 and has none.
    if (disk.partitions.empty()) {
        Partition whole;
        whole.name = name;
        std::optional<std::string> size = readAttribute(block, (name + "/size").c_str());
        std::optional<std::string> dev = readAttribute(block, (name + "/dev").c_str());
        bool empty = size && trimBlanks(*size) == "0";
        if (dev && parseDevNumbers(*dev, whole.major, whole.minor) && !empty) {
            attachMounts(whole, mounts);
            disk.partitions.push_back(std::move(whole));
        }
    }
    return true;
}

} // namespace

namespace {

// What Windows' disk drivers put after a USB unit's INQUIRY vendor and product in the
// drive's caption: the mass-storage driver of bulk-only devices (sticks, card readers,
// which Linux's usb-storage takes) " USB Device", the USB Attached SCSI driver (Linux's
// uas) " SCSI Disk Device"; nothing for a disk on any other link.
std::string_view linkSuffix(int block, const std::string& name)
{
    const std::string device = name + "/device";
    if (linkName(block, device + "/subsystem") != "scsi")
        return {};
    // A SCSI unit hangs under its target, the target under its host, and the host under
    // the device whose driver made it: for USB storage, the USB interface.
    const std::string maker = device + "/../../..";
    if (linkName(block, maker + "/subsystem") != "usb")
        return {};
    const std::optional<std::string> driver = linkName(block, maker + "/driver");
    if (driver == "usb-storage")
        return " USB Device";
    if (driver == "uas")
        return " SCSI Disk Device";
    return {};
}

} // namespace

std::string readCaption(int block, const std::string& name)
{
    std::string caption = joinCaption(readAttribute(block, (name + "/device/vendor").c_str()).value_or(""),
                                      readAttribute(block, (name + "/device/model").c_str()).value_or(""));
    const std::string_view suffix = linkSuffix(block, name);
    if (!suffix.empty())
        caption += caption.empty() ? suffix.substr(1) : suffix;
    return caption;
}

std::string joinCaption(std::string_view vendor, std::string_view model)
{
    vendor = trimBlanks(vendor);
    model = trimBlanks(model);
    std::string caption(vendor);
    if (!caption.empty() && !model.empty())
        caption += ' ';
    caption += model;
    return caption;
}

int openBlockFolder(const std::string& sysfsRoot)
{
    return ::open((sysfsRoot + "/block").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::vector<Disk> readDisks(const std::string& sysfsRoot, const std::vector<MountEntry>& mounts)
{
    std::vector<Disk> disks;
    Descriptor block(openBlockFolder(sysfsRoot));
    for (const std::string& name : files::listNames(block.get(), ".")) {
        Disk disk;
        if (readDiskAt(block.get(), name, kCaption | kPartitions, mounts, disk))
            disks.push_back(std::move(disk));
    }
    return disks;
}

std::vector<Partition> readPartitions(const std::string& sysfsRoot, const std::string& diskName)
{
    Disk disk;
    if (!isPlainName(diskName))
        return {};
    Descriptor block(openBlockFolder(sysfsRoot));
    if (block.get() < 0 || !readDiskAt(block.get(), diskName, kPartitions, {}, disk))
        return {};
    return disk.partitions;
}

std::vector<Partition> readPartitionMounts(const std::string& sysfsRoot,
                                           const std::string& mountTablePath,
                                           const std::string& partitionName)
{
    // A partition is a child of the disk whose name begins its own ("sdb" of "sdb1",
    // "nvme0n1" of "nvme0n1p2"), or the whole disk: only the disks named by a beginning
    // of the partition's name are looked at, shortest first (the order of a sorted
    // listing), so the cost does not grow with the machine's number of disks; of those,
    // only the one partition is read. The mount table is looked at once it is found.
    std::vector<Partition> found;
    if (!isPlainName(partitionName))
        return found;
    Descriptor block(openBlockFolder(sysfsRoot));
    if (block.get() < 0)
        return found;
    for (std::size_t length = 1; length <= partitionName.size(); ++length) {
        const std::string name = partitionName.substr(0, length);
        if (!isPlainName(name) || !isDiskDrive(block.get(), name))
            continue;
        if (length < partitionName.size()) {
            // A partition of that disk: its folder with the attributes a partition has.
            const std::string partDir = name + "/" + partitionName;
            std::optional<std::string> number = readAttribute(block.get(), (partDir + "/partition").c_str());
            std::optional<std::string> dev = readAttribute(block.get(), (partDir + "/dev").c_str());
            Partition partition;
            partition.name = partitionName;
            if (number && dev && parseDevNumbers(*dev, partition.major, partition.minor))
                found.push_back(std::move(partition));
        } else {
            // The disk itself, which is its own partition only when it has no other.
            Disk disk;
            if (readDiskAt(block.get(), name, kPartitions, {}, disk))
                for (Partition& partition : disk.partitions)
                    if (partition.name == partitionName)
                        found.push_back(std::move(partition));
        }
    }
    if (found.empty())
        return found;
    const std::shared_ptr<const MountTable> table = currentMountTable(mountTablePath);
    if (table)
        for (Partition& partition : found)
            attachMounts(partition, table->visibleOf(partition.major, partition.minor));
    return found;
}

std::vector<Disk> readStorage(const std::string& sysfsRoot, const std::string& mountTablePath)
{
    const std::shared_ptr<const MountTable> table = currentMountTable(mountTablePath);
    return readDisks(sysfsRoot, table ? table->visible() : std::vector<MountEntry>());
}

} // namespace tamo::storage
