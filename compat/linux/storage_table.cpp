#include "storage_table.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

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

// Reads a small sysfs attribute; nothing when it cannot be read.
std::optional<std::string> readAttribute(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return text;
}

bool entryExists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool isDirectory(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::vector<std::string> listNames(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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
                m.readOnly == readOnly)
                partition.mountPoints.push_back(m.mountPoint);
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

// Windows lists as disk drives (Win32_DiskDrive) what its disk driver claims; an optical
// unit is a Win32_CDROMDrive. Many USB gadgets show a second, optical unit (a driver CD)
// under the same vendor name beside their disk, both on the SCSI bus of the USB
// mass-storage link: of SCSI devices only the direct-access ones (peripheral type 0) are
// disks. Block devices on other buses (virtio, NVMe, MMC) are disks by their kind.
bool isDiskDrive(const fs::path& device)
{
    std::error_code ec;
    const fs::path subsystem = fs::read_symlink(device / "subsystem", ec);
    if (ec || subsystem.filename() != "scsi")
        return true;
    unsigned type = 0;
    std::optional<std::string> text = readAttribute(device / "type");
    return text && parseUnsigned(trim(*text), type) && type == 0;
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

std::vector<MountEntry> parseMountInfo(std::string_view text)
{
    std::vector<MountEntry> entries;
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
        // The filesystem's own options, after the separator and the type and source.
        std::string_view superOptions;
        std::size_t dash = line.find(" - ", pos);
        if (dash != std::string_view::npos) {
            std::string_view tail = line.substr(dash + 3);
            for (int skip = 0; skip < 2 && !tail.empty(); ++skip) {
                const std::size_t space = tail.find(' ');
                tail = space == std::string_view::npos ? std::string_view() : tail.substr(space + 1);
            }
            superOptions = tail.substr(0, tail.find(' '));
        }
        unsigned id = 0, parent = 0;
        MountEntry entry;
        if (!parseUnsigned(fields[0], id) || !parseUnsigned(fields[1], parent) ||
            !parseDevNumbers(fields[2], entry.major, entry.minor))
            continue;
        entry.root = unescapeMountField(fields[3]);
        entry.mountPoint = unescapeMountField(fields[4]);
        entry.readOnly = hasOption(fields[5], "ro") || hasOption(superOptions, "ro");
        if (entry.mountPoint.empty() || entry.mountPoint.front() != '/')
            continue;
        entries.push_back(std::move(entry));
    }
    return entries;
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

std::vector<Disk> readDisks(const std::string& sysfsRoot, const std::vector<MountEntry>& mounts)
{
    std::vector<Disk> disks;
    const fs::path blockDir = fs::path(sysfsRoot) / "block";
    for (const std::string& name : listNames(blockDir)) {
        const fs::path diskDir = blockDir / name;
        // Only block devices backed by hardware have a "device" link; loop, ram, zram and
        // device-mapper nodes have none and are no disk drives.
        if (!entryExists(diskDir / "device") || !isDiskDrive(diskDir / "device"))
            continue;

        Disk disk;
        disk.name = name;
        disk.caption = joinCaption(readAttribute(diskDir / "device" / "vendor").value_or(""),
                                   readAttribute(diskDir / "device" / "model").value_or(""));

        std::vector<NumberedPartition> numbered;
        for (const std::string& child : listNames(diskDir)) {
            if (child.size() <= name.size() || child.compare(0, name.size(), name) != 0)
                continue;
            const fs::path partDir = diskDir / child;
            std::optional<std::string> number = readAttribute(partDir / "partition");
            std::optional<std::string> dev = readAttribute(partDir / "dev");
            if (!isDirectory(partDir) || !number || !dev)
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
            std::optional<std::string> size = readAttribute(diskDir / "size");
            std::optional<std::string> dev = readAttribute(diskDir / "dev");
            bool empty = size && trim(*size) == "0";
            if (dev && parseDevNumbers(*dev, whole.major, whole.minor) && !empty) {
                attachMounts(whole, mounts);
                disk.partitions.push_back(std::move(whole));
            }
        }
        disks.push_back(std::move(disk));
    }
    return disks;
}

std::vector<Disk> readStorage(const std::string& sysfsRoot, const std::string& mountTablePath)
{
    std::vector<MountEntry> mounts;
    if (std::optional<std::string> table = readAttribute(mountTablePath))
        mounts = parseMountInfo(*table);
    return readDisks(sysfsRoot, mounts);
}

std::string logicalDiskId(const std::string& mountPoint)
{
    if (!mountPoint.empty() && mountPoint.back() == '/')
        return mountPoint;
    return mountPoint + "/";
}

} // namespace tamo::storage
