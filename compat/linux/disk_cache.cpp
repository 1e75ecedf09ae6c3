// A block device's kind and its vendor and model cannot change while it exists: a device
// unplugged and plugged in again, even under the same name, is a new /sys/block entry. So
// what a pass derives from a disk's attributes is kept per entry, and a pass over entries
// it has seen reads the /sys/block listing and nothing else. Partitions and mounts are
// never kept here: a partition table is re-read and a volume mounted or unmounted under an
// unchanged disk entry, and the queries that need them run only for the disk whose caption
// names the maker.
#include "disk_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace tamo::storage {

namespace {

struct DiskFacts {
    bool isDisk = false;  // a disk drive, not a virtual block device or an optical unit
    std::string caption;
};

// Who a /sys/block entry is: the disk's sequence number, which the kernel (5.15 and
// later) gives every disk it creates and never gives again; on an older kernel its device
// number, with the entry's name and inode.
struct DiskIdentity {
    std::uint64_t diskseq = 0;  // 0: the kernel gives none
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
    if (std::optional<std::string> seq = files::readAttribute(block, (name + "/diskseq").c_str())) {
        std::uint64_t value = 0;
        if (files::parseDecimal(files::trimBlanks(*seq), UINT64_MAX, value))
            identity.diskseq = value;
    }
    if (identity.diskseq == 0)
        if (std::optional<std::string> dev = files::readAttribute(block, (name + "/dev").c_str()))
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
        files::Descriptor block(openBlockFolder(sysfsRoot));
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

std::vector<Disk> readDiskCaptions(const std::string& sysfsRoot)
{
    return knownDisks().captions(sysfsRoot);
}

} // namespace tamo::storage
