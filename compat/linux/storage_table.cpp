#include "storage_table.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace tamo::storage {

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool parseUnsigned(std::string_view s, unsigned& out)
{
    if (s.empty() || s.size() > 10)
        return false;
    unsigned long long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > UINT_MAX)
        return false;
    out = static_cast<unsigned>(value);
    return true;
}

// An open directory (or any descriptor), closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads a file whole: a sysfs attribute (relative to the directory `dir`) or the mount
// table (a path, `dir` AT_FDCWD); nothing when it cannot be read. A pass reads a few
// attributes per disk, five times a second, so they are opened relative to an open folder
// (no walk down from the root each time), and with `attribute` one read that does not
// fill the buffer is taken as the whole: sysfs hands an attribute (at most a page) over
// in one read. The mount table, like any /proc file, comes in pieces: it is read to its end.
std::optional<std::string> readWhole(int dir, const char* path, bool attribute)
{
    const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    Descriptor file(fd);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(got));
        if (got == 0 || (attribute && static_cast<std::size_t>(got) < sizeof buffer))
            return text;
    }
}

std::optional<std::string> readAttribute(int dir, const char* path)
{
    return readWhole(dir, path, true);
}

std::optional<std::string> readFile(const std::string& path)
{
    return readWhole(AT_FDCWD, path.c_str(), false);
}

bool entryExists(int dir, const char* path)
{
    struct stat info;
    return ::fstatat(dir, path, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The names in a folder (relative to `dir`), sorted; "." and ".." left out.
std::vector<std::string> listNames(int dir, const char* path)
{
    std::vector<std::string> names;
    const int fd = ::openat(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return names;
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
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

// True when a comma-separated option list holds `option` as one of its items.
bool hasOption(std::string_view options, std::string_view option)
{
    while (!options.empty()) {
        const std::size_t comma = options.find(',');
        if (options.substr(0, comma) == option)
            return true;
        if (comma == std::string_view::npos)
            break;
        options.remove_prefix(comma + 1);
    }
    return false;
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
    return text && parseUnsigned(trim(*text), type) && (type == 0 || type == 7 || type == 14 || type == 20);
}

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

struct NumberedPartition {
    unsigned number;
    Partition partition;
};

} // namespace

std::string unescapeMountField(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
            isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool parseDevNumbers(std::string_view text, unsigned& major, unsigned& minor)
{
    text = trim(text);
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    return parseUnsigned(text.substr(0, colon), major) &&
           parseUnsigned(text.substr(colon + 1), minor);
}

namespace {

// Where a line of the mount table mounts, and on what: what tells whether a later mount
// hides it.
struct MountLine {
    unsigned id;
    unsigned parent;
    std::string mountPoint;
};

// Whether a mount at `above` covers the folder `path`: the same folder, or a folder above it.
bool covers(const std::string& above, const std::string& path)
{
    if (path.size() < above.size() || path.compare(0, above.size(), above) != 0)
        return false;
    return path.size() == above.size() || above.back() == '/' || path[above.size()] == '/';
}

// The ids of the mounts lines[at] is mounted on: its parent, that one's parent, and so on
// up to a mount the table does not list. `byId` finds a line by its mount id.
std::unordered_set<unsigned> mountsUnder(const std::vector<MountLine>& lines,
                                         const std::unordered_map<unsigned, std::size_t>& byId,
                                         std::size_t at)
{
    std::unordered_set<unsigned> ancestors;
    unsigned parent = lines[at].parent;
    // A table whose parents loop ends the walk where it comes round again.
    while (ancestors.insert(parent).second) {
        const auto up = byId.find(parent);
        if (up == byId.end())
            break;
        parent = lines[up->second].parent;
    }
    return ancestors;
}

// Whether the mount of lines[at] is out of sight: a later mount at the same folder (a
// second stick, a tmpfs, an automounter stacked on it) or at a folder above it covers it,
// and a file written under its mount point lands on that other filesystem. The table
// lists a mount after the one it was mounted on, except for mounts made before the root
// was put in place (/proc, /sys and /dev come before "/" at boot): a mount that the line
// is itself mounted on hides nothing of it.
bool hiddenByLater(const std::vector<MountLine>& lines, const std::unordered_map<unsigned, std::size_t>& byId,
                   std::size_t at)
{
    std::optional<std::unordered_set<unsigned>> under;
    for (std::size_t later = at + 1; later < lines.size(); ++later) {
        if (!covers(lines[later].mountPoint, lines[at].mountPoint))
            continue;
        if (!under)
            under = mountsUnder(lines, byId, at);
        if (under->count(lines[later].id) == 0)
            return true;
    }
    return false;
}

// The mount lines of `text` that are in sight; with `onlyDevice`, only those of the
// filesystem on major:minor (the others are not unescaped further than their mount point).
std::vector<MountEntry> parseMountLines(std::string_view text, bool onlyDevice, unsigned major,
                                        unsigned minor)
{
    std::vector<MountLine> lines;
    std::vector<std::pair<std::size_t, MountEntry>> entries;  // with the line each is on
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

        // mount-id parent-id major:minor root mount-point options [optional...] - type source
        // super-options
        std::string_view fields[6];
        std::size_t count = 0;
        std::size_t pos = 0;
        while (count < 6) {
            while (pos < line.size() && line[pos] == ' ')
                ++pos;
            if (pos >= line.size())
                break;
            std::size_t end = line.find(' ', pos);
            if (end == std::string_view::npos)
                end = line.size();
            fields[count++] = line.substr(pos, end - pos);
            pos = end;
        }
        if (count < 5)
            continue;
        unsigned id = 0, parent = 0;
        MountEntry entry;
        if (!parseUnsigned(fields[0], id) || !parseUnsigned(fields[1], parent) ||
            !parseDevNumbers(fields[2], entry.major, entry.minor))
            continue;
        entry.id = id;
        entry.mountPoint = unescapeMountField(fields[4]);
        if (entry.mountPoint.empty() || entry.mountPoint.front() != '/')
            continue;
        lines.push_back({id, parent, entry.mountPoint});
        if (onlyDevice && (entry.major != major || entry.minor != minor))
            continue;
        entry.root = unescapeMountField(fields[3]);
        // The filesystem's own options, after the separator and the type and source.
        std::string_view superOptions;
        const std::size_t dash = line.find(" - ", pos);
        if (dash != std::string_view::npos) {
            std::string_view tail = line.substr(dash + 3);
            for (int skip = 0; skip < 2 && !tail.empty(); ++skip) {
                const std::size_t space = tail.find(' ');
                tail = space == std::string_view::npos ? std::string_view() : tail.substr(space + 1);
            }
            superOptions = tail.substr(0, tail.find(' '));
        }
        entry.readOnly = hasOption(fields[5], "ro") || hasOption(superOptions, "ro");
        entries.emplace_back(lines.size() - 1, std::move(entry));
    }
    std::unordered_map<unsigned, std::size_t> byId;
    for (std::size_t i = 0; i < lines.size(); ++i)
        byId.emplace(lines[i].id, i);
    std::vector<MountEntry> visible;
    for (auto& [line, entry] : entries)
        if (!hiddenByLater(lines, byId, line))
            visible.push_back(std::move(entry));
    return visible;
}

} // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text)
{
    return parseMountLines(text, false, 0, 0);
}

std::string joinCaption(std::string_view vendor, std::string_view model)
{
    vendor = trim(vendor);
    model = trim(model);
    std::string caption(vendor);
    if (!caption.empty() && !model.empty())
        caption += ' ';
    caption += model;
    return caption;
}

namespace {

// The disk drive block/<name>'s caption: its vendor and model.
std::string readCaption(int block, const std::string& name)
{
    return joinCaption(readAttribute(block, (name + "/device/vendor").c_str()).value_or(""),
                       readAttribute(block, (name + "/device/model").c_str()).value_or(""));
}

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
    for (const std::string& child : listNames(block, name.c_str())) {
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
        if (!parseUnsigned(trim(*number), p.number))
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
        bool empty = size && trim(*size) == "0";
        if (dev && parseDevNumbers(*dev, whole.major, whole.minor) && !empty) {
            attachMounts(whole, mounts);
            disk.partitions.push_back(std::move(whole));
        }
    }
    return true;
}

int openBlockFolder(const std::string& sysfsRoot)
{
    return ::open((sysfsRoot + "/block").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::vector<MountEntry> readMountTable(const std::string& mountTablePath)
{
    if (std::optional<std::string> table = readFile(mountTablePath))
        return parseMountInfo(*table);
    return {};
}

// The mounts of the filesystem on major:minor alone, in table order, those out of sight
// left out. Whether a mount is hidden depends on every later line of the table, so the
// whole table is read; only the lines of that filesystem are parsed further than their
// mount point. Nothing when the table cannot be read.
std::vector<MountEntry> readMountTable(const std::string& mountTablePath, unsigned major,
                                       unsigned minor)
{
    if (std::optional<std::string> table = readFile(mountTablePath))
        return parseMountLines(*table, true, major, minor);
    return {};
}

// ---- what the drive query remembers of the disks it has seen ------------------------------------

// The drive query runs five times a second for as long as the program waits, over disks
// that are almost always the same. A block device's kind and its vendor and model cannot
// change while it exists: a device unplugged and plugged in again, even under the same
// name, is a new /sys/block entry. So what a pass derives from a disk's attributes is kept
// per entry, and a pass over entries it has seen reads the /sys/block listing and nothing
// else. Partitions and mounts are never kept: a partition table is re-read and a volume
// mounted or unmounted under an unchanged disk entry, and the queries that need them run
// only for the disk whose caption names the maker.
struct DiskFacts {
    bool isDisk = false;  // a disk drive, not a virtual block device or an optical unit
    std::string caption;
};

// Who a /sys/block entry is: the disk's sequence number, which the kernel (5.15 and
// later) gives every disk it creates and never gives again; on an older kernel its device
// number, with the entry's name and inode.
struct DiskIdentity {
    unsigned long long diskseq = 0;  // 0: the kernel gives none
    unsigned major = 0;
    unsigned minor = 0;
};

struct KnownDisk {
    std::string name;
    ino_t inode = 0;  // of block/<name>, as the listing gives it
    DiskIdentity identity;
    DiskFacts facts;
};

// One name of the /sys/block listing with the inode the listing gives it.
struct ListedEntry {
    std::string name;
    ino_t inode;
};

DiskFacts readDiskFacts(int block, const std::string& name)
{
    DiskFacts facts;
    facts.isDisk = isDiskDrive(block, name);
    if (facts.isDisk)
        facts.caption = readCaption(block, name);
    return facts;
}

DiskIdentity readDiskIdentity(int block, const std::string& name)
{
    DiskIdentity identity;
    if (std::optional<std::string> seq = readAttribute(block, (name + "/diskseq").c_str())) {
        const std::string_view digits = trim(*seq);
        unsigned long long value = 0;
        bool number = !digits.empty() && digits.size() <= 19;
        for (char c : digits) {
            number = number && c >= '0' && c <= '9';
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (number)
            identity.diskseq = value;
    }
    if (identity.diskseq == 0)
        if (std::optional<std::string> dev = readAttribute(block, (name + "/dev").c_str()))
            parseDevNumbers(*dev, identity.major, identity.minor);
    return identity;
}

// True when the entry the listing now shows as `inode` with `identity` is the device
// `known` (of the same name) describes.
bool sameDevice(const KnownDisk& known, ino_t inode, const DiskIdentity& identity)
{
    if (known.identity.diskseq != 0 || identity.diskseq != 0)
        return known.identity.diskseq == identity.diskseq;
    return known.inode == inode && known.identity.major == identity.major &&
           known.identity.minor == identity.minor;
}

// The folder listing of the open folder `dir` as the system hands it over: its records,
// one after the other, from where `dir` stands (a fresh descriptor: its start). `raw` is
// reused from pass to pass; returns the number of bytes the records take in it.
std::size_t readListing(int dir, std::vector<char>& raw)
{
    std::size_t used = 0;
    for (;;) {
        // Room for at least one record of the longest name.
        if (raw.size() - used < sizeof(dirent64) + 256)
            raw.resize(std::max<std::size_t>(32768, 2 * raw.size()));
        const ssize_t got = ::getdents64(dir, raw.data() + used, raw.size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return used;
        used += static_cast<std::size_t>(got);
    }
}

// The entries of a listing, sorted by name; "." and ".." left out.
std::vector<ListedEntry> entriesOf(const std::vector<char>& raw, std::size_t used)
{
    std::vector<ListedEntry> entries;
    for (std::size_t at = 0; at < used;) {
        dirent64 entry;
        // Records are packed at their own alignment; copy the fixed part out.
        std::memcpy(&entry, raw.data() + at, offsetof(dirent64, d_name));
        const char* name = raw.data() + at + offsetof(dirent64, d_name);
        const std::string_view view(name, ::strnlen(name, entry.d_reclen - offsetof(dirent64, d_name)));
        if (view != "." && view != "..")
            entries.push_back({std::string(view), static_cast<ino_t>(entry.d_ino)});
        at += entry.d_reclen;
    }
    std::sort(entries.begin(), entries.end(),
              [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
    return entries;
}

// The disks of the last /sys/block folder a drive query listed. One for the process: the
// program sets up its WMI objects anew for every pass, and tests and benchmarks run passes
// from threads of their own. Allocated once and never destroyed, so a detection thread
// still in a pass while the process exits never meets a destroyed lock.
class KnownDisks {
public:
    std::vector<Disk> captions(const std::string& sysfsRoot)
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Disk> disks;
        Descriptor block(openBlockFolder(sysfsRoot));
        if (block.get() < 0)
            return disks;
        const bool keep = useFolder(sysfsRoot, block.get());
        const std::size_t used = readListing(block.get(), listing_);
        // The same records as the last pass's, byte for byte: the same entries with the
        // same inodes, nothing to look at (this is every pass while nothing is plugged).
        if (keep && knownListing_ && used == lastUsed_ &&
            std::memcmp(listing_.data(), lastListing_.data(), used) == 0)
            return answer();
        const std::vector<ListedEntry> listed = entriesOf(listing_, used);
        knownListing_ = false;
        if (!keep) {
            // Nothing is kept of a folder whose entries may come back under a used inode.
            for (const ListedEntry& entry : listed) {
                DiskFacts facts = readDiskFacts(block.get(), entry.name);
                if (facts.isDisk)
                    disks.push_back(Disk{entry.name, std::move(facts.caption), {}});
            }
            return disks;
        }
        if (!matchesListing(listed))
            update(block.get(), listed);
        std::swap(listing_, lastListing_);
        lastUsed_ = used;
        knownListing_ = true;
        return answer();
    }

private:
    // Whether what is kept may be used for the folder `block` (of `sysfsRoot`): only for
    // the same folder, and only on a filesystem that never gives a new entry the inode of
    // a removed one. sysfs numbers its entries afresh for as long as the system runs (as
    // does tmpfs, where bind-mounted test trees live); a disk-backed filesystem hands a
    // freed inode out again, so there a re-made entry cannot be told from the old one.
    bool useFolder(const std::string& sysfsRoot, int block)
    {
        struct stat folder;
        if (::fstat(block, &folder) != 0)
            return false;
        if (sysfsRoot != root_ || folder.st_dev != device_ || folder.st_ino != inode_) {
            known_.clear();
            knownListing_ = false;
            root_ = sysfsRoot;
            device_ = folder.st_dev;
            inode_ = folder.st_ino;
            struct statfs filesystem;
            numbersNeverReused_ = ::fstatfs(block, &filesystem) == 0 &&
                                  (filesystem.f_type == SYSFS_MAGIC || filesystem.f_type == TMPFS_MAGIC);
        }
        return numbersNeverReused_;
    }

    std::vector<Disk> answer() const
    {
        std::vector<Disk> disks;
        for (const KnownDisk& k : known_)
            if (k.facts.isDisk)
                disks.push_back(Disk{k.name, k.facts.caption, {}});
        return disks;
    }

    bool matchesListing(const std::vector<ListedEntry>& listed) const
    {
        if (listed.size() != known_.size())
            return false;
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (listed[i].inode != known_[i].inode || listed[i].name != known_[i].name)
                return false;
        return true;
    }

    // Keeps what is known of the entries still listed, learns the new ones and forgets
    // those gone.
    void update(int block, const std::vector<ListedEntry>& listed)
    {
        std::vector<KnownDisk> next;
        next.reserve(listed.size());
        auto old = known_.begin();
        for (const ListedEntry& entry : listed) {
            while (old != known_.end() && old->name < entry.name)
                ++old;
            KnownDisk* before = old != known_.end() && old->name == entry.name ? &*old : nullptr;
            if (before != nullptr && before->inode == entry.inode) {
                next.push_back(std::move(*before));
                continue;
            }
            KnownDisk disk;
            disk.name = entry.name;
            disk.inode = entry.inode;
            disk.identity = readDiskIdentity(block, entry.name);
            disk.facts = before != nullptr && sameDevice(*before, entry.inode, disk.identity)
                             ? std::move(before->facts)
                             : readDiskFacts(block, entry.name);
            next.push_back(std::move(disk));
        }
        known_ = std::move(next);
    }

    std::mutex lock_;
    std::string root_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool numbersNeverReused_ = false;
    std::vector<KnownDisk> known_;  // in name order, as listed
    std::vector<char> listing_;     // this pass's listing records
    std::vector<char> lastListing_; // the records known_ was made from
    std::size_t lastUsed_ = 0;
    bool knownListing_ = false;     // lastListing_ describes known_
};

KnownDisks& knownDisks()
{
    static KnownDisks* const disks = new KnownDisks;
    return *disks;
}

} // namespace

std::vector<Disk> readDisks(const std::string& sysfsRoot, const std::vector<MountEntry>& mounts)
{
    std::vector<Disk> disks;
    Descriptor block(openBlockFolder(sysfsRoot));
    for (const std::string& name : listNames(block.get(), ".")) {
        Disk disk;
        if (readDiskAt(block.get(), name, kCaption | kPartitions, mounts, disk))
            disks.push_back(std::move(disk));
    }
    return disks;
}

std::vector<Disk> readDiskCaptions(const std::string& sysfsRoot)
{
    return knownDisks().captions(sysfsRoot);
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
    // only the one partition is read. The mount table is read once it is found.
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
    for (Partition& partition : found)
        attachMounts(partition, readMountTable(mountTablePath, partition.major, partition.minor));
    return found;
}

std::vector<Disk> readStorage(const std::string& sysfsRoot, const std::string& mountTablePath)
{
    return readDisks(sysfsRoot, readMountTable(mountTablePath));
}

std::string logicalDiskId(const std::string& mountPoint)
{
    if (!mountPoint.empty() && mountPoint.back() == '/')
        return mountPoint;
    return mountPoint + "/";
}

} // namespace tamo::storage
