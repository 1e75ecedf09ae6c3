// The kernel's mount table (/proc/<pid>/mountinfo): its lines parsed, and which mounts are
// in sight, that is, which folder a file written there really lands on.
#ifndef TAMO_COMPAT_LINUX_MOUNT_TABLE_H
#define TAMO_COMPAT_LINUX_MOUNT_TABLE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamo::storage {

// One line of the mount table that names a mounted filesystem.
struct MountEntry {
    unsigned id = 0;         // the mount's id, as statx(STATX_MNT_ID) reports it for its files
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;        // the directory of the filesystem that is mounted, unescaped
    std::string mountPoint;  // where it is mounted, unescaped
    bool readOnly = false;   // the mount, or the filesystem under it, takes no writes
};

// A mount table parsed once, asked many times. Lines that do not have the fields a mount
// line must have (ids, major:minor, root, mount point) are left out, and so are mounts out
// of sight: those a later line mounts over, at the same folder or at a folder above it
// (unless that later mount is one they are themselves mounted on). A file written under a
// hidden mount's folder lands on the filesystem on top. Whether a mount is hidden depends
// on every later line, so it is decided only over the whole table.
class MountTable {
public:
    explicit MountTable(std::string_view text);

    // The mounts in sight, in table order.
    std::vector<MountEntry> visible() const;
    // The mounts in sight of the filesystem on major:minor, in table order.
    std::vector<MountEntry> visibleOf(unsigned major, unsigned minor) const;

private:
    struct Line {
        unsigned parent;
        MountEntry entry;
    };
    bool hiddenByLater(std::size_t at) const;

    std::vector<Line> lines_;
    std::unordered_map<unsigned, std::size_t> byId_;  // a line by its mount id
};

// Undoes the octal escapes (\040 space, \011 tab, \012 newline, \134 backslash, any \ooo)
// the kernel writes into the mount table; anything else is kept as it stands.
std::string unescapeMountField(std::string_view field);

// Parses /proc/<pid>/mountinfo text: the mounts in sight, as MountTable gives them.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The logical disk id of a mount point: the mount point followed by "/", so that the id
// followed directly by a file name names that file on the mounted filesystem.
std::string logicalDiskId(const std::string& mountPoint);

} // namespace tamo::storage

#endif // TAMO_COMPAT_LINUX_MOUNT_TABLE_H
